// The Athena client and the JSON 1.1 protocol against the fake AWS endpoint, which checks every
// signature with botocore and every request against botocore's Athena model.
#include "aws/athena/client.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "aws/config/config.h"
#include "aws/protocol/protocol.h"
#include "core/json_read.h"
#include "gtest/gtest.h"
#include "sdk/backend/httpclient/middlewares.h"
#include "sdk/errorsource/errorsource.h"
#include "tests/aws/fake_suite.h"
#include "tests/fakes/aws/fake_aws.h"

namespace tv::aws {
namespace {

// Exercises the client from configuration to decoded answer. A typical test loads a script of
// canned responses into the fixture's fake endpoint, builds a client pointed at it, makes calls,
// and then checks both the result and the logged requests. The request counts rely on each newly
// loaded script starting with an empty log, and a script with fewer answers than attempts repeats
// its last one. The credentials below go into both the script and the client, so that signatures
// can match. The decoding tests at the end call the decoders directly, without an endpoint.
constexpr char kAKID[] = "AKIDFAKE";
constexpr char kSecret[] = "fake-secret-key-value";
constexpr char kToken[] = "fake-session-token-value";

// Builds a member without enclosing braces, keyed by the access key id, because Script splices it
// into a larger object.
std::string Creds() {
  return absl::StrCat(R"("credentials": {")", kAKID, R"(": {"secret": ")", kSecret,
                      R"(", "token": ")", kToken, R"("}})");
}

class AthenaClientTest : public FakeAWSSuite {
 protected:
  // rules: the JSON text of the "rules" array.
  void Script(const std::string& rules) {
    // The credentials are sent again with each script, so a test that changes the rules midway
    // keeps valid signatures. A failed assertion here leaves only this helper, and the calling
    // test continues.
    Error e = fake_->SetScript(absl::StrCat("{", Creds(), R"(, "rules": )", rules, "}"));
    ASSERT_FALSE(e) << e.Text();
  }

  // The defaults are three attempts with millisecond delays, which keep retry tests quick. The
  // secret is a parameter so that a test can sign with one the endpoint does not know.
  Config Cfg(RetryOptions retry = {3, absl::Milliseconds(5), absl::Milliseconds(40)},
             std::string secret = kSecret) {
    // The environment lookup answers with an empty string for each name, so variables set on the
    // machine running the tests cannot change the configuration.
    auto cfg = LoadDefaultConfig(
        Context::Background(),
        {WithRegion("eu-west-1"), WithBaseEndpoint(fake_->URL()),
         WithCredentialsProvider(NewStaticCredentialsProvider(kAKID, secret, kToken)),
         WithRetryOptions(retry), WithAppendUserAgent("athena", "1.2.3"),
         WithAppendUserAgent("AMT", "false"),
         WithEnvironment([](std::string_view) { return std::string(); })});
    // A fatal assertion needs a void function, so this one only records the failure before value()
    // is called.
    EXPECT_TRUE(cfg.ok());
    return cfg.value();
  }

  std::shared_ptr<athena::Client> NewClient(const Config& cfg) {
    auto c = athena::NewFromConfig(cfg);
    EXPECT_TRUE(c.ok());
    return c.value();
  }

  // The request log: one entry per request.
  struct Logged {
    std::string target, signature, validation, user_agent, body;
  };
  // Returns an empty list when the log cannot be fetched, after recording a failure. A request
  // without a User-Agent header gets an empty string, so a comparison fails instead of
  // dereferencing the end iterator.
  std::vector<Logged> Log() {
    std::vector<Logged> out;
    auto all = fake_->ReceivedRequests();
    EXPECT_TRUE(all.ok());
    if (!all.ok()) return out;
    for (auto& r : *all) {
      auto ua = r.headers.find("User-Agent");
      out.push_back(
          {r.target, r.signature, r.validation, ua == r.headers.end() ? "" : ua->second, r.body});
    }
    return out;
  }
};

// One script covers all ten operations, and some answers carry members such as Extra to show that
// the decoder skips what it does not know.
TEST_F(AthenaClientTest, TenOperationsSignedValidatedAndDecoded) {
  Script(R"([
    {"match": {"target": "AmazonAthena.StartQueryExecution"},
     "responses": [{"json": {"QueryExecutionId": "qid-1", "Extra": {"ignored": [1, 2]}}}]},
    {"match": {"target": "AmazonAthena.GetQueryExecution"},
     "responses": [{"json": {"QueryExecution": {"QueryExecutionId": "qid-1",
        "Status": {"State": "FAILED", "StateChangeReason": "bad column",
                   "SubmissionDateTime": 1.7e9,
                   "AthenaError": {"ErrorCategory": 2, "ErrorType": 1006, "Retryable": false}}}}}]},
    {"match": {"target": "AmazonAthena.StopQueryExecution"}, "responses": [{"json": {}}]},
    {"match": {"target": "AmazonAthena.GetQueryResults"},
     "responses": [{"json": {"UpdateCount": 0, "NextToken": "page-2", "ResultSet": {
        "ResultSetMetadata": {"ColumnInfo": [
          {"CatalogName": "hive", "Name": "a", "Label": "a", "Type": "varchar", "Precision": 10,
           "Scale": 0, "Nullable": "UNKNOWN", "CaseSensitive": true},
          {"Name": "b", "Type": "integer"}]},
        "Rows": [{"Data": [{"VarCharValue": "a"}, {"VarCharValue": "b"}]},
                 {"Data": [{"VarCharValue": "tab\there \"q\" \u00e9"}, {}]}]}}}]},
    {"match": {"target": "AmazonAthena.ListDataCatalogs"},
     "responses": [{"json": {"DataCatalogsSummary": [{"CatalogName": "AwsDataCatalog", "Type": "GLUE"}],
                             "NextToken": "n"}}]},
    {"match": {"target": "AmazonAthena.ListDatabases"},
     "responses": [{"json": {"DatabaseList": [{"Name": "db1"}, {"Name": "db2", "Parameters": {}}]}}]},
    {"match": {"target": "AmazonAthena.ListWorkGroups"},
     "responses": [{"json": {"WorkGroups": [{"Name": "primary", "State": "ENABLED"}]}}]},
    {"match": {"target": "AmazonAthena.GetWorkGroup"},
     "responses": [{"json": {"WorkGroup": {"Name": "primary", "Configuration": {"EngineVersion":
        {"SelectedEngineVersion": "AUTO", "EffectiveEngineVersion": "Athena engine version 3"}}}}}]},
    {"match": {"target": "AmazonAthena.ListTableMetadata"},
     "responses": [{"json": {"TableMetadataList": [{"Name": "t1", "Columns": [{"Name": "x"}]}]}}]},
    {"match": {"target": "AmazonAthena.GetTableMetadata"},
     "responses": [{"json": {"TableMetadata": {"Name": "t1", "Columns": [{"Name": "a"}, {"Name": "b"}],
                                               "PartitionKeys": [{"Name": "dt", "Type": "string"}]}}}]}
  ])");
  auto client = NewClient(Cfg());
  Context ctx = Context::Background();

  athena::StartQueryExecutionInput sq;
  // The quotes and the accented letter put escaping and non-ASCII text through the encoder, the
  // signature and the model check together.
  sq.QueryString = "SELECT \"a\" FROM t WHERE x = 'é'";
  sq.QueryExecutionContext = athena::QueryExecutionContext{"db", "AwsDataCatalog"};
  sq.WorkGroup = "primary";
  sq.ResultReuseConfiguration =
      athena::ResultReuseConfiguration{athena::ResultReuseByAgeConfiguration{false, 60}};
  sq.ResultConfiguration = athena::ResultConfiguration{"s3://bucket/out/"};
  auto started = client->StartQueryExecution(ctx, sq);
  ASSERT_TRUE(started.ok()) << started.error().Text();
  EXPECT_EQ(started->QueryExecutionId.value_or(""), "qid-1");

  auto ex = client->GetQueryExecution(ctx, {"qid-1"});
  ASSERT_TRUE(ex.ok()) << ex.error().Text();
  // This is a reference into ex, so ex has to stay alive while st is used.
  const auto& st = ex->QueryExecution->Status.value();
  EXPECT_EQ(st.State.value_or(""), "FAILED");
  EXPECT_EQ(st.StateChangeReason.value_or(""), "bad column");
  EXPECT_EQ(st.AthenaError->ErrorCategory.value_or(0), 2);

  // An empty object is a complete answer for a stop, whereas a start answered that way is an
  // error, as a later test shows.
  EXPECT_TRUE(client->StopQueryExecution(ctx, {"qid-1"}).ok());

  athena::GetQueryResultsInput gr;
  gr.QueryExecutionId = "qid-1";
  gr.NextToken = "page-1";
  auto page = client->GetQueryResults(ctx, gr);
  ASSERT_TRUE(page.ok()) << page.error().Text();
  EXPECT_EQ(page->NextToken.value_or(""), "page-2");
  // The fallback of -1 tells a count of zero that was sent from a count that was missing.
  EXPECT_EQ(page->UpdateCount.value_or(-1), 0);
  const auto& cols = page->ResultSet->ResultSetMetadata->ColumnInfo;
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(cols[0].Name, "a");
  EXPECT_EQ(cols[0].Type, "varchar");
  EXPECT_EQ(cols[0].CatalogName, "hive");
  EXPECT_EQ(cols[1].Type, "integer");
  const auto& rows = page->ResultSet->Rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Data[1].VarCharValue.value(), "b");
  EXPECT_EQ(rows[1].Data[0].VarCharValue.value(), "tab\there \"q\" \xC3\xA9");
  // A cell sent as an empty object has no value, which must stay distinct from an empty string.
  EXPECT_FALSE(rows[1].Data[1].VarCharValue.has_value());

  auto cats = client->ListDataCatalogs(ctx, {});
  ASSERT_TRUE(cats.ok()) << cats.error().Text();
  EXPECT_EQ(cats->DataCatalogsSummary.at(0).CatalogName.value_or(""), "AwsDataCatalog");
  EXPECT_EQ(cats->NextToken.value_or(""), "n");

  athena::ListDatabasesInput ld;
  ld.CatalogName = "AwsDataCatalog";
  auto dbs = client->ListDatabases(ctx, ld);
  ASSERT_TRUE(dbs.ok()) << dbs.error().Text();
  ASSERT_EQ(dbs->DatabaseList.size(), 2u);
  EXPECT_EQ(dbs->DatabaseList[1].Name, "db2");
  // The answer had no token, so the field stays unset instead of turning into an empty string.
  EXPECT_FALSE(dbs->NextToken.has_value());

  auto wgs = client->ListWorkGroups(ctx, {});
  ASSERT_TRUE(wgs.ok());
  EXPECT_EQ(wgs->WorkGroups.at(0).Name.value_or(""), "primary");

  auto wg = client->GetWorkGroup(ctx, {"primary"});
  ASSERT_TRUE(wg.ok());
  EXPECT_EQ(wg->WorkGroup->Configuration->EngineVersion->EffectiveEngineVersion.value_or(""),
            "Athena engine version 3");

  athena::ListTableMetadataInput lt;
  lt.CatalogName = "AwsDataCatalog";
  lt.DatabaseName = "db";
  auto tables = client->ListTableMetadata(ctx, lt);
  ASSERT_TRUE(tables.ok());
  EXPECT_EQ(tables->TableMetadataList.at(0).Name, "t1");

  auto table = client->GetTableMetadata(ctx, {"AwsDataCatalog", "db", "t1"});
  ASSERT_TRUE(table.ok());
  ASSERT_EQ(table->TableMetadata->Columns.size(), 2u);
  EXPECT_EQ(table->TableMetadata->PartitionKeys.at(0).Name, "dt");

  auto log = Log();
  // Ten calls make exactly ten entries, so none of them was retried or split.
  ASSERT_EQ(log.size(), 10u);
  for (const auto& l : log) {
    EXPECT_EQ(l.signature, "ok") << l.target;
    EXPECT_EQ(l.validation, "") << l.target;
    // The two appended products follow the base one in the order in which Cfg adds them.
    EXPECT_EQ(l.user_agent, "tv-aws/1.0.0 athena/1.2.3 AMT/false") << l.target;
  }
  // The first entry is the start call. A false flag must still be written out, since dropping it
  // as a default would change what the service is told.
  EXPECT_NE(
      log[0].body.find(R"("ResultReuseByAgeConfiguration":{"Enabled":false,"MaxAgeInMinutes":60})"),
      std::string::npos)
      << log[0].body;
  // The test never sets a token, so finding one in the body shows that the client supplied it.
  EXPECT_NE(log[0].body.find("ClientRequestToken"), std::string::npos);
}

TEST_F(AthenaClientTest, ServiceErrorsAreTyped) {
  // An empty text skips the comparison of the full message, and attempts is the number of requests
  // expected in the log.
  struct Case {
    std::string name, response, code, text;
    size_t attempts;
  };
  // The first case sets no status and its text shows 400, so the throttling cases, which set none
  // either, are retried for their code rather than their status. An invalid request, also a 400,
  // is sent once.
  std::vector<Case> cases = {
      {"__type member",
       R"({"error": {"code": "InvalidRequestException", "message": "line 1: bad"}})",
       "InvalidRequestException",
       "operation error Athena: StartQueryExecution, https response error StatusCode: 400, "
       "RequestID: fake-request-id, InvalidRequestException: line 1: bad",
       1},
      {"x-amzn-ErrorType header",
       R"({"error": {"code": "InvalidRequestException", "message": "m", "header_type": true}})",
       "InvalidRequestException", "", 1},
      {"server fault retried",
       R"({"error": {"code": "InternalServerException", "message": "boom", "status": 500}})",
       "InternalServerException",
       "operation error Athena: StartQueryExecution, exceeded maximum number of attempts, 3, "
       "https response error StatusCode: 500, RequestID: fake-request-id, "
       "InternalServerException: boom",
       3},
      {"throttling retried",
       R"({"error": {"code": "ThrottlingException", "message": "Rate exceeded"}})",
       "ThrottlingException", "", 3},
      {"too many requests retried",
       R"({"error": {"code": "TooManyRequestsException", "message": "x"}})",
       "TooManyRequestsException", "", 3},
  };
  auto client = NewClient(Cfg());
  for (const auto& c : cases) {
    // The script holds a single answer, so the retried cases receive the same error on all three
    // attempts.
    Script(absl::StrCat(R"([{"match": {"target": "AmazonAthena.StartQueryExecution"},
                            "responses": [)",
                        c.response, "]}]"));
    athena::StartQueryExecutionInput in;
    in.QueryString = "SELECT 1";
    auto r = client->StartQueryExecution(Context::Background(), in);
    ASSERT_FALSE(r.ok()) << c.name;
    // The typed error has to be found beneath the operation and attempt-count wrapping, since
    // callers branch on its code and not on the message.
    const protocol::APIError* api = protocol::AsAPIError(r.error());
    ASSERT_NE(api, nullptr) << c.name;
    EXPECT_EQ(api->Code, c.code) << c.name;
    EXPECT_TRUE(protocol::IsErrorCode(r.error(), c.code));
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().Text(), c.text) << c.name;
    }
    EXPECT_EQ(Log().size(), c.attempts) << c.name;
  }
}

TEST_F(AthenaClientTest, RetriesUntilSuccessWithinThreeAttempts) {
  // The three answers cover a retry by error code, a retry by status with a body that is not JSON,
  // and a success on the last permitted attempt.
  Script(R"([{"match": {"target": "AmazonAthena.GetQueryExecution"}, "responses": [
      {"error": {"code": "ThrottlingException", "message": "slow"}},
      {"status": 503, "body": "unavailable"},
      {"json": {"QueryExecution": {"Status": {"State": "RUNNING"}}}}]}])");
  auto client = NewClient(Cfg());
  auto r = client->GetQueryExecution(Context::Background(), {"q"});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->QueryExecution->Status->State.value_or(""), "RUNNING");
  auto log = Log();
  ASSERT_EQ(log.size(), 3u);
  // Every attempt is signed anew.
  for (const auto& l : log) EXPECT_EQ(l.signature, "ok");

  // One attempt only when the policy says so.
  Script(R"([{"match": {"target": "AmazonAthena.GetQueryExecution"}, "responses": [
      {"status": 502, "body": "bad gateway"}]}])");
  // The attempt limit counts the first request too, so a limit of 1 means no retry even for a 502.
  auto one = NewClient(Cfg({1, absl::Milliseconds(1), absl::Milliseconds(1)}));
  EXPECT_FALSE(one->GetQueryExecution(Context::Background(), {"q"}).ok());
  EXPECT_EQ(Log().size(), 1u);
}

// The retry policy's schedule as documented, on a fake clock: before retry k a part (the jitter)
// of min(MaxBackoff, BaseDelay * 2^(k-1)); a per-call rule retries its operation's error code on
// its own schedule past MaxAttempts until the context ends, and no other operation.
TEST_F(AthenaClientTest, TheRetryScheduleIsTheDocumentedOne) {
  // Collects the requested waits in place of sleeping, so the schedule can be compared exactly and
  // the test takes no real time.
  std::vector<absl::Duration> slept;
  Context::CancelFunc cancel_at_eighth;
  // Four attempts, a base delay of one second and a cap of three seconds.
  Config cfg = Cfg({4, absl::Seconds(1), absl::Seconds(3)});
  // A constant jitter of one half makes each wait exactly half of its computed delay.
  cfg.RetryJitter = [] { return 0.5; };
  // The result tells the client whether to go on, and false ends the retries. The cancel function
  // is still empty in the earlier parts of the test, so the check for the eighth wait acts only in
  // the last part.
  cfg.RetrySleep = [&](const Context& ctx, absl::Duration d) {
    slept.push_back(d);
    if (slept.size() == 8 && cancel_at_eighth) cancel_at_eighth();
    return !ctx.Done();
  };
  auto client = NewClient(cfg);
  const auto ms = [](std::initializer_list<int> v) {
    std::vector<absl::Duration> out;
    for (int x : v) out.push_back(absl::Milliseconds(x));
    return out;
  };
  const char* limit = R"({"error": {"code": "TooManyRequestsException", "message": "Too many"}})";

  // The standard policy: 4 attempts, waits of half of 2 s, 3 s (the cap), 3 s.
  Script(absl::StrCat(R"([{"match": {"target": "AmazonAthena.GetQueryExecution"}, "responses": [)",
                      limit, "]}]"));
  auto r = client->GetQueryExecution(Context::Background(), {"q"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("exceeded maximum number of attempts, 4"), std::string::npos);
  // Four attempts have three waits between them, and there is none after the last failure.
  EXPECT_EQ(slept, ms({1000, 1500, 1500}));

  // A rule for the start does not apply to another operation.
  slept.clear();
  // The rule names one operation and one error code, then its own base delay of 250 ms and cap of
  // 5 s. It travels in the context, so the client and its configuration stay unchanged.
  const Context until = protocol::WithRetryUntilDone(
      Context::Background(),
      {"StartQueryExecution", "TooManyRequestsException", absl::Milliseconds(250),
       absl::Seconds(5)});
  EXPECT_FALSE(client->GetQueryExecution(until, {"q"}).ok());
  // The error code matches the rule but the operation does not, so the standard policy applies and
  // again gives three waits.
  EXPECT_EQ(slept.size(), 3u);

  // The rule: past MaxAttempts on its own schedule, until the answer comes.
  slept.clear();
  // Six refusals come before the success, which is more than the standard limit of four attempts
  // would survive.
  Script(absl::StrCat(R"([{"match": {"target": "AmazonAthena.StartQueryExecution"}, "responses": [)",
                      limit, ",", limit, ",", limit, ",", limit, ",", limit, ",", limit,
                      R"(, {"json": {"QueryExecutionId": "q1"}}]}])"));
  athena::StartQueryExecutionInput start;
  start.QueryString = "SELECT 1";
  auto started = client->StartQueryExecution(until, start);
  ASSERT_TRUE(started.ok()) << started.error().Text();
  EXPECT_EQ(started->QueryExecutionId.value_or(""), "q1");
  // The rule's delays double from 250 ms to 500, 1000, 2000 and 4000, and the sixth, 8000, is
  // capped at 5000. Halved by the jitter they give these six waits.
  EXPECT_EQ(slept, ms({125, 250, 500, 1000, 2000, 2500}));
  // Every attempt carried the same request token, so a start the service received is not
  // started twice.
  auto log = Log();
  // Six refused attempts and the accepted one.
  ASSERT_EQ(log.size(), 7u);
  for (const auto& l : log) EXPECT_EQ(l.body, log[0].body);

  // ... or until the context ends: its error, then the last answer's.
  slept.clear();
  Script(absl::StrCat(R"([{"match": {"target": "AmazonAthena.StartQueryExecution"}, "responses": [)",
                      limit, "]}]"));
  // The new context is derived from the one that carries the rule, so the rule still applies while
  // this part can be cancelled separately.
  auto [ctx, cancel] = until.WithCancel();
  // Arms the sleep hook above, which will cancel during the eighth wait and then report that the
  // context is done.
  cancel_at_eighth = cancel;
  auto refused = client->StartQueryExecution(ctx, start);
  ASSERT_FALSE(refused.ok());
  // The script would refuse forever, so stopping at exactly eight waits shows that the
  // cancellation ended the loop.
  EXPECT_EQ(slept.size(), 8u);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check. The rest of the message is left open.
  EXPECT_EQ(refused.error().Text().rfind(
                "operation error Athena: StartQueryExecution, context canceled: https response "
                "error StatusCode: 400",
                0),
            0u)
      << refused.error().Text();
  // Both causes must be found in the one error: the service's last refusal here and the
  // cancellation below.
  EXPECT_TRUE(protocol::IsErrorCode(refused.error(), "TooManyRequestsException"));
  EXPECT_TRUE(Is(refused.error(), ContextCanceled()));
  cancel();
}

TEST_F(AthenaClientTest, ConnectionErrorsAreRetried) {
  Config cfg = Cfg();
  cfg.BaseEndpoint = "http://127.0.0.1:1";  // nothing listens there
  auto client = NewClient(cfg);
  auto r = client->GetQueryExecution(Context::Background(), {"q"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("exceeded maximum number of attempts, 3"), std::string::npos)
      << r.error().Text();
  // No answer ever arrived, so there is no service error to extract, although the retries ran out
  // in the same way.
  EXPECT_EQ(protocol::AsAPIError(r.error()), nullptr);
}

TEST_F(AthenaClientTest, WrongSecretFailsTheFakesSignatureCheck) {
  Script(R"([{"match": {"target": "AmazonAthena.ListWorkGroups"}, "responses": [{"json": {}}]}])");
  // The key id is the known one and only the secret differs, so the request is rejected for its
  // signature and not for an unknown key.
  auto client = NewClient(Cfg({3, absl::Milliseconds(1), absl::Milliseconds(1)}, "not-the-secret"));
  auto r = client->ListWorkGroups(Context::Background(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(protocol::IsErrorCode(r.error(), "InvalidSignatureException")) << r.error().Text();
  // The message may end up in logs or in front of users, so the secret must not appear in it.
  EXPECT_EQ(r.error().Text().find("not-the-secret"), std::string::npos);
  auto log = Log();
  // Three attempts were allowed and one was made: a signature error is not retried, as the same
  // credentials would fail again.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].signature, "mismatch");
}

TEST_F(AthenaClientTest, CancelledContextStopsInFlightCallAndRetries) {
  // The long delays make an uninterrupted back-off likely to exceed the three-second bound checked
  // below.
  auto client = NewClient(Cfg({3, absl::Seconds(10), absl::Seconds(20)}));
  Context bg = Context::Background();
  // One GetQueryExecution whose context is cancelled after `delay`; the result and the time taken.
  auto cancel_after = [&](std::chrono::milliseconds delay) {
    auto [ctx, cancel] = bg.WithCancel();
    // The init-capture copies the function, because a structured binding cannot be captured by
    // name in C++17.
    std::thread t([cancel = cancel, delay] {
      std::this_thread::sleep_for(delay);
      cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = client->GetQueryExecution(ctx, {"q"});
    auto took = std::chrono::steady_clock::now() - start;
    t.join();
    return std::make_pair(std::move(r), took);
  };

  // In flight: the answer would come after 5 s.
  Script(R"([{"match": {"target": "AmazonAthena.GetQueryExecution"},
              "responses": [{"delay_ms": 5000, "json": {}}]}])");
  {
    auto [r, took] = cancel_after(std::chrono::milliseconds(200));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), ContextCanceled())) << r.error().Text();
    // The bound lies well above the 200 ms cancellation and well below the 5 s answer, so slow
    // machines pass while a call that waits for the answer does not.
    EXPECT_LT(took, std::chrono::seconds(3));
    // A cancelled request must not be taken for a connection failure and sent again.
    EXPECT_EQ(Log().size(), 1u);
  }

  // Between attempts: the back-off (up to 20 s) is cut short, and no further attempt is made.
  Script(R"([{"match": {"target": "AmazonAthena.GetQueryExecution"},
              "responses": [{"status": 503, "body": "x"}]}])");
  {
    auto [r, took] = cancel_after(std::chrono::milliseconds(300));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), ContextCanceled())) << r.error().Text();
    EXPECT_LT(took, std::chrono::seconds(3));
    // Jitter can make the first wait short enough for a second request to go out before the
    // cancellation, so one or two are accepted.
    EXPECT_LE(Log().size(), 2u);
  }

  // Already cancelled: nothing is sent.
  Script("[]");
  auto [done, cancel] = bg.WithCancel();
  cancel();
  auto r = client->ListWorkGroups(done, {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ContextCanceled()));
  // The empty script has no answers to give, and the empty log shows that the context was checked
  // before anything was sent.
  EXPECT_EQ(Log().size(), 0u);
}

TEST_F(AthenaClientTest, BadAnswersAreErrorsNotCrashes) {
  auto client = NewClient(Cfg());
  // In order: text that is not JSON, an array at the top level, a number where a string belongs, a
  // string where a list belongs, and a page cut off midway.
  for (std::string body :
       {"not json", "[1,2]", R"({"ResultSet": {"Rows": [{"Data": [{"VarCharValue": 5}]}]}})",
        R"({"ResultSet": {"Rows": "x"}})", R"({"ResultSet": {"Rows": [{"Data": [)"}) {
    // The body is placed inside a JSON string of the script. Escaping the quotes is enough because
    // none of these bodies contains a backslash; a new one that does would need that escaped too.
    Script(absl::StrCat(R"([{"match": {"target": "AmazonAthena.GetQueryResults"},
                            "responses": [{"body": )",
                        "\"", absl::StrReplaceAll(body, {{"\"", "\\\""}}), "\"}]}]"));
    athena::GetQueryResultsInput in;
    in.QueryExecutionId = "q";
    auto r = client->GetQueryResults(Context::Background(), in);
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_NE(r.error().Text().find("failed to decode response body"), std::string::npos)
        << r.error().Text();
  }
  // Unknown members and nulls are ignored.
  auto ok = athena::DecodeGetQueryResults(
      R"({"ResultSet": {"Rows": [{"Data": [{"VarCharValue": null, "X": 1}], "Y": [1]}],
          "ResultSetMetadata": null, "Z": {}}, "NextToken": null, "More": [{"a": "b"}]})");
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_FALSE(ok->NextToken.has_value());
  EXPECT_FALSE(ok->ResultSet->Rows.at(0).Data.at(0).VarCharValue.has_value());
}

// What a faulty or hostile endpoint sends is the service's fault (downstream) and never fills the
// memory: an endless body and an announced length beyond the limit stop at the limit and are
// asked for once; empty and undecodable answers are errors, not empty successes.
TEST_F(AthenaClientTest, HostileAnswersAreBoundedDownstreamErrors) {
  auto client = NewClient(Cfg());
  // The limit is 1 << 20, or 1048576 bytes, the number that the message below must quote. It is
  // attached to the context and so affects just the calls that use it.
  const Context limited = httpclient::WithResponseLimit(Context::Background(), 1 << 20);
  athena::GetQueryResultsInput page;
  page.QueryExecutionId = "q";
  // The first answer never ends, so the limit has to act while reading. The second announces
  // 5000000 bytes but carries two, so the announced length alone must be enough to refuse it.
  for (const char* resp : {R"({"endless": true})", R"({"announce": 5000000, "body": "{}"})"}) {
    SCOPED_TRACE(resp);
    Script(absl::StrCat(R"([{"match": {"target": "AmazonAthena.GetQueryResults"},
                             "responses": [)",
                        resp, "]}]"));
    auto r = client->GetQueryResults(limited, page);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(
        r.error().Text().find("http: response body too large, response limit is set to: 1048576"),
        std::string::npos)
        << r.error().Text();
    EXPECT_TRUE(backend::IsDownstreamError(r.error()));
    // The same answer would exceed the limit again, so one request is all that may be made.
    EXPECT_EQ(Log().size(), 1u);
  }

  struct Case {
    const char* target;
    std::string body;
  };
  // Besides empty bodies, these are valid JSON without the members a caller needs, bytes that are
  // not valid UTF-8, and an array where an object belongs.
  const Case cases[] = {
      {"StartQueryExecution", ""},   {"StartQueryExecution", "{}"},
      {"GetQueryExecution", ""},     {"GetQueryExecution", R"({"QueryExecution": {}})"},
      {"GetQueryExecution", "\xff"}, {"GetQueryResults", ""},
      {"GetQueryResults", "{}"},     {"GetQueryResults", "{\"NextToken\": \"\xc3\x28\"}"},
      {"ListDatabases", "[]"},
  };
  const Context bg = Context::Background();
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat(c.target, " ", c.body));
    // The body is sent as hex because some cases hold bytes that cannot stand in the script's JSON
    // text.
    Script(absl::StrCat(R"([{"match": {"target": "AmazonAthena.)", c.target,
                        R"("}, "responses": [{"body_hex": ")", absl::BytesToHexString(c.body),
                        "\"}]}]"));
    Error err;
    // The operations have different input types, so each target is called by hand. The last branch
    // takes whatever is left as ListDatabases, and a new target in the table needs its own branch.
    if (std::string_view(c.target) == "StartQueryExecution") {
      athena::StartQueryExecutionInput in;
      in.QueryString = "SELECT 1";
      err = client->StartQueryExecution(bg, in).error();
    } else if (std::string_view(c.target) == "GetQueryExecution") {
      err = client->GetQueryExecution(bg, {"q"}).error();
    } else if (std::string_view(c.target) == "GetQueryResults") {
      err = client->GetQueryResults(bg, page).error();
    } else {
      athena::ListDatabasesInput in;
      in.CatalogName = "c";
      err = client->ListDatabases(bg, in).error();
    }
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("failed to decode response body"), std::string::npos) << err.Text();
    // The answer came from the service, so the error must be attributed there and not to the
    // plugin.
    EXPECT_TRUE(backend::IsDownstreamError(err)) << err.Text();
  }
}

// Pages of the usual shape are read in one pass; a body that is almost such a page must be refused
// (or read) exactly as a full parse of it would be.
TEST(GetQueryResultsDecoding, NearlyUsualPagesAreRefusedOrReadInFull) {
  const std::string row = R"({"Data": [{"VarCharValue": "1"}, {}]})";
  const std::string cols =
      R"("ResultSetMetadata": {"ColumnInfo": [{"Name": "a", "Type": "bigint", "Precision": 19,
         "CaseSensitive": false}, {"Name": "b", "Type": "varchar"}]})";
  // The tail lands after the result set and before the final brace. A tail starting with a comma
  // adds a member, while one starting with a brace closes the document early and leaves the rest
  // as trailing text.
  auto page = [&](std::string rows, std::string tail) {
    return absl::StrCat(R"({"UpdateCount": 0, "ResultSet": {"Rows": [)", rows, "], ", cols, "}",
                        tail, "}");
  };
  // The cases without a remark are a missing comma between cells, cut-off literals, a doubled
  // comma, a number with a leading zero, a number followed by a letter, and a page that is never
  // closed.
  for (std::string bad : {
           page(row, "} x"),                                   // trailing text
           page(row, "}{}"),                                   // a second document
           page(absl::StrCat(row, " ", row), ""),              // missing comma between rows
           page(absl::StrCat(row, ","), ""),                   // trailing comma
           page(R"({"Data": [{"VarCharValue" "1"}]})", ""),    // missing colon
           page(R"({"Data": [{"VarCharValue": "\q"}]})", ""),  // bad escape
           page(R"({"Data": [{"VarCharValue": "1"} {}]})", ""), page(row, R"(, "NextToken": nul)"),
           page(row, R"(, "Extra": [1,,2])"), page(row, R"(, "Extra": tru)"),
           page(row, R"(, "UpdateCount": 01)"), page(row, R"(, "UpdateCount": 1x)"),
           std::string(R"({"ResultSet": {"Rows": [)") + row,
           page("{\"Data\": [{\"VarCharValue\": \"a\x01\"}]}", ""),  // control character
       }) {
    auto r = athena::DecodeGetQueryResults(bad);
    EXPECT_FALSE(r.ok()) << bad;
  }
  // Escaped member names, nulls and unknown members are read as by the full parse.
  auto ok = athena::DecodeGetQueryResults(
      page(R"({"Data": [{"VarCharValue": "x\ty"}, {"VarCharValue": null}]}, {"D\u0061ta": [{}]},)"
           R"( {"Data": [{"VarCharValue": "2", "Other": 1}]})",
           R"(, "NextToken": "t", "More": {"a": [1, 2.5, null]})"));
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  const auto& rows = ok->ResultSet->Rows;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Data.at(0).VarCharValue.value(), "x\ty");
  EXPECT_FALSE(rows[0].Data.at(1).VarCharValue.has_value());
  EXPECT_EQ(rows[1].Data.size(), 1u);
  EXPECT_EQ(rows[2].Data.at(0).VarCharValue.value(), "2");
  EXPECT_EQ(ok->NextToken.value(), "t");
  // The column metadata comes after the rows in this page, so it must still be read once they are
  // done.
  EXPECT_EQ(ok->ResultSet->ResultSetMetadata->ColumnInfo.at(0).Precision.value(), 19);

  // Escapes in the values of a usual page.
  auto esc = athena::DecodeGetQueryResults(
      page(R"({"Data": [{"VarCharValue": "q\"\\\/\b\f\n\r\t\u00e9\u20AC\ud83d\ude00"}, {}]})", ""));
  ASSERT_TRUE(esc.ok()) << esc.error().Text();
  // The last four bytes come from the surrogate pair: 0x10000 + 0x3D * 0x400 + 0x200 is U+1F600,
  // one character in UTF-8 and not two separately encoded halves.
  EXPECT_EQ(esc->ResultSet->Rows.at(0).Data.at(0).VarCharValue.value(),
            "q\"\\/\b\f\n\r\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  // A high surrogate alone, a low one alone, a high one followed by an ordinary letter, a digit
  // that is not hexadecimal, and an escape that JSON does not have.
  for (std::string bad : {"\\ud83d", "\\ude00", "\\ud83d\\u0041", "\\u12g4", "\\x"}) {
    EXPECT_FALSE(athena::DecodeGetQueryResults(
                     page(absl::StrCat(R"({"Data": [{"VarCharValue": "a)", bad, R"("}]})"), ""))
                     .ok())
        << bad;
  }
  }

TEST(ProtocolTest, ErrorDecoding) {
  HttpHeader h;
  // The namespace up to the hash sign is dropped from the code, and the message is found under its
  // capitalised name as well as the lowercase one used below.
  auto e = protocol::DecodeJSONError(
      400, h, R"({"__type": "com.amazonaws.athena#InvalidRequestException", "Message": "m"})");
  EXPECT_EQ(e.Code, "InvalidRequestException");
  EXPECT_EQ(e.Message, "m");
  // The body of this answer names no type, so the code comes from the header, cut at the colon
  // that starts the address.
  h.Set("X-Amzn-ErrorType", "ThrottlingException:http://internal.amazon.com/x");
  e = protocol::DecodeJSONError(400, h, R"({"message": "slow"})");
  EXPECT_EQ(e.Code, "ThrottlingException");
  EXPECT_EQ(e.Message, "slow");
  // A body that is not JSON, such as a proxy's page, still gives a usable error with a generic
  // code.
  e = protocol::DecodeJSONError(500, HttpHeader(), "<html>");
  EXPECT_EQ(e.Code, "UnknownError");
  // In the XML form the request id stands beside the Error element and not inside it, so it has to
  // be looked up one level higher than the code and the message.
  e = protocol::DecodeXMLError(
      403, HttpHeader(),
      "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code><Message>no</Message>"
      "</Error><RequestId>r-1</RequestId></ErrorResponse>");
  EXPECT_EQ(e.Code, "AccessDenied");
  EXPECT_EQ(e.Message, "no");
  EXPECT_EQ(e.RequestID, "r-1");
}

}  // namespace
}  // namespace tv::aws
