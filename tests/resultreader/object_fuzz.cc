// Reads an object from a store that is broken or not S3 through the ranged reader and the CSV
// reader with a small record bound. The first four input bytes choose the piece size, where
// answers turn short, where another object (the same bytes with one changed, or longer) is
// served, and the total the answers claim; the rest is the object. Whatever the store does, the
// bytes handed out are the object's own, in order, without a gap, and all of them (up to a total
// below the object's that every answer claims) when no error came; the CSV reader's records are
// those of the object read whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "resultreader/csv.h"
#include "resultreader/object.h"
#include "tests/resultreader/csv_read.h"
#include "tests/resultreader/memory_s3.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const std::string object(reinterpret_cast<const char*>(data + 4), size - 4);
  const int64_t n = static_cast<int64_t>(object.size());
  const int64_t piece = 1 + data[0] % 64;
  auto s3 = std::make_shared<tv::resultreader::testing::MemoryS3>();
  s3->objects["b/k"] = object;
  if (data[1] & 1) s3->short_from = (data[1] >> 1) * piece / 8;
  if (data[2] & 1) {
    // From the second range on at the earliest: the first answer names the object read.
    s3->changed_from = piece + (data[2] >> 2) * piece / 4;
    s3->changed = object;
    if (data[2] & 2) {
      s3->changed += "tail";
    } else if (!s3->changed.empty()) {
      s3->changed[static_cast<size_t>(data[2]) % s3->changed.size()] ^= 1;
    }
  }
  if (data[3] & 1) s3->claimed_size = (data[3] & 2) ? n * 1000 + 1 : n / 2;

  tv::resultreader::ObjectPieces pieces(tv::Context::Background(), s3, {"b", "k"},
                                        {piece, 1 + data[0] / 64});
  const size_t bound = 8 + data[3] / 4;
  tv::resultreader::CsvRecords csv(0, bound);
  std::vector<tv::resultreader::CsvField> fields;
  std::string got;
  std::vector<size_t> cuts;
  bool whole = false, csv_failed = false;
  for (int guard = 0; guard < 100000; ++guard) {
    auto p = pieces.Next();
    if (!p.ok()) break;
    got += p->bytes;
    cuts.push_back(got.size());
    if (got.size() > object.size() || object.compare(0, got.size(), got) != 0) std::abort();
    if (!csv_failed) {
      csv.Feed(std::move(p->bytes), p->last);
      while (true) {
        auto r = csv.Next(&fields);
        if (!r.ok()) csv_failed = true;
        if (!r.ok() || !*r) break;
      }
    }
    if (p->last) {
      whole = true;
      break;
    }
  }
  // A total below the object's that every answer agrees on is, to the reader, the object's end.
  const std::string claimed =
      s3->claimed_size >= 0 && s3->claimed_size < n ? object.substr(0, s3->claimed_size) : object;
  if (whole && got != claimed) std::abort();
  // The records read from the pieces as they came are those of the object read whole.
  if (whole) {
    using tv::resultreader::testing::ReadCsv;
    if (!(ReadCsv(claimed, 0, cuts, bound) == ReadCsv(claimed, 0, {}, bound))) std::abort();
  }
  return 0;
}
