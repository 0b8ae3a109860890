// The real plugin executable, started the way the host does it, with an Athena data source that
// points at a running athena-local: health check, a time series with the macros, the
// asynchronous flow from start to finish, and the query editor's listings.
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "frame_table.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "process.h"
#include "requests.h"
#include "tests/athena_local/local_athena.h"
#include "tests/test_paths.h"

namespace tv::athenalocal {
namespace {

using ::testing::HasSubstr;

// One athena-local serves the whole suite, while each test starts its own plugin process and runs
// the health check first. Query and Resource then send requests through that plugin with the
// context built in SetUp.
class PluginOnLocalAthenaTest : public ::testing::Test {
 protected:
  // Writes the database file before the service starts. The file name web.sqlite is what makes the
  // database appear as "web", the name used in the data source settings and in the listings.
  static void SetUpTestSuite() {
    // The process id keeps test runs that go on at the same time out of each other's folder.
    dir_ = new std::string(absl::StrCat(::testing::TempDir(), "athena-local-e2e-", getpid()));
    std::filesystem::create_directories(*dir_);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((*dir_ + "/web.sqlite").c_str(), &db), SQLITE_OK);
    // 120 requests a minute apart, ending now: two services, latency 10 or 20.
    std::string sql = absl::StrCat(
        "CREATE TABLE requests (time TIMESTAMP, service VARCHAR, latency_ms DOUBLE);"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 119) "
        "INSERT INTO requests SELECT strftime('%Y-%m-%d %H:%M:%S.000', ",
        absl::ToUnixSeconds(absl::Now()),
        " - i * 60, 'unixepoch'), CASE WHEN i % 2 = 0 THEN 'api' ELSE 'web' END, "
        "CASE WHEN i % 2 = 0 THEN 10.0 ELSE 20.0 END FROM n;");
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    // Closed before the service starts, so the two never hold the file at once.
    sqlite3_close(db);
    testing::LocalAthenaOptions opts;
    opts.executable = tv::testpaths::Build("tools/athena-local/athena-local");
    opts.data_dir = *dir_;
    // Asks for a minimum run time, so that the asynchronous test has unfinished states to meet
    // while it polls every 100 ms.
    opts.extra_flags = {"--min-run-time", "600ms"};
    auto s = testing::LocalAthena::Start(opts);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    // Ownership passes to the static pointer until TearDownTestSuite deletes it.
    athena_ = s.value().release();
  }
  // The order matters: deleting the object stops the service and waits for it, and after that its
  // folder can go.
  static void TearDownTestSuite() {
    delete athena_;
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }

  void SetUp() override {
    host::ProcessOptions o;
    o.executable = tv::testpaths::Build("src/tavolin-athena-datasource");
    // Keeps the plugin's times independent of the zone of the machine.
    o.env = {{"TZ", "UTC"}};
    auto p = host::PluginProcess::Start(o);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    plugin_ = std::move(p).value();
    host::DataSourceOptions ds;
    ds.uid = "athena-local";
    ds.json_data = absl::StrCat(
        R"({"authType":"keys","defaultRegion":"us-east-1","endpoint":")", athena_->Endpoint(),
        R"(","catalog":"AwsDataCatalog","database":"web","workgroup":"primary"})");
    // The same key pair that the service got in its environment at the start, taken from its
    // options so the two cannot drift apart.
    ds.decrypted_secure_json_data = {{"accessKey", athena_->options().access_key},
                                     {"secretKey", athena_->options().secret_key}};
    host::ContextOptions c;
    c.data_source = ds;
    ctx_ = host::BuildPluginContext(c);

    grpc::ClientContext call;
    // A plugin that hangs fails the call after 30 seconds instead of blocking the run.
    call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    pluginv2::CheckHealthResponse health;
    grpc::Status st =
        plugin_->Diagnostics().CheckHealth(&call, host::BuildCheckHealthRequest(ctx_), &health);
    ASSERT_TRUE(st.ok()) << st.error_message();
    // A build without the data source is recognised by its health message. Skipping in SetUp means
    // that the test body does not run.
    if (health.message().find("not available in this build") != std::string::npos) {
      GTEST_SKIP() << "this build of the plugin has no Athena data source";
    }
    health_ = health;
  }
  void TearDown() override {
    // The pointer is null when the plugin failed to start, and TearDown runs even then.
    if (plugin_) (void)plugin_->Shutdown();
  }

  // Runs one query (JSON frames) and returns its answer.
  pluginv2::DataResponse Query(const std::string& json) {
    auto q = host::QueryFromJSON(json, 0, absl::ToUnixMillis(absl::Now()));
    EXPECT_TRUE(q.ok()) << q.error().Text();
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    pluginv2::QueryDataResponse resp;
    grpc::Status st = plugin_->Data().QueryData(
        &call, host::BuildQueryDataRequest(ctx_, {q.value()}, pluginv2::DataFrameFormat::JSON),
        &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    // One query was sent, so the first entry of the response map is its answer.
    return resp.responses().begin()->second;
  }

  std::string Resource(const std::string& path, const std::string& body) {
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    // The answer arrives as a stream whose pieces are joined; Finish is called after the last Read
    // and gives the final status.
    auto reader = plugin_->Resource().CallResource(
        &call, host::BuildCallResourceRequest(ctx_, "POST", path, body));
    std::string out;
    pluginv2::CallResourceResponse msg;
    while (reader->Read(&msg)) out += msg.body();
    EXPECT_TRUE(reader->Finish().ok());
    // Some routes end their JSON with a newline.
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // A frame that cannot be rendered contributes its error text, so a failed HasSubstr shows the
  // reason.
  static std::string Table(const pluginv2::DataResponse& r) {
    std::string out;
    for (const auto& f : r.frames()) {
      auto t = host::FrameJSONToTable(f);
      out += t.ok() ? t.value() : t.error().Text();
    }
    return out;
  }

  // Pointers, because the suite creates and destroys them itself; the members below are new for
  // each test.
  static std::string* dir_;
  static testing::LocalAthena* athena_;
  std::unique_ptr<host::PluginProcess> plugin_;
  pluginv2::PluginContext ctx_;
  pluginv2::CheckHealthResponse health_;
};
std::string* PluginOnLocalAthenaTest::dir_ = nullptr;
testing::LocalAthena* PluginOnLocalAthenaTest::athena_ = nullptr;

TEST_F(PluginOnLocalAthenaTest, HealthAndTimeSeries) {
  EXPECT_EQ(health_.status(), pluginv2::CheckHealthResponse::OK) << health_.message();
  EXPECT_EQ(health_.message(), "Data source is working");

  // The range of three hours covers all 120 rows. They span almost two hours, so at least one full
  // clock hour lies within them, with 30 rows at 10 and 30 at 20, an average of 15.
  auto r = Query(
      R"({"refId":"A","format":1,"timeRange":{"from":"now-3h","to":"now"},"rawSql":"SELECT $__timeGroup(time, '1h') AS time, count(*) AS n, avg(latency_ms) AS latency FROM requests WHERE $__timeFilter(time) GROUP BY 1 ORDER BY 1"})");
  ASSERT_EQ(r.error(), "") << r.status();
  std::string table = Table(r);
  EXPECT_THAT(table, HasSubstr("time"));
  EXPECT_THAT(table, HasSubstr("15"));  // the average latency of every full hour
}

// The first answer gives just a status and an id; the same query is then sent again with that id
// until it reports "finished" and brings the rows.
TEST_F(PluginOnLocalAthenaTest, AsynchronousQueryFromStartToFinish) {
  // The JSON object is left open, so that either a brace or a queryID with a brace can close it.
  const std::string base =
      R"({"refId":"B","format":1,"meta":{"queryFlow":"async"},"rawSql":"SELECT service, count(*) AS n FROM requests GROUP BY service ORDER BY service")";
  auto first = Query(base + "}");
  ASSERT_EQ(first.error(), "");
  std::string t = Table(first);
  ASSERT_THAT(t, HasSubstr("\"status\":\"started\""));
  // 11 is the length of "queryID":" with its quotes, so the id starts there and runs to the next
  // quote.
  size_t at = t.find("\"queryID\":\"") + 11;
  std::string id = t.substr(at, t.find('"', at) - at);
  std::string last;
  // At most 60 polls with 100 ms between them, about six seconds plus the calls, against a minimum
  // run time of 600 ms.
  for (int i = 0; i < 60; ++i) {
    auto r = Query(absl::StrCat(base, R"(,"queryID":")", id, R"("})"));
    ASSERT_EQ(r.error(), "");
    last = Table(r);
    if (last.find("\"finished\"") != std::string::npos) break;
    EXPECT_THAT(last, ::testing::AnyOf(HasSubstr("\"running\""), HasSubstr("\"submitted\"")));
    absl::SleepFor(absl::Milliseconds(100));
  }
  // Also fails when the loop ran out without the query finishing.
  EXPECT_THAT(last, HasSubstr("\"finished\""));
  EXPECT_THAT(last, HasSubstr("api"));
  // The services alternate over 120 rows, which gives each of them 60.
  EXPECT_THAT(last, HasSubstr("60"));
}

// Compares whole JSON answers, which is why Resource strips the trailing newline. "__default"
// stands for the catalog or database in the data source settings, so it leads to "web" here. The
// engine version is a bare JSON string, quotes included.
TEST_F(PluginOnLocalAthenaTest, EditorListings) {
  EXPECT_EQ(Resource("/catalogs", "{}"), R"(["AwsDataCatalog"])");
  EXPECT_EQ(Resource("/workgroups", "{}"), R"(["primary","engine-v2"])");
  EXPECT_EQ(Resource("/workgroupEngineVersion", R"({"workgroup":"engine-v2"})"),
            R"("Athena engine version 2")");
  EXPECT_EQ(Resource("/databases", R"({"catalog":"__default"})"), R"(["web"])");
  EXPECT_EQ(Resource("/tables", R"({"catalog":"__default","database":"__default"})"),
            R"(["requests"])");
  EXPECT_EQ(
      Resource("/columns", R"({"catalog":"__default","database":"__default","table":"requests"})"),
      R"(["time","service","latency_ms"])");
}

}  // namespace
}  // namespace tv::athenalocal
