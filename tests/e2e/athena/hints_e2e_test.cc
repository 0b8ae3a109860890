// The hints that end the plugin's error messages, provoked for real: the plugin executable,
// started as the host does, with a data source misconfigured against athena-local (signatures,
// workgroups, catalogs, databases, endpoints) or against the fake AWS service (what athena-local
// cannot produce: access denied, an output bucket Athena cannot use, a refused role, an expired
// token). Each case runs the health check and a query; both messages keep the service's own text
// and end with a hint that names the case's keys, each a key the settings readers read.
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "process.h"
#include "requests.h"
#include "tests/athena/settings_keys.h"
#include "tests/athena_local/local_athena.h"
#include "tests/fakes/aws/fake_aws.h"
#include "tests/test_paths.h"

namespace tv::host {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// Provokes configuration and service failures through a real plugin process and checks the error
// text that comes back. A table of cases supplies the settings, the secrets and the expected
// texts; for each case the test scripts the fake service if it is used, then sends a health check
// and a query and inspects both messages. One plugin and two services live for the whole suite in
// static pointers, and a shared counter gives each request a new data source ID. A last test
// checks that an unrelated SQL error gets no added text.
constexpr char kFakeAKID[] = "AKIDHINTSFAKE";
constexpr char kFakeSecret[] = "hints-fake-secret";
constexpr char kFakeToken[] = "hints-fake-token";

// A loopback port that nothing listens on.
int ClosedPort() {
  // Binding to port 0 makes the system pick a free port, and getsockname reads which one. The
  // socket never listens and is closed before the return, so a connection to that port is refused.
  // If binding or the lookup fails, the result is 0.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// Selects whose URL replaces the placeholders, and whether the fake gets a script before the case
// runs.
enum class Service { kLocal, kFake };

// One misconfiguration and what its messages must contain. Fields left out of an entry keep the
// defaults below: the local service, no secrets, an empty rule list, and a health check that is
// expected to fail.
struct Case {
  std::string name;
  Service service = Service::kLocal;
  // The data source's settings; {endpoint} stands for the service's URL, {tls-endpoint} for the
  // same with https.
  std::string json;
  std::map<std::string, std::string> secrets = {};
  std::string fake_rules = "[]";        // the fake's "rules"
  std::string fake_queries = "[{}]";    // the fake's "athena"."queries"
  // Also the anchor for the other checks: keys are searched from where this text starts, words
  // only after it ends.
  std::string cause;                    // the service's own words, kept in the message
  std::vector<std::string> keys = {};   // named by the hint
  std::vector<std::string> words = {};  // further texts of the hint
  // The health check starts "SELECT 1" without waiting for it, so it meets only what Athena
  // refuses at the start; a database is read only when the query runs.
  bool health_sees_it = true;
};

class HintsE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process ID keeps test processes that run at the same time out of each other's folders.
    dir_ = new std::string(absl::StrCat(::testing::TempDir(), "hints-e2e-", getpid()));
    std::filesystem::create_directories(*dir_);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((*dir_ + "/shop.sqlite").c_str(), &db), SQLITE_OK);
    // The table has to exist for the unknown-column test, whose query must fail on the column and
    // not on a missing table. Both statements run in this one call.
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE orders (id BIGINT); INSERT INTO orders VALUES (1);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    athenalocal::testing::LocalAthenaOptions opts;
    opts.executable = tv::testpaths::Build("tools/athena-local/athena-local");
    opts.data_dir = *dir_;
    auto local = athenalocal::testing::LocalAthena::Start(opts);
    ASSERT_TRUE(local.ok()) << local.error().Text();
    local_ = local.value().release();
    auto fake = aws::testing::FakeAWS::Start(tv::testpaths::kPython,
                                             tv::testpaths::Source("tests/fakes/aws/fake_aws.py"));
    ASSERT_TRUE(fake.ok()) << fake.error().Text();
    fake_ = fake.value().release();

    // Every case authenticates with keys against a loopback endpoint, which no proxy of the
    // environment serves.
    ProcessOptions o;
    o.executable = tv::testpaths::Build("src/tavolin-athena-datasource");
    auto p = PluginProcess::Start(o);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    plugin_ = std::move(p).value().release();
  }
  static void TearDownTestSuite() {
    // The plugin stops before the services it talks to. Each pointer may still be null if setup
    // stopped early; delete accepts that, while the folder path needs a check because it is
    // dereferenced.
    if (plugin_) (void)plugin_->Shutdown();
    delete plugin_;
    delete fake_;
    delete local_;
    if (dir_) std::filesystem::remove_all(*dir_);
    delete dir_;
  }

  // The health check's message and the query's error for the case, each call on an instance of
  // its own (a data source ID per call).
  static std::pair<std::string, std::string> Run(const Case& c) {
    const std::string endpoint = c.service == Service::kLocal ? local_->Endpoint() : fake_->URL();
    // Builds a fresh context on each call, and Run calls it twice. The first Run of a process
    // therefore uses IDs 101 and 102, so the query does not share a data source ID with the health
    // check.
    auto ctx = [&]() {
      DataSourceOptions ds;
      ds.id = ++next_id_;
      ds.uid = absl::StrCat("hints-", ds.id);
      ds.json_data = absl::StrReplaceAll(
          c.json, {{"{endpoint}", endpoint},
                   {"{tls-endpoint}", absl::StrReplaceAll(endpoint, {{"http://", "https://"}})}});
      ds.decrypted_secure_json_data = c.secrets;
      ContextOptions o;
      o.data_source = ds;
      return BuildPluginContext(o);
    };
    std::pair<std::string, std::string> out;
    grpc::ClientContext hcall;
    hcall.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    pluginv2::CheckHealthResponse health;
    grpc::Status st =
        plugin_->Diagnostics().CheckHealth(&hcall, BuildCheckHealthRequest(ctx()), &health);
    // The call itself must succeed even though the case is a failure: the misconfiguration is
    // reported inside the response, here as a health status and below as the query's error.
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(health.status(), c.health_sees_it ? pluginv2::CheckHealthResponse::ERROR
                                                : pluginv2::CheckHealthResponse::OK)
        << health.message();
    // Stays empty when the health check is expected to pass; the test skips the health message for
    // such a case.
    if (c.health_sees_it) out.first = health.message();

    auto q = QueryFromJSON(R"({"refId":"A","format":1,"rawSql":"SELECT 1"})", 0, 1714525200000);
    EXPECT_TRUE(q.ok());
    // A gRPC client context serves a single call, so the query needs its own.
    grpc::ClientContext qcall;
    qcall.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    pluginv2::QueryDataResponse resp;
    st = plugin_->Data().QueryData(&qcall, BuildQueryDataRequest(ctx(), {*q}, pluginv2::JSON),
                                   &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    // A missing response leaves the error empty, which the test then reports as the service's
    // words missing.
    if (resp.responses().contains("A")) out.second = resp.responses().at("A").error();
    return out;
  }

  // Has to run before Run for a case on the fake. The rules and queries are pasted in as raw JSON,
  // so each must be a complete array. The credentials are the same constants that the cases send
  // as secrets, which lets a request get past the credentials and meet the scripted error.
  static void ScriptFake(const Case& c) {
    Error e = fake_->SetScript(absl::StrCat(
        R"({"credentials": {")", kFakeAKID, R"(": {"secret": ")", kFakeSecret, R"(", "token": ")",
        kFakeToken, R"("}}, "rules": )", c.fake_rules,
        R"(, "athena": {"workgroups": {"primary": "Athena engine version 3"}, "queries": )",
        c.fake_queries, "}}"));
    ASSERT_FALSE(e) << e.Text();
  }

  static inline std::string* dir_ = nullptr;
  static inline athenalocal::testing::LocalAthena* local_ = nullptr;
  static inline aws::testing::FakeAWS* fake_ = nullptr;
  static inline PluginProcess* plugin_ = nullptr;
  // Incremented before use and shared by both tests, so an ID is not repeated within the process.
  static inline int64_t next_id_ = 100;
};

// The fake's rules answering the Athena operation (an X-Amz-Target) with an error.
std::string FakeError(std::string_view target, std::string_view code, std::string_view message) {
  // For the expired token case this gives one rule whose match is {"target":
  // "AmazonAthena.GetWorkGroup"} and whose single response is an error with the code
  // ExpiredTokenException. The arguments are inserted without escaping, so they must not contain
  // quotes or backslashes.
  return absl::StrCat(R"([{"match": {"target": ")", std::string(target),
                      R"("}, "responses": [{"error": {"code": ")", std::string(code),
                      R"(", "message": ")", std::string(message), R"("}}]}])");
}

// Takes the options of the running service so that the valid key pair is the one it was started
// with; a case then spoils exactly the part it is about.
std::vector<Case> Cases(const athenalocal::testing::LocalAthenaOptions& local) {
  const std::map<std::string, std::string> local_pair = {{"accessKey", local.access_key},
                                                         {"secretKey", local.secret_key}};
  const std::map<std::string, std::string> fake_pair = {
      {"accessKey", kFakeAKID}, {"secretKey", kFakeSecret}, {"sessionToken", kFakeToken}};
  // Returns valid settings, which the cases change by replacing text. An extra setting must begin
  // with a comma, as it is appended right after the last pair. The searched values include their
  // quotes, so "shop" matches only the database value, and removing the workgroup also removes its
  // comma to keep the JSON valid.
  auto settings = [](const std::string& extra) {
    return absl::StrCat(R"({"authType":"keys","defaultRegion":"us-east-1","endpoint":"{endpoint}",)"
                        R"("workgroup":"primary","catalog":"AwsDataCatalog","database":"shop")",
                        extra, "}");
  };
  // Put into the settings in place of {endpoint} before Run sees them, so Run finds no placeholder
  // left to fill in. The same string is expected in the message.
  const std::string closed = absl::StrCat("http://127.0.0.1:", ClosedPort());
  // The fake's failures enter by different routes. Access denied and the expired token are rules
  // on an Athena target; the refused role matches on an action instead, so its rule is written out
  // rather than built by FakeError; the output bucket error belongs to a scripted query and
  // appears at its start. The unknown database is the one case whose health check is expected to
  // pass. Access denied lists no keys, because its expected texts are the denied action and a
  // documentation path.
  return {
      {.name = "wrong secret key",
       .json = settings(""),
       .secrets = {{"accessKey", local.access_key}, {"secretKey", "not-the-secret"}},
       .cause = "InvalidSignatureException",
       .keys = {"accessKey", "secretKey"},
       .words = {"\"keys\""}},
      {.name = "unknown access key",
       .json = settings(""),
       .secrets = {{"accessKey", "AKIDNOBODY"}, {"secretKey", local.secret_key}},
       .cause = "UnrecognizedClientException",
       .keys = {"accessKey", "secretKey"},
       .words = {"refused"}},
      {.name = "secrets missing",
       .json = settings(""),
       .cause = "static credentials are empty",
       .keys = {"accessKey", "secretKey"},
       .words = {"which are empty"}},
      {.name = "misspelt workgroup",
       .json = absl::StrReplaceAll(settings(""), {{"\"primary\"", "\"primray\""}}),
       .secrets = local_pair,
       .cause = "WorkGroup primray is not found.",
       .keys = {"workgroup"},
       .words = {"\"primray\""}},
      {.name = "no workgroup",
       .json = absl::StrReplaceAll(settings(""), {{R"("workgroup":"primary",)", ""}}),
       .secrets = local_pair,
       .cause = "at 'workGroup' failed to satisfy constraint",
       .keys = {"workgroup"},
       .words = {"\"primary\""}},
      {.name = "unknown catalog",
       .json = absl::StrReplaceAll(settings(""), {{"\"AwsDataCatalog\"", "\"AwsDataCatalogue\""}}),
       .secrets = local_pair,
       .cause = "Catalog AwsDataCatalogue was not found",
       .keys = {"catalog"},
       .words = {"\"AwsDataCatalogue\""}},
      {.name = "unknown database",
       .json = absl::StrReplaceAll(settings(""), {{"\"shop\"", "\"shopx\""}}),
       .secrets = local_pair,
       .cause = "Schema 'shopx' does not exist",
       .keys = {"database"},
       .words = {"\"shopx\""},
       .health_sees_it = false},
      {.name = "endpoint refused",
       .json = absl::StrReplaceAll(settings(""), {{"{endpoint}", closed}}),
       .secrets = local_pair,
       .cause = "connection refused",
       .keys = {"endpoint"},
       .words = {closed}},
      {.name = "endpoint without TLS",
       .json = absl::StrReplaceAll(settings(""), {{"{endpoint}", "{tls-endpoint}"}}),
       .secrets = local_pair,
       .cause = "tls: ",
       .keys = {"endpoint"},
       .words = {"TLS"}},
      {.name = "access denied",
       .service = Service::kFake,
       .json = settings(""),
       .secrets = fake_pair,
       .fake_rules = FakeError("AmazonAthena.GetWorkGroup", "AccessDeniedException",
                               "User: arn:aws:iam::111122223333:user/dash is not authorized to "
                               "perform: athena:GetWorkGroup on resource: "
                               "arn:aws:athena:us-east-1:111122223333:workgroup/primary"),
       .cause = "AccessDeniedException",
       .words = {"athena:GetWorkGroup", "docs/configuration.md"}},
      {.name = "output bucket",
       .service = Service::kFake,
       .json = settings(R"(,"outputLocation":"s3://no-such-bucket/x/")"),
       .secrets = fake_pair,
       .fake_queries = R"([{"start_error": {"code": "InvalidRequestException", )"
                       R"("message": "Unable to verify/create output bucket no-such-bucket"}}])",
       .cause = "Unable to verify/create output bucket",
       .keys = {"outputLocation"},
       .words = {"s3://no-such-bucket/x/"}},
      {.name = "role refused",
       .service = Service::kFake,
       .json = settings(R"(,"assumeRoleARN":"arn:aws:iam::111122223333:role/dash")"),
       .secrets = fake_pair,
       .fake_rules = R"([{"match": {"action": "AssumeRole"}, "responses": [{"error": )"
                     R"({"code": "AccessDenied", "status": 403, "message": "User: )"
                     R"(arn:aws:iam::111122223333:user/dash is not authorized to perform: )"
                     R"(sts:AssumeRole on resource: arn:aws:iam::111122223333:role/dash"}}]}])",
       .cause = "AccessDenied",
       .keys = {"assumeRoleARN"},
       .words = {"sts:AssumeRole", "trust policy"}},
      {.name = "expired session token",
       .service = Service::kFake,
       .json = settings(""),
       .secrets = fake_pair,
       .fake_rules = FakeError("AmazonAthena.GetWorkGroup", "ExpiredTokenException",
                               "The security token included in the request is expired"),
       .cause = "ExpiredTokenException",
       .keys = {"sessionToken"},
       .words = {"expired"}},
  };
}

TEST_F(HintsE2ETest, EachCaseOnHealthAndQuery) {
  for (const Case& c : Cases(local_->options())) {
    SCOPED_TRACE(c.name);
    if (c.service == Service::kFake) ScriptFake(c);
    auto [health, query] = Run(c);
    // Both messages go through the same checks, and the trace names the path, so a failure shows
    // which of the two was wrong.
    for (const auto& [path, message] : {std::pair{"health", health}, std::pair{"query", query}}) {
      SCOPED_TRACE(path);
      // path is a C string, so one side is made a std::string to compare the text instead of the
      // pointers.
      if (path == std::string("health") && !c.health_sees_it) continue;
      // The service's own words come first and stay; the hint is the one sentence after them.
      const size_t cause = message.find(c.cause);
      // Without this exit, substr would throw on npos and end the whole test. Continuing still
      // checks the other message and the remaining cases.
      if (cause == std::string::npos) {
        ADD_FAILURE() << "the service's words are missing: " << message;
        continue;
      }
      // A key counts only in double quotes, so a plain mention of a workgroup in the service's
      // text does not satisfy the check for "workgroup".
      for (const std::string& key : c.keys) {
        EXPECT_THAT(message.substr(cause), HasSubstr("\"" + key + "\"")) << message;
      }
      // The search starts behind the cause, so the cause cannot satisfy it: "WorkGroup primray is
      // not found." must be followed by a further mention of "primray", this time in quotes.
      for (const std::string& w : c.words) {
        EXPECT_THAT(message.substr(cause + c.cause.size()), HasSubstr(w)) << message;
      }
      EXPECT_THAT(message, EndsWith(".")) << message;
    }
    // Depends on the case alone and not on a message, so it runs once per case, outside the loop
    // over the two paths.
    for (const std::string& key : c.keys) athena::testing::ExpectKeyIsRead(key);
  }
}

// A failure that shows none of the cases keeps its message as the service words it.
TEST_F(HintsE2ETest, OtherFailuresKeepTheirMessage) {
  // Valid settings and keys for the local service, so that the only thing left to fail is the SQL.
  DataSourceOptions ds;
  ds.id = ++next_id_;
  ds.uid = "hints-sql";
  ds.json_data = absl::StrCat(R"({"authType":"keys","defaultRegion":"us-east-1","endpoint":")",
                              local_->Endpoint(), R"(","workgroup":"primary","database":"shop"})");
  ds.decrypted_secure_json_data = {{"accessKey", local_->options().access_key},
                                   {"secretKey", local_->options().secret_key}};
  ContextOptions o;
  o.data_source = ds;
  auto q = QueryFromJSON(R"({"refId":"A","format":1,"rawSql":"SELECT nosuchcolumn FROM orders"})",
                         0, 1714525200000);
  ASSERT_TRUE(q.ok());
  grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  pluginv2::QueryDataResponse resp;
  grpc::Status st = plugin_->Data().QueryData(
      &call, BuildQueryDataRequest(BuildPluginContext(o), {*q}, pluginv2::JSON), &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // The message must stop at the database's own wording. An added sentence, or even a closing full
  // stop, would break the match.
  EXPECT_THAT(resp.responses().at("A").error(), EndsWith("no such column: nosuchcolumn"));
}

}  // namespace
}  // namespace tv::host
