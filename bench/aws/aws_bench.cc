// AWS layer hot paths: signing one request, and decoding a GetQueryResults page (1,000 rows x 6
// columns) against simdjson's plain DOM parse of the same bytes (budget: at most 2x).
//
// Run: build-aws/bench/aws/aws_bench --benchmark_repetitions=10
//        --benchmark_report_aggregates_only=true
// BM_PageDecodeVsPlainParse reports the ratio of the two, timed alternately in one loop.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "aws/athena/client.h"
#include "aws/sigv4/signer.h"
#include "core/json_writer.h"
#include "simdjson.h"

namespace {

using tv::aws::sigv4::Signer;

// Returns the request unsigned. BM_SignRequest keeps one as a template, so that each signing
// starts from the same headers.
tv::httpclient::Request AthenaRequest() {
  tv::httpclient::Request req;
  req.method = "POST";
  req.url = "https://athena.eu-west-1.amazonaws.com/";
  req.body = R"({"QueryExecutionId":"0a6f8c3e-8c1b-4c64-9d55-1e2c3b4a5d6e","NextToken":"AbCdEf"})";
  req.header.Set("Content-Type", "application/x-amz-json-1.1");
  req.header.Set("X-Amz-Target", "AmazonAthena.GetQueryResults");
  req.header.Set("User-Agent", "tv-aws/1.0.0 athena/1.0.0");
  return req;
}

void BM_SignRequest(benchmark::State& state) {
  Signer signer;
  // Read once, outside the loop, so that the clock is not timed and each iteration signs for the
  // same instant.
  absl::Time t = absl::Now();
  const tv::httpclient::Request base = AthenaRequest();
  for (auto _ : state) {
    // SignHTTP writes its headers into the request it is given, so each iteration signs a fresh
    // copy; without it, the second pass would start from signed headers. The copy is part of the
    // measured time.
    tv::httpclient::Request req = base;
    auto err = signer.SignHTTP({"AKIDEXAMPLE", "secret-key", "session-token"}, req, "", "athena",
                               "eu-west-1", t);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(req.header);
  }
}
BENCHMARK(BM_SignRequest);

// Builds a page body of one header row and then the data rows, so Page(1000) holds 1,001 entries
// in Rows. The values depend only on the row index, so each benchmark gets identical bytes.
std::string Page(int rows) {
  tv::JsonWriter w(false);
  const char* names[] = {"id", "name", "ts", "value", "flag", "note"};
  const char* types[] = {"bigint", "varchar", "timestamp", "double", "boolean", "varchar"};
  w.BeginObject().Key("UpdateCount").Int(0).Key("ResultSet").BeginObject();
  w.Key("Rows").BeginArray();
  w.BeginObject().Key("Data").BeginArray();
  for (const char* n : names) w.BeginObject().Key("VarCharValue").String(n).EndObject();
  w.EndArray().EndObject();
  for (int i = 0; i < rows; ++i) {
    w.BeginObject().Key("Data").BeginArray();
    w.BeginObject().Key("VarCharValue").String(std::to_string(1000000 + i)).EndObject();
    w.BeginObject().Key("VarCharValue").String(absl::StrCat("customer-", i % 97)).EndObject();
    w.BeginObject().Key("VarCharValue").String("2024-05-01 13:45:30.250").EndObject();
    // Steps of a quarter are exact in binary, and StrCat prints six significant digits: row 999
    // gives 249.875 in full, while row 4000 would be rounded.
    w.BeginObject().Key("VarCharValue").String(absl::StrCat(i * 0.25 + 0.125)).EndObject();
    w.BeginObject().Key("VarCharValue").String(i % 2 ? "true" : "false").EndObject();
    // Rows 0, 10, 20 and so on get a cell without VarCharValue, which makes 100 NULLs in 1,000
    // rows.
    if (i % 10 == 0) {
      w.BeginObject().EndObject();  // NULL
    } else {
      // The quotes and the tab must be escaped in JSON, so a decoder has to unescape these cells
      // and cannot just copy their bytes.
      w.BeginObject().Key("VarCharValue").String("a note with \"quotes\" and\ttabs").EndObject();
    }
    w.EndArray().EndObject();
  }
  w.EndArray();
  w.Key("ResultSetMetadata").BeginObject().Key("ColumnInfo").BeginArray();
  // The bound must equal the length of names and types, and the order must match the cells written
  // above.
  for (int c = 0; c < 6; ++c) {
    w.BeginObject().Key("CatalogName").String("hive").Key("SchemaName").String("");
    w.Key("TableName").String("").Key("Name").String(names[c]).Key("Label").String(names[c]);
    w.Key("Type").String(types[c]).Key("Precision").Int(19).Key("Scale").Int(0);
    w.Key("Nullable").String("UNKNOWN").Key("CaseSensitive").Bool(false).EndObject();
  }
  // Closes ColumnInfo, ResultSetMetadata and ResultSet; the root object stays open for NextToken.
  w.EndArray().EndObject().EndObject();
  w.Key("NextToken").String("AYAB...next-page-token").EndObject();
  return w.Take();
}

void BM_PageDecode(benchmark::State& state) {
  std::string body = Page(1000);
  // simdjson may read up to SIMDJSON_PADDING bytes past the end of its input, hence the spare
  // capacity. It does not change size(), so the byte count below leaves it out.
  body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  for (auto _ : state) {
    auto r = tv::aws::athena::DecodeGetQueryResults(&body);
    if (!r.ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_PageDecode);

void BM_PlainParse(benchmark::State& state) {
  // The copy into padded storage is made here, before the timed loop.
  simdjson::padded_string body(Page(1000));
  // One parser serves all iterations and keeps its buffers between them. An element points into
  // its parser's document, so it is valid only until the next parse.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element e;
    if (parser.parse(body).get(e)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_PlainParse);

// Both timed alternately in the same loop; "ratio" is decode time over plain parse time.
void BM_PageDecodeVsPlainParse(benchmark::State& state) {
  std::string body = Page(1000);
  body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  simdjson::padded_string padded(body);
  simdjson::dom::parser parser;
  // Totals in seconds over all iterations. Freeing r is in neither, because it happens at the end
  // of the loop body, after t2; BM_PageDecode does include it.
  double ours = 0, plain = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = tv::aws::athena::DecodeGetQueryResults(&body);
    // This reading both ends the decode interval and starts the parse interval.
    auto t1 = std::chrono::steady_clock::now();
    simdjson::dom::element e;
    auto err = parser.parse(padded).get(e);
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(err);
    ours += std::chrono::duration<double>(t1 - t0).count();
    plain += std::chrono::duration<double>(t2 - t1).count();
  }
  // A ratio of totals, not a mean of per-iteration ratios: 0.3 s of decoding against 0.2 s of
  // parsing gives 1.5.
  state.counters["ratio"] = plain > 0 ? ours / plain : 0;
  state.counters["decode_us"] = ours * 1e6 / static_cast<double>(state.iterations());
  state.counters["plain_us"] = plain * 1e6 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PageDecodeVsPlainParse);

}  // namespace

BENCHMARK_MAIN();
