// The Athena API client against the stateful fake Athena service: request members as received
// (checked by botocore's model and signature verification), error texts and causes, query
// states, stopping, and the paged listings.
#include "athena/api/api.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "aws/awsds/errors.h"
#include "gtest/gtest.h"
#include "sdk/errorsource/errorsource.h"
#include "tests/fakes/aws/athena_fixture.h"

namespace tv::athena::api {
namespace {

using aws::awsds::QueryExecutionError;
using aws::testing::FakeAthenaSuite;
using Strings = std::vector<std::string>;

// Members without the outer braces, so that tests can append more. The page size of 2 decides the
// request counts checked below: five databases take three pages, three workgroups or three tables
// take two.
constexpr char kWorld[] = R"("workgroups": {"primary": "Athena engine version 3",
      "legacy": "Athena engine version 2", "bare": null},
    "catalogs": ["AwsDataCatalog", "other"],
    "databases": {"AwsDataCatalog": ["d1", "d2", "d3", "d4", "d5"], "other": ["o1"]},
    "tables": {"AwsDataCatalog": {"d1": [
        {"Name": "t1", "Columns": [{"Name": "a", "Type": "int"}, {"Name": "b", "Type": "string"}],
         "PartitionKeys": [{"Name": "dt", "Type": "string"}]},
        {"Name": "t2"}, {"Name": "t3"}]}},
    "list_page_size": 2)";

// Shared set-up for the API tests: a test scripts the fake service, adjusts a fresh Settings
// object, builds a client from it and then inspects the requests the fake recorded.
class APITest : public FakeAthenaSuite {
 protected:
  // The world above plus more members of the "athena" script (JSON text after a comma).
  static void World(const std::string& more = "") {
    Script(std::string("{") + kWorld + (more.empty() ? "" : ", " + more) + "}");
  }

  // Settings for the fake: static keys, its endpoint.
  static std::shared_ptr<models::AthenaDataSourceSettings> Settings() {
    // A new object for each call, so a test can change fields without touching another client's
    // settings.
    auto s = std::make_shared<models::AthenaDataSourceSettings>();
    s->AuthType = aws::awsds::AuthType::kKeys;
    s->AccessKey = aws::testing::kFakeAKID;
    s->SecretKey = aws::testing::kFakeSecret;
    s->Endpoint = fake_->URL();
    s->Region = "us-east-2";
    s->Catalog = "AwsDataCatalog";
    s->Database = "d1";
    s->WorkGroup = "primary";
    // Shows up as MaxAgeInMinutes in the reuse configurations expected below.
    s->ResultReuseMaxAgeInMinutes = 60;
    return s;
  }

  // Returns null after recording a failure, because ASSERT macros cannot be used in a function
  // that returns a value. Callers therefore assert on the pointer before using it.
  static std::shared_ptr<API> NewAPI(std::shared_ptr<models::AthenaDataSourceSettings> s) {
    auto a = New(Context::Background(), s);
    EXPECT_TRUE(a.ok()) << a.error().Text();
    if (!a.ok()) return nullptr;
    return std::dynamic_pointer_cast<API>(a.value());
  }
};

TEST_F(APITest, RegionFallsBackToTheDefaultRegion) {
  World();
  // The empty region and the literal "default" must both give way to DefaultRegion.
  for (const char* region : {"", "default"}) {
    SCOPED_TRACE(region);
    auto s = Settings();
    s->Region = region;
    s->DefaultRegion = "eu-west-1";
    auto api = NewAPI(s);
    ASSERT_TRUE(api);
    ASSERT_TRUE(api->Workgroups(Context::Background()).ok());
    auto reqs = Requests("ListWorkGroups");
    ASSERT_FALSE(reqs.empty());
    // The script is loaded once before the loop, so the log holds both rounds; the last entry
    // belongs to the current one.
    EXPECT_EQ(reqs.back().region, "eu-west-1");
    EXPECT_EQ(reqs.back().signature, "ok");
  }
}

TEST_F(APITest, NewRefusesBadHTTPOptions) {
  auto s = Settings();
  s->Config.JSONData = R"({"timeout": "not a number")";
  // Calls New directly, since NewAPI would record the expected error as a test failure.
  auto a = New(Context::Background(), s);
  EXPECT_FALSE(a.ok());
}

TEST_F(APITest, ExecuteSendsTheRequestMembers) {
  struct Case {
    const char* name;
    const char* workgroup;
    bool reuse;
    const char* output;
    const char* want_reuse;  // the ResultReuseConfiguration as sent, "" for none
  };
  // Turning reuse off still sends the configuration, with Enabled false. Engine version 2 gets
  // none even with reuse on, and a workgroup that reports no engine version is treated like
  // version 3.
  const Case cases[] = {
      {"engine 3, reuse off", "primary", false, "",
       R"({"ResultReuseByAgeConfiguration":{"Enabled":false,"MaxAgeInMinutes":60}})"},
      {"engine 3, reuse on", "primary", true, "s3://bucket/out/",
       R"({"ResultReuseByAgeConfiguration":{"Enabled":true,"MaxAgeInMinutes":60}})"},
      {"engine 2", "legacy", true, "", ""},
      {"no engine version", "bare", false, "",
       R"({"ResultReuseByAgeConfiguration":{"Enabled":false,"MaxAgeInMinutes":60}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Loading a script also starts a new request log, which the exact count of two requests below
    // relies on.
    World(R"("queries": [{"sql_re": "."}])");
    auto s = Settings();
    s->WorkGroup = c.workgroup;
    s->ResultReuseEnabled = c.reuse;
    s->OutputLocation = c.output;
    auto api = NewAPI(s);
    ASSERT_TRUE(api);
    auto out = api->Execute(Context::Background(), {"ignored", "SELECT 42"});
    ASSERT_TRUE(out.ok()) << out.error().Text();
    EXPECT_FALSE(out->ID.empty());

    auto reqs = Requests();
    // The workgroup is read first because its engine version decides whether the start may carry a
    // reuse configuration.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].operation, "GetWorkGroup");
    EXPECT_EQ(reqs[0].Str("/WorkGroup"), c.workgroup);
    const auto& start = reqs[1];
    EXPECT_EQ(start.operation, "StartQueryExecution");
    // An empty validation text means the fake found nothing wrong with the request's members.
    EXPECT_EQ(start.validation, "");
    EXPECT_EQ(start.Str("/QueryString"), "SELECT 42");
    EXPECT_EQ(start.Str("/QueryExecutionContext/Catalog"), "AwsDataCatalog");
    EXPECT_EQ(start.Str("/QueryExecutionContext/Database"), "d1");
    EXPECT_EQ(start.Str("/WorkGroup"), c.workgroup);
    EXPECT_EQ(start.Raw("/ResultReuseConfiguration"), c.want_reuse);
    // Tests the first character, so an empty output location expects the whole ResultConfiguration
    // to be absent rather than sent empty.
    if (*c.output) {
      EXPECT_EQ(start.Str("/ResultConfiguration/OutputLocation"), c.output);
    } else {
      EXPECT_FALSE(start.Has("/ResultConfiguration"));
    }
  }

  // Empty texts are sent as they are (the service rejects the empty database).
  World(R"("workgroups": {"": "Athena engine version 3"}, "queries": [{"sql_re": "."}])");
  auto s = Settings();
  s->Database = "";
  s->WorkGroup = "";
  auto api = NewAPI(s);
  ASSERT_TRUE(api);
  auto out = api->Execute(Context::Background(), {"", "SELECT 1"});
  // The service's refusal is expected; what counts is that the start was sent, once, with the
  // empty texts in it.
  EXPECT_FALSE(out.ok());
  auto starts = Requests("StartQueryExecution");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].Str("/QueryExecutionContext/Database"), "");
  EXPECT_EQ(starts[0].Str("/WorkGroup"), "");
  EXPECT_EQ(Requests("GetWorkGroup").at(0).Str("/WorkGroup"), "");
}

// Checks that each failed start has the same prefix, matches ErrExecutingQuery and counts as
// downstream, while a QueryExecutionError appears just for the failures that have a cause.
TEST_F(APITest, StartErrorsCarryTheirCause) {
  struct Case {
    const char* name;
    std::string athena;
    // No value means that the error must not contain a QueryExecutionError.
    std::optional<aws::awsds::DownstreamErrorCause> cause;
    const char* text;
  };
  const Case cases[] = {
      {"rejected query",
       R"("queries": [{"sql_re": ".", "start_error": {"code": "InvalidRequestException",
           "message": "line 1:8: mismatched input"}}])",
       aws::awsds::QueryFailedUser, "line 1:8: mismatched input"},
      {"service fault",
       R"("queries": [{"sql_re": ".", "start_error": {"code": "InternalServerException",
           "message": "internal failure"}}])",
       aws::awsds::QueryFailedInternal, "internal failure"},
      {"other error",
       R"("queries": [{"sql_re": ".", "start_error": {"code": "ResourceNotFoundException",
           "message": "no such data catalog"}}])",
       std::nullopt, "no such data catalog"},
      {"unknown workgroup", R"("workgroups": {"other": "Athena engine version 3"})",
       aws::awsds::QueryFailedUser, "WorkGroup primary is not found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses Script instead of World, so the case's own members are the whole world. The last case
    // lists no "primary" workgroup, which is the one Settings asks for.
    Script("{" + c.athena + "}");
    auto api = NewAPI(Settings());
    ASSERT_TRUE(api);
    auto out = api->Execute(Context::Background(), {"", "SELECT 1"});
    ASSERT_FALSE(out.ok());
    const Error& err = out.error();
    // rfind with position 0 tests for a prefix: it gives 0 when the text starts with the words and
    // npos otherwise.
    EXPECT_EQ(err.Text().rfind("error executing query: ", 0), 0u) << err.Text();
    EXPECT_NE(err.Text().find(c.text), std::string::npos) << err.Text();
    EXPECT_TRUE(Is(err, ErrExecutingQuery()));
    EXPECT_TRUE(backend::IsDownstreamError(err));
    const auto* qe = As<QueryExecutionError>(err);
    // Presence has to agree in both directions: a cause where one is expected, none where it is
    // not.
    ASSERT_EQ(qe != nullptr, c.cause.has_value());
    if (qe) {
      EXPECT_EQ(qe->Cause, *c.cause);
    }
  }
}

TEST_F(APITest, StatusFollowsTheQueryStates) {
  // Successive status requests walk through a query's states, so the number of polls decides what
  // a check sees. The error categories cover the mapping: 2 is a user failure, 1 an internal one,
  // and 3 gives no cause.
  World(R"("queries": [
      {"sql": "slow", "states": ["QUEUED", "RUNNING", "SUCCEEDED"]},
      {"sql": "bad", "states": ["RUNNING", "FAILED"], "error_category": 2},
      {"sql": "broken", "states": ["FAILED"], "error_category": 1,
       "reason": "HIVE_CURSOR_ERROR: failed"},
      {"sql": "other", "states": ["FAILED"], "error_category": 3},
      {"sql": "long", "states": ["RUNNING"]}])");
  auto api = NewAPI(Settings());
  ASSERT_TRUE(api);
  const Context ctx = Context::Background();
  // A failed start is recorded and gives an empty output, so the checks after it still run.
  auto start = [&](const char* sql) {
    auto out = api->Execute(ctx, {"", sql});
    EXPECT_TRUE(out.ok()) << out.error().Text();
    return out.ok() ? *out : ExecuteQueryOutput{};
  };

  // Three polls see the three scripted states in order, and just the last one reports Finished.
  auto slow = start("slow");
  for (auto [state, finished] :
       {std::pair{"QUEUED", false}, std::pair{"RUNNING", false}, std::pair{"SUCCEEDED", true}}) {
    auto st = api->Status(ctx, slow);
    ASSERT_TRUE(st.ok()) << st.error().Text();
    EXPECT_EQ(st->ID, slow.ID);
    EXPECT_EQ(st->State, state);
    EXPECT_EQ(st->Finished, finished);
  }

  auto bad = start("bad");
  // The first poll uses up RUNNING; the second meets FAILED, which Status returns as an error and
  // not as a finished status.
  ASSERT_TRUE(api->Status(ctx, bad).ok());
  auto st = api->Status(ctx, bad);
  ASSERT_FALSE(st.ok());
  // Without a reason from the service the text is made from the state. The next query has a
  // reason, and that becomes the whole text.
  EXPECT_EQ(st.error().Text(), "query execution FAILED");
  EXPECT_TRUE(backend::IsDownstreamError(st.error()));
  ASSERT_TRUE(As<QueryExecutionError>(st.error()));
  EXPECT_EQ(As<QueryExecutionError>(st.error())->Cause, aws::awsds::QueryFailedUser);

  st = api->Status(ctx, start("broken"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "HIVE_CURSOR_ERROR: failed");
  ASSERT_TRUE(As<QueryExecutionError>(st.error()));
  EXPECT_EQ(As<QueryExecutionError>(st.error())->Cause, aws::awsds::QueryFailedInternal);

  st = api->Status(ctx, start("other"));
  ASSERT_FALSE(st.ok());
  // Category 3 still fails the status call, but without a QueryExecutionError.
  EXPECT_FALSE(As<QueryExecutionError>(st.error()));

  // A stopped query reads CANCELLED. Stop sends on a context of its own, so the stop goes out
  // even when the caller's request has already been cancelled; CancelQuery uses the caller's.
  auto long_query = start("long");
  // Stop returns an Error, so false means that it succeeded.
  EXPECT_FALSE(api->Stop({long_query.ID}));
  ASSERT_EQ(Requests("StopQueryExecution").size(), 1u);
  EXPECT_EQ(Requests("StopQueryExecution")[0].Str("/QueryExecutionId"), long_query.ID);
  st = api->Status(ctx, long_query);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "query execution CANCELLED");

  // Polling an unknown query.
  st = api->Status(ctx, {"no-such-query"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text().rfind("error executing query: ", 0), 0u) << st.error().Text();
  EXPECT_TRUE(Is(st.error(), ErrExecutingQuery()));
  EXPECT_TRUE(backend::IsDownstreamError(st.error()));
  // The request itself failed here, not the query, so there is no execution cause to report.
  EXPECT_FALSE(As<QueryExecutionError>(st.error()));

  // Stopping an unknown query.
  Error err = api->Stop({"no-such-query"});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("QueryExecution no-such-query was not found: unable to stop query"),
            std::string::npos)
      << err.Text();
  EXPECT_TRUE(backend::IsDownstreamError(err));

  // The call succeeds but finds no ID: value() must not fail, and the optional inside is empty.
  EXPECT_FALSE(api->GetQueryID(ctx, "SELECT 1", {}).value().has_value());
}

TEST_F(APITest, Listings) {
  World();
  auto api = NewAPI(Settings());
  ASSERT_TRUE(api);
  const Context ctx = Context::Background();

  // "__default" stands for the catalog in the settings, as the CatalogName check below confirms.
  EXPECT_EQ(api->Databases(ctx, {{"catalog", "__default"}}).value(),
            (Strings{"d1", "d2", "d3", "d4", "d5"}));
  auto pages = Requests("ListDatabases");
  // Five names at two a page make three requests. The first has no token, and the second sends
  // back the token from the first answer.
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_FALSE(pages[0].Has("/NextToken"));
  EXPECT_EQ(pages[1].Str("/NextToken"), "DatabaseList:2");
  for (const auto& p : pages) {
    EXPECT_EQ(p.Str("/CatalogName"), "AwsDataCatalog");
    // The client asks for no page size, so the service's own applies.
    EXPECT_FALSE(p.Has("/MaxResults"));
  }
  EXPECT_EQ(api->Databases(ctx, {{"catalog", "other"}}).value(), (Strings{"o1"}));

  // Without a catalog option an empty catalog name is sent (and the service refuses it).
  World();
  auto none = api->Databases(ctx, {});
  EXPECT_FALSE(none.ok());
  // This refusal carries the downstream source, unlike the workgroup error further down.
  EXPECT_TRUE(backend::IsDownstreamError(none.error()));
  ASSERT_EQ(Requests("ListDatabases").size(), 1u);
  EXPECT_EQ(Requests("ListDatabases")[0].Str("/CatalogName"), "");

  World();
  EXPECT_EQ(api->DataCatalogs(ctx).value(), (Strings{"AwsDataCatalog", "other"}));
  EXPECT_EQ(api->Workgroups(ctx).value(), (Strings{"primary", "legacy", "bare"}));
  // Three workgroups at two a page take two requests.
  EXPECT_EQ(Requests("ListWorkGroups").size(), 2u);
  EXPECT_EQ(api->Tables(ctx, {{"catalog", "__default"}, {"database", "__default"}}).value(),
            (Strings{"t1", "t2", "t3"}));
  EXPECT_EQ(Requests("ListTableMetadata").at(0).Str("/DatabaseName"), "d1");
  // The partition key "dt" is listed after the ordinary columns "a" and "b".
  EXPECT_EQ(api->Columns(ctx, {{"catalog", "AwsDataCatalog"}, {"database", "d1"}, {"table", "t1"}})
                .value(),
            (Strings{"a", "b", "dt"}));
  EXPECT_EQ(api->WorkgroupEngineVersion(ctx, {{"workgroup", "legacy"}}).value(),
            "Athena engine version 2");
  // A workgroup without an engine version gives an empty text, not an error.
  EXPECT_EQ(api->WorkgroupEngineVersion(ctx, {{"workgroup", "bare"}}).value(), "");

  // An unknown workgroup: the service error without an error source.
  auto wg = api->WorkgroupEngineVersion(ctx, {{"workgroup", "nope"}});
  ASSERT_FALSE(wg.ok());
  EXPECT_EQ(backend::SourceOf(wg.error()), nullptr);

  // Regions come from the program.
  World();
  auto regions = api->Regions(ctx).value();
  ASSERT_EQ(regions.size(), 23u);
  EXPECT_EQ(regions.front(), "af-south-1");
  EXPECT_EQ(regions[12], "eu-west-1");
  EXPECT_EQ(regions.back(), "us-west-2");
  // The script was loaded again just before, so an empty log shows that listing the regions sent
  // no request.
  EXPECT_TRUE(Requests().empty());
}

// Listings are kept for "metadataCacheTTL" by every client of the instance, per connection and
// options; a failed one is not kept; zero keeps nothing.
TEST_F(APITest, ListingsAreKeptForTheMetadataTime) {
  // Fails just the first ListTableMetadata call, so a later attempt can succeed.
  World(R"("faults": [{"target": "ListTableMetadata", "calls": [1],
      "error": {"code": "InternalServerException", "message": "try again", "status": 500}}])");
  // Given to all three clients, which otherwise have a connection of their own; a listing read by
  // one can then answer another.
  auto executions = std::make_shared<Executions>();
  auto s = Settings();
  // Must be longer than the calls up to the sleep take and shorter than the 600 ms sleep itself.
  s->MetadataCacheTTL = absl::Milliseconds(500);
  API one(NewClient(1), s, nullptr, nullptr, executions),
      two(NewClient(1), s, nullptr, nullptr, executions);
  const Context ctx = Context::Background();
  const Options mine{{"catalog", "__default"}, {"database", "__default"}};
  // Meets the scripted error. The next line has to ask the service again, which shows that the
  // failure was not kept.
  EXPECT_FALSE(one.Tables(ctx, mine).ok());
  EXPECT_EQ(one.Tables(ctx, mine).value(), (Strings{"t1", "t2", "t3"}));
  // Leaves out the failed request: three tables at two a page give pages = 2, with 3 requests
  // logged so far.
  const size_t pages = Requests("ListTableMetadata").size() - 1;  // of one listing
  EXPECT_EQ(two.Tables(ctx, mine).value(), (Strings{"t1", "t2", "t3"}));
  // The count is still 3, so the second client was answered without a request.
  EXPECT_EQ(Requests("ListTableMetadata").size(), 1 + pages);
  EXPECT_TRUE(two.Databases(ctx, {{"catalog", "other"}}).ok());
  EXPECT_TRUE(one.Databases(ctx, {{"catalog", "other"}}).ok());
  EXPECT_TRUE(one.Databases(ctx, {{"catalog", "__default"}}).ok());
  // "other" costs one request although both clients ask for it, and the default catalog adds
  // three.
  EXPECT_EQ(Requests("ListDatabases").size(), 4u);  // the default catalog's listing has 3 pages
  // The engine version that every start asks for is kept too.
  EXPECT_TRUE(one.WorkgroupEngineVersion(ctx, {{"workgroup", "legacy"}}).ok());
  EXPECT_TRUE(one.WorkgroupEngineVersion(ctx, {{"workgroup", "legacy"}}).ok());
  EXPECT_EQ(Requests("GetWorkGroup").size(), 1u);

  // Outlasts the 500 ms, so the next listing is read anew and the count rises from 3 to 5.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_TRUE(one.Tables(ctx, mine).ok());
  EXPECT_EQ(Requests("ListTableMetadata").size(), 1 + 2 * pages);

  s = Settings();
  s->MetadataCacheTTL = absl::ZeroDuration();
  API off(NewClient(1), s, nullptr, nullptr, executions);
  EXPECT_TRUE(off.Tables(ctx, mine).ok());
  EXPECT_TRUE(off.Tables(ctx, mine).ok());
  // With a zero time both calls go to the service, although the shared Executions already holds
  // this listing: 5 + 2 * 2 = 9 requests.
  EXPECT_EQ(Requests("ListTableMetadata").size(), 1 + 4 * pages);
}

TEST_F(APITest, AListingErrorDropsThePagesRead) {
  // The first page, with d1 and d2, is answered; the second request fails.
  World(R"("faults": [{"target": "ListDatabases", "calls": [2],
      "error": {"code": "InvalidRequestException", "message": "token expired"}}])");
  auto api = NewAPI(Settings());
  ASSERT_TRUE(api);
  auto dbs = api->Databases(Context::Background(), {{"catalog", "AwsDataCatalog"}});
  // The caller gets the error and not the two names already read, since a partial list could pass
  // for a complete one.
  ASSERT_FALSE(dbs.ok());
  EXPECT_NE(dbs.error().Text().find("token expired"), std::string::npos);
  EXPECT_TRUE(backend::IsDownstreamError(dbs.error()));
  // The failed page is not asked for again, and no third page is requested.
  EXPECT_EQ(Requests("ListDatabases").size(), 2u);
}

TEST_F(APITest, AListingWhoseNextTokenNeverChangesEnds) {
  // The second argument replaces the ListDatabases answer with a fixed one whose token is the same
  // each time.
  Script(std::string("{") + kWorld + "}",
         R"([{"match": {"target": "AmazonAthena.ListDatabases"},
              "responses": [{"json": {"DatabaseList": [{"Name": "d"}], "NextToken": "same"}}]}])");
  auto api = NewAPI(Settings());
  ASSERT_TRUE(api);
  auto dbs = api->Databases(Context::Background(), {{"catalog", "AwsDataCatalog"}});
  ASSERT_FALSE(dbs.ok());
  EXPECT_NE(dbs.error().Text().find("answered with the NextToken it was sent"), std::string::npos)
      << dbs.error().Text();
  EXPECT_TRUE(backend::IsDownstreamError(dbs.error()));
  // The first request has no token and receives "same"; the second sends "same" and receives it
  // again, which ends the listing. Without that comparison the loop would never finish.
  EXPECT_EQ(Requests("ListDatabases").size(), 2u);
}

// Past the active-query limit until the caller's deadline: the error names the limit and
// carries the service's message.
TEST_F(APITest, AStartRefusedUntilTheDeadlineNamesTheActiveQueryLimit) {
  // The fault names no call numbers, so it applies to every start and the deadline is what ends
  // the attempts.
  World(R"("faults": [{"target": "StartQueryExecution",
      "error": {"code": "TooManyRequestsException", "message": "Too many active queries"}}])");
  API api(NewClient(1), Settings());
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(1500));
  auto out = api.Execute(ctx, {"", "SELECT 1"});
  cancel();
  ASSERT_FALSE(out.ok());
  const std::string text = out.error().Text();
  EXPECT_EQ(text.rfind("error executing query: the active-query limit was reached", 0), 0u) << text;
  EXPECT_NE(text.find("Too many active queries"), std::string::npos) << text;
  EXPECT_TRUE(Is(out.error(), ErrExecutingQuery()));
  EXPECT_TRUE(backend::IsDownstreamError(out.error()));
  // Waits of up to 250 ms, 500 ms, 1 s, ...: a handful of attempts, not a busy loop.
  const size_t starts = Requests("StartQueryExecution").size();
  // Waits of at most 250 and 500 ms put the third attempt no later than about 750 ms, well inside
  // the 1500 ms deadline. The upper bound is loose because the waits may be shorter.
  EXPECT_GE(starts, 3u);
  EXPECT_LE(starts, 40u);
}

// More waiting queries than one batch holds: the same tick sends several batches of at most 50.
TEST_F(APITest, ThePollerSendsAtMost50IDsACall) {
  // The queries run for 600 ms, which gives the waiting threads time to join the poller before the
  // first results arrive.
  World(R"("queries": [{"run_ms": 600}])");
  auto client = NewClient(1);
  std::vector<std::string> ids;
  // 60 IDs do not fit into one batch of 50, so at least two calls are needed.
  for (int i = 0; i < 60; ++i) ids.push_back(StartQuery(*client, absl::StrCat("SELECT ", i)));
  StatusPoller poller(client);
  std::vector<std::thread> waiters;
  // Sized before the threads start. Each thread writes its own element, so no lock is needed as
  // long as the vector does not grow.
  std::vector<std::string> states(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    waiters.emplace_back([&, i] {
      auto q = poller.Await(Context::Background(), ids[i]);
      // An error's text is stored in place of the state, so a failing comparison shows what went
      // wrong.
      states[i] = q.ok() ? q->Status->State.value_or("") : q.error().Text();
    });
  }
  for (auto& t : waiters) t.join();
  for (const std::string& s : states) EXPECT_EQ(s, "SUCCEEDED");
  // Callers join the poller one by one, so ticks need not be full; no call carries more than
  // 50 IDs, and the calls are shared by many queries each.
  size_t asked = 0;
  auto batches = Requests("BatchGetQueryExecution");
  for (const auto& r : batches) {
    simdjson::dom::parser p;
    const size_t n = p.parse(r.body)["QueryExecutionIds"].get_array().size();
    EXPECT_LE(n, 50u);
    asked += n;
  }
  EXPECT_GE(asked, 60u);
  // Requires an average of at least five IDs per call: 60 IDs asked for allow no more than 12
  // calls.
  EXPECT_LE(batches.size() * 5, asked);
  // Waiting goes through the batch operation alone; no single-query status request may appear.
  EXPECT_EQ(Requests("GetQueryExecution").size(), 0u);
}

// Several callers waiting on one query ID, due in the same tick, each get the whole answer: the
// finished execution, or the same failure.
TEST_F(APITest, EveryWaiterOnOneQueryGetsItsAnswer) {
  World(R"("queries": [{"sql": "ok", "run_ms": 300},
                       {"sql": "bad", "states": ["RUNNING", "FAILED"], "error_category": 2,
                        "reason": "SYNTAX_ERROR: line 1"}])");
  auto client = NewClient(1);
  StatusPoller poller(client);
  // Await returns a failed query as an answer whose state is FAILED, whereas API::Status turns
  // that state into an error.
  for (const auto& [sql, want] : {std::pair{"ok", "SUCCEEDED"}, std::pair{"bad", "FAILED"}}) {
    SCOPED_TRACE(sql);
    const std::string id = StartQuery(*client, sql);
    std::vector<std::string> states(4);
    std::vector<std::thread> waiters;
    for (size_t i = 0; i < states.size(); ++i) {
      waiters.emplace_back([&, i] {
        auto q = poller.Await(Context::Background(), id);
        if (!q.ok()) {
          states[i] = "error: " + q.error().Text();
        } else if (q->Status && q->QueryExecutionId == id) {
          states[i] = q->Status->State.value_or("");
        }
      });
    }
    for (auto& t : waiters) t.join();
    for (const std::string& s : states) EXPECT_EQ(s, want);
  }
  // One ID is asked once a tick, however many wait on it.
  for (const auto& r : Requests("BatchGetQueryExecution")) {
    simdjson::dom::parser p;
    EXPECT_EQ(p.parse(r.body)["QueryExecutionIds"].get_array().size(), 1u) << r.body;
  }
}

// A status request that fails fails every caller waiting on the query, each with its error.
TEST_F(APITest, EveryWaiterOnOneQueryGetsTheSameFailure) {
  // The query stays RUNNING and every batch request fails, so the waiters can end through the
  // error alone.
  World(R"("queries": [{"states": ["RUNNING"]}],
           "faults": [{"target": "BatchGetQueryExecution",
                       "error": {"code": "InvalidRequestException", "message": "no such query"}}])");
  auto client = NewClient(1);
  StatusPoller poller(client);
  const std::string id = StartQuery(*client, "SELECT 1");
  std::vector<std::string> errors(4);
  std::vector<std::thread> waiters;
  for (size_t i = 0; i < errors.size(); ++i) {
    waiters.emplace_back([&, i] {
      auto q = poller.Await(Context::Background(), id);
      // Marks an unexpected success, which the text check below rejects.
      errors[i] = q.ok() ? "answered" : q.error().Text();
    });
  }
  for (auto& t : waiters) t.join();
  for (const std::string& e : errors) {
    EXPECT_NE(e.find("InvalidRequestException: no such query"), std::string::npos) << e;
  }
}

// A caller whose context ends leaves at once, and its query is no longer asked for.
TEST_F(APITest, ACancelledCallerLeavesThePoller) {
  // The query never leaves RUNNING, so the cancelled context is what ends the wait.
  World(R"("queries": [{"states": ["RUNNING"]}])");
  auto client = NewClient(1);
  const std::string id = StartQuery(*client, "SELECT 1");
  StatusPoller poller(client);
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread canceller([c = cancel] {
    // The delay lets at least one status request go out first, which the check on asked needs.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c();
  });
  auto res = poller.Await(ctx, id);
  canceller.join();
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(Is(res.error(), ContextCanceled()));
  const size_t asked = Requests("BatchGetQueryExecution").size();
  EXPECT_GE(asked, 1u);
  // Leaves time for further ticks. If the query were still registered, the count would go on
  // rising past the one extra request allowed.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_LE(Requests("BatchGetQueryExecution").size(), asked + 1);  // one may have been in flight
}

}  // namespace
}  // namespace tv::athena::api
