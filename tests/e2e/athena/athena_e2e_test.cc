// Whole-process tests: the Athena data source executable started and called the way the host
// does it, against the fake Athena service (signatures and request shapes checked by botocore).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "core/json_read.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "process.h"
#include "requests.h"
#include "simdjson.h"
#include "tests/fakes/aws/fake_aws.h"
#include "tests/test_paths.h"

namespace tv::host {
namespace {

namespace fs = std::filesystem;
using simdjson::dom::element;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kAKID[] = "AKIDE2EATHENA";
constexpr char kSecret[] = "e2e-athena-secret";

// 2024-05-01T00:00:00Z to one hour later.
constexpr int64_t kFromMs = 1714521600000;
constexpr int64_t kToMs = kFromMs + 3600000;

// The service as most tests script it: two workgroups on different engines, two catalogs with
// databases and one table, and the queries the tests run (the last one answers any text).
constexpr char kAthena[] = R"({
  "workgroups": {"primary": "Athena engine version 3", "legacy": "Athena engine version 2"},
  "catalogs": ["AwsDataCatalog", "other"],
  "databases": {"AwsDataCatalog": ["db1", "db2"], "other": ["odb"]},
  "tables": {"AwsDataCatalog": {"db1": [
      {"Name": "t", "Columns": [{"Name": "a", "Type": "bigint"}, {"Name": "b", "Type": "string"}],
       "PartitionKeys": [{"Name": "dt", "Type": "string"}]}]}},
  "queries": [
    {"sql_re": "FROM metrics",
     "columns": [{"Name": "time", "Type": "timestamp"}, {"Name": "host", "Type": "varchar"},
                 {"Name": "value", "Type": "double"}],
     "rows": [["2024-05-01 00:00:00.000", "a", "1.5"], ["2024-05-01 00:00:00.000", "b", "2"],
              ["2024-05-01 00:05:00.000", "a", "3"], ["2024-05-01 00:05:00.000", "b", null]]},
    {"sql_re": "FROM typed",
     "columns": [{"Name": "id", "Type": "bigint"}, {"Name": "v", "Type": "double"},
                 {"Name": "name", "Type": "varchar"}, {"Name": "ts", "Type": "timestamp"},
                 {"Name": "ok", "Type": "boolean"}],
     "rows": [["1", "0.25", "ann", "2024-05-01 00:00:01.500", "true"],
              ["2", null, null, null, "false"]]},
    {"sql_re": "FROM logs",
     "columns": [{"Name": "time", "Type": "timestamp"}, {"Name": "line", "Type": "varchar"}],
     "rows": [["2024-05-01 00:00:00.000", "started"], ["2024-05-01 00:00:02.000", "ready"]]},
    {"sql_re": "broken",
     "start_error": {"code": "InvalidRequestException", "message": "line 1:8: syntax error"}},
    {"sql_re": "FROM failing",
     "states": ["RUNNING", "FAILED"], "reason": "TABLE_NOT_FOUND: Table missing",
     "error_category": 2},
    {"sql_re": "FROM slow", "states": ["QUEUED", "RUNNING", "RUNNING", "SUCCEEDED"],
     "columns": [{"Name": "n", "Type": "integer"}], "rows": [["7"], ["8"]]},
    {"sql_re": "FROM forever", "states": ["RUNNING"]},
    {"columns": [{"Name": "_col0", "Type": "integer"}], "rows": [["1"]]}
  ]
})";

// A resource call's whole answer.
struct Answer {
  int code = 0;
  std::string body;
  std::string content_type;
};

class AthenaE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto f = aws::testing::FakeAWS::Start(tv::testpaths::kPython,
                                          tv::testpaths::Source("tests/fakes/aws/fake_aws.py"));
    ASSERT_TRUE(f.ok()) << f.error().Text();
    fake_ = f.value().release();
    ProcessOptions o;
    o.executable = tv::testpaths::Build("src/tavolin-athena-datasource");
    // Nothing of the machine's AWS or proxy set-up reaches the plugin; its local zone is five
    // and a half hours east of UTC.
    for (const char* name :
         {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
          "AWS_REGION", "AWS_DEFAULT_REGION", "AWS_ENDPOINT_URL", "http_proxy", "https_proxy",
          "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      o.env.emplace_back(name, std::nullopt);
    }
    o.env.emplace_back("AWS_CONFIG_FILE", "/nonexistent/aws-config");
    o.env.emplace_back("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/aws-credentials");
    o.env.emplace_back("AWS_EC2_METADATA_DISABLED", "true");
    o.env.emplace_back("TZ", "Asia/Kolkata");
    auto p = PluginProcess::Start(o);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    plugin_ = std::move(p).value().release();
  }
  static void TearDownTestSuite() {
    // The suite's results are in; the plugin's exit status is checked by the process tests.
    if (plugin_) (void)plugin_->Shutdown();
    delete plugin_;
    plugin_ = nullptr;
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override { Script(kAthena); }

  static void Script(const std::string& athena) {
    Error e =
        fake_->SetScript(absl::StrCat(R"({"credentials": {")", kAKID, R"(": {"secret": ")", kSecret,
                                      R"("}}, "rules": [], "athena": )", athena, "}"));
    ASSERT_FALSE(e) << e.Text();
  }

  // The data source: settings JSON members beyond the connection to the fake.
  static pluginv2::PluginContext Ctx(const std::string& extra = R"("workgroup": "primary")",
                                     int64_t id = 1, std::map<std::string, std::string> cfg = {}) {
    ContextOptions c;
    DataSourceOptions ds;
    ds.id = id;
    ds.uid = absl::StrCat("athena-", id);
    ds.name = "E2E Athena";
    ds.json_data = absl::StrCat(R"({"authType": "keys", "defaultRegion": "eu-west-1",
        "endpoint": ")",
                                fake_->URL(), R"(", "catalog": "AwsDataCatalog",
        "database": "db1")",
                                extra.empty() ? "" : ", ", extra, "}");
    ds.decrypted_secure_json_data = {{"accessKey", kAKID}, {"secretKey", kSecret}};
    ds.last_updated_ms = 1714500000000;
    c.data_source = ds;
    c.tavolin_config = std::move(cfg);
    return BuildPluginContext(c);
  }

  // The queries' answer; the call must succeed within the deadline (a shorter one may end the
  // call itself, which is then not checked).
  static pluginv2::QueryDataResponse Query(
      const pluginv2::PluginContext& pc, const std::vector<std::string>& queries,
      pluginv2::DataFrameFormat format = pluginv2::JSON,
      std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    std::vector<pluginv2::DataQuery> qs;
    for (size_t i = 0; i < queries.size(); ++i) {
      auto q = QueryFromJSON(queries[i], static_cast<int>(i), kToMs);
      EXPECT_TRUE(q.ok()) << q.error().Text();
      if (!q.ok()) continue;
      q->mutable_timerange()->set_fromepochms(kFromMs);
      q->mutable_timerange()->set_toepochms(kToMs);
      qs.push_back(*q);
    }
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    pluginv2::QueryDataResponse resp;
    grpc::Status st = plugin_->Data().QueryData(&ctx, BuildQueryDataRequest(pc, qs, format), &resp);
    if (deadline >= std::chrono::seconds(60)) {
      EXPECT_TRUE(st.ok()) << st.error_message();
    }
    return resp;
  }

  static pluginv2::CheckHealthResponse Health(const pluginv2::PluginContext& pc) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    pluginv2::CheckHealthResponse health;
    grpc::Status st =
        plugin_->Diagnostics().CheckHealth(&ctx, BuildCheckHealthRequest(pc), &health);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return health;
  }

  static Answer Resource(const pluginv2::PluginContext& pc, const std::string& path,
                         const std::string& body) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    auto reader =
        plugin_->Resource().CallResource(&ctx, BuildCallResourceRequest(pc, "POST", path, body));
    pluginv2::CallResourceResponse msg;
    Answer a;
    while (reader->Read(&msg)) {
      if (msg.code()) a.code = msg.code();
      a.body += msg.body();
      auto it = msg.headers().find("Content-Type");
      if (it != msg.headers().end() && it->second.values_size() > 0) {
        a.content_type = it->second.values(0);
      }
    }
    EXPECT_TRUE(reader->Finish().ok());
    return a;
  }

  // The fake's log of one Athena operation.
  static std::vector<aws::testing::ReceivedRequest> Requests(std::string_view operation) {
    std::vector<aws::testing::ReceivedRequest> out;
    auto all = fake_->ReceivedRequests();
    EXPECT_TRUE(all.ok()) << all.error().Text();
    if (!all.ok()) return out;
    for (auto& r : *all) {
      if (r.target == "AmazonAthena." + std::string(operation)) out.push_back(std::move(r));
    }
    return out;
  }

  static std::string Member(const std::string& body, std::string_view pointer) {
    simdjson::dom::parser p;
    auto doc = json::Parse(p, body);
    if (!doc.ok()) return "(bad json)";
    auto v = doc->at_pointer(pointer);
    if (v.error()) return "(absent)";
    std::string_view s;
    return v.get(s) == simdjson::SUCCESS ? std::string(s) : json::Minify(v.value());
  }

  static element Custom(simdjson::dom::parser& p, const std::string& frame) {
    return p.parse(frame)["schema"]["meta"]["custom"].value();
  }

  static inline aws::testing::FakeAWS* fake_ = nullptr;
  static inline PluginProcess* plugin_ = nullptr;
  simdjson::dom::parser parser_;
};

TEST_F(AthenaE2ETest, HealthCheck) {
  auto ok = Health(Ctx());
  EXPECT_EQ(ok.status(), pluginv2::CheckHealthResponse::OK);
  EXPECT_EQ(ok.message(), "Data source is working");
  auto starts = Requests("StartQueryExecution");
  ASSERT_FALSE(starts.empty());
  EXPECT_EQ(Member(starts.back().body, "/QueryString"), "SELECT 1");
  EXPECT_EQ(starts.back().signature, "ok");
  EXPECT_EQ(starts.back().validation, "");

  // The service refuses the ping.
  Script(R"({"queries": [{"start_error": {"code": "InternalServerException",
                                          "message": "service is down", "status": 500}}]})");
  auto refused = Health(Ctx());
  EXPECT_EQ(refused.status(), pluginv2::CheckHealthResponse::ERROR);
  EXPECT_THAT(refused.message(), HasSubstr("error executing query"));

  // The ping only starts "SELECT 1": a query that fails later on the service does not show.
  Script(kAthena);
  // A workgroup the service does not know.
  auto unknown = Health(Ctx(R"("workgroup": "nope")", 2));
  EXPECT_EQ(unknown.status(), pluginv2::CheckHealthResponse::ERROR);
  EXPECT_THAT(unknown.message(), HasSubstr("WorkGroup nope is not found"));

  // Keys the service does not accept.
  auto pc = Ctx(R"("workgroup": "primary")", 3);
  (*pc.mutable_datasourceinstancesettings()->mutable_decryptedsecurejsondata())["secretKey"] =
      "wrong";
  auto denied = Health(pc);
  EXPECT_EQ(denied.status(), pluginv2::CheckHealthResponse::ERROR);
  EXPECT_FALSE(denied.message().empty());

  // Settings that do not decode.
  auto bad = Ctx(R"("workgroup": ["not", "a", "name"])", 4);
  auto unreadable = Health(bad);
  EXPECT_EQ(unreadable.status(), pluginv2::CheckHealthResponse::ERROR);
  EXPECT_THAT(unreadable.message(), HasSubstr("could not unmarshal DatasourceSettings json"));
}

// Each settings update replaces the data source's instance; the old one must give back its
// sockets (the API client's HTTP connections and the transfer machinery's own descriptors).
TEST_F(AthenaE2ETest, SettingsUpdatesReleaseTheReplacedInstancesDescriptors) {
  const std::string fd_dir = absl::StrCat("/proc/", plugin_->pid(), "/fd");
  auto open_fds = [&] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(fd_dir)) ++n;
    return n;
  };
  auto update = [&](int64_t i) {
    auto pc = Ctx(R"("workgroup": "primary")", 6);
    pc.mutable_datasourceinstancesettings()->set_lastupdatedms(1714600000000 + i);
    auto resp = Query(pc, {R"({"refId":"A","rawSql":"SELECT 1","format":1})"});
    EXPECT_EQ(resp.responses().at("A").error(), "") << i;
  };
  for (int i = 0; i < 2; ++i) update(i);
  const size_t before = open_fds();
  for (int i = 2; i < 14; ++i) update(i);
  // Replaced instances are disposed some seconds later (queries may still run on them); then the
  // instance in use keeps its own descriptors, and twelve replaced ones would leave 36 behind.
  size_t after = open_fds();
  for (int i = 0; i < 100 && after > before + 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = open_fds();
  }
  EXPECT_LE(after, before + 3);
}

// A synchronous query whose caller's deadline passes is stopped on the service (it would run on,
// and be billed, for nobody), unless its result may serve the next refresh.
TEST_F(AthenaE2ETest, AQueryPastItsDeadlineIsStoppedUnlessItsResultIsReused) {
  for (bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "reuse on" : "reuse off");
    Script(kAthena);
    auto pc = Ctx(reuse ? R"("workgroup": "primary", "resultReuseEnabled": true,
                             "resultReuseMaxAgeInMinutes": 60)"
                        : R"("workgroup": "primary")",
                  reuse ? 8 : 7);
    Query(pc, {R"({"refId":"A","rawSql":"SELECT * FROM forever","format":1})"}, pluginv2::JSON,
          std::chrono::milliseconds(1500));
    ASSERT_EQ(Requests("StartQueryExecution").size(), 1u);
    // The plugin notices the deadline at once; give its stop request time to arrive.
    size_t stops = 0;
    for (int i = 0; i < 40 && stops == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      stops = Requests("StopQueryExecution").size();
    }
    EXPECT_EQ(stops, reuse ? 0u : 1u);
  }
}

TEST_F(AthenaE2ETest, AnEndpointPasswordIsNeverShown) {
  // An endpoint with a user and password that refuses connections: the errors name it redacted.
  auto pc = Ctx(R"("workgroup": "primary")", 5);
  auto* ds = pc.mutable_datasourceinstancesettings();
  ds->set_jsondata(
      absl::StrReplaceAll(ds->jsondata(), {{fake_->URL(), "http://athena:hunter2@127.0.0.1:1"}}));
  auto health = Health(pc);
  EXPECT_EQ(health.status(), pluginv2::CheckHealthResponse::ERROR);
  auto resp = Query(pc, {R"({"refId":"A","rawSql":"SELECT 1","format":1})"});
  const std::string error = resp.responses().at("A").error();
  for (const std::string& shown : {health.message(), error}) {
    EXPECT_THAT(shown, HasSubstr("http://athena:xxxxx@127.0.0.1:1"));
    EXPECT_THAT(shown, Not(HasSubstr("hunter2")));
  }
}

TEST_F(AthenaE2ETest, TableQueryArrowDecodedByTheReferenceReader) {
  auto resp =
      Query(Ctx(), {R"({"refId":"A","rawSql":"SELECT * FROM typed","format":1})"}, pluginv2::ARROW);
  const auto& r = resp.responses().at("A");
  ASSERT_EQ(r.error(), "");
  ASSERT_EQ(r.frames_size(), 1);

  fs::path dir = fs::path(::testing::TempDir()) / absl::StrCat("athena_e2e_", getpid());
  fs::create_directories(dir);
  fs::path file = dir / "frame.arrow";
  std::ofstream(file, std::ios::binary) << r.frames(0);
  ProcessOptions node;
  node.executable = "node";
  node.args = {std::string(tv::testpaths::Source("tests/peers")) + "/arrow_read.mjs",
               file.string()};
  auto out = tv::host::Run(node, Millis(60000));
  fs::remove_all(dir);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  if (out->exit_code != 0 && out->stderr_text.find("apache-arrow") != std::string::npos &&
      std::getenv("CI") == nullptr) {
    GTEST_SKIP() << "reference Arrow reader not installed (scripts/setup): " << out->stderr_text;
  }
  ASSERT_EQ(out->exit_code, 0) << out->stderr_text;
  element doc = parser_.parse(out->stdout_text).at(0);
  std::string_view err;
  ASSERT_NE(doc["error"].get(err), simdjson::SUCCESS) << err;
  // Athena's types arrive as the expected field types, all nullable.
  struct Want {
    const char* name;
    const char* type;
    int64_t bits;  // bit width of integers, precision of floats (2: double)
    const char* values;
  } want[] = {{"id", "Int", 64, R"(["1","2"])"},
              {"v", "Float", 2, "[0.25,null]"},
              {"name", "Utf8", 0, R"(["ann",null])"},
              // Timestamps without a zone are read in the plugin's local zone (+05:30).
              {"ts", "Timestamp", 0, R"(["1714501801500000000",null])"},
              {"ok", "Bool", 0, "[true,false]"}};
  ASSERT_EQ(doc["fields"].get_array().size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    element f = doc["fields"].at(i);
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(std::string_view(f["name"]), want[i].name);
    EXPECT_EQ(std::string_view(f["type"]["name"]), want[i].type);
    if (std::string_view(want[i].type) == "Int") {
      EXPECT_EQ(int64_t(f["type"]["bitWidth"]), want[i].bits);
      EXPECT_TRUE(bool(f["type"]["isSigned"]));
    }
    if (std::string_view(want[i].type) == "Float") {
      EXPECT_EQ(int64_t(f["type"]["precision"]), want[i].bits);
    }
    EXPECT_TRUE(bool(f["nullable"]));
    EXPECT_EQ(json::Minify(doc["columns"].at(i)["values"]), want[i].values);
  }
}

TEST_F(AthenaE2ETest, TimeSeriesWithTheAthenaMacros) {
  auto resp = Query(
      Ctx(),
      {R"({"refId":"A","format":0,"rawSql":"SELECT $__timeGroup(time, '5m') AS time, host, avg(value) AS value FROM metrics WHERE $__timeFilter(time) AND day BETWEEN $__rawTimeFrom(yyyyMMdd) AND $__rawTimeTo(yyyyMMdd) GROUP BY 1, 2 ORDER BY 1"})"});
  const auto& r = resp.responses().at("A");
  ASSERT_EQ(r.error(), "");
  // The range bounds in the plugin's local zone for $__timeFilter, in UTC elsewhere.
  const std::string expanded =
      "SELECT FROM_UNIXTIME(FLOOR(TO_UNIXTIME(time)/300)*300) AS time, host, avg(value) AS value "
      "FROM metrics WHERE time BETWEEN TIMESTAMP '2024-05-01 05:30:00' AND TIMESTAMP "
      "'2024-05-01 06:30:00' AND day BETWEEN 20240501 AND 20240501 GROUP BY 1, 2 ORDER BY 1";
  auto starts = Requests("StartQueryExecution");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(Member(starts[0].body, "/QueryString"), expanded);
  EXPECT_EQ(Member(starts[0].body, "/QueryExecutionContext/Catalog"), "AwsDataCatalog");
  EXPECT_EQ(Member(starts[0].body, "/QueryExecutionContext/Database"), "db1");
  EXPECT_EQ(Member(starts[0].body, "/WorkGroup"), "primary");

  ASSERT_EQ(r.frames_size(), 1);
  element f = parser_.parse(r.frames(0));
  EXPECT_EQ(std::string_view(f["schema"]["meta"]["type"]), "timeseries-wide");
  EXPECT_EQ(std::string_view(f["schema"]["meta"]["executedQueryString"]), expanded);
  element fields = f["schema"]["fields"];
  ASSERT_EQ(fields.get_array().size(), 3u);
  EXPECT_EQ(std::string_view(fields.at(1)["labels"]["host"]), "a");
  EXPECT_EQ(std::string_view(fields.at(2)["labels"]["host"]), "b");
  EXPECT_EQ(json::Minify(f["data"]["values"]), "[[1714501800000,1714502100000],[1.5,3],[2,null]]");
}

TEST_F(AthenaE2ETest, LogsAndMultiQueryWithOneFailure) {
  auto resp = Query(Ctx(), {R"({"refId":"L","rawSql":"SELECT time, line FROM logs","format":2})",
                            R"({"refId":"T","rawSql":"SELECT * FROM typed","format":1})",
                            R"({"refId":"X","rawSql":"SELECT broken","format":1})"});
  const auto& logs = resp.responses().at("L");
  ASSERT_EQ(logs.error(), "");
  ASSERT_EQ(logs.frames_size(), 1);
  element f = parser_.parse(logs.frames(0));
  EXPECT_EQ(std::string_view(f["schema"]["meta"]["preferredVisualisationType"]), "logs");
  EXPECT_EQ(json::Minify(f["data"]["values"]),
            R"([[1714501800000,1714501802000],["started","ready"]])");

  const auto& table = resp.responses().at("T");
  EXPECT_EQ(table.error(), "");
  EXPECT_EQ(table.frames_size(), 1);

  const auto& bad = resp.responses().at("X");
  EXPECT_THAT(bad.error(), HasSubstr("error executing query"));
  EXPECT_THAT(bad.error(), HasSubstr("line 1:8: syntax error"));
  // A query the service refuses as invalid is the user's fault, as on the asynchronous flow.
  EXPECT_EQ(bad.status(), 400);
  EXPECT_EQ(bad.errorsource(), "downstream");
}

TEST_F(AthenaE2ETest, AsyncFlowAcrossRequests) {
  const std::string q =
      R"({"refId":"A","rawSql":"SELECT n FROM slow","format":1,"meta":{"queryFlow":"async"}})";
  auto first = Query(Ctx(), {q});
  const auto& r1 = first.responses().at("A");
  ASSERT_EQ(r1.error(), "");
  ASSERT_EQ(r1.frames_size(), 1);
  element c1 = Custom(parser_, r1.frames(0));
  EXPECT_EQ(std::string_view(c1["status"]), "started");
  const std::string id = std::string(std::string_view(c1["queryID"]));
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(Requests("GetQueryExecution").size(), 0u);  // nothing waited

  std::string with_id =
      absl::StrReplaceAll(q, {{R"("format":1)", R"("format":1,"queryID":")" + id + "\""}});
  std::vector<std::string> statuses;
  for (int i = 0; i < 4; ++i) {
    auto poll = Query(Ctx(), {with_id});
    const auto& r = poll.responses().at("A");
    ASSERT_EQ(r.error(), "") << i;
    ASSERT_GE(r.frames_size(), 1);
    statuses.emplace_back(std::string_view(Custom(parser_, r.frames(0))["status"]));
    if (statuses.back() == "finished") {
      element f = parser_.parse(r.frames(0));
      EXPECT_EQ(json::Minify(f["data"]["values"]), "[[7,8]]");
      EXPECT_EQ(std::string_view(f["schema"]["meta"]["custom"]["queryID"]), id);
    }
  }
  EXPECT_THAT(statuses, ElementsAre("submitted", "running", "running", "finished"));
  // One query only: the polls and the read never started another.
  EXPECT_EQ(Requests("StartQueryExecution").size(), 1u);
}

TEST_F(AthenaE2ETest, FailedQueryReportsItsReasonAndStatus) {
  // Asynchronously: the user's fault is status 400.
  const std::string q =
      R"({"refId":"A","rawSql":"SELECT * FROM failing","meta":{"queryFlow":"async"}})";
  auto first = Query(Ctx(), {q});
  const std::string id = std::string(
      std::string_view(Custom(parser_, first.responses().at("A").frames(0))["queryID"]));
  std::string with_id =
      absl::StrReplaceAll(q, {{R"("refId":"A")", R"("refId":"A","queryID":")" + id + "\""}});
  auto running = Query(Ctx(), {with_id});
  EXPECT_EQ(std::string_view(Custom(parser_, running.responses().at("A").frames(0))["status"]),
            "running");
  auto failed = Query(Ctx(), {with_id});
  const auto& r = failed.responses().at("A");
  EXPECT_EQ(r.error(), "TABLE_NOT_FOUND: Table missing");
  EXPECT_EQ(r.status(), 400);
  EXPECT_EQ(r.errorsource(), "downstream");
  EXPECT_EQ(r.frames_size(), 0);

  // Synchronously: the same reason, status and source come back for the query.
  auto sync = Query(Ctx(), {R"({"refId":"S","rawSql":"SELECT * FROM failing","format":1})"});
  const auto& s = sync.responses().at("S");
  EXPECT_THAT(s.error(), HasSubstr("TABLE_NOT_FOUND: Table missing"));
  EXPECT_EQ(s.status(), 400);
  EXPECT_EQ(s.errorsource(), "downstream");
}

TEST_F(AthenaE2ETest, ConnectionArgumentsSelectRegionCatalogAndDatabase) {
  auto resp = Query(
      Ctx(),
      {R"({"refId":"A","rawSql":"SELECT * FROM typed","format":1,"connectionArgs":{"region":"us-east-2","catalog":"other","database":"odb"}})",
       R"({"refId":"B","rawSql":"SELECT * FROM typed","format":1,"connectionArgs":{"Region":"__default","Catalog":"__default","Database":"db2"}})"});
  ASSERT_EQ(resp.responses().at("A").error(), "");
  ASSERT_EQ(resp.responses().at("B").error(), "");
  auto starts = Requests("StartQueryExecution");
  ASSERT_EQ(starts.size(), 2u);
  std::map<std::string, std::string> seen;  // database -> "region/catalog"
  for (const auto& s : starts) {
    seen[Member(s.body, "/QueryExecutionContext/Database")] =
        s.region + "/" + Member(s.body, "/QueryExecutionContext/Catalog");
  }
  EXPECT_EQ(seen["odb"], "us-east-2/other");
  EXPECT_EQ(seen["db2"], "eu-west-1/AwsDataCatalog");

  // Arguments that do not decode fail that query only.
  auto bad = Query(
      Ctx(),
      {R"({"refId":"A","rawSql":"SELECT * FROM typed","format":1,"connectionArgs":{"region":7}})",
       R"({"refId":"B","rawSql":"SELECT * FROM typed","format":1})"});
  EXPECT_THAT(bad.responses().at("A").error(), HasSubstr("failed to parse query args"));
  EXPECT_EQ(bad.responses().at("B").error(), "");
}

TEST_F(AthenaE2ETest, ResultReuseOnlyOnEnginesAfterVersion2) {
  const std::string reuse = R"("resultReuseEnabled": true, "resultReuseMaxAgeInMinutes": 30)";
  Query(Ctx(absl::StrCat(R"("workgroup": "primary", )", reuse), 20),
        {R"({"refId":"A","rawSql":"SELECT * FROM typed","format":1})"});
  Query(Ctx(absl::StrCat(R"("workgroup": "legacy", )", reuse), 21),
        {R"({"refId":"A","rawSql":"SELECT * FROM typed","format":1})"});
  // A query switches reuse on for itself on a data source that has it off.
  Query(
      Ctx(R"("workgroup": "primary")", 22),
      {R"({"refId":"A","rawSql":"SELECT * FROM typed","format":1,"connectionArgs":{"resultReuseEnabled":true,"resultReuseMaxAgeInMinutes":5}})"});
  auto starts = Requests("StartQueryExecution");
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(Member(starts[0].body, "/ResultReuseConfiguration"),
            R"({"ResultReuseByAgeConfiguration":{"Enabled":true,"MaxAgeInMinutes":30}})");
  EXPECT_EQ(Member(starts[1].body, "/WorkGroup"), "legacy");
  EXPECT_EQ(Member(starts[1].body, "/ResultReuseConfiguration"), "(absent)");
  EXPECT_EQ(Member(starts[2].body, "/ResultReuseConfiguration"),
            R"({"ResultReuseByAgeConfiguration":{"Enabled":true,"MaxAgeInMinutes":5}})");
  for (const auto& s : starts) EXPECT_EQ(s.validation, "");
}

TEST_F(AthenaE2ETest, EveryRouteWithAGoodAndABadBody) {
  auto pc = Ctx(R"("workgroup": "primary")", 1, {{"AWS_AUTH_EXTERNAL_ID", "ext-1234"}});
  struct Case {
    const char* path;
    std::string body;
    int code;
    std::string want;
    const char* content_type;
  } cases[] = {
      {"regions", "", 200, "", "application/json"},  // checked below
      {"databases", R"({"catalog":"other"})", 200, R"(["odb"])", "application/json"},
      {"databases", R"({"catalog":"__default"})", 200, R"(["db1","db2"])", "application/json"},
      {"databases", R"({"catalog":"nope"})", 400, "MetadataException: Catalog nope not found", ""},
      {"databases", "{bad", 400, "\"", ""},
      {"catalogs", "", 200, R"(["AwsDataCatalog","other"])", "application/json"},
      {"catalogs", "{bad", 400, "", ""},
      {"workgroups", "{}", 200, R"(["primary","legacy"])", "application/json"},
      {"workgroups", R"({"region":5})", 400, "", ""},
      {"workgroupEngineVersion", R"({"workgroup":"legacy"})", 200, R"("Athena engine version 2")",
       "application/json"},
      {"workgroupEngineVersion", R"({"workgroup":"nope"})", 400, "WorkGroup nope is not found", ""},
      {"workgroupEngineVersion", "[]", 400, "", ""},
      {"externalId", "anything", 200, R"({"externalId":"ext-1234"})", "application/json"},
      {"tables", R"({"catalog":"AwsDataCatalog","database":"db1"})", 200, "[\"t\"]\n",
       "application/json"},
      {"tables", "{bad", 400, "", ""},
      {"schemas", "", 200, "[]\n", "application/json"},
      {"schemas", "{bad", 400, "", ""},
      {"columns", R"({"catalog":"__default","database":"__default","table":"t"})", 200,
       "[\"a\",\"b\",\"dt\"]\n", "application/json"},
      {"columns", R"({"database":"db1"})", 200, "[]\n", "application/json"},
      {"columns", R"({"table":1})", 400, "", ""},
      {"cancel", R"({"queryId":""})", 400, R"("empty queryID")", ""},
      {"cancel", "{bad", 400, "\"", ""},
  };
  for (const Case& c : cases) {
    Answer a = Resource(pc, c.path, c.body);
    SCOPED_TRACE(absl::StrCat(c.path, " ", c.body, " -> ", a.code, " ", a.body));
    EXPECT_EQ(a.code, c.code);
    EXPECT_THAT(a.body, HasSubstr(c.want));
    // Errors carry no content type of their own (the transport then names plain text).
    if (c.code == 200) {
      EXPECT_EQ(a.content_type, "application/json");
    } else {
      EXPECT_NE(a.content_type, "application/json");
    }
    if (c.code == 400 && !c.want.empty()) {
      // An operation's error: its message as a JSON string.
      EXPECT_EQ(a.body.front(), '"');
    }
    if (c.code == 400 && c.want.empty()) {
      // A refused body on the Athena and completion routes: the message as plain text.
      EXPECT_FALSE(a.body.empty());
      EXPECT_NE(a.body.front(), '"');
    }
  }
  Answer regions = Resource(pc, "regions", "");
  element list = parser_.parse(regions.body);
  EXPECT_EQ(list.get_array().size(), 23u);
  EXPECT_EQ(std::string_view(list.at(0)), "af-south-1");
  // The listings of the routes never start a query.
  EXPECT_EQ(Requests("StartQueryExecution").size(), 0u);

  // "/regions" fails when no client can be built for the data source.
  Answer broken = Resource(Ctx(R"("workgroup": {"x": 1})", 30), "regions", "");
  EXPECT_EQ(broken.code, 400);
  EXPECT_THAT(broken.body, HasSubstr("could not unmarshal DatasourceSettings json"));

  // Cancelling a running query stops it on the service.
  const std::string q =
      R"({"refId":"A","rawSql":"SELECT * FROM forever","meta":{"queryFlow":"async"}})";
  auto started = Query(pc, {q});
  const std::string id = std::string(
      std::string_view(Custom(parser_, started.responses().at("A").frames(0))["queryID"]));
  Answer cancelled = Resource(pc, "cancel", absl::StrCat(R"({"queryId":")", id, R"("})"));
  EXPECT_EQ(cancelled.code, 200);
  EXPECT_EQ(cancelled.body, R"("Successfully canceled")");
  auto stops = Requests("StopQueryExecution");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(Member(stops[0].body, "/QueryExecutionId"), id);
  std::string with_id =
      absl::StrReplaceAll(q, {{R"("refId":"A")", R"("refId":"A","queryID":")" + id + "\""}});
  auto after = Query(pc, {with_id});
  EXPECT_THAT(after.responses().at("A").error(), HasSubstr("CANCELLED"));
}

// The statistics of a frame's metadata as "name=value unit" texts, in order.
std::vector<std::string> StatTexts(simdjson::dom::parser& p, const std::string& frame) {
  std::vector<std::string> out;
  simdjson::dom::array stats;
  if (p.parse(frame)["schema"]["meta"]["stats"].get_array().get(stats)) return out;
  for (element s : stats) {
    const double v = double(s["value"]);
    const std::string value = v == std::floor(v) ? absl::StrCat(static_cast<int64_t>(v))
                                                 : absl::StrCat(v);  // 6 significant digits
    out.push_back(absl::StrCat(std::string(std::string_view(s["displayName"])), "=", value, " ",
                               std::string(std::string_view(s["unit"]))));
  }
  return out;
}

// Every frame of a finished query shows the statistics of the answer that saw it finish, and
// the query's ID; the cost follows the data source's price.
TEST_F(AthenaE2ETest, FinishedQueriesShowTheirStatisticsAndCost) {
  Script(R"({"queries": [
    {"sql_re": "FROM reused", "statistics": {"ResultReuseInformation": {"ReusedPreviousResult": true},
                                           "DataScannedInBytes": 0},
     "columns": [{"Name": "n", "Type": "integer"}], "rows": [["1"]]},
    {"sql_re": "CREATE", "statement_type": "DDL", "columns": [{"Name": "n", "Type": "integer"}],
     "rows": [["1"]]},
    {"sql_re": "FROM huge", "statistics": {"DataScannedInBytes": 3298534883328,
                                         "ResultReuseInformation": null},
     "columns": [{"Name": "n", "Type": "integer"}], "rows": [["1"]]},
    {"columns": [{"Name": "n", "Type": "integer"}], "rows": [["1"]]}]})");
  const std::vector<std::string> times = {"Engine time=1200 ms", "Queue time=30 ms",
                                          "Planning time=40 ms", "Service processing time=20 ms",
                                          "Total time=1290 ms"};
  auto with = [&](std::string scanned, std::vector<std::string> tail) {
    std::vector<std::string> out = {std::move(scanned)};
    out.insert(out.end(), times.begin(), times.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  struct Case {
    const char* name;
    std::string settings;
    int64_t id;
    const char* sql;
    std::vector<std::string> want;
  } cases[] = {
      // 1 MB and 1 byte count as the 10 MB minimum: 5 $/TB * 10 MB.
      {"default price", R"("workgroup": "primary")", 40, "SELECT n FROM t",
       with("Data scanned=1048577 bytes",
            {"Result reused=0 bool_yes_no", "Estimated cost=4.76837e-05 currencyUSD"})},
      {"reused result", R"("workgroup": "primary")", 40, "SELECT n FROM reused",
       with("Data scanned=0 bytes",
            {"Result reused=1 bool_yes_no", "Estimated cost=0 currencyUSD"})},
      {"DDL statement", R"("workgroup": "primary")", 40, "CREATE TABLE x (n int)",
       with("Data scanned=1048577 bytes",
            {"Result reused=0 bool_yes_no", "Estimated cost=0 currencyUSD"})},
      {"3 TB at 2.5 $/TB, no reuse information", R"("workgroup": "primary", "pricePerTB": 2.5)", 41,
       "SELECT n FROM huge",
       with("Data scanned=3298534883328 bytes", {"Estimated cost=7.5 currencyUSD"})},
      {"no price", R"("workgroup": "primary", "pricePerTB": 0)", 42, "SELECT n FROM t",
       with("Data scanned=1048577 bytes", {"Result reused=0 bool_yes_no"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int format : {0, 1}) {  // a time series and a table
      auto resp = Query(Ctx(c.settings, c.id), {absl::StrCat(R"({"refId":"A","format":)", format,
                                                             R"(,"rawSql":")", c.sql, R"("})")});
      const auto& r = resp.responses().at("A");
      ASSERT_EQ(r.frames_size(), 1) << r.error();
      EXPECT_EQ(StatTexts(parser_, r.frames(0)), c.want);
      element custom = Custom(parser_, r.frames(0));
      std::string_view shown;
      ASSERT_EQ(custom["queryID"].get(shown), simdjson::SUCCESS);
      auto polls = Requests("GetQueryExecution");
      auto batches = Requests("BatchGetQueryExecution");
      std::string asked = !batches.empty() ? Member(batches.back().body, "/QueryExecutionIds/0")
                                           : Member(polls.back().body, "/QueryExecutionId");
      EXPECT_EQ(shown, asked);
    }
  }

  // The asynchronous flow's finished frames show the same.
  const std::string q =
      R"({"refId":"A","rawSql":"SELECT n FROM t","format":1,"meta":{"queryFlow":"async"}})";
  auto first = Query(Ctx(R"("workgroup": "primary")", 43), {q});
  const std::string id = std::string(
      std::string_view(Custom(parser_, first.responses().at("A").frames(0))["queryID"]));
  std::string with_id =
      absl::StrReplaceAll(q, {{R"("format":1)", R"("format":1,"queryID":")" + id + "\""}});
  auto done = Query(Ctx(R"("workgroup": "primary")", 43), {with_id});
  const auto& r = done.responses().at("A");
  ASSERT_EQ(r.frames_size(), 1) << r.error();
  EXPECT_EQ(std::string_view(Custom(parser_, r.frames(0))["status"]), "finished");
  EXPECT_EQ(StatTexts(parser_, r.frames(0)), cases[0].want);
}

// The queries of one data source, all of them tables of one row that take run_ms to finish.
std::vector<std::string> TimedQueries(int n, const std::string& table) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(absl::StrCat(R"({"refId":"Q)", i, R"(","format":1,"rawSql":"SELECT )", i,
                               " FROM ", table, R"("})"));
  }
  return out;
}

// A query is looked at again and again while it runs (every 250 ms at first, then a tenth of the
// wait so far), and the first look after it finished ends the wait. A doubling back-off would
// have asked five times in the 3.5 s the query runs, and noticed it only at 6.2 s.
TEST_F(AthenaE2ETest, AFinishedQueryIsNoticedPromptly) {
  Script(R"({"queries": [{"sql_re": "FROM timed", "run_ms": 3500,
                          "columns": [{"Name": "n", "Type": "integer"}], "rows": [["1"]]}]})");
  auto resp = Query(Ctx(R"("workgroup": "primary")", 50),
                    {R"({"refId":"A","format":1,"rawSql":"SELECT n FROM timed"})"});
  ASSERT_EQ(resp.responses().at("A").error(), "");
  auto starts = Requests("StartQueryExecution");
  ASSERT_EQ(starts.size(), 1u);
  const double finished = starts[0].time_ms + 3500;
  size_t before = 0, after = 0;  // status requests that found the query running, finished
  for (const char* op : {"BatchGetQueryExecution", "GetQueryExecution"}) {
    for (const auto& r : Requests(op)) ++(r.time_ms < finished ? before : after);
  }
  EXPECT_GE(before, 8u);
  EXPECT_EQ(after, 1u);
}

// Queries waited on at once share their status requests: one BatchGetQueryExecution a tick asks
// for all of them; an ID the batch leaves unprocessed is asked on its own.
TEST_F(AthenaE2ETest, WaitingQueriesShareBatchedStatusRequests) {
  Script(R"({"queries": [
    {"sql_re": "FROM stubborn", "run_ms": 1500, "unprocessed": 2,
     "columns": [{"Name": "n", "Type": "integer"}], "rows": [["1"]]},
    {"run_ms": 1500, "columns": [{"Name": "n", "Type": "integer"}], "rows": [["1"]]}]})");
  std::vector<std::string> queries = TimedQueries(12, "t");
  queries.push_back(R"({"refId":"S","format":1,"rawSql":"SELECT n FROM stubborn"})");
  auto resp = Query(Ctx(R"("workgroup": "primary")", 51), queries);
  for (const auto& [ref, r] : resp.responses()) EXPECT_EQ(r.error(), "") << ref;
  EXPECT_EQ(Requests("StartQueryExecution").size(), 13u);
  auto batches = Requests("BatchGetQueryExecution");
  size_t most = 0;
  for (const auto& b : batches) {
    simdjson::dom::parser p;
    most = std::max<size_t>(most, p.parse(b.body)["QueryExecutionIds"].get_array().size());
    EXPECT_EQ(b.validation, "");
  }
  EXPECT_GE(most, 10u) << "the queries started together are asked together";
  // About 1.5 s of waiting at four or five ticks a second, not one request per query and poll.
  EXPECT_LE(batches.size(), 15u);
  // Only the stubborn query, twice unprocessed, was asked on its own.
  auto singles = Requests("GetQueryExecution");
  ASSERT_EQ(singles.size(), 2u);
  EXPECT_EQ(Member(singles[0].body, "/QueryExecutionId"),
            Member(singles[1].body, "/QueryExecutionId"));
}

// A service or policy that refuses the batch: every query is asked on its own, and the batch is
// not tried again for a while.
TEST_F(AthenaE2ETest, ARefusedBatchFallsBackToOneRequestPerQuery) {
  struct Case {
    const char* code;
    int64_t id;
  } cases[] = {{"AccessDeniedException", 52}, {"UnknownOperationException", 53}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Script(
        absl::StrCat(R"({"queries": [{"run_ms": 1200, "columns": [{"Name": "n", "Type": "integer"}],
                            "rows": [["1"]]}],
                "faults": [{"target": "BatchGetQueryExecution",
                            "error": {"code": ")",
                     c.code, R"(", "message": "not for you"}}]})"));
    for (int round = 0; round < 2; ++round) {
      auto resp = Query(Ctx(R"("workgroup": "primary")", c.id), TimedQueries(3, "t"));
      for (const auto& [ref, r] : resp.responses()) EXPECT_EQ(r.error(), "") << ref;
    }
    EXPECT_EQ(Requests("BatchGetQueryExecution").size(), 1u);
    EXPECT_GE(Requests("GetQueryExecution").size(), 6u);
  }
}

// The account's active-query limit: a refused start is tried again until it succeeds, or until
// the caller's deadline, and never after it.
TEST_F(AthenaE2ETest, StartsRefusedForTheActiveQueryLimitAreRetried) {
  const char* limit = R"({"code": "TooManyRequestsException", "message": "Too many queries"})";
  Script(absl::StrCat(
      R"({"queries": [{"columns": [{"Name": "n", "Type": "integer"}], "rows": [["1"]]}],
      "faults": [{"target": "StartQueryExecution", "calls": [1, 2, 3, 4, 5], "error": )",
      limit, "}]}"));
  auto ok = Query(Ctx(R"("workgroup": "primary")", 54),
                  {R"({"refId":"A","format":1,"rawSql":"SELECT n FROM t"})"});
  EXPECT_EQ(ok.responses().at("A").error(), "");
  EXPECT_EQ(Requests("StartQueryExecution").size(), 6u);

  Script(absl::StrCat(
      R"({"queries": [{"columns": [{"Name": "n", "Type": "integer"}], "rows": [["1"]]}],
      "faults": [{"target": "StartQueryExecution", "error": )",
      limit, "}]}"));
  Query(Ctx(R"("workgroup": "primary")", 54),
        {R"({"refId":"A","format":1,"rawSql":"SELECT n FROM t"})"}, pluginv2::JSON,
        std::chrono::milliseconds(6000));
  const size_t at_deadline = Requests("StartQueryExecution").size();
  EXPECT_GT(at_deadline, 3u) << "more than one round of the client's own retries";
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_LE(Requests("StartQueryExecution").size(), at_deadline + 1);
}

// Throttled status requests slow the poller down; the queries still finish.
TEST_F(AthenaE2ETest, ThrottledStatusRequestsDoNotFailTheQueries) {
  Script(R"({"queries": [{"run_ms": 1000, "columns": [{"Name": "n", "Type": "integer"}],
                          "rows": [["1"]]}],
             "faults": [{"target": "BatchGetQueryExecution", "calls": [1, 2, 3, 4, 5, 6],
                         "error": {"code": "ThrottlingException", "message": "Rate exceeded"}}]})");
  auto resp = Query(Ctx(R"("workgroup": "primary")", 55), TimedQueries(4, "t"));
  for (const auto& [ref, r] : resp.responses()) EXPECT_EQ(r.error(), "") << ref;
  EXPECT_GT(Requests("BatchGetQueryExecution").size(), 6u);
  EXPECT_EQ(Requests("GetQueryExecution").size(), 0u);
}

}  // namespace
}  // namespace tv::host
