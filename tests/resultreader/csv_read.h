// Reads a whole CSV object through the incremental reader, fed in pieces cut at the given
// offsets, into comparable records (a missing value as std::nullopt) or the first error's text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "resultreader/csv.h"

namespace tv::resultreader::testing {

using Record = std::vector<std::optional<std::string>>;

struct CsvReadOutcome {
  std::vector<Record> records;
  std::string error;  // empty: the object was read to its end
  friend bool operator==(const CsvReadOutcome&, const CsvReadOutcome&) = default;
};

inline CsvReadOutcome ReadCsv(std::string_view object, size_t columns,
                              const std::vector<size_t>& cuts,
                              size_t max_record = CsvRecords::kDefaultMaxRecord) {
  CsvReadOutcome out;
  CsvRecords reader(columns, max_record);
  std::vector<CsvField> fields;
  size_t fed = 0, next_cut = 0;
  auto feed = [&] {
    size_t to = next_cut < cuts.size() ? std::min(cuts[next_cut++], object.size()) : object.size();
    if (to < fed) to = fed;
    reader.Feed(std::string(object.substr(fed, to - fed)), to == object.size());
    fed = to;
  };
  feed();
  for (int guard = 0; guard < 1000000; ++guard) {
    auto r = reader.Next(&fields);
    if (!r.ok()) {
      out.error = r.error().Text();
      return out;
    }
    if (*r) {
      Record rec;
      for (const CsvField& f : fields) {
        rec.push_back(f.null ? std::nullopt : std::optional<std::string>(std::string(f.text)));
      }
      out.records.push_back(std::move(rec));
      continue;
    }
    if (reader.AtEnd()) return out;
    if (fed == object.size()) {
      out.error = "the reader asked for more after the last piece";
      return out;
    }
    feed();
  }
  out.error = "the reader did not end";
  return out;
}

}  // namespace tv::resultreader::testing
