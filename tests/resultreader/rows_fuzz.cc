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
#include "tests/fakes/aws/pages_client.h"

namespace {

namespace athena = tv::aws::athena;
using tv::aws::testing::PagesClient;

void ReadAll(const std::vector<std::string>& bodies, tv::resultreader::MissingValues missing) {
  auto client = std::make_shared<PagesClient>(bodies);
  auto rows = tv::resultreader::NewRows(tv::Context::Background(), client, "q",
                                        tv::resultreader::Options{missing});
  if (!rows.ok()) return;
  auto& r = **rows;
  const size_t n = r.Columns().size();
  for (size_t i = 0; i <= n; ++i) (void)r.ColumnTypeDatabaseTypeName(i);
  std::vector<tv::sql::Value> dest(n);
  for (int i = 0; i < 100000; ++i) {
    if (r.Next(dest)) break;
  }
  (void)r.Close();
  (void)r.Next(dest);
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
    tv::resultreader::Converter conv(absl::UTCTimeZone());
    using tv::resultreader::Kind;
    const Kind kinds[] = {Kind::kInt8,    Kind::kInt16, Kind::kInt32, Kind::kInt64, Kind::kFloat32,
                          Kind::kFloat64, Kind::kBool,  Kind::kTime,  Kind::kText,  Kind::kUnknown};
    tv::sql::Value v;
    for (const auto& row : page->ResultSet->Rows) {
      for (const auto& d : row.Data) {
        if (!d.VarCharValue) continue;
        for (Kind k : kinds) (void)conv.Convert(k, "fuzz", *d.VarCharValue, &v);
      }
    }
  }
  return 0;
}
