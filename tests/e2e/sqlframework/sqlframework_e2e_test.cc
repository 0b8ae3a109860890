// Whole-process tests: sqlite-test-datasource started and called the way the host does it.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "process.h"
#include "requests.h"
#include "simdjson.h"
#include "tests/test_paths.h"

namespace tv::host {
namespace {

using ::testing::HasSubstr;

// Owns a freshly made directory for as long as the object lives. The suite keeps its database, the
// metrics dump and the settings file in one such directory, so removing it cleans up after every
// test.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template must be a writable array
    // and not a string literal. The result points into that local array, hence the copy into path_
    // before the constructor returns.
    char tmpl[] = "/tmp/sqlfwe2eXXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs the statements in order and carries on after one fails, so a single run reports each broken
// statement. It returns void because the ASSERT macros need that, and a failed open leaves only
// this function, not its caller.
void Exec(const std::string& path, const std::vector<std::string>& statements) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  for (const auto& s : statements) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, s.c_str(), nullptr, nullptr, &err), SQLITE_OK) << s << err;
    // The message is allocated by SQLite and must go back through its own free function. On
    // success err is still null, which sqlite3_free accepts as a no-op.
    sqlite3_free(err);
  }
  sqlite3_close(db);
}

// One plugin process over a sample database for the whole suite.
class SqlE2ETest : public ::testing::Test {
 protected:
  // Runs once before the first test. The database is filled and closed before the plugin starts,
  // and the tests only read from it, so they can run in any order and share the rows.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    db_path_ = dir_->path() + "/e2e.db";
    // Hosts a and b both have a row at 00:00 and 00:01, while the 02:00 row exists only for a.
    // That last row lets a test show that a one-hour time range really filters.
    Exec(db_path_,
         {"CREATE TABLE metrics (time TIMESTAMP, host TEXT, value REAL)",
          "INSERT INTO metrics VALUES ('2024-01-01T00:00:00Z','a',1), ('2024-01-01T00:00:00Z',"
          "'b',2), ('2024-01-01T00:01:00Z','a',3), ('2024-01-01T00:01:00Z','b',4), "
          "('2024-01-01T02:00:00Z','a',5)",
          "CREATE TABLE people (id INTEGER, name TEXT)",
          "INSERT INTO people VALUES (1,'ann'), (2,'bob'), (3,'cy')"});
    ProcessOptions o;
    o.executable = tv::testpaths::Build("tests/fixtures/sqlite_datasource/sqlite-test-datasource");
    auto p = PluginProcess::Start(o);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    // Ownership moves from the smart pointer to the static raw pointer, which TearDownTestSuite
    // deletes.
    plugin_ = std::move(p).value().release();
  }
  // The process is stopped before its directory is removed. The null check covers a setup that
  // failed before plugin_ was assigned.
  static void TearDownTestSuite() {
    // The suite's results are in; the plugin's exit status is checked by the process tests.
    if (plugin_) (void)plugin_->Shutdown();
    delete plugin_;
    delete dir_;
  }

  // Builds the request context for one database file. The ID is derived from the path, so repeated
  // calls with the same path describe the same data source, while cfg may differ from call to
  // call.
  static pluginv2::PluginContext Ctx(const std::string& path,
                                     std::map<std::string, std::string> cfg = {}) {
    ContextOptions c;
    c.plugin_id = "sqlite-test-datasource";
    DataSourceOptions ds;
    // One data source per database file (instances are cached by the data source's ID).
    ds.id = static_cast<int64_t>(std::hash<std::string>()(path) % 100000) + 1;
    ds.uid = "sqlite-" + std::to_string(ds.id);
    ds.name = "E2E SQLite";
    // The path goes into the JSON without escaping, so it must contain no quotes or backslashes.
    // Names built from the TempDir template meet this.
    ds.json_data = absl::StrCat("{\"path\":\"", path, "\"}");
    c.data_source = ds;
    c.tavolin_config = std::move(cfg);
    return BuildPluginContext(c);
  }

  // Sends all the queries in one request and checks only that the call itself succeeded. Errors of
  // single queries are inside the returned response under their refId, and each test has to look
  // at them there.
  static pluginv2::QueryDataResponse Query(const pluginv2::PluginContext& pc,
                                           const std::vector<std::string>& queries,
                                           pluginv2::DataFrameFormat format = pluginv2::JSON) {
    std::vector<pluginv2::DataQuery> qs;
    // A fixed time in Unix milliseconds instead of the wall clock keeps the parsed queries the
    // same on every run.
    const int64_t now = 1704067200000 + 3600000;  // 2024-01-01T01:00:00Z
    for (size_t i = 0; i < queries.size(); ++i) {
      auto q = QueryFromJSON(queries[i], static_cast<int>(i), now);
      // EXPECT is used because ASSERT cannot return from a function that yields a value.
      EXPECT_TRUE(q.ok()) << q.error().Text();
      qs.push_back(*q);
    }
    grpc::ClientContext ctx;
    // The deadline turns a hanging plugin into a failed call instead of a suite that never ends.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    pluginv2::QueryDataResponse resp;
    grpc::Status st = plugin_->Data().QueryData(&ctx, BuildQueryDataRequest(pc, qs, format), &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp;
  }

  // These are static because googletest builds a new fixture object for each test, while the
  // directory and the process must outlast them all.
  static TempDir* dir_;
  static std::string db_path_;
  static PluginProcess* plugin_;
  // The parser owns the memory behind the elements it returns, and the next parse invalidates
  // them. Finish with one frame before parsing another.
  simdjson::dom::parser parser_;
};
TempDir* SqlE2ETest::dir_ = nullptr;
std::string SqlE2ETest::db_path_;
PluginProcess* SqlE2ETest::plugin_ = nullptr;

TEST_F(SqlE2ETest, TableQuery) {
  auto resp = Query(
      Ctx(db_path_),
      {R"({"refId":"A","rawSql":"SELECT id, name FROM people ORDER BY id","format":"table"})"});
  const auto& r = resp.responses().at("A");
  EXPECT_EQ(r.error(), "");
  ASSERT_EQ(r.frames_size(), 1);
  simdjson::dom::element f = parser_.parse(r.frames(0));
  EXPECT_EQ(std::string_view(f["schema"]["name"]), "A");
  EXPECT_EQ(std::string_view(f["schema"]["meta"]["preferredVisualisationType"]), "table");
  EXPECT_EQ(std::string_view(f["schema"]["fields"].at(1)["name"]), "name");
  // Values are stored by column, one inner array per field, so three rows of two columns become
  // two arrays of three.
  EXPECT_EQ(simdjson::to_string(f["data"]["values"]), R"([[1,2,3],["ann","bob","cy"]])");
}

// Covers macro expansion and the reshaping of rows into one value field per host. The interval
// macro becomes 2000, so its condition reads 2000 = 2000 and drops no row, while the time filter
// takes its two bounds from timeRange.
TEST_F(SqlE2ETest, TimeSeriesLongToWideWithMacros) {
  auto resp = Query(
      Ctx(db_path_),
      {R"({"refId":"A","rawSql":"SELECT time, host, value FROM metrics WHERE $__timeFilter(time) AND $__interval_ms = 2000 ORDER BY time","intervalMs":2000,"timeRange":{"from":"1704067200000","to":"1704070800000"}})"});
  const auto& r = resp.responses().at("A");
  ASSERT_EQ(r.error(), "");
  ASSERT_EQ(r.frames_size(), 1);
  simdjson::dom::element f = parser_.parse(r.frames(0));
  EXPECT_EQ(std::string_view(f["schema"]["meta"]["type"]), "timeseries-wide");
  EXPECT_EQ(std::string_view(f["schema"]["meta"]["executedQueryString"]),
            "SELECT time, host, value FROM metrics WHERE time >= '2024-01-01T00:00:00Z' AND time "
            "<= '2024-01-01T01:00:00Z' AND 2000 = 2000 ORDER BY time");
  // time, then one value field per host: the 02:00 row is outside the range.
  simdjson::dom::array fields = f["schema"]["fields"];
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(std::string_view(fields.at(1)["labels"]["host"]), "a");
  // Index 0 is the time field and index 1 is host a, with 1 at 00:00 and 3 at 00:01. The value 5
  // from 02:00 would show up here if the filter failed.
  EXPECT_EQ(simdjson::to_string(f["data"]["values"].at(1)), "[1,3]");
}

TEST_F(SqlE2ETest, MultiSplitsPerSeries) {
  auto resp = Query(
      Ctx(db_path_),
      {R"({"refId":"M","rawSql":"SELECT time, host, value FROM metrics ORDER BY time","format":"multi"})"});
  const auto& r = resp.responses().at("M");
  ASSERT_EQ(r.error(), "");
  // One frame per host. Without a time filter the 02:00 row is included, but it belongs to a and
  // adds no third series.
  ASSERT_EQ(r.frames_size(), 2);
  for (int i = 0; i < 2; ++i) {
    simdjson::dom::element f = parser_.parse(r.frames(i));
    EXPECT_EQ(std::string_view(f["schema"]["meta"]["type"]), "timeseries-multi");
  }
}

// A failing query must not spoil its neighbour: the call succeeds, and the error stays in the
// response of its own refId.
TEST_F(SqlE2ETest, OneFailingQueryOfTwo) {
  auto resp = Query(Ctx(db_path_),
                    {R"({"refId":"ok","rawSql":"SELECT id FROM people","format":"table"})",
                     R"({"refId":"bad","rawSql":"SELECT * FROM missing_table","format":"table"})"});
  const auto& ok = resp.responses().at("ok");
  EXPECT_EQ(ok.error(), "");
  ASSERT_EQ(ok.frames_size(), 1);
  EXPECT_EQ(simdjson::to_string(parser_.parse(ok.frames(0))["data"]["values"]), "[[1,2,3]]");
  const auto& bad = resp.responses().at("bad");
  EXPECT_EQ(bad.error(), "error querying the database: no such table: missing_table");
  EXPECT_EQ(bad.status(), 500);
  EXPECT_EQ(bad.errorsource(), "plugin");
  // Even a failed query returns a frame, whose metadata carries the SQL that was run.
  ASSERT_EQ(bad.frames_size(), 1);
  EXPECT_EQ(std::string_view(parser_.parse(bad.frames(0))["schema"]["meta"]["executedQueryString"]),
            "SELECT * FROM missing_table");
}

// The table has three rows and the limit is 2, so one is cut off. The data source ID is the same
// as in the other tests, so the limit has to take effect even when an instance for that ID is
// already cached.
TEST_F(SqlE2ETest, HostRowLimitAddsTheNotice) {
  auto pc = Ctx(db_path_, {{"TV_SQL_MAX_OPEN_CONNS_DEFAULT", "10"},
                           {"TV_SQL_MAX_IDLE_CONNS_DEFAULT", "2"},
                           {"TV_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT", "60"},
                           {"TV_SQL_ROW_LIMIT", "2"}});
  auto resp =
      Query(pc, {R"({"refId":"A","rawSql":"SELECT id FROM people ORDER BY id","format":"table"})"});
  const auto& r = resp.responses().at("A");
  ASSERT_EQ(r.error(), "");
  simdjson::dom::element f = parser_.parse(r.frames(0));
  EXPECT_EQ(simdjson::to_string(f["data"]["values"]), "[[1,2]]");
  EXPECT_EQ(std::string_view(f["schema"]["meta"]["notices"].at(0)["text"]),
            "Results have been limited to 2 because the SQL row limit was reached");
}

TEST_F(SqlE2ETest, CompletionRoutes) {
  // Folds the streamed reply into one message: bodies are appended in order, and a later header
  // replaces an earlier one of the same name.
  auto call = [&](const std::string& path, const std::string& body) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    auto reader = plugin_->Resource().CallResource(
        &ctx, BuildCallResourceRequest(Ctx(db_path_), "POST", path, body));
    pluginv2::CallResourceResponse msg, out;
    while (reader->Read(&msg)) {
      // An unset code reads as 0, so a chunk without one must not overwrite the code already
      // received.
      if (msg.code()) out.set_code(msg.code());
      out.mutable_body()->append(msg.body());
      for (const auto& [k, v] : msg.headers()) (*out.mutable_headers())[k] = v;
    }
    // Finish gives the final status once Read has returned false. It is expected to be OK even for
    // the malformed body below, whose failure is reported as code 400 in the message.
    EXPECT_TRUE(reader->Finish().ok());
    return out;
  };
  auto tables = call("tables", "");
  EXPECT_EQ(tables.code(), 200);
  EXPECT_EQ(tables.body(), "[\"metrics\",\"people\"]\n");
  EXPECT_EQ(tables.headers().at("Content-Type").values(0), "application/json");
  EXPECT_EQ(call("columns", R"({"table":"people"})").body(), "[\"id\",\"name\"]\n");
  auto bad = call("columns", "{bad");
  EXPECT_EQ(bad.code(), 400);
  EXPECT_FALSE(bad.body().empty());
}

// The order matters: the failed health check and the query run before the metrics are collected,
// because the assertions look for the series those calls leave behind.
TEST_F(SqlE2ETest, HealthAndMetrics) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  pluginv2::CheckHealthResponse health;
  ASSERT_TRUE(plugin_->Diagnostics()
                  .CheckHealth(&ctx, BuildCheckHealthRequest(Ctx(db_path_)), &health)
                  .ok());
  EXPECT_EQ(health.status(), pluginv2::CheckHealthResponse::OK);
  EXPECT_EQ(health.message(), "Data source is working");

  const std::string missing = dir_->path() + "/missing.db";
  // A gRPC client context serves a single call, so each call gets its own.
  grpc::ClientContext ctx2;
  ASSERT_TRUE(plugin_->Diagnostics()
                  .CheckHealth(&ctx2, BuildCheckHealthRequest(Ctx(missing)), &health)
                  .ok());
  // An unhealthy data source is a normal answer, so the call succeeds and the failure is in the
  // payload.
  EXPECT_EQ(health.status(), pluginv2::CheckHealthResponse::ERROR);
  EXPECT_EQ(health.message(), "sqlite: open \"" + missing + "\": unable to open database file");
  // The file was not created by the attempt.
  EXPECT_NE(access(missing.c_str(), F_OK), 0);

  // The reply is ignored. The call makes sure query metrics exist even when this test runs alone.
  Query(Ctx(db_path_), {R"({"refId":"A","rawSql":"SELECT id FROM people","format":"table"})"});
  grpc::ClientContext ctx3;
  pluginv2::CollectMetricsRequest mreq;
  *mreq.mutable_plugincontext() = Ctx(db_path_);
  pluginv2::CollectMetricsResponse metrics;
  ASSERT_TRUE(plugin_->Diagnostics().CollectMetrics(&ctx3, mreq, &metrics).ok());
  const std::string& text = metrics.metrics().prometheus();
  EXPECT_THAT(
      text,
      HasSubstr("# HELP plugins_plugin_request_duration_seconds Duration of plugin execution"));
  // The space in the data source name appears as an underscore in the label. The expected text
  // stops before the sample value, so counts and timings do not affect the match.
  EXPECT_THAT(text, HasSubstr("plugins_plugin_request_duration_seconds_count{datasource_name=\"E2E_"
                              "SQLite\",datasource_type=\"sqlite-test-datasource\",endpoint="
                              "\"health\",source=\"downstream\",status=\"error\"}"));
  EXPECT_THAT(text, HasSubstr("plugins_plugin_request_duration_seconds_bucket{datasource_name="
                              "\"E2E_SQLite\",datasource_type=\"sqlite-test-datasource\",endpoint="
                              "\"query\",source=\"downstream\",status=\"ok\",le=\"0.005\"}"));
  EXPECT_THAT(text, HasSubstr("plugins_sql_response_rows_bucket{datasource_type=\"sqlite-test-"
                              "datasource\",le=\"1e+08\"}"));
  EXPECT_THAT(text, HasSubstr("# HELP plugins_sql_response_cells Number of cells (rows × fields) "
                              "returned by a SQL datasource query"));

  // An independent reader of the text format accepts the exposition.
  const std::string file = dir_->path() + "/metrics.txt";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(file) << text;
  ProcessOptions py;
  py.executable = "/usr/bin/python3";
  // With -c, sys.argv[0] is "-c" itself, so the file is argv[1]. A parse error raises an exception
  // and gives a nonzero exit code, which is checked below.
  py.args = {"-c",
             "import sys\n"
             "from prometheus_client.parser import text_string_to_metric_families as p\n"
             "for f in p(open(sys.argv[1]).read()):\n"
             "  if f.name.startswith('plugins_'): print(f.name, f.type, len(f.samples))\n",
             file};
  auto r = tv::host::Run(py, Millis(30000));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->exit_code, 0) << r->stderr_text;
  EXPECT_THAT(r->stdout_text, HasSubstr("plugins_plugin_request_duration_seconds histogram"));
  // The number counts the samples of one series: its buckets, +Inf included, plus the sum and the
  // count. Here 12 means ten buckets, and 11 for the cells means nine.
  EXPECT_THAT(r->stdout_text, HasSubstr("plugins_sql_response_rows histogram 12"));
  EXPECT_THAT(r->stdout_text, HasSubstr("plugins_sql_response_cells histogram 11"));
}

// The command line of plugin-host against the same plugin.
TEST_F(SqlE2ETest, PluginHostCommandLine) {
  const std::string settings = dir_->path() + "/settings.json";
  std::ofstream(settings)
      << R"({"pluginId":"sqlite-test-datasource","dataSource":{"uid":"cli","name":"CLI","jsonData":{"path":")"
      << db_path_ << R"("}}})";
  ProcessOptions o;
  o.executable = tv::testpaths::Build("tools/host/plugin-host");
  o.args = {"-settings", settings,
            tv::testpaths::Build("tests/fixtures/sqlite_datasource/sqlite-test-datasource"),
            "query",
            R"({"refId":"A","rawSql":"SELECT name FROM people ORDER BY id","format":"table"})"};
  auto r = tv::host::Run(o, Millis(60000));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->exit_code, 0) << r->stderr_text;
  EXPECT_THAT(r->stdout_text, HasSubstr("ann"));
  EXPECT_THAT(r->stdout_text, HasSubstr("cy"));

  o.args = {"-settings",
            settings,
            tv::testpaths::Build("tests/fixtures/sqlite_datasource/sqlite-test-datasource"),
            "resource",
            "GET",
            "/tables"};
  // Only the arguments were replaced; the executable is kept. This GET of "/tables" must list the
  // same tables as the POST to "tables" in CompletionRoutes.
  r = tv::host::Run(o, Millis(60000));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_THAT(r->stdout_text, HasSubstr("[\"metrics\",\"people\"]"));
}

}  // namespace
}  // namespace tv::host
