// Whole-process tests of the asynchronous query flow: a plugin process assembled on the AWS SQL
// layer, called the way the host calls it, against the local fake AWS endpoint (which checks
// every signature and request shape with botocore and records what it received).
#include <chrono>
#include <cstdio>
#include <thread>

#include "absl/strings/str_cat.h"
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

using std::chrono::milliseconds;
using ::testing::HasSubstr;

// Drives a plugin process through the asynchronous Athena query flow and checks both what the
// caller gets back and which service calls reached a fake endpoint. The suite starts one fake and
// one plugin and shares them; a test first replaces the fake's script, then sends requests, then
// reads the request log. The data source in each request points at the fake's URL and carries the
// key pair the script declares. The tests expect exact call counts, which presumes a log that
// starts afresh with each script.
constexpr char kAKID[] = "AKIDASYNC";
constexpr char kSecret[] = "async-secret-key";

// Wraps a JSON array of rules in the script object, next to the key pair the fake is to accept.
// Ctx puts the same constants into the data source settings; if the two differed, signatures could
// not verify.
std::string Rules(const std::string& rules) {
  return absl::StrCat(R"({"credentials": {")", kAKID, R"(": {"secret": ")", kSecret,
                      R"("}}, "rules": )", rules, "}");
}

// Builds one scripted GetQueryExecution answer. The text of extra is pasted into the Status object
// right after the State value, so it must begin with a comma and hold whole members, as the FAILED
// case does.
std::string Execution(const std::string& id, const std::string& state,
                      const std::string& extra = "") {
  return absl::StrCat(R"({"json": {"QueryExecution": {"QueryExecutionId": ")", id,
                      R"(", "Status": {"State": ")", state, "\"", extra, "}}}}");
}

// Athena repeats the column names as the first row of a result, so these three rows stand for two
// rows of data. The last cell is an empty object, which the tests expect back as null and not as
// an empty string.
constexpr char kResults[] = R"({"json": {"ResultSet": {
  "ResultSetMetadata": {"ColumnInfo": [{"Name": "host", "Type": "varchar"},
                                       {"Name": "n", "Type": "varchar"}]},
  "Rows": [{"Data": [{"VarCharValue": "host"}, {"VarCharValue": "n"}]},
           {"Data": [{"VarCharValue": "a"}, {"VarCharValue": "1"}]},
           {"Data": [{"VarCharValue": "b"}, {}]}]}}})";

struct Logged {
  std::string target;
  std::string query_id;  // QueryExecutionId of the request, when it has one
  // The fake's verdict on the signature, not the signature itself; the tests expect "ok".
  std::string signature;
};

class AsyncE2ETest : public ::testing::Test {
 protected:
  // The fake has to be up before a request is built, because Ctx embeds its URL. A failed ASSERT
  // returns early with the remaining pointers still null, which TearDownTestSuite allows for.
  static void SetUpTestSuite() {
    auto f = aws::testing::FakeAWS::Start(tv::testpaths::kPython,
                                          tv::testpaths::Source("tests/fakes/aws/fake_aws.py"));
    ASSERT_TRUE(f.ok()) << f.error().Text();
    // release() hands ownership to a static raw pointer, so the object outlives the single tests
    // until TearDownTestSuite deletes it.
    fake_ = f.value().release();
    ProcessOptions o;
    o.executable =
        tv::testpaths::Build("tests/fixtures/aws_async_datasource/aws-async-test-datasource");
    auto p = PluginProcess::Start(o);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    plugin_ = std::move(p).value().release();
  }
  static void TearDownTestSuite() {
    // The suite's results are in; the plugin's exit status is checked by the process tests.
    if (plugin_) (void)plugin_->Shutdown();
    // The plugin goes before the fake, so its endpoint still exists while it shuts down.
    delete plugin_;
    delete fake_;
  }

  void Script(const std::string& rules) {
    Error e = fake_->SetScript(Rules(rules));
    ASSERT_FALSE(e) << e.Text();
  }

  // Takes a snapshot of what the fake has received so far. An earlier copy does not grow, so tests
  // call this again after each step. A failed fetch fails the test and gives an empty log, in
  // which counts read 0.
  static std::vector<Logged> Log() {
    std::vector<Logged> out;
    auto all = fake_->ReceivedRequests();
    EXPECT_TRUE(all.ok());
    if (!all.ok()) return out;
    for (const auto& r : *all) {
      Logged l{r.target, "", r.signature};
      // A start request has no id to send yet, so its query_id stays empty.
      if (auto it = r.params.find("QueryExecutionId"); it != r.params.end())
        l.query_id = it->second;
      out.push_back(l);
    }
    return out;
  }
  static int Count(const std::vector<Logged>& log, const std::string& op) {
    int n = 0;
    for (const auto& l : log) n += l.target == "AmazonAthena." + op ? 1 : 0;
    return n;
  }

  // The id also forms the uid: 101 gives "async-101". The tests use 101 to 105, one each, so state
  // the plugin may keep for one data source cannot reach another test.
  static pluginv2::PluginContext Ctx(int64_t id) {
    ContextOptions c;
    c.plugin_id = "aws-async-test-datasource";
    DataSourceOptions ds;
    ds.id = id;
    ds.uid = absl::StrCat("async-", id);
    ds.json_data = absl::StrCat(R"({"endpoint":")", fake_->URL(), R"(","region":"eu-west-1"})");
    ds.decrypted_secure_json_data = {{"accessKey", kAKID}, {"secretKey", kSecret}};
    c.data_source = ds;
    return BuildPluginContext(c);
  }

  // The query gets index 0 and a fixed current time, so its time range does not change from run to
  // run. The headers go into the request message, not into the gRPC metadata; the alert test
  // relies on that.
  static pluginv2::QueryDataRequest Request(int64_t ds, const std::string& query_json,
                                            std::map<std::string, std::string> headers = {}) {
    auto q = QueryFromJSON(query_json, 0, 1704067200000);
    EXPECT_TRUE(q.ok());
    pluginv2::QueryDataRequest req = BuildQueryDataRequest(Ctx(ds), {*q}, pluginv2::JSON);
    for (auto& [k, v] : headers) (*req.mutable_headers())[k] = v;
    return req;
  }

  // Sends one request and picks the answer stored under refId "A", so a query passed through here
  // must carry that refId. The deadline keeps a stuck plugin from hanging the suite.
  static pluginv2::DataResponse Query(const pluginv2::QueryDataRequest& req) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    pluginv2::QueryDataResponse resp;
    grpc::Status st = plugin_->Data().QueryData(&ctx, req, &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp.responses().at("A");
  }

  // The custom metadata of the first frame, as compact JSON.
  std::string Custom(const pluginv2::DataResponse& r) {
    // Both an answer without frames and a frame without custom metadata give an empty string. A
    // test that must tell them apart checks frames_size() first.
    if (r.frames_size() == 0) return "";
    simdjson::dom::element f = parser_.parse(r.frames(0));
    simdjson::dom::element custom;
    if (f["schema"]["meta"]["custom"].get(custom) != simdjson::SUCCESS) return "";
    return json::Minify(custom);
  }

  static inline aws::testing::FakeAWS* fake_ = nullptr;
  static inline PluginProcess* plugin_ = nullptr;
  // simdjson elements point into the parser's own document, and the next parse invalidates them.
  // Custom parses too, so call it before a test parses the frame itself, not between parsing and
  // reading.
  simdjson::dom::parser parser_;
};

// Opens the flow: it asks for the async flow but names no queryID, so the plugin starts a query.
const char kAsyncQuery[] =
    R"({"refId":"A","rawSql":"SELECT host, n FROM t","format":"table","meta":{"queryFlow":"async"}})";

// The follow-up request. The added queryID makes the plugin look up that query instead of starting
// another.
std::string WithID(const std::string& id) {
  return absl::StrCat(R"({"refId":"A","rawSql":"SELECT host, n FROM t","format":"table",)",
                      R"("meta":{"queryFlow":"async"},"queryID":")", id, R"("})");
}

// The two scripted GetQueryExecution responses are used up in order, one per follow-up request, so
// the three requests answer started, running and finished.
TEST_F(AsyncE2ETest, StartedRunningThenFinishedFrames) {
  Script(absl::StrCat(R"([
    {"match": {"target": "AmazonAthena.StartQueryExecution"},
     "responses": [{"json": {"QueryExecutionId": "qid-1"}}]},
    {"match": {"target": "AmazonAthena.GetQueryExecution"},
     "responses": [)",
                      Execution("qid-1", "RUNNING"), ",", Execution("qid-1", "SUCCEEDED"), R"(]},
    {"match": {"target": "AmazonAthena.GetQueryResults"}, "responses": [)",
                      kResults, "]}]"));

  pluginv2::DataResponse r = Query(Request(101, kAsyncQuery));
  EXPECT_EQ(r.error(), "");
  EXPECT_EQ(Custom(r), R"({"queryID":"qid-1","status":"started"})");
  std::vector<Logged> log = Log();
  EXPECT_EQ(Count(log, "StartQueryExecution"), 1);
  EXPECT_EQ(Count(log, "GetQueryExecution"), 0);  // the first answer does not wait

  r = Query(Request(101, WithID("qid-1")));
  EXPECT_EQ(r.error(), "");
  EXPECT_EQ(Custom(r), R"({"queryID":"qid-1","status":"running"})");

  r = Query(Request(101, WithID("qid-1")));
  EXPECT_EQ(r.error(), "");
  ASSERT_EQ(r.frames_size(), 1);
  EXPECT_EQ(Custom(r), R"({"queryID":"qid-1","status":"finished"})");
  simdjson::dom::element f = parser_.parse(r.frames(0));
  // Values are grouped by column, not by row: host holds a and b, n holds 1 and null.
  EXPECT_EQ(json::Minify(f["data"]["values"]), R"([["a","b"],["1",null]])");

  log = Log();
  EXPECT_EQ(Count(log, "StartQueryExecution"), 1);  // reading the result started nothing
  EXPECT_EQ(Count(log, "GetQueryResults"), 1);
  for (const Logged& l : log) {
    EXPECT_EQ(l.signature, "ok") << l.target;
    if (l.target != "AmazonAthena.StartQueryExecution") {
      EXPECT_EQ(l.query_id, "qid-1");
    }
  }
}

// The request carries a queryID, so the script needs no start rule. Category 2 marks the failure
// as the user's, which gives status 400 with the service's reason as the whole error text.
TEST_F(AsyncE2ETest, FailedQueryOfTheUserAnswers400WithoutFrames) {
  Script(absl::StrCat(
      R"([{"match": {"target": "AmazonAthena.GetQueryExecution"}, "responses": [)",
      Execution(
          "qid-2", "FAILED",
          R"(, "StateChangeReason": "COLUMN_NOT_FOUND: line 1:8", "AthenaError": {"ErrorCategory": 2})"),
      "]}]"));
  pluginv2::DataResponse r = Query(Request(102, WithID("qid-2")));
  EXPECT_EQ(r.status(), 400);
  EXPECT_EQ(r.error(), "COLUMN_NOT_FOUND: line 1:8");
  EXPECT_EQ(r.errorsource(), "downstream");
  EXPECT_EQ(r.frames_size(), 0);
}

// The FromAlert header overrides the queryFlow in the query: this one call starts the query, polls
// through QUEUED to SUCCEEDED and returns the rows.
TEST_F(AsyncE2ETest, AlertRequestRunsSynchronously) {
  Script(absl::StrCat(R"([
    {"match": {"target": "AmazonAthena.StartQueryExecution"},
     "responses": [{"json": {"QueryExecutionId": "qid-3"}}]},
    {"match": {"target": "AmazonAthena.GetQueryExecution"},
     "responses": [)",
                      Execution("qid-3", "QUEUED"), ",", Execution("qid-3", "SUCCEEDED"), R"(]},
    {"match": {"target": "AmazonAthena.GetQueryResults"}, "responses": [)",
                      kResults, "]}]"));
  pluginv2::DataResponse r = Query(Request(103, kAsyncQuery, {{"FromAlert", "true"}}));
  EXPECT_EQ(r.error(), "");
  ASSERT_EQ(r.frames_size(), 1);
  EXPECT_EQ(Custom(r), "");  // the result itself, no flow status
  simdjson::dom::element f = parser_.parse(r.frames(0));
  EXPECT_EQ(json::Minify(f["data"]["values"]), R"([["a","b"],["1",null]])");
  std::vector<Logged> log = Log();
  EXPECT_EQ(Count(log, "StartQueryExecution"), 1);
  EXPECT_EQ(Count(log, "GetQueryExecution"), 2);  // polled at once, then after the first wait
  EXPECT_EQ(Count(log, "StopQueryExecution"), 0);
}

// The host abandons a synchronous query while the plugin waits between polls: the wait wakes
// on the call's cancellation, the query is stopped on the service, and polling ends.
TEST_F(AsyncE2ETest, HostCancelStopsTheWaitingQueryWithinOneSecond) {
  // RUNNING is the sole scripted state and the test relies on the fake repeating it, so the query
  // cannot end by itself.
  Script(absl::StrCat(R"([
    {"match": {"target": "AmazonAthena.StartQueryExecution"},
     "responses": [{"json": {"QueryExecutionId": "qid-4"}}]},
    {"match": {"target": "AmazonAthena.GetQueryExecution"},
     "responses": [)",
                      Execution("qid-4", "RUNNING"), R"(]},
    {"match": {"target": "AmazonAthena.StopQueryExecution"}, "responses": [{"json": {}}]}])"));

  grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  pluginv2::QueryDataResponse resp;
  std::atomic<bool> finished{false};
  grpc::Status status;
  // QueryData blocks, so it runs on its own thread while this one holds the ClientContext to
  // cancel it. The query has no meta and therefore runs synchronously. Read status after join(),
  // not before.
  std::thread host([&] {
    status = plugin_->Data().QueryData(&call, Request(104, R"({"refId":"A","rawSql":"SELECT 1"})"),
                                       &resp);
    finished = true;
  });
  // Wait until the plugin polls, so that it is waiting in its back-off when the host cancels.
  const auto polled_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A second poll proves that the plugin has been through one wait and is in its polling loop. The
  // time limit turns a plugin that never polls into a failed check below.
  while (Count(Log(), "GetQueryExecution") < 2 && std::chrono::steady_clock::now() < polled_by) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_GE(Count(Log(), "GetQueryExecution"), 2);
  const auto cancelled_at = std::chrono::steady_clock::now();
  call.TryCancel();

  std::vector<Logged> log;
  // The limit is far above the one second allowed below, so a late stop is reported as late and
  // not as missing.
  const auto give_up = cancelled_at + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < give_up) {
    log = Log();
    if (Count(log, "StopQueryExecution") > 0) break;
    std::this_thread::sleep_for(milliseconds(5));
  }
  const auto stopped_after = std::chrono::steady_clock::now() - cancelled_at;
  ASSERT_EQ(Count(log, "StopQueryExecution"), 1);
  EXPECT_LT(stopped_after, std::chrono::seconds(1));
  std::printf(
      "StopQueryExecution received %lld ms after the host cancelled\n",
      static_cast<long long>(std::chrono::duration_cast<milliseconds>(stopped_after).count()));
  for (const Logged& l : log) {
    if (l.target == "AmazonAthena.StopQueryExecution") {
      EXPECT_EQ(l.query_id, "qid-4");
    }
  }
  host.join();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);

  // The query's task ended: it logged the end of its wait and polls no more.
  EXPECT_TRUE(plugin_->WaitForStderr(R"("query ID":"qid-4")", milliseconds(5000)))
      << plugin_->Stderr();
  // Counted after the log line above, so a poll still under way at the cancel is already included;
  // an equal count 1.5 s later shows that polling ended.
  const int polls = Count(Log(), "GetQueryExecution");
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(Count(Log(), "GetQueryExecution"), polls);
}

// The route works from the id in the body alone, with no query started beforehand. The key here is
// queryId, while a query's JSON spells it queryID.
TEST_F(AsyncE2ETest, CancelRouteStopsTheQuery) {
  Script(
      R"([{"match": {"target": "AmazonAthena.StopQueryExecution"}, "responses": [{"json": {}}]}])");
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  auto reader = plugin_->Resource().CallResource(
      &ctx, BuildCallResourceRequest(Ctx(105), "POST", "cancel", R"({"queryId":"qid-5"})"));
  pluginv2::CallResourceResponse msg, last;
  while (reader->Read(&msg)) last = msg;
  ASSERT_TRUE(reader->Finish().ok());
  EXPECT_EQ(last.code(), 200);
  // The body is itself a JSON string, so the quotes belong to it.
  EXPECT_EQ(last.body(), R"("Successfully canceled")");
  std::vector<Logged> log = Log();
  ASSERT_EQ(Count(log, "StopQueryExecution"), 1);
  EXPECT_EQ(log.back().query_id, "qid-5");
}

}  // namespace
}  // namespace tv::host
