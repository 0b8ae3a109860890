// The asynchronous query flow on a scripted asynchronous database: routing between the two
// paths, the started / running / finished answers, errors with their status and source, the
// database cache and the health check.
#include "aws/awsds/async/datasource.h"

#include "aws/awsds/errors.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/errorsource/errorsource.h"
#include "simdjson.h"
#include "tests/aws/awsds_async/test_driver.h"

namespace tv::aws::awsds::async {
namespace {

using ::testing::HasSubstr;
using testing::Instance;
using testing::Query;
using testing::Settings;

// A key and value without outer braces, meant to be spliced into a larger JSON object.
constexpr char kAsync[] = R"("meta":{"queryFlow":"async"})";

// The SQL goes in without escaping, so it must hold no quotes or backslashes. The extra text
// follows the meta object and therefore has to begin with a comma.
std::string AsyncJSON(const std::string& sql, const std::string& extra = "") {
  return absl::StrCat(R"({"rawSql":")", sql, R"(","format":1,)", kAsync, extra, "}");
}

// The custom metadata of the first frame.
std::string Custom(const backend::DataResponse& r) {
  // A response without frames and a frame without metadata both give the empty text, so a test
  // that expects "" should check the number of frames as well.
  if (r.Frames.empty() || !r.Frames[0]->meta) return "";
  return r.Frames[0]->meta->custom.bytes;
}

TEST(GetQueryTest, ReadsTheFlowKeysAndTakesTheRequestFields) {
  // The JSON deliberately disagrees with the request: it says refId Z and maxDataPoints 3, and the
  // checks below want the request's B and 500.
  backend::DataQuery dq = Query("B", R"({"rawSql":"SELECT 1","refId":"Z","queryID":"abc",
    "meta":{"queryFlow":"async"},"connectionArgs":{"region":"x"},"maxDataPoints":3})");
  Result<AsyncQuery> q = GetQuery(dq);
  ASSERT_TRUE(q.ok()) << q.error().Text();
  EXPECT_EQ(q->RawSQL, "SELECT 1");
  EXPECT_EQ(q->QueryID, "abc");
  EXPECT_EQ(q->Meta.QueryFlow, "async");
  // The connection arguments stay JSON text instead of being decoded, because that text later
  // serves as the key of the database cache.
  EXPECT_EQ(q->ConnectionArgs, R"({"region":"x"})");
  EXPECT_EQ(q->RefID, "B");
  EXPECT_EQ(q->MaxDataPoints, 500);
  EXPECT_EQ(q->Interval, absl::Seconds(30));
  EXPECT_EQ(q->TimeRange.To, absl::FromUnixSeconds(1704070800));

  // Keys match without regard to letter case.
  q = GetQuery(Query("A", R"({"QUERYID":"x","Meta":{"QueryFlow":"async"}})"));
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->QueryID, "x");
  EXPECT_EQ(q->Meta.QueryFlow, "async");
}

TEST(GetQueryTest, DecodeErrors) {
  // The bad inputs cover a wrong type at the top level, one inside the nested meta object, and
  // text that ends too early.
  for (const char* json : {R"({"queryID": 5})", R"({"meta": "async"})",
                           R"({"meta": {"queryFlow": true}})", R"({"rawSql": 1})", "{"}) {
    Result<AsyncQuery> q = GetQuery(Query("A", json));
    ASSERT_FALSE(q.ok()) << json;
    // The decode error has to match the shared JSON error by identity, so callers can recognise it
    // without comparing text.
    EXPECT_TRUE(Is(q.error(), sqlutil::ErrorJSON())) << json;
    EXPECT_THAT(q.error().Text(), HasSubstr("error unmarshaling query JSON to the Query Model: "));
  }
}

// Three requests follow one query through its life. The first starts it and returns an ID, and the
// next two send that ID back, which turns them into status checks.
TEST(AsyncFlowTest, StartedThenRunningThenFinishedFrames) {
  Instance inst;
  // Each status check takes the next entry of this script: the second request sees running and the
  // third sees finished.
  inst.driver->default_db->SetStatuses(
      {sql::api::QueryStatus::kRunning, sql::api::QueryStatus::kFinished});
  inst.driver->default_db->SetRows({"n", "name"}, {{int64_t{1}, std::string("a")}});

  auto resp = inst.Run(inst.Request({Query("A", AsyncJSON("SELECT $__answer()"))}));
  const backend::DataResponse& started = resp->Responses.at("A");
  EXPECT_FALSE(started.Error);
  ASSERT_EQ(started.Frames.size(), 1u);
  EXPECT_EQ(started.Frames[0]->name, "");
  EXPECT_TRUE(started.Frames[0]->fields.empty());
  // The macro is expanded before the query starts, so both the metadata and the database see
  // SELECT 42 and not $__answer().
  EXPECT_EQ(started.Frames[0]->meta->executed_query_string, "SELECT 42");
  EXPECT_EQ(Custom(started), R"({"queryID":"query-1","status":"started"})");
  EXPECT_EQ(inst.driver->default_db->started_sql(), std::vector<std::string>{"SELECT 42"});
  EXPECT_EQ(inst.driver->default_db->status_calls(), 0);  // nothing waits

  const std::string with_id = AsyncJSON("SELECT $__answer()", R"(,"queryID":"query-1")");
  // Reusing resp may free the first response, so the reference named started must not be read from
  // here on.
  resp = inst.Run(inst.Request({Query("A", with_id)}));
  EXPECT_EQ(Custom(resp->Responses.at("A")), R"({"queryID":"query-1","status":"running"})");
  // Until the query has finished, the frame has no fields and serves only to carry the ID and the
  // status.
  EXPECT_TRUE(resp->Responses.at("A").Frames[0]->fields.empty());

  resp = inst.Run(inst.Request({Query("A", with_id)}));
  const backend::DataResponse& done = resp->Responses.at("A");
  EXPECT_FALSE(done.Error) << done.Error.Text();
  // Success leaves the status at its unset value instead of filling in a number.
  EXPECT_EQ(done.Status, backend::Status());
  ASSERT_EQ(done.Frames.size(), 1u);
  EXPECT_EQ(done.Frames[0]->fields.size(), 2u);
  EXPECT_EQ(done.Frames[0]->Rows(), 1u);
  EXPECT_EQ(Custom(done), R"({"queryID":"query-1","status":"finished"})");
  // The result was read by ID; nothing else was started.
  EXPECT_EQ(inst.driver->default_db->rows_ids(), std::vector<std::string>{"query-1"});
  EXPECT_EQ(inst.driver->default_db->starts(), 1);
}

// The status name is passed on as data. Even canceled and failed arrive as a frame with a name,
// since an error arises only when the status call itself returns one. The value 9, which has no
// name of its own, reads as "unknown".
TEST(AsyncFlowTest, StatusNamesOfUnfinishedAndEndedQueries) {
  struct Case {
    sql::api::QueryStatus status;
    const char* name;
  } cases[] = {{sql::api::QueryStatus::kSubmitted, "submitted"},
               {sql::api::QueryStatus::kUnknown, "unknown"},
               {sql::api::QueryStatus::kCanceled, "canceled"},
               {sql::api::QueryStatus::kFailed, "failed"},
               {sql::api::QueryStatus{9}, "unknown"}};
  for (const Case& c : cases) {
    Instance inst;
    inst.driver->default_db->SetStatuses({c.status});
    auto resp = inst.Run(inst.Request({Query("A", AsyncJSON("SELECT 1", R"(,"queryID":"q9")"))}));
    EXPECT_EQ(Custom(resp->Responses.at("A")),
              absl::StrCat(R"({"queryID":"q9","status":")", c.name, R"("})"));
    // Rows are fetched for a finished query only; asking earlier would be a wasted call.
    EXPECT_EQ(inst.driver->default_db->rows_calls(), 0);
  }
}

TEST(AsyncFlowTest, FinishedWithoutRowsAnswersOneFrameWithoutError) {
  Instance inst;
  inst.driver->default_db->SetRows({"time", "value"}, {});
  // A time series without rows is "no results" to the result shaping: still no error.
  const std::string json =
      R"({"rawSql":"SELECT 1","format":0,"queryID":"q1",)" + std::string(kAsync) + "}";
  // No statuses are scripted in this test, and the database then answers finished at once.
  auto resp = inst.Run(inst.Request({Query("A", json)}));
  const backend::DataResponse& r = resp->Responses.at("A");
  EXPECT_FALSE(r.Error) << r.Error.Text();
  // The frame has to come back even without rows, because its metadata is what tells the client to
  // stop asking.
  ASSERT_EQ(r.Frames.size(), 1u);
  EXPECT_EQ(Custom(r), R"({"queryID":"q1","status":"finished"})");
}

// One request with three outcomes: A fails in its status check, B fails while its macros are
// expanded, and C starts normally.
TEST(AsyncFlowTest, ErrorsDropFramesAndKeepTheirSource) {
  Instance inst;
  Error failed = backend::DownstreamError(Error::New("query failed: TABLE_NOT_FOUND"));
  // Only A carries an ID, so it alone asks for a status and meets this error.
  inst.driver->default_db->SetStatuses({failed});
  auto resp = inst.Run(inst.Request({Query("A", AsyncJSON("SELECT 1", R"(,"queryID":"q1")")),
                                     Query("B", AsyncJSON("SELECT $__broken()")),
                                     Query("C", AsyncJSON("SELECT 2"))}));
  const backend::DataResponse& a = resp->Responses.at("A");
  // The original error must still be found in the chain, which is how its downstream source
  // reaches the response.
  EXPECT_TRUE(Is(a.Error, failed));
  EXPECT_TRUE(a.Frames.empty());
  EXPECT_EQ(a.ErrorSource, backend::ErrorSource::Downstream());
  EXPECT_EQ(a.Status, backend::Status());  // no query execution cause: no status

  const backend::DataResponse& b = resp->Responses.at("B");
  EXPECT_EQ(b.Error.Text(), "Could not apply macros: macro exploded");
  EXPECT_TRUE(b.Frames.empty());
  EXPECT_EQ(b.ErrorSource, backend::ErrorSource());  // no source anywhere in the chain

  // One query's failure does not touch the others.
  EXPECT_FALSE(resp->Responses.at("C").Error);
  // C receives the first ID, which shows that B never got as far as starting a query.
  EXPECT_EQ(Custom(resp->Responses.at("C")), R"({"queryID":"query-1","status":"started"})");
}

// A query execution error as the API client builds it: the service error inside, the cause as a
// payload.
Error QueryExecutionFailure(const Error& err, DownstreamErrorCause cause) {
  // The outer error repeats the text of the inner one, so the message stays the same. The cause
  // list keeps the error source reachable, and the payload is what a search for
  // QueryExecutionError finds.
  return Error::WithCauses(err.Text(), {err}).WithPayload(QueryExecutionError{err, cause});
}

// The status depends on the cause in the payload: a user failure gives 400 and an internal one
// 500. An error without that payload leaves the status unset, which compares equal to 0, whatever
// its source.
TEST(AsyncFlowTest, QueryExecutionErrorsSetTheStatus) {
  struct Case {
    Error err;
    int status;
  } cases[] = {
      {QueryExecutionFailure(backend::DownstreamError(Error::New("COLUMN_NOT_FOUND")),
                             QueryFailedUser),
       400},
      {QueryExecutionFailure(backend::DownstreamError(Error::New("internal")), QueryFailedInternal),
       500},
      // Found through further wrapping, as a status request's caller may add context.
      {Wrap(QueryExecutionFailure(Error::New("bad SQL"), QueryFailedUser), "status"), 400},
      {backend::DownstreamError(Error::New("network down")), 0},
  };
  for (const Case& c : cases) {
    Instance inst;
    inst.driver->default_db->SetStatuses({c.err});
    auto resp = inst.Run(inst.Request({Query("A", AsyncJSON("SELECT 1", R"(,"queryID":"q")"))}));
    const backend::DataResponse& r = resp->Responses.at("A");
    EXPECT_EQ(r.Error.Text(), c.err.Text());
    EXPECT_EQ(r.Status, backend::Status(c.status)) << c.err.Text();
    EXPECT_TRUE(r.Frames.empty());
  }
}

// When the start itself is refused there is no ID to hand out, so the response holds the error and
// no "started" frame.
TEST(AsyncFlowTest, StartErrorIsTheQueryError) {
  Instance inst;
  Error throttled = backend::DownstreamError(Error::New("ThrottlingException: slow down"));
  inst.driver->default_db->SetStartError(throttled);
  auto resp = inst.Run(inst.Request({Query("A", AsyncJSON("SELECT 1"))}));
  EXPECT_TRUE(Is(resp->Responses.at("A").Error, throttled));
  EXPECT_TRUE(resp->Responses.at("A").Frames.empty());
}

// The asynchronous path needs all queries of a request to ask for it, and no header that marks an
// alert or an expression. The expression header counts by its presence, as its value here is
// empty. The flow name is compared exactly, so "Async" does not qualify, although keys match in
// any letter case.
TEST(RoutingTest, RequestsThatAreNotWhollyAsyncRunSynchronously) {
  struct Case {
    // Names the case in the failure messages; the code under test never sees it.
    const char* what;
    std::vector<std::string> queries;
    backend::HeaderMap headers;
  } cases[] = {
      {"mixed", {AsyncJSON("SELECT 1"), R"({"rawSql":"SELECT 2","format":1})"}, {}},
      {"unparsable", {AsyncJSON("SELECT 1"), R"({"rawSql":5})"}, {}},
      {"alert", {AsyncJSON("SELECT 1")}, {{"FromAlert", "true"}}},
      {"expression", {AsyncJSON("SELECT 1")}, {{"http_X-Tavolin-From-Expr", ""}}},
      {"other flow", {R"({"rawSql":"SELECT 1","format":1,"meta":{"queryFlow":"Async"}})"}, {}},
  };
  for (const Case& c : cases) {
    Instance inst;
    // The synchronous path reads from the same scripted database, so rows set here reach it too.
    inst.driver->default_db->SetRows({"n"}, {{int64_t{7}}});
    std::vector<backend::DataQuery> qs;
    for (size_t i = 0; i < c.queries.size(); ++i) {
      // The reference IDs follow the position, so A is the parsable query in each case and the one
      // whose answer is checked.
      qs.push_back(Query(std::string(1, static_cast<char>('A' + i)), c.queries[i]));
    }
    auto resp = inst.Run(inst.Request(qs, c.headers));
    // The synchronous path answers data frames for the parsable queries; nothing says "started".
    const backend::DataResponse& a = resp->Responses.at("A");
    EXPECT_FALSE(a.Error) << c.what << ": " << a.Error.Text();
    ASSERT_EQ(a.Frames.size(), 1u) << c.what;
    // One field means real data. A "started" frame would also have passed the frame count, but it
    // has no fields.
    EXPECT_EQ(a.Frames[0]->fields.size(), 1u) << c.what;
    EXPECT_EQ(Custom(a), "") << c.what;
  }
}

// With no queries, nothing speaks against the asynchronous path. The caller still gets a response
// object, only with no entries in it.
TEST(RoutingTest, EmptyRequestTakesTheAsyncPath) {
  Instance inst;
  auto resp = inst.Run(inst.Request({}));
  ASSERT_TRUE(resp);
  EXPECT_TRUE(resp->Responses.empty());
}

// The open at creation fails without making the creation fail. The count goes from 1 to 2 with the
// first query and stays there for the second.
TEST(AsyncDBCacheTest, FailedOpenAtCreationIsRetriedByTheFirstQuery) {
  Instance inst(Settings(), true, /*fail_opens=*/1);
  EXPECT_EQ(inst.driver->opens(), 1);
  auto resp = inst.Run(inst.Request({Query("A", AsyncJSON("SELECT 1"))}));
  EXPECT_FALSE(resp->Responses.at("A").Error) << resp->Responses.at("A").Error.Text();
  EXPECT_EQ(inst.driver->opens(), 2);
  inst.Run(inst.Request({Query("A", AsyncJSON("SELECT 1"))}));
  EXPECT_EQ(inst.driver->opens(), 2);  // stored: opened once
}

// Two failures are used up by the creation and the first query, so the second query makes the
// third open and succeeds. A stored failure would have kept the count at 2.
TEST(AsyncDBCacheTest, FailedOpenIsReturnedAndNotStored) {
  Instance inst(Settings(), true, /*fail_opens=*/2);
  auto resp = inst.Run(inst.Request({Query("A", AsyncJSON("SELECT 1"))}));
  EXPECT_THAT(resp->Responses.at("A").Error.Text(), HasSubstr("service unreachable"));
  resp = inst.Run(inst.Request({Query("A", AsyncJSON("SELECT 1"))}));
  EXPECT_FALSE(resp->Responses.at("A").Error);
  EXPECT_EQ(inst.driver->opens(), 3);
}

// Arguments are keyed by their text as the query model keeps it (compact JSON: spacing does not
// make a new entry, key order does).
TEST(AsyncDBCacheTest, ConnectionArgumentsAreKeyedByTheirText) {
  Instance inst;
  // The arguments are pasted in as raw JSON, so spacing and key order reach the code exactly as
  // written in the calls below.
  auto run = [&](const std::string& args) {
    auto resp =
        inst.Run(inst.Request({Query("A", AsyncJSON("SELECT 1", ",\"connectionArgs\":" + args))}));
    EXPECT_FALSE(resp->Responses.at("A").Error) << resp->Responses.at("A").Error.Text();
  };
  // Five runs lead to three opens, plus the one at creation with empty arguments. The forms {} and
  // { } share an entry, the two key orders get one each, and the last run finds the entry of the
  // third. Empty arguments {} are not the same as no arguments.
  run("{}");
  run("{ }");
  run(R"({"a":"1","b":"2"})");
  run(R"({"b":"2","a":"1"})");
  run(R"({"a":"1","b":"2"})");
  EXPECT_EQ(inst.driver->opened_args(),
            (std::vector<std::string>{"", "{}", R"({"a":"1","b":"2"})", R"({"b":"2","a":"1"})"}));
  // Arguments databases are opened with the default entry's settings.
  EXPECT_EQ(inst.driver->opened_uids(),
            (std::vector<std::string>{"ds-uid", "ds-uid", "ds-uid", "ds-uid"}));
}

// With multiple connections off, arguments are refused instead of being ignored, since the query
// would otherwise run on the wrong connection. The error counts as the plugin's own and not as
// downstream.
TEST(AsyncDBCacheTest, ConnectionArgumentsNeedMultipleConnections) {
  Instance inst(Settings(), /*multiple=*/false);
  auto resp = inst.Run(
      inst.Request({Query("A", AsyncJSON("SELECT 1", R"(,"connectionArgs":{"region":"x"})"))}));
  const backend::DataResponse& r = resp->Responses.at("A");
  EXPECT_EQ(r.Error.Text(), "received connection arguments but the feature is not enabled");
  EXPECT_EQ(r.ErrorSource, backend::ErrorSource::Plugin());
}

TEST(AsyncDBCacheTest, UnknownDataSourceHasNoDefaultEntry) {
  Instance inst;
  backend::QueryDataRequest req = inst.Request({Query("A", AsyncJSON("SELECT 1"))});
  // The cache is searched by the UID in the request. A data source that was never created here has
  // no stored settings to open a database with, so the query fails instead of opening one.
  req.PluginContext.DataSourceInstanceSettings->UID = "another";
  auto resp = inst.Run(req);
  EXPECT_EQ(resp->Responses.at("A").Error.Text(), "unable to get default db connection");
  EXPECT_EQ(resp->Responses.at("A").ErrorSource, backend::ErrorSource::Plugin());
}

// A data source without a UID: its queries and health checks find the database opened at
// creation.
TEST(AsyncDBCacheTest, EmptyUIDFindsItsOwnEntries) {
  // Creation and lookup must derive the same key from an empty UID. The open count of 1 at the end
  // proves that neither the query nor the health check missed the entry.
  Instance inst(Settings("", 42));
  auto resp = inst.Run(inst.Request({Query("A", AsyncJSON("SELECT 1"))}));
  EXPECT_FALSE(resp->Responses.at("A").Error) << resp->Responses.at("A").Error.Text();
  std::shared_ptr<backend::CheckHealthResult> health;
  backend::CheckHealthRequest hreq;
  hreq.PluginContext.DataSourceInstanceSettings = inst.settings;
  EXPECT_FALSE(inst.ds->CheckHealth(Context::Background(), hreq, &health));
  EXPECT_EQ(health->Message, "Data source is working");
  EXPECT_EQ(inst.driver->opens(), 1);
}

// A driver whose handles run over a driver without an asynchronous database: the flow's queries
// and health check say so; the synchronous path is not affected.
class PlainDriver final : public AsyncDriver {
 public:
  class NoConn final : public ::tv::sql::Driver {
   public:
    // Fails if it is ever reached. The test below expects another message, so the missing
    // asynchronous database is noticed before any connection is attempted.
    Result<std::shared_ptr<::tv::sql::Conn>> Open(const std::string&) override {
      return Error::New("no connections");
    }
  };
  Result<sqlframework::DBHandle> Connect(const Context&, const backend::DataSourceInstanceSettings&,
                                         const std::string&) override {
    // Connecting succeeds whatever the settings and arguments are, so the failure comes from the
    // kind of handle and not from opening it.
    return ::tv::sql::OpenDB(std::make_shared<NoConn>());
  }
  std::vector<sqlutil::Converter> Converters() override { return {}; }
  sqlutil::Macros Macros() override { return {}; }
  sqlframework::DriverSettings Settings(const Context&,
                                        const backend::DataSourceInstanceSettings&) override {
    return {};
  }
};

TEST(AsyncDBCacheTest, HandleWithoutAsynchronousDatabase) {
  auto driver = std::make_shared<PlainDriver>();
  // The same driver serves both the synchronous data source and the asynchronous wrapper around
  // it.
  auto ds = NewAsyncAWSDatasource(sqlframework::NewDatasource(driver), driver);
  // Creation has to come first because it registers the entry that the query and the health check
  // look up. It succeeds even though the handle cannot run asynchronous queries.
  ASSERT_TRUE(ds->NewDatasource(Context::Background(), Settings()).ok());
  backend::QueryDataRequest req;
  // These settings are a new object with the same content, so the lookup cannot depend on the
  // pointer used at creation.
  req.PluginContext.DataSourceInstanceSettings = Settings();
  req.Queries = {Query("A", AsyncJSON("SELECT 1"))};
  std::shared_ptr<backend::QueryDataResponse> resp;
  // The call itself succeeds; the failure belongs to the single query and is found in its
  // response.
  EXPECT_FALSE(ds->QueryData(Context::Background(), req, &resp));
  EXPECT_EQ(resp->Responses.at("A").Error.Text(),
            "the database handle has no asynchronous database");

  backend::CheckHealthRequest hreq;
  hreq.PluginContext.DataSourceInstanceSettings = Settings();
  std::shared_ptr<backend::CheckHealthResult> health;
  EXPECT_FALSE(ds->CheckHealth(Context::Background(), hreq, &health));
  EXPECT_EQ(health->Status, static_cast<int>(backend::HealthStatus::kError));
  EXPECT_EQ(health->Message, "the database handle has no asynchronous database");
}

TEST(HealthTest, Messages) {
  Instance inst;
  // Runs a check for the given UID and returns a copy of the result. An unhealthy data source is
  // reported through the status and message, so the call must return no error in any of the cases.
  auto check = [&](const std::string& uid) {
    backend::CheckHealthRequest req;
    req.PluginContext.DataSourceInstanceSettings = Settings(uid);
    std::shared_ptr<backend::CheckHealthResult> r;
    EXPECT_FALSE(inst.ds->CheckHealth(Context::Background(), req, &r));
    return *r;
  };
  const int kOk = static_cast<int>(backend::HealthStatus::kOk);
  const int kError = static_cast<int>(backend::HealthStatus::kError);

  backend::CheckHealthResult r = check("ds-uid");
  EXPECT_EQ(r.Status, kOk);
  EXPECT_EQ(r.Message, "Data source is working");

  r = check("missing");
  EXPECT_EQ(r.Status, kError);
  EXPECT_EQ(r.Message, "No database connection found for datasource uid: missing");

  // The same database passed a moment ago, so this also shows that a check pings again instead of
  // remembering an earlier result.
  inst.driver->default_db->SetPingError(Error::New("AccessDeniedException: no"));
  r = check("ds-uid");
  EXPECT_EQ(r.Status, kError);
  EXPECT_EQ(r.Message, "AccessDeniedException: no");
}

TEST(HealthTest, OpenFailureIsTheMessage) {
  // The first failure is spent at creation and the second on the health check, which, like a
  // query, tries to open a missing database before it gives up.
  Instance inst(Settings(), true, /*fail_opens=*/2);
  backend::CheckHealthRequest req;
  req.PluginContext.DataSourceInstanceSettings = inst.settings;
  std::shared_ptr<backend::CheckHealthResult> r;
  EXPECT_FALSE(inst.ds->CheckHealth(Context::Background(), req, &r));
  EXPECT_EQ(r->Status, static_cast<int>(backend::HealthStatus::kError));
  // The message joins the driver's reason and the general connection failure, so the user sees
  // both.
  EXPECT_EQ(r->Message, "service unreachable: failed to connect to database");
}

}  // namespace
}  // namespace tv::aws::awsds::async
