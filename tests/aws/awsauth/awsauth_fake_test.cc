// AWS client configurations built by the configuration provider, used for real calls against the
// fake AWS endpoint: botocore verifies every signature, and the request log shows what STS and
// Athena received. No secret may appear in a log record or an error text.
#include <map>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "aws/athena/client.h"
#include "aws/awsauth/config_provider.h"
#include "aws/awsauth/settings.h"
#include "core/json_read.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/errorsource/errorsource.h"
#include "test_util.h"
#include "tests/aws/fake_suite.h"
#include "tests/fakes/socks5/socks5_server.h"

// This program stores build information, so the plugin's version reaches the user agent.
extern "C" const char* TvBuildInfoJSON() { return R"({"version":"1.2.3-test"})"; }

namespace tv::aws::awsauth {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using testutil::IsolatedAPIClient;
using testutil::LogCapture;
using testutil::Policy;
using testutil::ScopedEnv;
using testutil::TempDir;

// These values are distinct, recognisable texts, so TearDown can find any of them in the logs and
// error texts by a plain substring search. A new secret used by a test must also be added to the
// list there, or a leak of it goes unnoticed.
constexpr char kStaticSecret[] = "static-secret-0001";
constexpr char kRoleSecret[] = "role-secret-0002";
constexpr char kRoleToken[] = "role-token-0003";
constexpr char kMountedSecret[] = "mounted-secret-0004";
constexpr char kProfileSecret[] = "profile-secret-0005";
constexpr char kProxyPassword[] = "proxy-password-0006";
constexpr char kRoleARN[] = "arn:aws:iam::123456789012:role/athena-reader";

// ToEntry fills this struct by position, so the order of the members matters: a string member
// moved or inserted here would still compile there but receive another field's value.
struct Entry {
  std::string target, action, signature, region, service, akid, user_agent;
  std::map<std::string, std::string> params;
};

// The log entry with the access key of its signature and its User-Agent picked out.
Entry ToEntry(const testing::ReceivedRequest& r) {
  // The two empty strings are akid and user_agent, which stay empty when the request lacks the
  // header they are read from.
  Entry l{r.target, r.action, r.signature, r.region, r.service, "", "", r.params};
  if (auto ua = r.headers.find("User-Agent"); ua != r.headers.end()) l.user_agent = ua->second;
  if (auto auth = r.headers.find("Authorization"); auth != r.headers.end()) {
    const std::string& a = auth->second;
    size_t at = a.find("Credential=");
    // "Credential=" is 11 characters long and the key ends at the next slash:
    // "Credential=AKIDSTATIC/..." gives "AKIDSTATIC". Without a slash the length is huge and
    // substr stops at the end of the header.
    if (at != std::string::npos) l.akid = a.substr(at + 11, a.find('/', at) - at - 11);
  }
  return l;
}

// A test fills in Settings, makes a real call through ListWorkGroups, then reads with Log what the
// fake received. Signatures are judged by the fake, so "ok" shows that the secret belonging to the
// access key was really used. TearDown adds the secret search to every test.
class AWSAuthFakeTest : public FakeAWSSuite {
 protected:
  void SetUp() override {
    logs_ = std::make_unique<LogCapture>();
    // These are paths only. The files do not exist until a test writes them, and the profile
    // fallback test depends on their absence.
    files_ =
        MountedCredentialFiles{dir_.path() + "/access-key-id", dir_.path() + "/secret-access-key"};
    // The pieces join into one JSON document. The credentials AssumeRole hands out are the same
    // ASIAROLE entry as in the credentials table, secret and token included, so an Athena call
    // signed with them can be verified. The two must stay equal. The expiry lies far ahead so that
    // the role's credentials do not count as expired during a test.
    Error e = fake_->SetScript(absl::StrCat(
        R"({"credentials": {)", R"("AKIDSTATIC": {"secret": ")", kStaticSecret, R"("},)",
        R"("ASIAROLE": {"secret": ")", kRoleSecret, R"(", "token": ")", kRoleToken, R"("},)",
        R"("AKIDMOUNTED": {"secret": ")", kMountedSecret, R"("},)",
        R"("AKIDPROFILE": {"secret": ")", kProfileSecret, R"("}},)",
        R"("rules": [{"match": {"target": "AmazonAthena.ListWorkGroups"},)",
        R"("responses": [{"json": {"WorkGroups": [{"Name": "primary"}]}}]},)",
        R"({"match": {"action": "AssumeRole"}, "responses": [{"sts_credentials": {)",
        R"("AccessKeyId": "ASIAROLE", "SecretAccessKey": ")", kRoleSecret,
        R"(", "SessionToken": ")", kRoleToken, R"(", "Expiration": "2099-01-01T00:00:00Z"}}]}]})"));
    ASSERT_FALSE(e) << e.Text();
  }
  void TearDown() override {
    // The captured text has to be copied before the capture is destroyed on the next line. SetUp
    // creates the capture before its assertion, so it exists here even when setting the script
    // failed.
    std::string all = logs_->Text() + errors_;
    logs_.reset();
    for (const char* secret :
         {kStaticSecret, kRoleSecret, kRoleToken, kMountedSecret, kProfileSecret, kProxyPassword}) {
      EXPECT_EQ(all.find(secret), std::string::npos) << "secret " << secret << " leaked in:\n"
                                                     << all;
    }
  }

  Settings Keys(const std::string& region) {
    Settings s;
    s.LegacyAuthType = awsds::AuthType::kKeys;
    s.AccessKey = "AKIDSTATIC";
    s.SecretKey = kStaticSecret;
    s.Region = region;
    s.Endpoint = fake_->URL();
    // This name appears in the User-Agent joined to the version from TvBuildInfoJSON, as
    // "athena/1.2.3-test".
    s.UserAgent = "athena";
    return s;
  }

  // Builds the configuration and lists the workgroups with it; the error, if any, is kept for
  // the secret search.
  Error ListWorkGroups(const Context& ctx, const Settings& s) {
    // The provider is new for every call, while client_ is shared by the calls of one test.
    auto provider = NewConfigProvider(client_, ConfigProviderOptions{files_});
    auto cfg = provider->GetConfig(ctx, s);
    if (!cfg.ok()) return Keep(cfg.error());
    auto athena = athena::NewFromConfig(cfg.value());
    if (!athena.ok()) return Keep(athena.error());
    auto out = athena.value()->ListWorkGroups(ctx, {});
    if (!out.ok()) return Keep(out.error());
    EXPECT_EQ(out->WorkGroups.size(), 1u);
    // A default Error converts to false, so ASSERT_FALSE around this method means that the whole
    // chain of configuration, client and call succeeded.
    return Error();
  }
  // Returns the error it was given, so that a failing step can record and return it in one
  // statement.
  Error Keep(const Error& e) {
    errors_ += e.Text() + "\n";
    return e;
  }

  // Athena requests are found by their target and STS requests by their action. Nothing here
  // clears the log, so the counts grow over a test: after a second call the new entry is at index
  // 1.
  std::vector<Entry> Log(const std::string& what) {
    auto log = fake_->ReceivedRequests();
    EXPECT_TRUE(log.ok());
    std::vector<Entry> out;
    if (!log.ok()) return out;
    for (const auto& r : *log) {
      if (r.target == what || r.action == what) out.push_back(ToEntry(r));
    }
    return out;
  }

  TempDir dir_;
  MountedCredentialFiles files_;
  std::shared_ptr<IsolatedAPIClient> client_ = std::make_shared<IsolatedAPIClient>();
  // Held by pointer so that capturing starts in SetUp and ends in TearDown, after the text has
  // been read.
  std::unique_ptr<LogCapture> logs_;
  std::string errors_;
};

TEST_F(AWSAuthFakeTest, StaticKeysAndUserAgent) {
  ScopedEnv version("TV_VERSION", "11.0.0");
  ScopedEnv amt("AMAZON_MANAGED_TAVOLIN", nullptr);
  Settings s = Keys("eu-west-1");
  s.SessionToken = "";
  ASSERT_FALSE(ListWorkGroups(Policy({}), s));
  auto athena = Log("AmazonAthena.ListWorkGroups");
  ASSERT_EQ(athena.size(), 1u);
  EXPECT_EQ(athena[0].signature, "ok");
  EXPECT_EQ(athena[0].akid, "AKIDSTATIC");
  EXPECT_EQ(athena[0].region, "eu-west-1");
  EXPECT_EQ(athena[0].service, "athena");
  // The entries in their order: the library, the runtime, the plugin, the host, AMT.
  const std::string& ua = athena[0].user_agent;
  size_t lib = ua.find("tv-aws/1.0.0");
  size_t runtime = ua.find("linux;)");
  size_t plugin = ua.find("athena/1.2.3-test");
  size_t host = ua.find("Tavolin/11.0.0");
  size_t amt_entry = ua.find("AMT/false");
  // Checking the last entry alone is enough to prove that the others are present: find gives npos,
  // the largest size_t, for a missing one, and that fails the less-than comparison with its
  // successor.
  ASSERT_NE(amt_entry, std::string::npos) << ua;
  EXPECT_LT(lib, runtime) << ua;
  EXPECT_LT(runtime, plugin) << ua;
  EXPECT_LT(plugin, host) << ua;
  EXPECT_LT(host, amt_entry) << ua;
}

TEST_F(AWSAuthFakeTest, RoleAssumedFromOptInRegionIsSignedForUSEast1) {
  Settings s = Keys("me-south-1");
  s.AssumeRoleARN = kRoleARN;
  s.ExternalID = "ext-0001";
  ASSERT_FALSE(ListWorkGroups(Policy({{"AWS_AUTH_SESSION_DURATION", "30m"}}), s));
  auto sts = Log("AssumeRole");
  ASSERT_EQ(sts.size(), 1u);
  EXPECT_EQ(sts[0].signature, "ok");
  EXPECT_EQ(sts[0].akid, "AKIDSTATIC");
  EXPECT_EQ(sts[0].region, "us-east-1");
  EXPECT_EQ(sts[0].service, "sts");
  EXPECT_EQ(sts[0].params["RoleArn"], kRoleARN);
  EXPECT_EQ(sts[0].params["ExternalId"], "ext-0001");
  // The policy's "30m" is 30 * 60 = 1800 seconds.
  EXPECT_EQ(sts[0].params["DurationSeconds"], "1800");
  auto athena = Log("AmazonAthena.ListWorkGroups");
  ASSERT_EQ(athena.size(), 1u);
  EXPECT_EQ(athena[0].signature, "ok");
  // STS was called with the static key and Athena with the key STS returned. The data source's own
  // region is kept for Athena although STS was signed for another.
  EXPECT_EQ(athena[0].akid, "ASIAROLE");
  EXPECT_EQ(athena[0].region, "me-south-1");

  // From a standard region STS is asked in that region; no external ID is sent when empty, and
  // the default session duration is requested.
  s = Keys("eu-west-1");
  s.AssumeRoleARN = kRoleARN;
  ASSERT_FALSE(ListWorkGroups(Policy({}), s));
  sts = Log("AssumeRole");
  ASSERT_EQ(sts.size(), 2u);
  EXPECT_EQ(sts[1].region, "eu-west-1");
  EXPECT_EQ(sts[1].params.count("ExternalId"), 0u);
  EXPECT_EQ(sts[1].params["DurationSeconds"], "900");
}

TEST_F(AWSAuthFakeTest, HostManagedRoleWithMountedFiles) {
  dir_.Write("access-key-id", "AKIDMOUNTED\n");
  // The space and the newline around the secret must be stripped when the file is read: signing
  // with them included would not give the signature the fake expects.
  dir_.Write("secret-access-key", std::string(" ") + kMountedSecret + "\n");
  Context ctx = Policy({{"AWS_AUTH_AllowedAuthProviders", "tavolin_assume_role"},
                        {"AWS_AUTH_EXTERNAL_ID", "host-ext"}});
  Settings s;
  s.LegacyAuthType = awsds::AuthType::kTavolinAssumeRole;
  s.Region = "us-west-2";
  s.Endpoint = fake_->URL();
  s.AssumeRoleARN = kRoleARN;
  s.ExternalID = "ignored-for-this-type";
  s.UsePerDatasourceExternalID = true;  // but no per-data-source ID: the host's is sent
  ASSERT_FALSE(ListWorkGroups(ctx, s));
  auto sts = Log("AssumeRole");
  ASSERT_EQ(sts.size(), 1u);
  EXPECT_EQ(sts[0].signature, "ok");
  EXPECT_EQ(sts[0].akid, "AKIDMOUNTED");
  EXPECT_EQ(sts[0].params["ExternalId"], "host-ext");
  // The mounted key signs just the STS request, and the role's key signs the Athena request.
  EXPECT_EQ(Log("AmazonAthena.ListWorkGroups").at(0).akid, "ASIAROLE");

  // UsePerDatasourceExternalID is still set from above, so this ID now takes the place of the
  // host's.
  s.TavolinExternalID = "ds-ext";
  ASSERT_FALSE(ListWorkGroups(ctx, s));
  sts = Log("AssumeRole");
  ASSERT_EQ(sts.size(), 2u);
  EXPECT_EQ(sts[1].params["ExternalId"], "ds-ext");

  // Without a role the mounted keys sign the Athena call themselves.
  s.AssumeRoleARN.clear();
  ASSERT_FALSE(ListWorkGroups(ctx, s));
  auto athena = Log("AmazonAthena.ListWorkGroups");
  // Three successful calls so far, two with the role and one without, so index 2 is the call
  // without it.
  ASSERT_EQ(athena.size(), 3u);
  EXPECT_EQ(athena[2].signature, "ok");
  EXPECT_EQ(athena[2].akid, "AKIDMOUNTED");
  EXPECT_THAT(logs_->Text(), HasSubstr("using mounted source credentials for Tavolin Assume Role"));

  // An emptied file fails the call that needs the credentials.
  dir_.Write("secret-access-key", "\n");
  s.Region = "us-east-2";  // another configuration
  Error e = ListWorkGroups(ctx, s);
  ASSERT_TRUE(e);
  EXPECT_THAT(e.Text(),
              HasSubstr("credential file \"" + files_.SecretAccessKeyPath + "\" is empty"));
}

TEST_F(AWSAuthFakeTest, HostManagedRoleFallsBackToProfile) {
  // The space after the comma in the list of allowed providers must not keep the second one from
  // being recognised.
  Context ctx = Policy({{"AWS_AUTH_AllowedAuthProviders", "keys, tavolin_assume_role"}});
  Settings s;
  s.AuthType = "tavolin_assume_role";
  s.Region = "eu-central-1";
  s.Endpoint = fake_->URL();
  // The file holds two profiles with different keys, so the access key in the log tells which was
  // read: AKIDPROFILE comes from assume_role_credentials, AKIDSTATIC would mean the default
  // profile.
  s.CredentialsPath = dir_.Write("credentials",
                                 "[default]\naws_access_key_id = AKIDSTATIC\n"
                                 "aws_secret_access_key = " +
                                     std::string(kStaticSecret) +
                                     "\n[assume_role_credentials]\n"
                                     "aws_access_key_id = AKIDPROFILE\naws_secret_access_key = " +
                                     kProfileSecret + "\n");
  ASSERT_FALSE(ListWorkGroups(ctx, s));
  auto athena = Log("AmazonAthena.ListWorkGroups");
  ASSERT_EQ(athena.size(), 1u);
  EXPECT_EQ(athena[0].signature, "ok");
  EXPECT_EQ(athena[0].akid, "AKIDPROFILE");
  EXPECT_THAT(logs_->Text(), HasSubstr("falling back to shared profile"));
}

TEST_F(AWSAuthFakeTest, ProxiesCarryTheCalls) {
  fakes::Socks5ServerOptions so;
  so.username = "proxy-user";
  so.password = kProxyPassword;
  fakes::Socks5Server socks(so);
  std::string fake_hostport = fake_->URL().substr(std::string("http://").size());

  // Per-data-source proxy: only when the host allows it.
  Settings s = Keys("eu-west-1");
  s.PerDatasourceProxySettings =
      DatasourceProxySettings{"url", "socks5://" + socks.address(), "proxy-user", kProxyPassword};
  // The setting is ignored without the host's permission rather than rejected: the call succeeds
  // directly and the proxy sees no target.
  ASSERT_FALSE(ListWorkGroups(Policy({}), s));
  EXPECT_TRUE(socks.targets().empty());
  ASSERT_FALSE(ListWorkGroups(Policy({{"AWS_AUTH_PerDatasourceHTTPProxyEnabled", "true"}}), s));
  EXPECT_THAT(socks.targets(), Contains(fake_hostport));
  EXPECT_THAT(socks.users(), Contains("proxy-user"));

  // A wrong proxy password fails the call without showing the password.
  s.PerDatasourceProxySettings->ProxyPassword = std::string(kProxyPassword) + "-wrong";
  s.Region = "eu-west-2";
  Error e = ListWorkGroups(Policy({{"AWS_AUTH_PerDatasourceHTTPProxyEnabled", "true"}}), s);
  ASSERT_TRUE(e);
  // A lower bound, because the number of connection attempts behind one failing call is not fixed
  // here.
  EXPECT_GE(socks.handshakes_failed(), 1) << e.Text();
  EXPECT_THAT(e.Text(), HasSubstr("SOCKS5"));

  // The host's secure SOCKS proxy.
  size_t before = socks.targets().size();
  Settings secure = Keys("us-east-2");
  proxy::Options po;
  po.Enabled = true;
  po.Auth = proxy::AuthOptions{"proxy-user", kProxyPassword};
  po.ClientCfg = config::ClientCfg{};
  po.ClientCfg->ProxyAddress = socks.address();
  po.ClientCfg->AllowInsecure = true;
  secure.ProxyOptions = po;
  // The policy is empty on purpose: the permission needed for a per-data-source proxy does not
  // apply to this one.
  ASSERT_FALSE(ListWorkGroups(Policy({}), secure));
  // Compared with the count taken before, since the earlier call through the proxy has already
  // recorded a target.
  EXPECT_EQ(socks.targets().size(), before + 1);
}

}  // namespace
}  // namespace tv::aws::awsauth
