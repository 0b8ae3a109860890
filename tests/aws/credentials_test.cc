// Credential sources against local stand-ins: environment and shared files (temporary files), the
// fake STS (AssumeRole, web identity), a container endpoint and an instance-metadata endpoint on
// the fake. Also: no secret reaches a log record or an error text.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "aws/athena/client.h"
#include "aws/config/config.h"
#include "aws/credentials/providers.h"
#include "aws/sts/sts.h"
#include "core/json_read.h"
#include "gtest/gtest.h"
#include "sdk/log/log.h"
#include "tests/aws/fake_suite.h"
#include "tests/fakes/aws/fake_aws.h"

namespace tv::aws {
namespace {

// Runs each credential source from configuration to a retrieved key, mostly against a scripted
// fake server, and checks both the keys and the requests the fake received. A test usually calls
// Script to set the answers, Load to build a configuration cut off from the machine's own
// settings, Retrieve to get the keys and Log to see what was sent. Log records and kept error
// texts collect in the fixture, and TearDown searches them after every test. Each secret below has
// its own distinctive text, so a match there can be traced to one source.
constexpr char kSourceAKID[] = "AKIDSOURCE";
constexpr char kSourceSecret[] = "source-secret-0001";
constexpr char kSourceToken[] = "source-token-0002";
constexpr char kRoleAKID[] = "ASIAROLE";
constexpr char kRoleSecret[] = "role-secret-0003";
constexpr char kRoleToken[] = "role-token-0004";
constexpr char kWebToken[] = "web-identity-token-0005";
constexpr char kContainerAuth[] = "container-auth-0006";

using Logged = testing::ReceivedRequest;

// Builds the part of a scripted response that carries temporary keys. The text is pasted into JSON
// without escaping, so the arguments must not contain quotes or backslashes. The expiry lies far
// ahead, so the keys do not run out during a test.
std::string StsCreds(const char* akid, const char* secret, const char* token) {
  return absl::StrCat(R"({"sts_credentials": {"AccessKeyId": ")", akid,
                      R"(", "SecretAccessKey": ")", secret, R"(", "SessionToken": ")", token,
                      R"(", "Expiration": "2099-01-01T00:00:00Z"}})");
}

class CredentialsTest : public FakeAWSSuite {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/tv_aws_creds_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Every record of every level is captured and searched for secrets at the end.
    previous_ =
        log::SetDefaultLogger(log::NewJsonLogger(log::Level::kTrace, [this](std::string_view l) {
          // Records can come from more than one thread, so appending takes the lock. The callback
          // holds this, which is why TearDown puts the previous logger back.
          std::lock_guard<std::mutex> lock(mu_);
          logs_.append(l);
        }));
  }
  void TearDown() override {
    // The previous logger returns first, so that later records no longer go to this fixture, whose
    // members are about to be destroyed.
    log::SetDefaultLogger(previous_);
    std::filesystem::remove_all(dir_);
    std::string all = logs_ + errors_;
    // Access key ids are absent from this list on purpose of the check: they are sent openly in
    // the Authorization header and only identify the key. Secrets, session tokens and the two
    // bearer tokens must not appear anywhere.
    for (const char* secret :
         {kSourceSecret, kSourceToken, kRoleSecret, kRoleToken, kWebToken, kContainerAuth}) {
      EXPECT_EQ(all.find(secret), std::string::npos) << "secret " << secret << " leaked in:\n"
                                                     << all;
    }
  }

  // Keeps an error text for the secret search.
  void Keep(const Error& e) { errors_ += e.Text() + "\n"; }

  std::string File(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    // The stream is a temporary that closes at the end of this statement, so the content is on
    // disk before the path is returned.
    std::ofstream(path) << content;
    return path;
  }

  // Sends a complete script: the two key pairs the fake knows, with their session tokens, followed
  // by the given rules. The rules must be a JSON array, since they are inserted as they stand.
  // Registering the pairs is what lets the fake judge a signature, which the tests read back as
  // "ok".
  void Script(const std::string& rules) {
    Error e = fake_->SetScript(
        absl::StrCat(R"({"credentials": {")", kSourceAKID, R"(": {"secret": ")", kSourceSecret,
                     R"(", "token": ")", kSourceToken, R"("}, ")", kRoleAKID, R"(": {"secret": ")",
                     kRoleSecret, R"(", "token": ")", kRoleToken, R"("}}, "rules": )", rules, "}"));
    ASSERT_FALSE(e) << e.Text();
  }

  // Returns a copy of the requests in the order received. If the fake cannot be asked, the test is
  // marked as failed and an empty list is returned, so callers check the size before they index.
  std::vector<Logged> Log() {
    auto log = fake_->ReceivedRequests();
    EXPECT_TRUE(log.ok());
    return log.ok() ? std::move(log).value() : std::vector<Logged>{};
  }

  // A configuration whose environment is env (nothing else of the process leaks in), pointed at
  // the fake.
  Result<Config> Load(std::map<std::string, std::string> env,
                      std::vector<LoadOptionsFunc> more = {}) {
    // The metadata endpoint also points to the fake, so a chain that runs through to its last
    // source does not leave the machine. The two file options name files that are not created,
    // which keeps the user's own AWS files out. The delays of a few milliseconds keep retried
    // failures quick.
    std::vector<LoadOptionsFunc> opts = {
        WithEnvironment([env](std::string_view k) {
          auto it = env.find(std::string(k));
          return it == env.end() ? std::string() : it->second;
        }),
        WithRegion("us-east-1"),
        WithBaseEndpoint(fake_->URL()),
        WithRetryOptions({3, absl::Milliseconds(2), absl::Milliseconds(10)}),
        WithEC2IMDSEndpoint(fake_->URL()),
        WithSharedConfigFiles({dir_ + "/none-config"}),
        WithSharedCredentialsFiles({dir_ + "/none-credentials"})};
    // The caller's options go last and so override the ones above. For example, a
    // WithRegion("me-south-1") passed in more replaces us-east-1.
    for (auto& o : more) opts.push_back(o);
    return LoadDefaultConfig(Context::Background(), opts);
  }

  // Asks the configured provider for keys and keeps the text of a failure, so a test that goes
  // through this helper gets its error searched without calling Keep. Tests that call a provider
  // or client directly must call Keep themselves.
  Result<Credentials> Retrieve(const Config& cfg) {
    auto c = cfg.Credentials->Retrieve(Context::Background());
    if (!c.ok()) Keep(c.error());
    return c;
  }

  std::string dir_;
  std::mutex mu_;
  std::string logs_, errors_;
  std::shared_ptr<log::Logger> previous_;
};

TEST_F(CredentialsTest, EnvironmentAndSharedFiles) {
  // Environment keys.
  auto cfg = Load({{"AWS_ACCESS_KEY_ID", "AKIDENV"},
                   {"AWS_SECRET_ACCESS_KEY", kSourceSecret},
                   {"AWS_SESSION_TOKEN", kSourceToken}});
  ASSERT_TRUE(cfg.ok());
  auto c = Retrieve(*cfg);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->AccessKeyID, "AKIDENV");
  EXPECT_EQ(c->SessionToken, kSourceToken);
  EXPECT_EQ(c->Source, "EnvConfigCredentials");

  // Shared files: the credentials file overrides the config file; "profile NAME" sections.
  std::string config = File("config",
                            "[default]\nregion = eu-central-1\n"
                            "[profile dev]\nregion = ap-south-1\nuse_fips_endpoint = true\n"
                            "aws_access_key_id = AKIDCONFIG\naws_secret_access_key = x\n"
                            "[sso-session s]\naws_access_key_id = NOPE\n");
  std::string creds = File("credentials",
                           "# comment\n[default]\naws_access_key_id=AKIDDEFAULT\n"
                           "aws_secret_access_key=" +
                               std::string(kSourceSecret) +
                               "\n"
                               "[dev]\naws_access_key_id = AKIDDEV ; inline comment\n"
                               "aws_secret_access_key = " +
                               kSourceSecret + "\n");
  // No profile is named, so default is used. Its region comes from one file and its key from the
  // other, with both paths taken from the environment.
  auto def = LoadDefaultConfig(
      Context::Background(), {WithEnvironment([&](std::string_view k) {
        return k == "AWS_CONFIG_FILE" ? config : k == "AWS_SHARED_CREDENTIALS_FILE" ? creds : "";
      })});
  ASSERT_TRUE(def.ok()) << def.error().Text();
  EXPECT_EQ(def->Region, "eu-central-1");
  EXPECT_FALSE(def->UseFIPSEndpoint);
  c = Retrieve(*def);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->AccessKeyID, "AKIDDEFAULT");

  auto dev = LoadDefaultConfig(
      Context::Background(), {WithSharedConfigFiles({config}), WithSharedCredentialsFiles({creds}),
                              WithSharedConfigProfile("dev"),
                              WithEnvironment([](std::string_view) { return std::string(); })});
  ASSERT_TRUE(dev.ok()) << dev.error().Text();
  EXPECT_EQ(dev->Region, "ap-south-1");
  EXPECT_TRUE(dev->UseFIPSEndpoint);
  c = Retrieve(*dev);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->AccessKeyID, "AKIDDEV");

  // Options win over the files; AWS_PROFILE names the profile.
  auto env_profile = LoadDefaultConfig(
      Context::Background(),
      {WithSharedConfigFiles({config}), WithSharedCredentialsFiles({creds}),
       WithRegion("eu-west-1"), WithUseFIPSEndpoint(false),
       WithEnvironment([](std::string_view k) { return k == "AWS_PROFILE" ? "dev" : ""; })});
  ASSERT_TRUE(env_profile.ok());
  EXPECT_EQ(env_profile->Region, "eu-west-1");
  EXPECT_FALSE(env_profile->UseFIPSEndpoint);
  EXPECT_EQ(Retrieve(*env_profile)->AccessKeyID, "AKIDDEV");

  // A profile asked for by name has to exist. Load, in contrast, names no profile and succeeds
  // with both files missing.
  auto missing = LoadDefaultConfig(
      Context::Background(),
      {WithSharedConfigFiles({config}), WithSharedCredentialsFiles({creds}),
       WithSharedConfigProfile("nope"), WithEnvironment([](std::string_view) { return ""; })});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "failed to get shared config profile, nope");

  // Environment keys come before the shared files.
  auto both = LoadDefaultConfig(
      Context::Background(),
      {WithSharedConfigFiles({config}), WithSharedCredentialsFiles({creds}),
       WithEnvironment([](std::string_view k) {
         return k == "AWS_ACCESS_KEY_ID" ? "AKIDENV" : k == "AWS_SECRET_ACCESS_KEY" ? "s" : "";
       })});
  EXPECT_EQ(Retrieve(*both)->AccessKeyID, "AKIDENV");
  // ... unless an option chose the profile.
  auto chosen = LoadDefaultConfig(
      Context::Background(),
      {WithSharedConfigFiles({config}), WithSharedCredentialsFiles({creds}),
       WithSharedConfigProfile("dev"), WithEnvironment([](std::string_view k) {
         return k == "AWS_ACCESS_KEY_ID" ? "AKIDENV" : k == "AWS_SECRET_ACCESS_KEY" ? "s" : "";
       })});
  EXPECT_EQ(Retrieve(*chosen)->AccessKeyID, "AKIDDEV");
}

TEST_F(CredentialsTest, AssumeRoleThroughStsAndUseTheRole) {
  // The ListWorkGroups rule lists one response, and it serves both calls made below.
  Script(absl::StrCat(R"([{"match": {"action": "AssumeRole"}, "responses": [)",
                      StsCreds(kRoleAKID, kRoleSecret, kRoleToken), R"(]},
      {"match": {"target": "AmazonAthena.ListWorkGroups"}, "responses": [{"json": {}}]}])"));
  auto base = Load({}, {WithCredentialsProvider(
                            NewStaticCredentialsProvider(kSourceAKID, kSourceSecret, kSourceToken)),
                        WithRegion("me-south-1")});
  ASSERT_TRUE(base.ok());
  // The STS client is built from base and therefore signs with the source keys. The role keys go
  // into a copy of the configuration further down, so obtaining the role never depends on the
  // role's own keys.
  auto stsc = sts::NewFromConfig(*base);
  ASSERT_TRUE(stsc.ok());
  // The cache is what keeps the two Athena calls to a single AssumeRole request; the provider
  // inside it is asked once and its keys are reused.
  auto provider = NewCredentialsCache(sts::NewAssumeRoleProvider(
      stsc.value(), "arn:aws:iam::123456789012:role/reader", {[](sts::AssumeRoleOptions& o) {
        o.ExternalID = "ext-1";
        o.Duration = absl::Minutes(30);
      }}));
  Config role_cfg = *base;
  role_cfg.Credentials = provider;
  // The variable has the same name as the namespace. This compiles because a name in front of ::
  // is looked up only among namespaces, types and templates.
  auto athena = athena::NewFromConfig(role_cfg);
  ASSERT_TRUE(athena.ok());
  ASSERT_TRUE(athena.value()->ListWorkGroups(Context::Background(), {}).ok());
  ASSERT_TRUE(athena.value()->ListWorkGroups(Context::Background(), {}).ok());

  auto log = Log();
  ASSERT_EQ(log.size(), 3u);  // one AssumeRole (cached), two Athena calls
  EXPECT_EQ(log[0].action, "AssumeRole");
  EXPECT_EQ(log[0].signature, "ok");
  EXPECT_EQ(log[0].validation, "");
  EXPECT_EQ(log[0].params["RoleArn"], "arn:aws:iam::123456789012:role/reader");
  EXPECT_EQ(log[0].params["ExternalId"], "ext-1");
  // 30 minutes are sent as whole seconds: 30 * 60 = 1800.
  EXPECT_EQ(log[0].params["DurationSeconds"], "1800");
  // No session name was set, so one is generated with this prefix. rfind with position 0 returns 0
  // only if the text starts with it.
  EXPECT_EQ(log[0].params["RoleSessionName"].rfind("tv-aws-", 0), 0u);
  // The signing scope must name the overriding region, although the base endpoint is the fake's
  // address and says nothing about a region.
  EXPECT_NE(log[0].headers["Authorization"].find("/me-south-1/sts/aws4_request"),
            std::string::npos);
  // Both Athena requests must carry the role's key id and session token, not those of the source
  // that signed request 0.
  for (size_t i = 1; i < log.size(); ++i) {
    EXPECT_EQ(log[i].signature, "ok");
    EXPECT_NE(log[i].headers["Authorization"].find(kRoleAKID), std::string::npos);
    EXPECT_EQ(log[i].headers["X-Amz-Security-Token"], kRoleToken);
  }

  // A refused role assumption is an error naming the service's code, never the keys.
  Script(R"([{"match": {"action": "AssumeRole"}, "responses": [
      {"error": {"code": "AccessDenied", "message": "not authorized", "status": 403}}]}])");
  // This provider is used without a cache, so it sends its own request and meets the new script
  // instead of returning the keys from above.
  auto denied = sts::NewAssumeRoleProvider(stsc.value(), "arn:aws:iam::1:role/x")
                    ->Retrieve(Context::Background());
  ASSERT_FALSE(denied.ok());
  Keep(denied.error());
  EXPECT_NE(denied.error().Text().find("AccessDenied: not authorized"), std::string::npos)
      << denied.error().Text();
}

TEST_F(CredentialsTest, SharedProfileAssumesRoleFromSourceProfile) {
  Script(absl::StrCat(R"([{"match": {"action": "AssumeRole"}, "responses": [)",
                      StsCreds(kRoleAKID, kRoleSecret, kRoleToken), "]}]"));
  std::string config =
      File("config",
           absl::StrCat(
               "[profile base]\naws_access_key_id = ", kSourceAKID,
               "\naws_secret_access_key = ", kSourceSecret, "\naws_session_token = ", kSourceToken,
               "\n[profile role]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = base\n"
               "external_id = ext-9\nrole_session_name = sess\n"
               "[profile loop]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = loop\n"));
  auto cfg = Load({}, {WithSharedConfigFiles({config}), WithSharedConfigProfile("role")});
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  auto c = Retrieve(*cfg);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->AccessKeyID, kRoleAKID);
  EXPECT_TRUE(c->CanExpire);
  auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  // The request was signed with keys the script knows, which shows that base's keys, session token
  // included, were used for the role request.
  EXPECT_EQ(log[0].signature, "ok");
  EXPECT_EQ(log[0].params["ExternalId"], "ext-9");
  EXPECT_EQ(log[0].params["RoleSessionName"], "sess");

  auto loop = Load({}, {WithSharedConfigFiles({config}), WithSharedConfigProfile("loop")});
  // Loading the looping profile succeeds; the cycle is reported only when keys are asked for.
  ASSERT_TRUE(loop.ok());
  auto bad = Retrieve(*loop);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Text().find("cycle"), std::string::npos) << bad.error().Text();
}

TEST_F(CredentialsTest, WebIdentityFromTheEnvironment) {
  Script(absl::StrCat(R"([{"match": {"action": "AssumeRoleWithWebIdentity"}, "responses": [)",
                      StsCreds(kRoleAKID, kRoleSecret, kRoleToken), "]}]"));
  // The file ends with a newline, yet the parameter checked below is the bare token, so the
  // provider must trim what it reads.
  std::string token = File("token", std::string(kWebToken) + "\n");
  auto cfg = Load({{"AWS_WEB_IDENTITY_TOKEN_FILE", token},
                   {"AWS_ROLE_ARN", "arn:aws:iam::1:role/web"},
                   {"AWS_ROLE_SESSION_NAME", "web-session"}});
  ASSERT_TRUE(cfg.ok());
  auto c = Retrieve(*cfg);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->AccessKeyID, kRoleAKID);
  EXPECT_EQ(c->Source, "WebIdentityCredentials");
  auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  // The token itself is the proof of identity, so this call is sent unsigned and works without any
  // keys configured.
  EXPECT_EQ(log[0].signature, "anonymous");
  EXPECT_EQ(log[0].validation, "");
  EXPECT_EQ(log[0].params["WebIdentityToken"], kWebToken);
  EXPECT_EQ(log[0].params["RoleSessionName"], "web-session");

  // A rejected token: the error carries the service's code, not the token.
  Script(R"([{"match": {"action": "AssumeRoleWithWebIdentity"}, "responses": [
      {"error": {"code": "InvalidIdentityToken", "message": "expired"}}]}])");
  // The second configuration has its own provider and cannot answer from the keys fetched above.
  // It also leaves out the session name, which is optional.
  auto again =
      Load({{"AWS_WEB_IDENTITY_TOKEN_FILE", token}, {"AWS_ROLE_ARN", "arn:aws:iam::1:role/web"}});
  auto bad = Retrieve(*again);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Text().find("InvalidIdentityToken"), std::string::npos);
}

TEST_F(CredentialsTest, ContainerEndpoint) {
  // The rule answers only if the Authorization header equals the token exactly, with no scheme
  // word in front and no newline from the token file behind.
  Script(absl::StrCat(R"([{"match": {"method": "GET", "path": "/creds"},
       "require_header": {"Authorization": ")",
                      kContainerAuth, R"("},
       "responses": [{"json": {"AccessKeyId": ")",
                      kRoleAKID, R"(", "SecretAccessKey": ")", kRoleSecret, R"(", "Token": ")",
                      kRoleToken, R"(", "Expiration": "2099-01-01T00:00:00Z"}}]}])"));
  std::string token_file = File("auth", std::string(kContainerAuth) + "\n");
  // The same endpoint is tried with the token from a file and then directly from the environment;
  // both must end in the same request and keys.
  for (auto env : std::vector<std::map<std::string, std::string>>{
           {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", fake_->URL() + "/creds"},
            {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", token_file}},
           {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", fake_->URL() + "/creds"},
            {"AWS_CONTAINER_AUTHORIZATION_TOKEN", kContainerAuth}}}) {
    auto cfg = Load(env);
    ASSERT_TRUE(cfg.ok());
    auto c = Retrieve(*cfg);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    EXPECT_EQ(c->AccessKeyID, kRoleAKID);
    EXPECT_EQ(c->SessionToken, kRoleToken);
    // 4070908800 is 2099-01-01T00:00:00Z in Unix seconds, the expiry in the scripted document.
    EXPECT_EQ(c->Expires, absl::FromUnixSeconds(4070908800));
  }
  // A wrong token is refused by the endpoint; the error names the status only.
  auto wrong = Load({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", fake_->URL() + "/creds"},
                     {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "wrong"}});
  auto bad = Retrieve(*wrong);
  ASSERT_FALSE(bad.ok());
  // The wrong token fails the rule's required header, and the fake's answer to that is 401.
  EXPECT_NE(bad.error().Text().find("401"), std::string::npos) << bad.error().Text();
  // Plain http to a host that is not local is refused before anything is sent.
  auto remote = Load({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://example.com/creds"}});
  auto refused = Retrieve(*remote);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Text().find("loopback"), std::string::npos);
}

TEST_F(CredentialsTest, InstanceMetadataWithSessionToken) {
  // The three rules form a chain: PUT fetches a session token, the first GET uses it to read the
  // role name, and the second GET puts that name in its path. The name arrives as "reader-role\n"
  // and must be trimmed, or the last path would not match.
  Script(absl::StrCat(R"([
      {"match": {"method": "PUT", "path": "/latest/api/token"},
       "require_header": {"X-Aws-Ec2-Metadata-Token-Ttl-Seconds": "21600"},
       "responses": [{"body": "imds-session"}]},
      {"match": {"method": "GET", "path": "/latest/meta-data/iam/security-credentials/"},
       "require_header": {"X-Aws-Ec2-Metadata-Token": "imds-session"},
       "responses": [{"body": "reader-role\n"}]},
      {"match": {"method": "GET", "path": "/latest/meta-data/iam/security-credentials/reader-role"},
       "require_header": {"X-Aws-Ec2-Metadata-Token": "imds-session"},
       "responses": [{"json": {"Code": "Success", "Type": "AWS-HMAC", "AccessKeyId": ")",
                      kRoleAKID, R"(", "SecretAccessKey": ")", kRoleSecret, R"(", "Token": ")",
                      kRoleToken, R"(", "Expiration": "2099-01-01T00:00:00Z"}}]}])"));
  // With an empty environment and no shared files, the sources before instance metadata have
  // nothing to offer, so the chain reaches this one.
  auto cfg = Load({});
  ASSERT_TRUE(cfg.ok());
  auto c = Retrieve(*cfg);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->AccessKeyID, kRoleAKID);
  EXPECT_EQ(c->Source, "EC2RoleProvider");
  // One request for each step of the chain, so none was repeated or skipped.
  EXPECT_EQ(Log().size(), 3u);

  // Disabled metadata: no source is left.
  auto off = Load({{"AWS_EC2_METADATA_DISABLED", "true"}});
  auto none = Retrieve(*off);
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().Text().find("no valid credential sources found"), std::string::npos)
      << none.error().Text();
}

TEST_F(CredentialsTest, FailingCallsLogAndReportNoSecrets) {
  // Retried failures (logged at debug level) with a session token, an STS failure and a
  // signature rejected by the fake: TearDown searches every record and error text.
  Script(R"([{"match": {"target": "AmazonAthena.ListWorkGroups"}, "responses": [
                {"status": 503, "body": "unavailable"}]},
             {"match": {"action": "AssumeRole"}, "responses": [
                {"error": {"code": "Throttling", "message": "slow", "status": 400}}]}])");
  auto cfg = Load({}, {WithCredentialsProvider(
                          NewStaticCredentialsProvider(kSourceAKID, kSourceSecret, kSourceToken))});
  ASSERT_TRUE(cfg.ok());
  auto client = athena::NewFromConfig(*cfg);
  auto r = client.value()->ListWorkGroups(Context::Background(), {});
  ASSERT_FALSE(r.ok());
  Keep(r.error());
  auto stsc = sts::NewFromConfig(*cfg);
  auto ar = sts::NewAssumeRoleProvider(stsc.value(), "arn:aws:iam::1:role/x")
                ->Retrieve(Context::Background());
  ASSERT_FALSE(ar.ok());
  Keep(ar.error());
  Config wrong = *cfg;
  // The key id is one the script knows, but it is paired with the secret of the other key, so the
  // signature cannot match the registered one.
  wrong.Credentials = NewStaticCredentialsProvider(kSourceAKID, kRoleSecret, kSourceToken);
  auto w = athena::NewFromConfig(wrong).value()->ListWorkGroups(Context::Background(), {});
  ASSERT_FALSE(w.ok());
  Keep(w.error());
  // The lock guards logs_ against a record still being written. Finding the retry message proves
  // that records were captured, so the search in TearDown does not pass merely because the log was
  // empty.
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_NE(logs_.find("retrying AWS request"), std::string::npos);
}

}  // namespace
}  // namespace tv::aws
