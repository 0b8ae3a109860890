// The real plugin executable told to stop (controller Shutdown, SIGTERM, SIGINT) while queries are
// running on athena-local: the process ends promptly, the calls in flight answer CANCELLED, and
// every synchronous execution is stopped on the service unless results are reused. The time
// bound here is generous: bench/soak's exit mode measures the second. Then starts that the
// caller's deadline cuts off on a slow service: the executions they created are found through
// their tokens and stopped.
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "process.h"
#include "requests.h"
#include "tests/athena_local/local_athena.h"
#include "tests/test_paths.h"

namespace tv::athenalocal {
namespace {

using Clock = std::chrono::steady_clock;

// The operations athena-local logged ("athena-local: request <ms> <operation> <status> <error>"),
// in order.
std::vector<std::string> LoggedOperations(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  constexpr std::string_view kPrefix = "athena-local: request ";
  while (std::getline(in, line)) {
    if (!line.starts_with(kPrefix)) continue;
    std::string rest = line.substr(kPrefix.size());
    size_t a = rest.find(' ');
    size_t b = rest.find(' ', a + 1);
    out.push_back(rest.substr(a + 1, b - a - 1));
  }
  return out;
}

int Count(const std::vector<std::string>& ops, std::string_view op) {
  return static_cast<int>(std::count(ops.begin(), ops.end(), op));
}

enum class How { kShutdown, kSigterm, kSigint };

struct Case {
  const char* name;
  How how;
  bool reuse;
  int async_queries;  // started through the asynchronous flow before the stop
};

// athena-local (requests logged) and the plugin with a data source on it.
class StopFixture {
 protected:
  void Start(const std::string& name, std::vector<std::string> flags, bool reuse) {
    dir_ = absl::StrCat(::testing::TempDir(), "athena-local-stop-", getpid(), "-", name);
    std::filesystem::create_directories(dir_);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ + "/web.sqlite").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (n BIGINT); INSERT INTO t VALUES (1), (2);", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    log_ = dir_ + "/requests.log";
    testing::LocalAthenaOptions opts;
    opts.executable = tv::testpaths::Build("tools/athena-local/athena-local");
    opts.data_dir = dir_;
    flags.push_back("--log-requests");
    opts.extra_flags = std::move(flags);
    opts.stderr_path = log_;
    auto s = testing::LocalAthena::Start(opts);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    athena_ = std::move(s).value();

    host::ProcessOptions o;
    o.executable = tv::testpaths::Build("src/tavolin-athena-datasource");
    for (const char* name : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_PROFILE",
                             "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) {
      o.env.emplace_back(name, std::nullopt);
    }
    auto p = host::PluginProcess::Start(o);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    plugin_ = std::move(p).value();
    host::DataSourceOptions ds;
    ds.uid = "athena-local-stop";
    ds.json_data = absl::StrCat(
        R"({"authType":"keys","defaultRegion":"us-east-1","endpoint":")", athena_->Endpoint(),
        R"(","catalog":"AwsDataCatalog","database":"web","workgroup":"primary",)",
        R"("resultReuseEnabled":)", reuse ? "true" : "false", "}");
    ds.decrypted_secure_json_data = {{"accessKey", athena_->options().access_key},
                                     {"secretKey", athena_->options().secret_key}};
    host::ContextOptions c;
    c.data_source = ds;
    ctx_ = host::BuildPluginContext(c);
  }
  void Stop() {
    plugin_.reset();
    athena_.reset();
    std::filesystem::remove_all(dir_);
  }

  // One QueryData call of one query; returns the call's status.
  grpc::Status Query(const std::string& json, pluginv2::QueryDataResponse* resp,
                     std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    auto q = host::QueryFromJSON(json, 0, 1714525200000);
    EXPECT_TRUE(q.ok()) << q.error().Text();
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + deadline);
    return plugin_->Data().QueryData(
        &call, host::BuildQueryDataRequest(ctx_, {q.value()}, pluginv2::DataFrameFormat::JSON),
        resp);
  }

  // Waits until athena-local has logged n requests of the operation.
  bool WaitFor(std::string_view op, int n) {
    for (auto end = Clock::now() + std::chrono::seconds(30); Clock::now() < end;) {
      if (Count(LoggedOperations(log_), op) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string dir_, log_;
  std::unique_ptr<testing::LocalAthena> athena_;
  std::unique_ptr<host::PluginProcess> plugin_;
  pluginv2::PluginContext ctx_;
};

class PluginStopTest : public StopFixture, public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { Start(GetParam().name, {"--min-run-time", "120s"}, GetParam().reuse); }
  void TearDown() override { Stop(); }
};

TEST_P(PluginStopTest, QueriesInFlightAreCancelledAndTheirExecutionsStopped) {
  const Case& c = GetParam();
  for (int i = 0; i < c.async_queries; ++i) {
    pluginv2::QueryDataResponse resp;
    grpc::Status st = Query(absl::StrCat(R"({"refId":"A","format":1,"rawSql":"SELECT n, )", i,
                                         R"( AS a FROM t","meta":{"queryFlow":"async"}})"),
                            &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    ASSERT_THAT(resp.responses().at("A").frames(0), ::testing::HasSubstr("started"));
  }
  constexpr int kSync = 4;
  std::vector<grpc::Status> statuses(kSync);
  std::vector<std::thread> calls;
  for (int i = 0; i < kSync; ++i) {
    calls.emplace_back([&, i] {
      pluginv2::QueryDataResponse resp;
      statuses[static_cast<size_t>(i)] = Query(
          absl::StrCat(R"({"refId":"A","format":1,"rawSql":"SELECT n, )", i, R"( AS s FROM t"})"),
          &resp);
    });
  }
  ASSERT_TRUE(WaitFor("StartQueryExecution", c.async_queries + kSync));
  // The synchronous executions are being waited on now.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const auto start = Clock::now();
  Result<int> code = Errorf("not stopped");
  switch (c.how) {
    case How::kShutdown:
      code = plugin_->Shutdown(host::Millis(15000));
      break;
    case How::kSigterm:
    case How::kSigint:
      ASSERT_EQ(kill(plugin_->pid(), c.how == How::kSigterm ? SIGTERM : SIGINT), 0);
      code = plugin_->Wait(host::Millis(15000));
      break;
  }
  const auto took = Clock::now() - start;
  for (auto& t : calls) t.join();
  ASSERT_TRUE(code.ok()) << code.error().Text();
  EXPECT_EQ(*code, 0);
  EXPECT_LT(took, std::chrono::seconds(5));
  for (const grpc::Status& st : statuses) {
    EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED) << st.error_message();
  }
  // Stops of the synchronous executions only: the asynchronous ones belong to the host.
  const std::vector<std::string> ops = LoggedOperations(log_);
  EXPECT_EQ(Count(ops, "StartQueryExecution"), c.async_queries + kSync);
  EXPECT_EQ(Count(ops, "StopQueryExecution"), c.reuse ? 0 : kSync);
}

INSTANTIATE_TEST_SUITE_P(Stops, PluginStopTest,
                         ::testing::Values(Case{"Shutdown", How::kShutdown, false, 2},
                                           Case{"SIGTERM", How::kSigterm, false, 0},
                                           Case{"SIGINT", How::kSigint, false, 0},
                                           Case{"ShutdownWithReuse", How::kShutdown, true, 0}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

class CutOffStartTest : public StopFixture, public ::testing::Test {
 protected:
  void TearDown() override { Stop(); }
};

// Every request takes 1 s: the workgroup lookup and the start do not fit in a deadline of 1.5 s,
// and the service creates each query after its caller has given up.
TEST_F(CutOffStartTest, ExecutionsOfStartsCutOffByTheDeadlineAreStopped) {
  Start("cut-off", {"--latency", "1s", "--min-run-time", "120s"}, false);
  ASSERT_FALSE(HasFatalFailure());
  constexpr int kQueries = 3;
  std::vector<std::thread> calls;
  std::vector<grpc::Status> statuses(kQueries);
  for (int i = 0; i < kQueries; ++i) {
    calls.emplace_back([&, i] {
      pluginv2::QueryDataResponse resp;
      statuses[static_cast<size_t>(i)] = Query(
          absl::StrCat(R"({"refId":"A","format":1,"rawSql":"SELECT n, )", i, R"( AS c FROM t"})"),
          &resp, std::chrono::milliseconds(1500));
    });
  }
  for (auto& t : calls) t.join();
  for (const grpc::Status& st : statuses) {
    EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << st.error_message();
  }
  // Each start is asked again with its token and the query it names stopped.
  ASSERT_TRUE(WaitFor("StopQueryExecution", kQueries));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // nothing more comes
  const std::vector<std::string> ops = LoggedOperations(log_);
  EXPECT_EQ(Count(ops, "StartQueryExecution"), 2 * kQueries);
  EXPECT_EQ(Count(ops, "StopQueryExecution"), kQueries);
}

// The TCP connections to `port` on this machine in the state CLOSE_WAIT (the peer has closed
// them, this side not yet).
int CloseWaitTo(int port) {
  int n = 0;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state;
    f >> slot >> local >> remote >> state;
    const size_t colon = remote.find(':');
    if (colon == std::string::npos || state != "08") continue;
    if (std::stoi(remote.substr(colon + 1), nullptr, 16) == port) ++n;
  }
  return n;
}

class IdleConnectionTest : public StopFixture, public ::testing::Test {
 protected:
  void TearDown() override { Stop(); }
};

// athena-local closes a keep-alive connection after 5 s without a request; the plugin closes its
// end soon after, without any further request of its own.
TEST_F(IdleConnectionTest, ConnectionsThePeerClosedAreReleasedWithoutFurtherTraffic) {
  Start("idle", {}, false);
  ASSERT_FALSE(HasFatalFailure());
  int port = 0;
  ASSERT_TRUE(
      absl::SimpleAtoi(athena_->Endpoint().substr(athena_->Endpoint().rfind(':') + 1), &port));
  std::vector<std::thread> calls;
  for (int i = 0; i < 6; ++i) {
    calls.emplace_back([&, i] {
      pluginv2::QueryDataResponse resp;
      grpc::Status st = Query(
          absl::StrCat(R"({"refId":"A","format":1,"rawSql":"SELECT n, )", i, R"( AS k FROM t"})"),
          &resp);
      EXPECT_TRUE(st.ok()) << st.error_message();
    });
  }
  for (auto& t : calls) t.join();
  const int requests = static_cast<int>(LoggedOperations(log_).size());
  // The peer's idle timeout (5 s), then the plugin's sweep (every 5 s).
  int close_wait = -1;
  for (auto end = Clock::now() + std::chrono::seconds(30); Clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    close_wait = CloseWaitTo(port);
    if (close_wait == 0 && Clock::now() > end - std::chrono::seconds(18)) break;
  }
  EXPECT_EQ(close_wait, 0);
  EXPECT_EQ(static_cast<int>(LoggedOperations(log_).size()), requests);
}

}  // namespace
}  // namespace tv::athenalocal
