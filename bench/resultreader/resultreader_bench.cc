// The result path: one GetQueryResults page of 1,000 rows and six columns (bigint, double,
// varchar, boolean, timestamp, date) decoded into a page, read through the result reader and
// every value converted into its column's scan type, against simdjson's plain DOM parse of the
// same bytes (budget: at most 3x). Both are timed alternately in one loop, in the same run.
//
// Run: bench/resultreader/run.sh <build dir>
#include <benchmark/benchmark.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "athena/driver/driver.h"
#include "aws/athena/client.h"
#include "core/json_writer.h"
#include "resultreader/rows.h"
#include "simdjson.h"
#include "sql/value.h"
#include "tests/fakes/aws/pages_client.h"

namespace {

namespace athena = tv::aws::athena;
using tv::aws::testing::PagesClient;

constexpr int kRows = 1000;

std::string Page() {
  tv::JsonWriter w(false);
  const char* names[] = {"id", "value", "name", "flag", "ts", "day"};
  const char* types[] = {"bigint", "double", "varchar", "boolean", "timestamp", "date"};
  w.BeginObject().Key("UpdateCount").Int(0).Key("ResultSet").BeginObject();
  w.Key("Rows").BeginArray();
  w.BeginObject().Key("Data").BeginArray();
  for (const char* n : names) w.BeginObject().Key("VarCharValue").String(n).EndObject();
  w.EndArray().EndObject();
  for (int i = 0; i < kRows; ++i) {
    w.BeginObject().Key("Data").BeginArray();
    w.BeginObject().Key("VarCharValue").String(std::to_string(1000000 + i * 37)).EndObject();
    w.BeginObject().Key("VarCharValue").String(absl::StrCat(i * 0.25 + 0.125)).EndObject();
    if (i % 10 == 0) {
      w.BeginObject().EndObject();  // NULL
    } else {
      w.BeginObject().Key("VarCharValue").String(absl::StrCat("customer-", i % 97)).EndObject();
    }
    w.BeginObject().Key("VarCharValue").String(i % 2 ? "true" : "false").EndObject();
    w.BeginObject()
        .Key("VarCharValue")
        .String(absl::StrCat("2024-05-", 10 + i % 20, " ", 10 + i % 12, ":", 10 + i % 50, ":",
                             10 + i % 49, ".", 100 + i % 900))
        .EndObject();
    w.BeginObject()
        .Key("VarCharValue")
        .String(absl::StrCat("2024-0", 1 + i % 9, "-15"))
        .EndObject();
    w.EndArray().EndObject();
  }
  w.EndArray();
  w.Key("ResultSetMetadata").BeginObject().Key("ColumnInfo").BeginArray();
  for (int c = 0; c < 6; ++c) {
    w.BeginObject().Key("CatalogName").String("hive").Key("SchemaName").String("");
    w.Key("TableName").String("").Key("Name").String(names[c]).Key("Label").String(names[c]);
    w.Key("Type").String(types[c]).Key("Precision").Int(19).Key("Scale").Int(0);
    w.Key("Nullable").String("UNKNOWN").Key("CaseSensitive").Bool(false).EndObject();
  }
  w.EndArray().EndObject().EndObject();
  w.EndObject();
  return w.Take();
}

// Reads the whole page through the reader and scans every value into the column's scan type
// (as the SQL layer does for each row). Returns the number of rows.
int ReadPage(const std::shared_ptr<athena::Client>& client) {
  auto rows = tv::resultreader::NewRows(tv::Context::Background(), client, "q");
  if (!rows.ok()) return -1;
  tv::resultreader::Rows& r = **rows;
  const size_t n = r.Columns().size();
  std::vector<tv::sql::ScanValue> scan;
  for (size_t i = 0; i < n; ++i) {
    scan.push_back(
        tv::sql::MakeScanValue(tv::athena::driver::AthenaTypeOf(r.ColumnTypeDatabaseTypeName(i))));
  }
  std::vector<tv::sql::Value> dest(n);
  int count = 0;
  while (!r.Next(dest)) {
    for (size_t i = 0; i < n; ++i) {
      if (tv::sql::ConvertAssign(dest[i], &scan[i])) return -1;
    }
    benchmark::DoNotOptimize(scan.data());
    ++count;
  }
  return count;
}

void BM_ReadPage(benchmark::State& state) {
  auto client = std::make_shared<PagesClient>(std::vector<std::string>{Page()}, true);
  for (auto _ : state) {
    if (ReadPage(client) != kRows) state.SkipWithError("read failed");
  }
}
BENCHMARK(BM_ReadPage);

// The parts: the page decode alone, and the reader without the scan.
void BM_DecodeOnly(benchmark::State& state) {
  std::string body = Page();
  body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  for (auto _ : state) {
    auto r = athena::DecodeGetQueryResults(&body);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecodeOnly);

void BM_ReadWithoutScan(benchmark::State& state) {
  auto client = std::make_shared<PagesClient>(std::vector<std::string>{Page()}, true);
  for (auto _ : state) {
    auto rows = tv::resultreader::NewRows(tv::Context::Background(), client, "q");
    std::vector<tv::sql::Value> dest(6);
    while (!(*rows)->Next(dest)) benchmark::DoNotOptimize(dest.data());
  }
}
BENCHMARK(BM_ReadWithoutScan);

// One column's 1,000 texts converted (0 bigint, 1 double, 2 varchar, 3 boolean, 4 timestamp,
// 5 date).
void BM_ConvertColumn(benchmark::State& state) {
  const int col = static_cast<int>(state.range(0));
  const char* types[] = {"bigint", "double", "varchar", "boolean", "timestamp", "date"};
  std::vector<std::string> texts;
  for (int i = 0; i < kRows; ++i) {
    switch (col) {
      case 0:
        texts.push_back(std::to_string(1000000 + i * 37));
        break;
      case 1:
        texts.push_back(absl::StrCat(i * 0.25 + 0.125));
        break;
      case 2:
        texts.push_back(absl::StrCat("customer-", i % 97));
        break;
      case 3:
        texts.push_back(i % 2 ? "true" : "false");
        break;
      case 4:
        texts.push_back(absl::StrCat("2024-05-", 10 + i % 20, " ", 10 + i % 12, ":", 10 + i % 50,
                                     ":", 10 + i % 49, ".", 100 + i % 900));
        break;
      default:
        texts.push_back(absl::StrCat("2024-0", 1 + i % 9, "-15"));
        break;
    }
  }
  tv::resultreader::TextDecoder conv(absl::LocalTimeZone());
  const auto kind = tv::resultreader::ColumnKindOf(types[col]);
  tv::sql::Value v;
  for (auto _ : state) {
    for (const auto& t : texts) {
      const std::string_view text = t;
      if (tv::resultreader::DecodeValue(kind, conv, &text, tv::resultreader::MissingValues::kNull,
                                        &v)) {
        state.SkipWithError("convert failed");
      }
      benchmark::DoNotOptimize(v);
    }
  }
}
BENCHMARK(BM_ConvertColumn)->DenseRange(0, 5);

void BM_PlainParse(benchmark::State& state) {
  simdjson::padded_string body(Page());
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element e;
    if (parser.parse(body).get(e)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_PlainParse);

// CPU time of this thread: these machines are shared, so wall time also counts other work.
double ThreadCPU() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Both timed alternately in the same loop (thread CPU time); "ratio" is the reader's time over
// the plain parse.
// Reads the page into values only (the reader's part, without the SQL layer's scan).
int ReadValues(const std::shared_ptr<athena::Client>& client) {
  auto rows = tv::resultreader::NewRows(tv::Context::Background(), client, "q");
  if (!rows.ok()) return -1;
  std::vector<tv::sql::Value> dest((*rows)->Columns().size());
  int count = 0;
  while (!(*rows)->Next(dest)) {
    benchmark::DoNotOptimize(dest.data());
    ++count;
  }
  return count;
}

// read(0): ReadPage (decode, reader, scan); read(1): ReadValues (decode, reader).
void BM_ReadPageVsPlainParse(benchmark::State& state) {
  std::string page = Page();
  auto client = std::make_shared<PagesClient>(std::vector<std::string>{page}, true);
  simdjson::padded_string padded(page);
  simdjson::dom::parser parser;
  const bool scan = state.range(0) == 0;
  double ours = 0, plain = 0;
  for (auto _ : state) {
    double t0 = ThreadCPU();
    int n = scan ? ReadPage(client) : ReadValues(client);
    double t1 = ThreadCPU();
    simdjson::dom::element e;
    auto err = parser.parse(padded).get(e);
    double t2 = ThreadCPU();
    if (n != kRows || err) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(e);
    ours += t1 - t0;
    plain += t2 - t1;
  }
  state.counters["ratio"] = plain > 0 ? ours / plain : 0;
  state.counters["read_us"] = ours * 1e6 / static_cast<double>(state.iterations());
  state.counters["plain_us"] = plain * 1e6 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReadPageVsPlainParse)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
