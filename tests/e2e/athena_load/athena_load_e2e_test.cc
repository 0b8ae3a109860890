// Whole-process tests of the Athena data path under load, faults, the row limit and
// cancellation, through result pages and through result objects read from S3: the plugin
// executable driven through the plugin-host library against the fake Athena and S3 service on
// loopback.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "core/json_writer.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "process.h"
#include "requests.h"
#include "tests/e2e/athena_load/plans.h"
#include "tests/fakes/aws/fake_aws.h"
#include "tests/test_paths.h"

namespace tv::athena_load {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kAKID[] = "AKIDLOADATHENA";
constexpr char kSecret[] = "load-athena-secret";
constexpr int64_t kFromMs = 1714521600000;
constexpr int64_t kToMs = kFromMs + 3600000;

// Open sockets of the plugin (pooled connections, their wake-up pairs and the gRPC socket).
int CountSockets(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator(absl::StrCat("/proc/", pid, "/fd"), ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code lec;
    if (fs::read_symlink(it->path(), lec).string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

class AthenaLoadE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto f = aws::testing::FakeAWS::Start(tv::testpaths::kPython,
                                          tv::testpaths::Source("tests/fakes/aws/fake_aws.py"));
    ASSERT_TRUE(f.ok()) << f.error().Text();
    fake_ = f.value().release();
    host::ProcessOptions o;
    o.executable = tv::testpaths::Build("src/tavolin-athena-datasource");
    for (const char* name :
         {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
          "AWS_REGION", "AWS_DEFAULT_REGION", "AWS_ENDPOINT_URL", "http_proxy", "https_proxy",
          "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "TV_DATAPROXY_ROW_LIMIT"}) {
      o.env.emplace_back(name, std::nullopt);
    }
    o.env.emplace_back("AWS_CONFIG_FILE", "/nonexistent/aws-config");
    o.env.emplace_back("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/aws-credentials");
    o.env.emplace_back("AWS_EC2_METADATA_DISABLED", "true");
    o.env.emplace_back("TZ", "UTC");
    auto p = host::PluginProcess::Start(o);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    plugin_ = std::move(p).value().release();
  }
  static void TearDownTestSuite() {
    if (plugin_) (void)plugin_->Shutdown();  // the suite is over; its exit status is not checked
    delete plugin_;
    plugin_ = nullptr;
    delete fake_;
    fake_ = nullptr;
  }

  // athena: the "athena" member of the fake's script.
  static void Script(const std::string& athena) {
    Error e =
        fake_->SetScript(absl::StrCat(R"({"credentials": {")", kAKID, R"(": {"secret": ")", kSecret,
                                      R"("}}, "rules": [], "athena": )", athena, "}"));
    ASSERT_FALSE(e) << e.Text();
  }

  // The plugin context of data source `id`; cfg: the host's configuration for the plugin; extra:
  // more settings members.
  static pluginv2::PluginContext Ctx(int64_t id, std::map<std::string, std::string> cfg = {},
                                     const std::string& extra = "") {
    host::ContextOptions c;
    host::DataSourceOptions ds;
    ds.id = id;
    ds.uid = absl::StrCat("athena-load-", id);
    ds.name = "Load Athena";
    ds.json_data = absl::StrCat(
        R"({"authType": "keys", "defaultRegion": "eu-west-1", "endpoint": ")", fake_->URL(),
        R"(", "catalog": "AwsDataCatalog", "database": "db1", "workgroup": "primary")",
        extra.empty() ? "" : ", ", extra, "}");
    ds.decrypted_secure_json_data = {{"accessKey", kAKID}, {"secretKey", kSecret}};
    ds.last_updated_ms = 1714500000000;
    c.data_source = ds;
    c.tavolin_config = std::move(cfg);
    return host::BuildPluginContext(c);
  }

  // The host's SQL settings with a row limit.
  static std::map<std::string, std::string> SQLConfig(int64_t row_limit) {
    return {{"TV_SQL_MAX_OPEN_CONNS_DEFAULT", "10"},
            {"TV_SQL_MAX_IDLE_CONNS_DEFAULT", "2"},
            {"TV_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT", "60"},
            {"TV_SQL_ROW_LIMIT", absl::StrCat(row_limit)}};
  }

  static pluginv2::QueryDataRequest Request(const pluginv2::PluginContext& pc,
                                            const std::vector<std::string>& queries) {
    std::vector<pluginv2::DataQuery> qs;
    for (size_t i = 0; i < queries.size(); ++i) {
      auto q = host::QueryFromJSON(queries[i], static_cast<int>(i), kToMs);
      EXPECT_TRUE(q.ok()) << q.error().Text();
      if (!q.ok()) continue;
      q->mutable_timerange()->set_fromepochms(kFromMs);
      q->mutable_timerange()->set_toepochms(kToMs);
      qs.push_back(*q);
    }
    return host::BuildQueryDataRequest(pc, qs, pluginv2::JSON);
  }

  static grpc::Status Call(const pluginv2::QueryDataRequest& req, pluginv2::QueryDataResponse* resp,
                           grpc::ClientContext* ctx = nullptr) {
    grpc::ClientContext own;
    if (!ctx) ctx = &own;
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    return plugin_->Data().QueryData(ctx, req, resp);
  }

  static pluginv2::QueryDataResponse Query(const pluginv2::PluginContext& pc,
                                           const std::vector<std::string>& queries) {
    pluginv2::QueryDataResponse resp;
    grpc::Status st = Call(Request(pc, queries), &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp;
  }

  // A table query of t<i> (synchronous unless async).
  static std::string TableQuery(const std::string& ref, int i, bool async = false,
                                const std::string& query_id = "") {
    return absl::StrCat(R"({"refId":")", ref, R"(","format":1,"rawSql":")", TableSQL(i), "\"",
                        query_id.empty() ? "" : absl::StrCat(R"(,"queryID":")", query_id, "\""),
                        async ? R"(,"meta":{"queryFlow":"async"})" : "", "}");
  }

  static std::vector<aws::testing::ReceivedRequest> Requests(std::string_view operation) {
    std::vector<aws::testing::ReceivedRequest> out;
    auto all = fake_->ReceivedRequests();
    EXPECT_TRUE(all.ok()) << all.error().Text();
    if (!all.ok()) return out;
    for (auto& r : *all) {
      if (r.operation == operation) out.push_back(std::move(r));
    }
    return out;
  }
  // The GetQueryResults requests about one query.
  static size_t ResultCalls(const std::string& query_id) {
    size_t n = 0;
    for (const auto& r : Requests("GetQueryResults")) {
      n += r.Str("/QueryExecutionId").value_or("") == query_id;
    }
    return n;
  }

  // The operations the fake received, in order (for failure messages).
  static std::string Log() {
    std::vector<std::string> ops;
    auto all = fake_->ReceivedRequests();
    if (!all.ok()) return all.error().Text();
    for (const auto& r : *all) ops.push_back(r.operation.empty() ? r.path : r.operation);
    return absl::StrJoin(ops, " ");
  }

  // The plugin's threads apart from the gRPC library's own timer, executor and poller threads,
  // which it starts and keeps as it sees fit (the threads serving calls, and the query tasks they
  // start, are counted).
  static int Threads() {
    static const std::set<std::string> kGrpcOwn = {"grpc_global_tim", "event_engine",
                                                   "default-executo", "resolver-execut",
                                                   "timer_manager",   "nexting_thread"};
    std::error_code ec;
    int n = 0;
    for (auto it = fs::directory_iterator(absl::StrCat("/proc/", plugin_->pid(), "/task"), ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::ifstream comm(it->path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (comm && !kGrpcOwn.count(name)) ++n;
    }
    return n;
  }

  // Waits up to `limit` for the plugin's threads and sockets to be back at (or below) the given
  // idle values; returns the time it took, or std::nullopt.
  static std::optional<Clock::duration> BackToIdle(int threads, int sockets,
                                                   Clock::duration limit) {
    const auto start = Clock::now();
    while (Clock::now() - start <= limit) {
      if (Threads() <= threads && CountSockets(plugin_->pid()) <= sockets) {
        return Clock::now() - start;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }

  // Polls the fake's log until `operation` was received `n` times (at most `limit`).
  static bool WaitForRequests(std::string_view operation, size_t n, Clock::duration limit) {
    const auto start = Clock::now();
    while (Clock::now() - start <= limit) {
      if (Requests(operation).size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Sends the query, cancels the call once the fake has received `after` requests of
  // `operation`, and checks that the call ends cancelled and that the plugin's threads and
  // sockets are back at their idle counts within a second; returns when the cancel was sent.
  static Clock::time_point CancelWhile(const pluginv2::PluginContext& pc, const std::string& query,
                                       std::string_view operation, size_t after, int idle_threads,
                                       int idle_sockets, const char* name) {
    grpc::ClientContext call;
    grpc::Status status;
    std::thread caller([&] {
      pluginv2::QueryDataResponse resp;
      status = Call(Request(pc, {query}), &resp, &call);
    });
    EXPECT_TRUE(WaitForRequests(operation, after, std::chrono::seconds(10))) << Log();
    // The query's task is one of the threads counted: the count is above idle while it runs.
    EXPECT_GT(Threads(), idle_threads);
    const auto cancelled_at = Clock::now();
    call.TryCancel();
    caller.join();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);

    auto idle = BackToIdle(idle_threads, idle_sockets,
                           std::chrono::seconds(1) - (Clock::now() - cancelled_at));
    EXPECT_TRUE(idle) << Threads() << " threads, " << CountSockets(plugin_->pid())
                      << " sockets; idle " << idle_threads << ", " << idle_sockets << "; " << Log();
    if (idle) {
      std::printf("cancel while %s: threads and sockets idle %lld ms after the cancel\n", name,
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             Clock::now() - cancelled_at)
                                             .count()));
    }
    return cancelled_at;
  }

  static inline aws::testing::FakeAWS* fake_ = nullptr;
  static inline host::PluginProcess* plugin_ = nullptr;
};

// ---- load ----

// 200 asynchronous queries of one instance are started, polled and read while 1,000 more status
// requests run; every answer names its own query and every result holds that query's rows.
TEST_F(AthenaLoadE2ETest, AsyncQueriesAndStatusRequestsUnderLoad) {
#if defined(__SANITIZE_ADDRESS__)
  // The instrumented plugin is several times slower: half the load keeps the test to seconds.
  constexpr int kQueries = 100, kStatusRequests = 500, kRows = 25, kPageSize = 10;
#else
  constexpr int kQueries = 200, kStatusRequests = 1000, kRows = 25, kPageSize = 10;
#endif
  constexpr int kWorkers = 20, kPollers = 20;
  std::vector<std::string> plans;
  for (int i = 0; i < kQueries; ++i) {
    plans.push_back(Plan(i, kRows, kPageSize, R"(["QUEUED", "RUNNING", "SUCCEEDED"])"));
  }
  Script(absl::StrCat(R"({"queries": [)", absl::StrJoin(plans, ","), "]}"));
  const auto pc = Ctx(100);
  Query(pc, {TableQuery("W", 0)});  // the instance exists
  const int idle_threads = Threads();

  std::mutex mu;
  std::vector<std::string> ids(kQueries);  // by query; empty until started
  std::vector<int> started;                // queries with an ID, in start order
  std::vector<std::string> failures;
  std::atomic<int> finished_reads{0}, status_answers{0};
  auto fail = [&](std::string what) {
    std::lock_guard<std::mutex> l(mu);
    if (failures.size() < 20) failures.push_back(std::move(what));
  };

  // One status (or result) request of query i; checks the answer and returns its status.
  auto poll = [&](int i, const std::string& id) -> std::string {
    pluginv2::QueryDataResponse resp;
    grpc::Status st = Call(Request(pc, {TableQuery("A", i, true, id)}), &resp);
    if (!st.ok()) {
      fail(absl::StrCat("poll ", i, ": ", st.error_message()));
      return "";
    }
    const auto& r = resp.responses().at("A");
    if (!r.error().empty() || r.frames_size() < 1) {
      fail(absl::StrCat("poll ", i, ": error ", r.error()));
      return "";
    }
    FrameView f = ReadFrame(r.frames(0));
    if (f.query_id != id) fail(absl::StrCat("poll ", i, ": answer of query ", f.query_id));
    if (f.status == "finished") {
      if (f.values != WantValues(i, kRows)) {
        fail(absl::StrCat("result of ", i, ": ", f.values.substr(0, 200)));
      }
      ++finished_reads;
    } else if (f.status != "submitted" && f.status != "running") {
      fail(absl::StrCat("poll ", i, ": status ", f.status));
    }
    return f.status;
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&, w] {
      std::vector<int> mine;
      for (int i = w; i < kQueries; i += kWorkers) {
        auto resp = Query(pc, {TableQuery("A", i, true)});
        const auto& r = resp.responses().at("A");
        FrameView f = r.frames_size() ? ReadFrame(r.frames(0)) : FrameView{};
        if (!r.error().empty() || f.status != "started" || f.query_id.empty()) {
          fail(absl::StrCat("start ", i, ": ", r.error(), " ", f.status));
          continue;
        }
        std::lock_guard<std::mutex> l(mu);
        ids[i] = f.query_id;
        started.push_back(i);
        mine.push_back(i);
      }
      // Poll every query of this worker until it has finished and its rows were read.
      for (int i : mine) {
        std::string status;
        for (int n = 0; n < 20 && status != "finished"; ++n) status = poll(i, ids[i]);
        if (status != "finished") fail(absl::StrCat("query ", i, " never finished"));
      }
    });
  }
  for (int p = 0; p < kPollers; ++p) {
    threads.emplace_back([&, p] {
      for (int n = p; n < kStatusRequests; n += kPollers) {
        auto [i, id] = PickStarted(mu, started, ids, n);
        if (!poll(i, id).empty()) ++status_answers;
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_THAT(failures, IsEmpty());
  EXPECT_EQ(status_answers.load(), kStatusRequests);
  EXPECT_GE(finished_reads.load(), kQueries);
  std::set<std::string> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), size_t{kQueries});
  EXPECT_EQ(Requests("StartQueryExecution").size(), size_t{kQueries + 1});
  // Every task of the requests has ended (pooled connections stay open for reuse).
  EXPECT_TRUE(BackToIdle(idle_threads, std::numeric_limits<int>::max(), std::chrono::seconds(2)))
      << Threads() << " threads; idle " << idle_threads;
}

// ---- faults mid-result ----

TEST_F(AthenaLoadE2ETest, FaultsOnAPageAreRetriedAndBeyondTheBudgetFailOneQuery) {
  constexpr int kRows = 95, kPageSize = 10;  // ten pages
  std::vector<std::string> plans;
  for (int i = 0; i < 6; ++i) plans.push_back(Plan(i, kRows, kPageSize));
  // t0: throttled twice on page 1; t1: a 500 on page 4; t2: the connection dropped on page 9;
  // t3: a 503 on page 3 on every attempt; t4: no fault; t5: the answer to page 6 cut off
  // halfway through its body.
  const std::string faulty =
      absl::StrCat(R"({"queries": [)", absl::StrJoin(plans, ","), R"(], "faults": [
      {"target": "GetQueryResults", "sql_re": "t0$", "page": 1, "times": 2,
       "error": {"code": "ThrottlingException", "message": "Rate exceeded", "status": 400}},
      {"target": "GetQueryResults", "sql_re": "t1$", "page": 4, "times": 1,
       "error": {"code": "InternalServerException", "message": "boom", "status": 500}},
      {"target": "GetQueryResults", "sql_re": "t2$", "page": 9, "times": 1, "drop": true},
      {"target": "GetQueryResults", "sql_re": "t5$", "page": 6, "times": 1, "truncate": true},
      {"target": "GetQueryResults", "sql_re": "t3$", "page": 3,
       "error": {"code": "ServiceUnavailable", "message": "try later", "status": 503}}]})");
  const auto pc = Ctx(200);
  const std::vector<std::string> queries = {TableQuery("T0", 0), TableQuery("T1", 1),
                                            TableQuery("T2", 2), TableQuery("T3", 3),
                                            TableQuery("T4", 4), TableQuery("T5", 5)};
  // Warm up the instance with as many queries at once, without faults, so that its idle thread
  // and socket counts (pooled connections included) can be taken.
  Script(absl::StrCat(R"({"queries": [)", absl::StrJoin(plans, ","), "]}"));
  Query(pc, queries);
  const int idle_threads = Threads(), idle_sockets = CountSockets(plugin_->pid());
  Script(faulty);

  auto resp = Query(pc, queries);
  for (int i : {0, 1, 2, 4, 5}) {
    SCOPED_TRACE(i);
    const auto& r = resp.responses().at(absl::StrCat("T", i));
    EXPECT_EQ(r.error(), "");
    ASSERT_EQ(r.frames_size(), 1);
    EXPECT_EQ(ReadFrame(r.frames(0)).values, WantValues(i, kRows));
  }
  const auto& failed = resp.responses().at("T3");
  EXPECT_THAT(failed.error(), HasSubstr("GetQueryResults"));
  EXPECT_THAT(failed.error(), HasSubstr("exceeded maximum number of attempts, 3"));
  EXPECT_THAT(failed.error(), HasSubstr("try later"));
  EXPECT_EQ(failed.errorsource(), "downstream");

  // Per query: ten pages plus the repeated attempts; the failed one stopped at page 3.
  auto all = fake_->ReceivedRequests();
  ASSERT_TRUE(all.ok());
  std::map<std::string, size_t> calls;  // ID -> GetQueryResults calls
  for (const auto& r : *all) {
    if (r.operation == "GetQueryResults") ++calls[r.Str("/QueryExecutionId").value_or("")];
  }
  std::vector<size_t> counts;
  for (const auto& [id, n] : calls) counts.push_back(n);
  std::sort(counts.begin(), counts.end());
  // T4: 10; T1, T2, T5: 11; T0: 12; T3: pages 0-2 and three attempts at page 3.
  EXPECT_THAT(counts, ::testing::ElementsAre(6, 10, 11, 11, 11, 12));

  // The failed query's work ended with the request: nothing is left running.
  EXPECT_TRUE(BackToIdle(idle_threads, idle_sockets, std::chrono::seconds(1)))
      << Threads() << " threads, " << CountSockets(plugin_->pid()) << " sockets; idle "
      << idle_threads << ", " << idle_sockets;
}

// The answer of a StartQueryExecution that the service carried out is lost, and a status request
// fails once: the retries start no second query and the result is whole.
TEST_F(AthenaLoadE2ETest, LostStartAnswerStartsNoSecondQuery) {
  Script(absl::StrCat(R"({"queries": [)", Plan(6, 30, 10, R"(["RUNNING", "SUCCEEDED"])"),
                      R"(], "faults": [
      {"target": "StartQueryExecution", "times": 1, "drop": true, "after": true},
      {"target": "BatchGetQueryExecution", "calls": [1],
       "error": {"code": "InternalServerException", "message": "boom", "status": 500}}]})"));
  auto resp = Query(Ctx(250), {TableQuery("A", 6)});
  const auto& r = resp.responses().at("A");
  ASSERT_EQ(r.error(), "");
  ASSERT_EQ(r.frames_size(), 1);
  EXPECT_EQ(ReadFrame(r.frames(0)).values, WantValues(6, 30));
  auto starts = Requests("StartQueryExecution");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].Str("/ClientRequestToken"), starts[1].Str("/ClientRequestToken"));
  std::set<std::string> ids;
  for (const auto& p : Requests("BatchGetQueryExecution")) {
    ids.insert(p.Str("/QueryExecutionIds/0").value_or(""));
  }
  EXPECT_EQ(ids.size(), 1u);
}

// ---- row limit ----

TEST_F(AthenaLoadE2ETest, RowLimitStopsPaging) {
  constexpr int kRows = 200, kPageSize = 10, kLimit = 25;
  Script(absl::StrCat(R"({"queries": [)", Plan(7, kRows, kPageSize), "]}"));
  auto resp = Query(Ctx(300, SQLConfig(kLimit)), {TableQuery("A", 7)});
  const auto& r = resp.responses().at("A");
  ASSERT_EQ(r.error(), "");
  ASSERT_EQ(r.frames_size(), 1);
  FrameView f = ReadFrame(r.frames(0));
  EXPECT_EQ(f.values, WantValues(7, kLimit));
  EXPECT_EQ(f.status, "");
  EXPECT_THAT(f.notices,
              ::testing::Contains(absl::StrCat("Results have been limited to ", kLimit,
                                               " because the SQL row limit was reached")));
  // The first page holds the header and nine rows: row 25 is on the third page.
  EXPECT_EQ(Requests("GetQueryResults").size(), 3u);

  // A limit on a page boundary: no page past it is asked for either.
  Script(absl::StrCat(R"({"queries": [)", Plan(7, kRows, kPageSize), "]}"));
  resp = Query(Ctx(301, SQLConfig(19)), {TableQuery("A", 7)});
  EXPECT_EQ(ReadFrame(resp.responses().at("A").frames(0)).values, WantValues(7, 19));
  EXPECT_EQ(Requests("GetQueryResults").size(), 2u);

  // The asynchronous flow reads a finished query under the same limit.
  Script(absl::StrCat(R"({"queries": [)", Plan(7, kRows, kPageSize, R"(["RUNNING", "SUCCEEDED"])"),
                      "]}"));
  const auto pc = Ctx(300, SQLConfig(kLimit));
  auto started = Query(pc, {TableQuery("A", 7, true)});
  const std::string id = ReadFrame(started.responses().at("A").frames(0)).query_id;
  ASSERT_FALSE(id.empty());
  for (int n = 0; n < 5 && f.status != "finished"; ++n) {
    auto polled = Query(pc, {TableQuery("A", 7, true, id)});
    ASSERT_EQ(polled.responses().at("A").error(), "");
    f = ReadFrame(polled.responses().at("A").frames(0));
  }
  ASSERT_EQ(f.status, "finished");
  EXPECT_EQ(f.values, WantValues(7, kLimit));
  EXPECT_THAT(f.notices,
              ::testing::Contains(absl::StrCat("Results have been limited to ", kLimit,
                                               " because the SQL row limit was reached")));
  EXPECT_EQ(ResultCalls(id), 3u);
}

// ---- cancellation ----

// A host cancel of a synchronous query ends its work within a second: while it waits for the
// query (between status requests or during one), the query is stopped on the service; while it
// pages (or waits to ask for a page again), no further page is asked for.
// Either way the plugin's threads and sockets are back at their idle counts.
TEST_F(AthenaLoadE2ETest, HostCancelWhileWaitingAndWhilePaging) {
  // t2 and t4 run for ever, t4's status answers take five seconds; t3's pages 150 ms each; t5's
  // second page is refused every time (retried after a wait).
  const std::string script = absl::StrCat(
      R"({"queries": [)", Plan(1, 10, 10), ",", Plan(2, 10, 10, R"(["RUNNING"])"), ",",
      Plan(3, 300, 10), ",", Plan(4, 10, 10, R"(["RUNNING"])"), ",", Plan(5, 30, 10), R"(],
      "faults": [{"target": "GetQueryResults", "sql_re": "t3$", "delay_ms": 150},
                 {"target": "BatchGetQueryExecution", "sql_re": "t4$", "delay_ms": 5000},
                 {"target": "GetQueryResults", "sql_re": "t5$", "page": 1,
                  "error": {"code": "ServiceUnavailable", "message": "later", "status": 503}}]})");
  Script(script);
  const auto pc = Ctx(400);
  Query(pc, {TableQuery("W", 1)});  // the instance and its connections exist
  const int idle_threads = Threads(), idle_sockets = CountSockets(plugin_->pid());

  struct Case {
    const char* name;
    int table;
    const char* operation;  // what the plugin sends while the cancel comes
    size_t after;           // cancel once the fake has received this many of them
  } cases[] = {{"waiting", 2, "BatchGetQueryExecution", 2},
               {"asking", 4, "BatchGetQueryExecution", 1},
               {"paging", 3, "GetQueryResults", 3},
               {"retrying", 5, "GetQueryResults", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script(script);
    const auto cancelled_at = CancelWhile(pc, TableQuery("A", c.table), c.operation, c.after,
                                          idle_threads, idle_sockets, c.name);
    if (c.operation == std::string_view("BatchGetQueryExecution")) {
      ASSERT_TRUE(WaitForRequests("StopQueryExecution", 1,
                                  std::chrono::seconds(1) - (Clock::now() - cancelled_at)));
      auto stops = Requests("StopQueryExecution");
      auto polls = Requests("BatchGetQueryExecution");
      ASSERT_EQ(Requests("StartQueryExecution").size(), 1u);
      ASSERT_EQ(stops.size(), 1u);
      ASSERT_FALSE(polls.empty());
      EXPECT_EQ(stops[0].Str("/QueryExecutionId"), polls[0].Str("/QueryExecutionIds/0"));
    }
    // Nothing more is asked of the service once the work has ended.
    const size_t seen = Requests(c.operation).size();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(Requests(c.operation).size(), seen);
  }
}

// ---- results read from S3 ----

constexpr char kFallback[] =
    "Read the result through GetQueryResults because reading it from S3 failed:";

// A JSON text literal of s.
std::string Js(std::string_view s) {
  std::string out;
  JsonWriter::AppendQuoted(&out, s);
  return out;
}

// A result of every Athena type, `rows` rows with awkward texts: NULL beside the empty text,
// quotes, separators, line breaks, multi-byte characters, special floats, zones.
std::string EveryTypePlan(int i, int rows) {
  struct Column {
    const char* type;
    std::vector<std::string> values;  // cycled through
  };
  const std::vector<Column> columns = {
      {"tinyint", {"-128", "127", "0", "5"}},
      {"smallint", {"-32768", "32767", "12"}},
      {"integer", {"-2147483648", "2147483647", "7"}},
      {"bigint", {"-9223372036854775808", "9223372036854775807", "42"}},
      {"real", {"1.5", "NaN", "Infinity", "-Infinity", "3.4028235E38"}},
      {"double", {"0.25", "-1.0E-300", "NaN", "1.7976931348623157E308"}},
      {"boolean", {"true", "false"}},
      {"date", {"2024-05-01", "1970-01-01", "2038-01-19"}},
      {"time", {"13:45:30.250", "00:00:00.000"}},
      {"timestamp",
       {"2024-05-01 13:45:30.250", "2024-05-01 13:45:30.250000", "2024-05-01 13:45:30.250000123"}},
      {"timestamp with time zone",
       {"2024-05-01 13:45:30.250 UTC", "2024-05-01 13:45:30.250 Europe/Berlin"}},
      {"varchar",
       {"", "say \"hi\"", "a,b", "line1\nline2", "cr\r\nlf",
        "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80", "tab\tx", "\"", ",", "\n"}},
      {"char", {"ab  ", ""}},
      {"json", {"{\"a\":[1,\"x,y\"]}", "null"}},
      {"varbinary", {"61 62 63", ""}},
      {"decimal", {"12.50", "-0.001"}},
      {"array", {"[1, 2, 3]", "[]", "[a, \"b\"]"}},
      {"map", {"{a=1, b=2}", "{}"}},
      {"row", {"{x=1, y=abc}"}},
      {"ipaddress", {"10.0.0.1", "::1"}},
      {"interval day to second", {"1 02:03:04.000"}},
      {"unknown", {"anything"}},
  };
  std::vector<std::string> cols, out;
  for (size_t c = 0; c < columns.size(); ++c) {
    cols.push_back(absl::StrCat(R"({"Name": "c)", c, R"(", "Type": ")", columns[c].type, "\"}"));
  }
  for (int j = 0; j < rows; ++j) {
    std::vector<std::string> row;
    for (size_t c = 0; c < columns.size(); ++c) {
      const auto& vs = columns[c].values;
      // Every column is NULL on every 13th row, shifted by its index.
      row.push_back((j + static_cast<int>(c)) % 13 == 0
                        ? std::string("null")
                        : Js(vs[static_cast<size_t>(j) % vs.size()]));
    }
    out.push_back(absl::StrCat("[", absl::StrJoin(row, ","), "]"));
  }
  return absl::StrCat(R"({"sql": ")", TableSQL(i), R"(", "columns": [)", absl::StrJoin(cols, ","),
                      R"(], "rows": [)", absl::StrJoin(out, ","), "]}");
}

// A result whose object is larger than one 8 MiB range, with a three-byte character split by the
// boundary between the first two ranges: (id bigint, t varchar), 4,000-byte texts.
std::string RangeBoundaryPlan(int i) {
  constexpr size_t kRange = size_t{8} << 20;
  std::vector<std::string> out;
  size_t offset = std::string_view("\"id\",\"t\"\n").size();
  bool split = false;
  for (int j = 0; offset < kRange + 300000; ++j) {
    const std::string id = absl::StrCat(j);
    const size_t text_at = offset + id.size() + 4;  // "<id>","<text>"
    std::string text(4000, static_cast<char>('a' + j % 26));
    // The first text that ends near the boundary is made to cross it (an earlier one ends at
    // least 40 bytes before it, so this one starts before it).
    if (!split && text_at + text.size() + 40 > kRange) {
      // The euro sign's first byte is the range's last.
      text = std::string(kRange - 1 - text_at, 'x') + "\xe2\x82\xac" + std::string(100, 'y');
      split = true;
    }
    offset = text_at + text.size() + 2;
    out.push_back(absl::StrCat("[\"", id, "\", ", Js(text), "]"));
  }
  return absl::StrCat(R"({"sql": ")", TableSQL(i),
                      R"(", "columns": [{"Name": "id", "Type": "bigint"},
      {"Name": "t", "Type": "varchar"}], "rows": [)",
                      absl::StrJoin(out, ","), "]}");
}

class AthenaS3E2ETest : public AthenaLoadE2ETest {
 protected:
  // The data source `id` with results read from the fake's S3.
  static pluginv2::PluginContext S3Ctx(int64_t id, std::map<std::string, std::string> cfg = {}) {
    return Ctx(id, std::move(cfg),
               absl::StrCat(R"("resultsFromS3": true, "s3Endpoint": ")", fake_->URL(), "\""));
  }
  static FrameView Frame(const pluginv2::QueryDataResponse& resp) {
    const auto& r = resp.responses().at("A");
    EXPECT_EQ(r.error(), "");
    if (r.frames_size() != 1) return FrameView{};
    return ReadFrame(r.frames(0));
  }
};

// A result larger than one page gives the same frame from its object as from its pages, on every
// type, with one GetQueryResults call and GETs signed for S3 in the data source's region; one
// that fits its first page never touches S3.
TEST_F(AthenaS3E2ETest, ObjectAndPagesGiveTheSameFrame) {
  struct Case {
    const char* name;
    std::string plan;
    size_t gets;  // at least this many GETs on the S3 path
  } cases[] = {
      {"every type over three pages", EveryTypePlan(20, 2500), 1},
      {"plain rows", Plan(21, 1500, 1000), 1},
      {"a character across two ranges", RangeBoundaryPlan(22), 2},
      {"one page", Plan(23, 999, 1000), 0},
  };
  int table = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script(absl::StrCat(R"({"queries": [)", c.plan, "]}"));
    FrameView paged = Frame(Query(Ctx(600), {TableQuery("A", table)}));
    const size_t pages = Requests("GetQueryResults").size();
    Script(absl::StrCat(R"({"queries": [)", c.plan, "]}"));
    FrameView object = Frame(Query(S3Ctx(601), {TableQuery("A", table)}));
    ++table;
    ASSERT_TRUE(paged.ok && object.ok);
    EXPECT_FALSE(paged.values.empty());
    EXPECT_TRUE(paged.values == object.values) << "the frames differ";
    EXPECT_THAT(object.notices, IsEmpty());
    auto gets = Requests("GetObject");
    if (c.gets == 0) {
      EXPECT_THAT(gets, IsEmpty());
      EXPECT_EQ(Requests("GetQueryResults").size(), pages);
      continue;
    }
    EXPECT_GT(pages, 1u);
    EXPECT_EQ(Requests("GetQueryResults").size(), 1u);
    EXPECT_GE(gets.size(), c.gets);
    for (const auto& g : gets) {
      EXPECT_EQ(g.signature, "ok");
      EXPECT_EQ(g.service, "s3");
      EXPECT_EQ(g.region, "eu-west-1");
      EXPECT_EQ(g.path, absl::StrCat("/fake-results/", object.query_id, ".csv"));
    }
  }
}

// The asynchronous flow's final read takes the rest of the rows from the object too, located by
// the status answer that saw the query finish.
TEST_F(AthenaS3E2ETest, TheAsynchronousFlowReadsTheObject) {
  Script(absl::StrCat(R"({"queries": [)",
                      Plan(24, 1500, 1000, R"(["QUEUED", "RUNNING", "SUCCEEDED"])"), "]}"));
  const auto pc = S3Ctx(605);
  FrameView f = Frame(Query(pc, {TableQuery("A", 24, true)}));
  const std::string id = f.query_id;
  ASSERT_FALSE(id.empty());
  for (int n = 0; n < 10 && f.status != "finished"; ++n) {
    f = Frame(Query(pc, {TableQuery("A", 24, true, id)}));
  }
  ASSERT_EQ(f.status, "finished");
  EXPECT_EQ(f.values, WantValues(24, 1500));
  EXPECT_THAT(f.notices, IsEmpty());
  EXPECT_EQ(ResultCalls(id), 1u);
  EXPECT_FALSE(Requests("GetObject").empty());
}

// A bucket in another region answers with a redirect or a malformed-header error naming its
// region; the GET is repeated once, signed for that region, and later GETs go there at once.
TEST_F(AthenaS3E2ETest, ABucketInAnotherRegionIsAskedAgainThere) {
  int64_t id = 610;
  for (const char* form : {"redirect", "malformed"}) {
    SCOPED_TRACE(form);
    Script(absl::StrCat(R"({"bucket_regions": {"fake-results": "us-west-2"}, "region_error": ")",
                        form, R"(", "queries": [)", Plan(30, 1500, 1000), "]}"));
    // A data source of its own: the bucket's region is remembered by the client that learnt it.
    FrameView f = Frame(Query(S3Ctx(id++), {TableQuery("A", 30)}));
    EXPECT_EQ(f.values, WantValues(30, 1500));
    EXPECT_THAT(f.notices, IsEmpty());
    auto gets = Requests("GetObject");
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[0].region, "eu-west-1");
    EXPECT_EQ(gets[1].region, "us-west-2");
    EXPECT_EQ(gets[1].signature, "ok");
    EXPECT_EQ(Requests("GetQueryResults").size(), 1u);
  }
}

// When the object cannot be read before any of its rows was used, the pages give the whole
// result, and the frame carries one warning with the reason.
TEST_F(AthenaS3E2ETest, AnObjectThatCannotBeReadFallsBackToThePages) {
  const std::string plan = Plan(40, 2500, 1000);
  struct Case {
    const char* name;
    std::string script;  // members beside "queries"
    std::string plan;
    const char* reason;
  } cases[] = {
      {"access denied",
       R"("faults": [{"target": "GetObject", "error": {"code": "AccessDenied",
           "message": "Access Denied", "status": 403}}])",
       plan, "AccessDenied: Access Denied"},
      {"no such key",
       R"("faults": [{"target": "GetObject", "error": {"code": "NoSuchKey",
           "message": "The specified key does not exist.", "status": 404}}])",
       plan, "NoSuchKey"},
      {"a key the credentials may not use",
       R"("faults": [{"target": "GetObject", "error": {"code": "KMS.DisabledException",
           "message": "the key is disabled", "status": 400}}])",
       plan, "KMS.DisabledException"},
      {"managed results", "",
       absl::StrCat(plan.substr(0, plan.size() - 1), R"(, "output_location": null})"),
       "names no output location"},
      {"a DDL statement", "",
       absl::StrCat(plan.substr(0, plan.size() - 1), R"(, "statement_type": "DDL"})"),
       "DDL statement"},
      {"not CSV", "",
       absl::StrCat(plan.substr(0, plan.size() - 1), R"(, "object": "<html>\"Sign in</html>"})"),
       "malformed CSV at byte 6"},
      {"another result's object", "",
       absl::StrCat(plan.substr(0, plan.size() - 1),
                    R"(, "object": "\"x\",\"y\",\"z\"\n\"1\",\"2\",\"3\"\n"})"),
       "header row does not name the result's columns"},
  };
  int64_t id = 620;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script(
        absl::StrCat("{", c.script, c.script.empty() ? "" : ", ", R"("queries": [)", c.plan, "]}"));
    FrameView f = Frame(Query(S3Ctx(id++), {TableQuery("A", 40)}));
    EXPECT_EQ(f.values, WantValues(40, 2500));
    ASSERT_EQ(f.notices.size(), 1u);
    EXPECT_THAT(f.notices[0], ::testing::StartsWith(absl::StrCat(kFallback, " ")));
    EXPECT_THAT(f.notices[0], HasSubstr(c.reason));
    EXPECT_EQ(Requests("GetQueryResults").size(), 3u);
  }
}

// A malformed record after rows of the object were used fails the query with the byte offset,
// marked as the service's fault; no partial frame is returned.
TEST_F(AthenaS3E2ETest, AMalformedRecordLaterFailsTheQuery) {
  std::string object = "\"id\",\"name\",\"v\"\n";
  for (int j = 0; j < 1200; ++j) {
    absl::StrAppend(&object, "\"", 4100000 + j, "\",\"n\",\"", j, ".25\"\n");
  }
  const size_t bad_at = object.size();
  object += "\"1\",\"broken\"x\n";
  const std::string plan = Plan(41, 2500, 1000);
  Script(absl::StrCat(R"({"queries": [)", plan.substr(0, plan.size() - 1), R"(, "object": )",
                      Js(object), "}]}"));
  auto resp = Query(S3Ctx(640), {TableQuery("A", 41)});
  const auto& r = resp.responses().at("A");
  EXPECT_THAT(r.error(), HasSubstr(absl::StrCat("malformed CSV at byte ", bad_at + 12)));
  EXPECT_EQ(r.errorsource(), "downstream");
  ASSERT_EQ(r.frames_size(), 1);
  EXPECT_EQ(ReadFrame(r.frames(0)).values, "[]");  // the error's frame, without fields
}

// The host's row limit stops reading the object, with the usual notice.
TEST_F(AthenaS3E2ETest, TheRowLimitStopsReadingTheObject) {
  Script(absl::StrCat(R"({"queries": [)", Plan(42, 5000, 1000), "]}"));
  FrameView f = Frame(Query(S3Ctx(650, SQLConfig(1500)), {TableQuery("A", 42)}));
  EXPECT_EQ(f.values, WantValues(42, 1500));
  EXPECT_THAT(f.notices, ::testing::ElementsAre(
                             "Results have been limited to 1500 because the SQL row limit was "
                             "reached"));
  EXPECT_EQ(Requests("GetQueryResults").size(), 1u);
}

// A host cancel while a GET is under way ends it within a second: the plugin's threads and
// sockets are back at their idle counts.
TEST_F(AthenaS3E2ETest, HostCancelDuringAGet) {
  const std::string script =
      absl::StrCat(R"({"faults": [{"target": "GetObject", "sql_re": "t43$", "delay_ms": 5000}],
                        "queries": [)",
                   Plan(43, 1500, 1000), ",", Plan(44, 10, 100), "]}");
  Script(script);
  const auto pc = S3Ctx(660);
  // The instance and its connections exist; the warm-up result is one page, so the only GET
  // the fake receives is the cancelled query's.
  Query(pc, {TableQuery("W", 44)});
  const int idle_threads = Threads(), idle_sockets = CountSockets(plugin_->pid());
  ASSERT_TRUE(Requests("GetObject").empty()) << Log();
  CancelWhile(pc, TableQuery("A", 43), "GetObject", 1, idle_threads, idle_sockets, "reading");
}

// ---- the automatic mode (no "resultsFromS3") ----

class AthenaAutoS3E2ETest : public AthenaS3E2ETest {
 protected:
  // The data source `id` in the automatic mode, its objects at the fake's S3; mode: the
  // "resultsFromS3" member, if any.
  static pluginv2::PluginContext AutoCtx(int64_t id, const std::string& mode = "") {
    return Ctx(
        id, {},
        absl::StrCat(mode, mode.empty() ? "" : ", ", R"("s3Endpoint": ")", fake_->URL(), "\""));
  }
  // The plan of table i (2,500 rows over three pages) with members added.
  static std::string PlanWith(int i, const std::string& members) {
    const std::string plan = Plan(i, 2500, 1000);
    return members.empty() ? plan
                           : absl::StrCat(plan.substr(0, plan.size() - 1), ", ", members, "}");
  }
};

// By default a result beyond its first page is read from its object; "false" reads the pages
// only; what the execution tells (managed results, client-side encryption, a DDL statement, a
// result in one page) is enough not to try S3, without a notice.
TEST_F(AthenaAutoS3E2ETest, TheModesAndWhatTheExecutionTells) {
  struct Case {
    const char* name;
    std::string mode, members;
    bool reads_object;
  } cases[] = {
      {"automatic", "", "", true},
      {"false", R"("resultsFromS3": false)", "", false},
      {"managed results", "", R"("output_location": null)", false},
      {"CSE_KMS", "", R"("encryption_option": "CSE_KMS")", false},
      {"a DDL statement", "", R"("statement_type": "DDL")", false},
  };
  int64_t id = 700;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script(absl::StrCat(R"({"queries": [)", PlanWith(50, c.members), "]}"));
    FrameView f = Frame(Query(AutoCtx(id++, c.mode), {TableQuery("A", 50)}));
    EXPECT_EQ(f.values, WantValues(50, 2500));
    EXPECT_THAT(f.notices, IsEmpty());
    EXPECT_EQ(Requests("GetObject").empty(), !c.reads_object);
    EXPECT_EQ(Requests("GetQueryResults").size(), c.reads_object ? 1u : 3u);
  }
  Script(absl::StrCat(R"({"queries": [)", Plan(51, 999, 1000), "]}"));
  FrameView one = Frame(Query(AutoCtx(id++), {TableQuery("A", 51)}));
  EXPECT_EQ(one.values, WantValues(51, 999));
  EXPECT_THAT(Requests("GetObject"), IsEmpty());
}

// AccessDenied is remembered: the next query of the data source reads the pages without asking
// S3; "true" asks every time and says nothing of remembering. NoSuchKey falls back for its query
// only.
TEST_F(AthenaAutoS3E2ETest, ARefusalIsRememberedAndAOneOffIsNot) {
  const std::string denied = absl::StrCat(
      R"({"faults": [{"target": "GetObject", "error": {"code": "AccessDenied",
          "message": "Access Denied", "status": 403}}], "queries": [)",
      PlanWith(52, ""), "]}");
  constexpr char kRemembered[] = "; S3 is not tried again for this data source until ";
  struct Case {
    const char* name;
    std::string mode;
    bool remembered;
  } cases[] = {{"automatic", "", true}, {"true", R"("resultsFromS3": true)", false}};
  int64_t id = 720;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pc = AutoCtx(id++, c.mode);
    Script(denied);
    FrameView first = Frame(Query(pc, {TableQuery("A", 52)}));
    EXPECT_EQ(first.values, WantValues(52, 2500));
    ASSERT_EQ(first.notices.size(), 1u);
    EXPECT_THAT(first.notices[0], ::testing::StartsWith(absl::StrCat(kFallback, " ")));
    EXPECT_THAT(first.notices[0], HasSubstr("AccessDenied: Access Denied"));
    EXPECT_EQ(first.notices[0].find(kRemembered) != std::string::npos, c.remembered)
        << first.notices[0];
    EXPECT_EQ(Requests("GetObject").size(), 1u);
    Script(denied);
    FrameView second = Frame(Query(pc, {TableQuery("A", 52)}));
    EXPECT_EQ(second.values, WantValues(52, 2500));
    EXPECT_EQ(second.notices.size(), c.remembered ? 0u : 1u);
    EXPECT_EQ(Requests("GetObject").size(), c.remembered ? 0u : 1u);
  }

  const auto pc = AutoCtx(id++);
  Script(absl::StrCat(R"({"faults": [{"target": "GetObject", "calls": [1], "error":
      {"code": "NoSuchKey", "message": "The specified key does not exist.", "status": 404}}],
      "queries": [)",
                      PlanWith(53, ""), ",", PlanWith(54, ""), "]}"));
  FrameView missing = Frame(Query(pc, {TableQuery("A", 53)}));
  EXPECT_EQ(missing.values, WantValues(53, 2500));
  ASSERT_EQ(missing.notices.size(), 1u);
  EXPECT_THAT(missing.notices[0], HasSubstr("NoSuchKey"));
  EXPECT_EQ(missing.notices[0].find(kRemembered), std::string::npos);
  FrameView next = Frame(Query(pc, {TableQuery("A", 54)}));
  EXPECT_EQ(next.values, WantValues(54, 2500));
  EXPECT_THAT(next.notices, IsEmpty());
  EXPECT_EQ(Requests("GetObject").size(), 2u);  // the failed one, then the next result's
}

// An S3 endpoint that takes the request and never answers costs the first query its
// first-answer budget, and the next query no request at all.
TEST_F(AthenaAutoS3E2ETest, AnEndpointThatNeverAnswers) {
  const std::string script =
      absl::StrCat(R"({"faults": [{"target": "GetObject", "delay_ms": 600000}], "queries": [)",
                   PlanWith(55, ""), "]}");
  const auto pc = AutoCtx(740);
  Script(script);
  FrameView first = Frame(Query(pc, {TableQuery("A", 55)}));
  EXPECT_EQ(first.values, WantValues(55, 2500));
  ASSERT_EQ(first.notices.size(), 1u);
  EXPECT_THAT(first.notices[0], HasSubstr("timeout awaiting response headers"));
  EXPECT_THAT(first.notices[0], HasSubstr("; S3 is not tried again for this data source until "));
  EXPECT_EQ(Requests("GetObject").size(), 1u);  // tried once, not retried
  Script(script);
  FrameView second = Frame(Query(pc, {TableQuery("A", 55)}));
  EXPECT_EQ(second.values, WantValues(55, 2500));
  EXPECT_THAT(second.notices, IsEmpty());
  EXPECT_THAT(Requests("GetObject"), IsEmpty());
}

}  // namespace
}  // namespace tv::athena_load
