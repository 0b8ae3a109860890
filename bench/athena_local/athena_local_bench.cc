// What athena-local costs to serve one GetQueryResults page of a finished result: 1,000 rows of
// six columns (bigint, double, varchar, boolean, timestamp, date). The service must cost less
// than the plugin's own decoding of the same page, so that it never hides the plugin's cost in the
// data-path benchmark.
//
//   BM_ServePage        the operation itself: request JSON, result lookup, page bytes
//   BM_ServePageSigned  the same behind the SigV4 check of a signed request
//   BM_ServePageHTTP    a whole round trip over loopback HTTP (client included), served by
//                       cpp-httplib's own server, the floor for...
//   BM_ServePageOneServer  ...the same round trip through the server athena-local and the
//                       profiler use (src/httpserver), which reads each head before the library
//                       parses it and waits on every read and write with a time limit
//   BM_Materialise      the one-time cost of running the SQL and rendering 1,000 rows
//   BM_ClientDecodePage the plugin side, for comparison: the platform Athena client's decoding of
//                       the same page bytes (JSON to rows); the plugin's value conversion comes on
//                       top of it
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "aws/athena/client.h"
#include "aws/sigv4/signer.h"
#include "httplib.h"
#include "httpserver/server.h"
#include "tools/athena-local/engine.h"
#include "tools/athena-local/results.h"
#include "tools/athena-local/service.h"

namespace tv::athenalocal {
namespace {

constexpr int kRows = 100000;  // 100 pages

std::string MakeData(int rows) {
  std::string dir = absl::StrCat("/tmp/athena-local-bench-", getpid());
  std::filesystem::create_directories(dir);
  sqlite3* db = nullptr;
  sqlite3_open((dir + "/bench.sqlite").c_str(), &db);
  sqlite3_exec(db,
               "CREATE TABLE t (id BIGINT, value DOUBLE, name VARCHAR, ok BOOLEAN, ts TIMESTAMP, "
               "day DATE); BEGIN;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?,?,?,?,?,?)", -1, &st, nullptr);
  for (int i = 0; i < rows; ++i) {
    sqlite3_bind_int64(st, 1, 1000000000LL + i);
    sqlite3_bind_double(st, 2, i * 0.731 + 0.5);
    std::string name = absl::StrCat("service-", i % 97, "-eu-west-1");
    sqlite3_bind_text(st, 3, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 4, i % 3 == 0);
    std::string ts = absl::StrCat("2024-05-", 10 + i / 86400 % 20, " ", 10 + i / 3600 % 14, ":",
                                  10 + i / 60 % 50, ":", 10 + i % 50, ".", 100 + i % 900);
    sqlite3_bind_text(st, 5, ts.c_str(), -1, SQLITE_TRANSIENT);
    std::string day = absl::StrCat("2024-05-", 10 + i % 20);
    sqlite3_bind_text(st, 6, day.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return dir;
}

EngineOptions OptionsFor(const std::string& dir) {
  EngineOptions options;
  options.data_dir = dir;
  return options;
}

struct Fixture {
  std::string dir = MakeData(kRows);
  Engine engine{OptionsFor(dir)};
  Service service{&engine, Keys{"AKIDBENCH", "bench-secret"}};
  std::string id;

  Fixture() {
    if (engine.Start()) std::abort();
    StartRequest r;
    r.query = "SELECT id, value, name, ok, ts, day FROM t ORDER BY id";
    r.database = "bench";
    id = std::get<std::string>(engine.StartQuery(r));
    for (;;) {
      auto e = std::get<Execution>(engine.Get(id));
      if (e.state == QueryState::kSucceeded) break;
      if (IsFinished(e.state)) std::abort();
      absl::SleepFor(absl::Milliseconds(10));
    }
  }
  ~Fixture() { std::filesystem::remove_all(dir); }

  // The request of a page in the middle of the result (1,000 data rows, no header row).
  std::string PageBody(int page) const {
    return absl::StrCat(R"({"QueryExecutionId":")", id, R"(","NextToken":")", page * 1000, ".",
                        id.substr(0, 8), R"("})");
  }
};

// Made by the first benchmark that needs it and destroyed by main after the run, so that its
// engine stops and its data folder is removed.
Fixture* g_fixture = nullptr;

Fixture& F() {
  if (g_fixture == nullptr) g_fixture = new Fixture();
  return *g_fixture;
}

void BM_ServePage(benchmark::State& state) {
  Fixture& f = F();
  std::string bodies[8];
  for (int i = 0; i < 8; ++i) bodies[i] = f.PageBody(10 + i * 10);
  size_t bytes = 0;
  int i = 0;
  for (auto _ : state) {
    HttpResponse r = f.service.Dispatch("GetQueryResults", bodies[i++ & 7]);
    if (r.status != 200) state.SkipWithError(r.body.c_str());
    bytes += r.body.size();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * 1000);
  state.counters["page_bytes"] =
      static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ServePage);

void BM_ServePageSigned(benchmark::State& state) {
  Fixture& f = F();
  HttpRequest req;
  req.method = "POST";
  req.path = "/";
  req.body = f.PageBody(50);
  httpclient::Request signing;
  signing.method = "POST";
  signing.url = "http://127.0.0.1:9/";
  signing.body = req.body;
  signing.header.Set("Content-Type", "application/x-amz-json-1.1");
  signing.header.Set("X-Amz-Target", "AmazonAthena.GetQueryResults");
  aws::sigv4::Signer signer;
  if (signer.SignHTTP({"AKIDBENCH", "bench-secret", ""}, signing, "", "athena", "us-east-1",
                      absl::Now())) {
    std::abort();
  }
  req.headers = {{"Host", "127.0.0.1:9"}};
  for (const auto& [k, vs] : signing.header.map()) req.headers.emplace_back(k, vs.front());
  for (auto _ : state) {
    HttpResponse r = f.service.Handle(req);
    if (r.status != 200) state.SkipWithError(r.body.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ServePageSigned);

// Answers a GetQueryResults request body with its page.
void ServePage(Fixture& f, const httplib::Request& req, httplib::Response& res) {
  HttpResponse r = f.service.Dispatch("GetQueryResults", req.body);
  res.status = r.status;
  res.set_content(std::move(r.body), "application/x-amz-json-1.1");
}

// The benchmark's loop: one page request a round trip, on one kept-alive connection to port.
void PageRoundTrips(benchmark::State& state, Fixture& f, int port) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);
  std::string body = f.PageBody(50);
  for (auto _ : state) {
    auto res = cli.Post("/", body, "application/x-amz-json-1.1");
    if (!res || res->status != 200) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(res);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_ServePageHTTP(benchmark::State& state) {
  Fixture& f = F();
  httplib::Server srv;
  srv.Post("/",
           [&](const httplib::Request& req, httplib::Response& res) { ServePage(f, req, res); });
  srv.set_tcp_nodelay(true);
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  PageRoundTrips(state, f, port);
  srv.stop();
  t.join();
}
BENCHMARK(BM_ServePageHTTP)->UseRealTime();

void BM_ServePageOneServer(benchmark::State& state) {
  Fixture& f = F();
  tv::httpserver::Options o;
  o.limits.max_body_bytes = 4 << 20;
  o.limits.max_requests = 1 << 30;
  o.tcp_nodelay = true;
  o.handler = [&](const httplib::Request& req, httplib::Response& res, tv::httpserver::Exchange&) {
    ServePage(f, req, res);
  };
  auto srv = tv::httpserver::Server::Start(std::move(o));
  if (!srv.ok()) {
    state.SkipWithError(srv.error().Text().c_str());
    return;
  }
  PageRoundTrips(state, f, (*srv)->port());
}
BENCHMARK(BM_ServePageOneServer)->UseRealTime();

void BM_Materialise(benchmark::State& state) {
  Fixture& f = F();
  sqlite3* db = nullptr;
  sqlite3_open_v2((f.dir + "/bench.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, value, name, ok, ts, day FROM t LIMIT 1000 OFFSET 5000", -1,
                       &st, nullptr);
    auto rs = Materialise(db, st, false, size_t{1} << 30);
    sqlite3_finalize(st);
    if (!rs.ok()) state.SkipWithError(rs.error().Text().c_str());
    benchmark::DoNotOptimize(rs);
  }
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_Materialise);

void BM_ClientDecodePage(benchmark::State& state) {
  Fixture& f = F();
  HttpResponse page = f.service.Dispatch("GetQueryResults", f.PageBody(50));
  if (page.status != 200) std::abort();
  for (auto _ : state) {
    auto out = aws::athena::DecodeGetQueryResults(page.body);
    if (!out.ok() || out->ResultSet->Rows.size() != 1000) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ClientDecodePage);

}  // namespace
}  // namespace tv::athenalocal

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  delete tv::athenalocal::g_fixture;
  benchmark::Shutdown();
  return 0;
}
