// Feeds arbitrary GetQueryResults page bodies through the page decoder, the reader (repairs,
// header row, paging) and every value conversion. The input holds up to three page bodies
// separated by NUL bytes, served to the reader's page requests in order.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "aws/athena/client.h"
#include "resultreader/convert.h"
#include "resultreader/rows.h"
#include "sdk/data/field.h"
#include "sql/driver.h"
#include "tests/fakes/aws/pages_client.h"

namespace {

namespace athena = tv::aws::athena;
using tv::aws::testing::PagesClient;

// Reads the pages row by row, then again straight into typed fields (when the reader accepts
// the fields of its columns' kinds): the second way must give the rows of the first, never a
// row the first refused, and never fields of different lengths.
void ReadAll(const std::vector<std::string>& bodies, tv::resultreader::MissingValues missing) {
  auto client = std::make_shared<PagesClient>(bodies);
  auto rows = tv::resultreader::NewRows(tv::Context::Background(), client, "q",
                                        tv::resultreader::Options{missing});
  if (!rows.ok()) return;
  auto& r = **rows;
  const size_t n = r.Columns().size();
  for (size_t i = 0; i <= n; ++i) (void)r.ColumnTypeDatabaseTypeName(i);
  std::vector<tv::sql::Value> dest(n);
  size_t read = 0;
  bool whole = false;
  for (; read < 100000; ++read) {
    if (tv::Error err = r.Next(dest)) {
      whole = tv::Is(err, tv::sql::EndOfRows());
      break;
    }
  }
  (void)r.Close();
  (void)r.Next(dest);

  auto typed =
      tv::resultreader::NewRows(tv::Context::Background(), std::make_shared<PagesClient>(bodies),
                                "q", tv::resultreader::Options{missing});
  if (!typed.ok()) return;
  std::vector<tv::data::FieldType> types;
  std::vector<std::unique_ptr<tv::data::Field>> fields;
  std::vector<tv::data::Field*> ptrs;
  for (size_t i = 0; i < n; ++i) {
    types.push_back(tv::resultreader::FieldTypeOf(
        tv::resultreader::ColumnKindOf((*typed)->ColumnTypeDatabaseTypeName(i))));
    if (types.back() == tv::data::FieldTypeUnknown) return;
    fields.push_back(tv::data::NewFieldFromFieldType(types.back(), 0));
    ptrs.push_back(fields.back().get());
  }
  if (!(*typed)->Accepts(types)) return;
  auto got = (*typed)->AppendRows(ptrs, 100000);
  for (const auto& f : fields) {
    if (f->Len() != fields[0]->Len()) __builtin_trap();
  }
  // Without an error, the typed way read every row the first one did (it may stop with an
  // error where a page describes other columns than the first: the first way reads those). A
  // result without columns has rows but no field to hold them.
  if (!fields.empty()) {
    const size_t len = fields[0]->Len();
    if (len > read || (got.ok() && *got != len)) __builtin_trap();
  }
  if (got.ok() && whole && *got != read) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> bodies;
  size_t start = 0;
  while (bodies.size() < 3) {
    size_t nul = in.find('\0', start);
    bodies.push_back(in.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
    if (nul == std::string::npos) break;
    start = nul + 1;
  }
  ReadAll(bodies, tv::resultreader::MissingValues::kNull);
  ReadAll(bodies, tv::resultreader::MissingValues::kZero);

  // Every text of the first page through every conversion.
  auto page = athena::DecodeGetQueryResults(bodies[0]);
  if (page.ok() && page->ResultSet) {
    tv::resultreader::TextDecoder conv(absl::UTCTimeZone());
    using tv::resultreader::ColumnKind;
    const ColumnKind kinds[] = {ColumnKind::kInt8,  ColumnKind::kInt16,   ColumnKind::kInt32,
                                ColumnKind::kInt64, ColumnKind::kFloat32, ColumnKind::kFloat64,
                                ColumnKind::kBool,  ColumnKind::kTime,    ColumnKind::kText};
    tv::sql::Value v;
    for (const auto& row : page->ResultSet->Rows) {
      for (const auto& d : row.Data) {
        if (!d.VarCharValue) continue;
        const std::string_view text = *d.VarCharValue;
        for (ColumnKind k : kinds) {
          (void)tv::resultreader::DecodeValue(k, conv, &text,
                                              tv::resultreader::MissingValues::kNull, &v);
        }
      }
    }
  }
  return 0;
}
