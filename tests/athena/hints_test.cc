// The hint table against messages as the plugin words them, one case per row: each hint names
// the keys the row expects, each of those keys is one the settings readers really read, and a
// message that shows none of the cases gets no hint. The whole-process test
// (tests/e2e/athena/hints_e2e_test.cc) provokes the same cases from athena-local and the fake
// service.
#include "athena/hints.h"

#include <map>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "athena/models/settings.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/athena/settings_keys.h"

namespace tv::athena {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using testing::ExpectKeyIsRead;
using testing::Instance;

struct Case {
  std::string name;
  std::string message;
  std::string json;
  std::map<std::string, std::string> secrets = {};
  std::map<std::string, std::string> env = {};
  bool secure_socks_proxy = false;
  std::vector<std::string> keys = {};   // named in double quotes; with words empty: no hint at all
  std::vector<std::string> words = {};  // further texts the hint holds
  std::vector<std::string> never = {};  // texts it must not hold
};

constexpr char kKeys[] = R"({"authType":"keys","defaultRegion":"eu-west-1"})";
const std::map<std::string, std::string> kPair = {{"accessKey", "AKIDHINT"},
                                                  {"secretKey", "hint-secret-value"}};

std::string ServiceError(std::string_view op, std::string_view code, std::string_view msg) {
  return absl::StrCat("operation error ", std::string(op),
                      ", https response error StatusCode: 400, RequestID: 0f1e, ",
                      std::string(code), ": ", std::string(msg));
}

std::vector<Case> Cases() {
  const std::string role =
      R"({"authType":"keys","defaultRegion":"eu-west-1","assumeRoleARN":"arn:aws:iam::111122223333:role/dash","externalId":"ext"})";
  const std::string sts_prefix =
      "error executing query: operation error Athena: GetWorkGroup, failed to sign request: failed "
      "to retrieve credentials: failed to assume role: ";
  return {
      {.name = "signature",
       .message = "error executing query: " +
                  ServiceError("Athena: GetWorkGroup", "InvalidSignatureException",
                               "The request signature we calculated does not match the "
                               "signature you provided."),
       .json = kKeys,
       .secrets = kPair,
       .keys = {"accessKey", "secretKey"},
       .words = {"\"keys\""},
       .never = {"hint-secret-value"}},
      {.name = "unknown key",
       .message = ServiceError("Athena: StartQueryExecution", "UnrecognizedClientException",
                               "The security token included in the request is invalid."),
       .json = kKeys,
       .secrets = kPair,
       .keys = {"accessKey", "secretKey"},
       .words = {"refused"}},
      {.name = "empty secrets",
       .message = "error executing query: operation error Athena: GetWorkGroup, failed to sign "
                  "request: failed to retrieve credentials: static credentials are empty",
       .json = kKeys,
       .keys = {"accessKey", "secretKey"},
       .words = {"which are empty"}},
      {.name = "expired token",
       .message = ServiceError("Athena: GetWorkGroup", "ExpiredTokenException",
                               "The security token included in the request is expired"),
       .json = kKeys,
       .secrets = {{"accessKey", "A"}, {"secretKey", "B"}, {"sessionToken", "C"}},
       .keys = {"sessionToken"},
       .words = {"expired"}},
      {.name = "profile from the environment",
       .message = ServiceError("Athena: GetWorkGroup", "UnrecognizedClientException", "invalid"),
       .json = R"({"authType":"credentials","defaultRegion":"eu-west-1"})",
       .env = {{"AWS_PROFILE", "team"}},
       .keys = {"profile"},
       .words = {"\"team\"", "~/.aws/credentials"}},
      {.name = "default chain finds nothing",
       .message = "failed to sign request: failed to retrieve credentials: no valid credential "
                  "sources found: environment: AWS_ACCESS_KEY_ID or AWS_SECRET_ACCESS_KEY not set",
       .json = R"({"defaultRegion":"eu-west-1"})",
       .keys = {"authType"},
       .words = {"\"default\"", "AWS_ACCESS_KEY_ID"}},
      {.name = "instance role unreachable is the auth type's",
       .message = "failed to sign request: failed to retrieve credentials: no EC2 IMDS role found: "
                  "dial tcp 169.254.169.254:80: connect: connection refused",
       .json = R"({"authType":"ec2_iam_role","defaultRegion":"eu-west-1"})",
       .words = {"\"ec2_iam_role\"", "EC2 instance"},
       .never = {"endpoint"}},
      {.name = "role refused to its caller",
       .message =
           sts_prefix + ServiceError("STS: AssumeRole", "AccessDenied",
                                     "User: arn:aws:iam::111122223333:user/u is not authorized to "
                                     "perform: sts:AssumeRole on resource: "
                                     "arn:aws:iam::111122223333:role/dash"),
       .json = role,
       .secrets = kPair,
       .keys = {"assumeRoleARN", "externalId"},
       .words = {"sts:AssumeRole", "trust policy", "docs/configuration.md"}},
      {.name = "role assumption fails otherwise",
       .message = sts_prefix + ServiceError("STS: AssumeRole", "ValidationException",
                                            "1 validation error detected"),
       .json = role,
       .secrets = kPair,
       .keys = {"assumeRoleARN", "externalId"},
       .words = {"role assumption failed"}},
      {.name = "base credentials of the role refused",
       .message = sts_prefix + ServiceError("STS: AssumeRole", "InvalidClientTokenId",
                                            "The security token included in the request is "
                                            "invalid."),
       .json = role,
       .secrets = kPair,
       .keys = {"accessKey", "secretKey", "assumeRoleARN"},
       .words = {"refused"}},
      {.name = "access denied",
       .message = "error executing query: " +
                  ServiceError("Athena: GetWorkGroup", "AccessDeniedException",
                               "User: arn:aws:iam::111122223333:user/u is not authorized to "
                               "perform: athena:GetWorkGroup on resource: workgroup/primary"),
       .json = kKeys,
       .secrets = kPair,
       .words = {"athena:GetWorkGroup", "docs/configuration.md"}},
      {.name = "access denied names the operation when the service does not",
       .message =
           ServiceError("Athena: StartQueryExecution", "AccessDeniedException", "Access denied"),
       .json = kKeys,
       .secrets = kPair,
       .words = {"athena:StartQueryExecution"}},
      {.name = "workgroup",
       .message = "error executing query: " + ServiceError("Athena: GetWorkGroup",
                                                           "InvalidRequestException",
                                                           "WorkGroup primray is not found."),
       .json = R"({"authType":"keys","defaultRegion":"eu-west-1","workgroup":"primray"})",
       .secrets = kPair,
       .keys = {"workgroup"},
       .words = {"\"primray\"", "eu-west-1"}},
      {.name = "no workgroup",
       .message = ServiceError("Athena: GetWorkGroup", "InvalidRequestException",
                               "1 validation error detected: Value null at 'workGroup' failed to "
                               "satisfy constraint: Member must not be null"),
       .json = kKeys,
       .secrets = kPair,
       .keys = {"workgroup"},
       .words = {"(empty)", "\"primary\""}},
      {.name = "catalog",
       .message = ServiceError("Athena: StartQueryExecution", "InvalidRequestException",
                               "Catalog nocat was not found"),
       .json = R"({"authType":"keys","defaultRegion":"eu-west-1","catalog":"nocat"})",
       .secrets = kPair,
       .keys = {"catalog"},
       .words = {"\"nocat\""}},
      {.name = "database",
       .message = "SCHEMA_NOT_FOUND: line 1:15: Schema 'shopx' does not exist",
       .json = R"({"authType":"keys","defaultRegion":"eu-west-1","database":"shopx"})",
       .secrets = kPair,
       .keys = {"database"},
       .words = {"\"shopx\""}},
      {.name = "output location",
       .message = "error executing query: " +
                  ServiceError("Athena: StartQueryExecution", "InvalidRequestException",
                               "Unable to verify/create output bucket nobucket"),
       .json =
           R"({"authType":"keys","defaultRegion":"eu-west-1","outputLocation":"s3://nobucket/x/"})",
       .secrets = kPair,
       .keys = {"outputLocation"},
       .words = {"s3://nobucket/x/", "s3:PutObject"}},
      {.name = "workgroup's own output location",
       .message = "Access denied when writing output to url: s3://wg-results/x.csv",
       .json = R"({"authType":"keys","defaultRegion":"eu-west-1","workgroup":"dash"})",
       .secrets = kPair,
       .keys = {"outputLocation"},
       .words = {"\"dash\""}},
      {.name = "endpoint refused",
       .message = "operation error Athena: GetWorkGroup, exceeded maximum number of attempts, 3, "
                  "dial tcp 127.0.0.1:1: connect: connection refused",
       .json = R"({"authType":"keys","defaultRegion":"eu-west-1","endpoint":"http://127.0.0.1:1"})",
       .secrets = kPair,
       .env = {{"HTTPS_PROXY", "http://u:pw@proxy:3128"}},
       .keys = {"endpoint"},
       .words = {"127.0.0.1:1", "connection refused"}},
      {.name = "endpoint with a password",
       .message = "operation error Athena: GetWorkGroup, dial tcp 127.0.0.1:1: connect: "
                  "connection refused",
       .json = R"({"defaultRegion":"eu-west-1","endpoint":"http://athena:hunter2@127.0.0.1:1"})",
       .keys = {"endpoint"},
       .words = {"http://athena:xxxxx@127.0.0.1:1"},
       .never = {"hunter2"}},
      {.name = "region that does not resolve",
       .message = "operation error Athena: GetWorkGroup, dial tcp: lookup "
                  "athena.eu-wset-1.amazonaws.com: no such host",
       .json = R"({"authType":"keys","defaultRegion":"eu-wset-1"})",
       .secrets = kPair,
       .keys = {"defaultRegion"},
       .words = {"\"eu-wset-1\"", "athena.eu-wset-1.amazonaws.com"}},
      {.name = "the region in force",
       .message = "operation error Athena: GetWorkGroup, dial tcp 52.0.0.1:443: i/o timeout",
       .json = R"({"authType":"keys","defaultRegion":"eu-west-1","region":"us-east-2"})",
       .secrets = kPair,
       .keys = {"region"},
       .words = {"\"us-east-2\""},
       .never = {"defaultRegion"}},
      {.name = "TLS failure",
       .message = "operation error Athena: GetWorkGroup, tls: handshake failure",
       .json =
           R"({"authType":"keys","defaultRegion":"eu-west-1","endpoint":"https://127.0.0.1:9"})",
       .secrets = kPair,
       .keys = {"endpoint"},
       .words = {"TLS"}},
      {.name = "environment proxy",
       .message = "operation error Athena: GetWorkGroup, dial tcp 10.0.0.1:3128: connect: "
                  "connection refused",
       .json = kKeys,
       .secrets = kPair,
       .env = {{"HTTPS_PROXY", "http://u:pw@proxy:3128"}},
       .words = {"HTTPS_PROXY", "athena.eu-west-1.amazonaws.com"},
       .never = {"pw@", "defaultRegion"}},
      {.name = "environment proxy the host is exempt from",
       .message = "operation error Athena: GetWorkGroup, dial tcp 10.0.0.1:443: connect: "
                  "connection refused",
       .json = kKeys,
       .secrets = kPair,
       .env = {{"HTTPS_PROXY", "http://proxy:3128"}, {"NO_PROXY", ".amazonaws.com"}},
       .keys = {"defaultRegion"},
       .never = {"HTTPS_PROXY"}},
      {.name = "secure socks proxy",
       .message = "operation error Athena: GetWorkGroup, dial tcp 10.0.0.1:443: connect: "
                  "connection refused",
       .json = R"({"authType":"keys","defaultRegion":"eu-west-1","enableSecureSocksProxy":true})",
       .secrets = kPair,
       .secure_socks_proxy = true,
       .keys = {"enableSecureSocksProxy"},
       .words = {"TV_SECURE_SOCKS_DATASOURCE_PROXY_"}},
      // Messages that show none of the cases.
      {.name = "user's SQL",
       .message = "SYNTAX_ERROR: line 1:8: Column 'x' cannot be resolved",
       .json = kKeys},
      {.name = "table of the query",
       .message = "Table nope not found in database shop",
       .json = kKeys},
      {.name = "throttled",
       .message =
           ServiceError("Athena: StartQueryExecution", "TooManyRequestsException", "Rate exceeded"),
       .json = kKeys},
      {.name = "no connection",
       .message = "No database connection found for datasource uid: hints",
       .json = kKeys},
  };
}

TEST(HintsTest, EachCaseNamesItsSettings) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    HintFacts facts;
    ASSERT_FALSE(facts.settings.Load(Instance(c.json, c.secrets)));
    facts.secure_socks_proxy = c.secure_socks_proxy;
    facts.getenv = [&c](std::string_view name) {
      auto it = c.env.find(std::string(name));
      return it == c.env.end() ? std::string() : it->second;
    };
    const std::string hint = Hint(c.message, facts);
    const std::string full = WithHint(c.message, facts);
    if (c.keys.empty() && c.words.empty()) {
      EXPECT_EQ(hint, "");
      EXPECT_EQ(full, c.message);
      continue;
    }
    ASSERT_NE(hint, "");
    // The message stays as it is; the hint is one sentence after it.
    EXPECT_EQ(full, c.message + (c.message.back() == '.' ? " " : ". ") + hint);
    EXPECT_EQ(hint.back(), '.') << hint;
    for (const std::string& key : c.keys) {
      EXPECT_THAT(hint, HasSubstr("\"" + key + "\"")) << hint;
      ExpectKeyIsRead(key);
    }
    for (const std::string& w : c.words) EXPECT_THAT(hint, HasSubstr(w)) << hint;
    for (const std::string& w : c.never) EXPECT_THAT(hint, Not(HasSubstr(w))) << hint;
  }
}

}  // namespace
}  // namespace tv::athena
