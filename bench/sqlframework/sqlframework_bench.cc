// A table query of 1,000,000 rows x 4 columns through the sqlite-test-datasource process, from
// the QueryData call to the Arrow bytes received by the client, against SQLite stepping through
// the same rows in this process (sqlite3_step and one read per column). Both are wall time: the
// plugin's work happens in another process.
//
// After the benchmarks, the plugin's resident memory is sampled once a second until it is back
// under 60 MiB (twice the idle budget after the handshake), for at most a minute; then the plugin
// is shut down. An interrupted run (SIGINT, SIGTERM, SIGHUP) kills the plugin before it exits, so
// no run leaves a process behind.
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "absl/strings/str_cat.h"
#include "benchmark/benchmark.h"
#include "proc_status.h"
#include "process.h"
#include "requests.h"
#include "sqlframework/datasource.h"
#include "sqlite_driver.h"

namespace {

constexpr int64_t kRows = 1000000;
constexpr char kQuery[] = "SELECT id, value, name, time FROM t";

struct Fixture {
  std::string dir, path;
  std::unique_ptr<tv::host::PluginProcess> plugin;

  Fixture() {
    char tmpl[] = "/tmp/sqlfwbenchXXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/bench.db";
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db,
                 "CREATE TABLE t (id INTEGER, value REAL, name TEXT, time TIMESTAMP);"
                 "BEGIN",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &ins, nullptr);
    for (int64_t i = 0; i < kRows; ++i) {
      sqlite3_bind_int64(ins, 1, i);
      sqlite3_bind_double(ins, 2, static_cast<double>(i) * 0.25);
      std::string name = absl::StrCat("host-", i % 100);
      sqlite3_bind_text(ins, 3, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(ins, 4, 1704067200 + i);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);

    tv::host::ProcessOptions o;
    o.executable = TV_SQLITE_PLUGIN_EXE;
    auto p = tv::host::PluginProcess::Start(o);
    if (!p.ok()) {
      fprintf(stderr, "starting the plugin: %s\n", p.error().Text().c_str());
      std::exit(1);
    }
    plugin = std::move(p).value();
    plugin_pid = plugin->pid();
  }
  ~Fixture() {
    if (plugin) (void)plugin->Shutdown();  // the benchmark is over; its exit status is not measured
    plugin.reset();
    plugin_pid = 0;
    std::system(("rm -rf '" + dir + "'").c_str());
  }

  static inline volatile sig_atomic_t plugin_pid = 0;
};

Fixture* g_fixture = nullptr;

Fixture& Shared() {
  if (g_fixture == nullptr) g_fixture = new Fixture();
  return *g_fixture;
}

// Kills the plugin when the run is interrupted, then dies of the same signal.
void OnSignal(int sig) {
  if (Fixture::plugin_pid > 0) kill(static_cast<pid_t>(Fixture::plugin_pid), SIGKILL);
  signal(sig, SIG_DFL);
  raise(sig);
}

void BM_SqliteStep(benchmark::State& state) {
  Fixture& f = Shared();
  sqlite3* db = nullptr;
  sqlite3_open_v2(f.path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, kQuery, -1, &stmt, nullptr);
    int64_t rows = 0, sum = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      sum += sqlite3_column_int64(stmt, 0);
      double v = sqlite3_column_double(stmt, 1);
      const unsigned char* name = sqlite3_column_text(stmt, 2);
      int len = sqlite3_column_bytes(stmt, 2);
      sum += sqlite3_column_int64(stmt, 3);
      benchmark::DoNotOptimize(v);
      benchmark::DoNotOptimize(name);
      benchmark::DoNotOptimize(len);
      ++rows;
    }
    sqlite3_finalize(stmt);
    benchmark::DoNotOptimize(sum);
    if (rows != kRows) state.SkipWithError("wrong row count");
  }
  sqlite3_close(db);
  state.counters["rows"] = static_cast<double>(kRows);
}

void BM_QueryDataArrow(benchmark::State& state) {
  Fixture& f = Shared();
  tv::host::ContextOptions c;
  c.plugin_id = "sqlite-test-datasource";
  tv::host::DataSourceOptions ds;
  ds.uid = "bench";
  ds.name = "Bench";
  ds.json_data = absl::StrCat("{\"path\":\"", f.path, "\"}");
  c.data_source = ds;
  auto q = tv::host::QueryFromJSON(
      absl::StrCat(R"({"refId":"A","format":"table","rawSql":")", kQuery, "\"}"), 0, 0);
  auto req =
      tv::host::BuildQueryDataRequest(tv::host::BuildPluginContext(c), {*q}, pluginv2::ARROW);
  size_t bytes = 0;
  for (auto _ : state) {
    grpc::ClientContext ctx;
    pluginv2::QueryDataResponse resp;
    grpc::Status st = f.plugin->Data().QueryData(&ctx, req, &resp);
    if (!st.ok()) {
      state.SkipWithError(st.error_message().c_str());
      break;
    }
    const auto& r = resp.responses().at("A");
    if (!r.error().empty() || r.frames_size() != 1) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    bytes = r.frames(0).size();
  }
  state.counters["arrow_bytes"] = static_cast<double>(bytes);
}

// The same query answered in this process: the framework's own work (query, frame building,
// Arrow encoding) without the serving path around it.
void BM_QueryDataInProcess(benchmark::State& state) {
  Fixture& f = Shared();
  tv::backend::DataSourceInstanceSettings s;
  s.UID = "bench";
  s.Name = "Bench";
  s.Type = "sqlite-test-datasource";
  s.JSONData = absl::StrCat("{\"path\":\"", f.path, "\"}");
  auto inst = tv::sqlitetest::NewInstance(tv::Context::Background(), s);
  auto& ds = dynamic_cast<tv::sqlframework::SQLDatasource&>(**inst);
  tv::backend::QueryDataRequest req;
  tv::backend::DataQuery q;
  q.RefID = "A";
  q.JSON = absl::StrCat(R"({"format":"table","rawSql":")", kQuery, "\"}");
  req.Queries = {q};
  size_t bytes = 0;
  for (auto _ : state) {
    std::shared_ptr<tv::backend::QueryDataResponse> resp;
    if (ds.QueryData(tv::Context::Background(), req, &resp)) {
      state.SkipWithError("query failed");
      break;
    }
    const auto& r = resp->Responses.at("A");
    auto arrow = r.Frames.MarshalArrow();
    if (r.Error || !arrow.ok()) {
      state.SkipWithError("query failed");
      break;
    }
    bytes = (*arrow)[0].size();
  }
  state.counters["arrow_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_SqliteStep)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_QueryDataInProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_QueryDataArrow)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, OnSignal);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  bool ok = true;
  if (g_fixture != nullptr && g_fixture->plugin) {
    const pid_t pid = g_fixture->plugin->pid();
    const long limit = 2 * 30 * 1024;
    long first = tv::bench::StatusKiB(pid, "VmRSS:"), rss = first;
    int waited = 0;
    for (; rss >= limit && waited < 60; ++waited) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      rss = tv::bench::StatusKiB(pid, "VmRSS:");
    }
    ok = rss >= 0 && rss < limit;
    std::printf(
        "plugin VmRSS after the queries: %.1f MiB; %.1f MiB after %d s idle (budget: "
        "under 60 MiB within 60 s) %s\n",
        first / 1024.0, rss / 1024.0, waited, ok ? "OK" : "OVER");
  }
  delete g_fixture;
  g_fixture = nullptr;
  benchmark::Shutdown();
  return ok ? 0 : 1;
}
