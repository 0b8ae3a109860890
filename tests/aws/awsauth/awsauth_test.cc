// AWS authentication settings: the cache key, the option builders, the host-managed source
// credentials, and the configuration provider's policy checks and cache (no network).
#include <map>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/time/time.h"
#include "aws/awsauth/config_provider.h"
#include "aws/awsauth/settings.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/backend/httpclient/client.h"
#include "sdk/backend/httpclient/transport.h"
#include "sdk/errorsource/errorsource.h"
#include "test_util.h"

namespace tv::aws::awsauth {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testutil::IsolatedAPIClient;
using testutil::LogCapture;
using testutil::Policy;
using testutil::ScopedEnv;
using testutil::TempDir;

// The pinned values were computed with an independent FNV-1 (64-bit) implementation over the
// documented field sequence.
TEST(SettingsHashTest, PinnedValues) {
  Settings empty;
  EXPECT_EQ(empty.Hash(), 0x27340805dcb9af08ull);

  Settings keys;
  keys.AuthType = "keys";
  keys.AccessKey = "AKID";
  keys.SecretKey = "SECRET";
  keys.Region = "us-east-1";
  keys.UsePerDatasourceExternalID = true;
  EXPECT_EQ(keys.Hash(), 0x85b91c9179371443ull);

  Settings full;
  full.LegacyAuthType = awsds::AuthType::kSharedCreds;  // enters as its name "credentials"
  full.Region = "eu-west-1";
  full.CredentialsPath = "/p/creds";
  full.CredentialsProfile = "prof";
  full.AssumeRoleARN = "arn:aws:iam::1:role/r";
  full.Endpoint = "http://h";
  full.ExternalID = "ext";
  full.TavolinExternalID = "tvext";
  full.UsePerDatasourceExternalID = false;
  full.PerDatasourceProxySettings = DatasourceProxySettings{"url", "http://proxy:3128", "u", "p"};
  EXPECT_EQ(full.Hash(), 0xe65342826b8e04daull);
}

TEST(SettingsHashTest, WhichFieldsEnter) {
  Settings base;
  base.AuthType = "keys";
  base.AccessKey = "AKID";
  base.SecretKey = "SECRET";
  const uint64_t h = base.Hash();

  std::vector<std::pair<const char*, void (*)(Settings&)>> entering = {
      {"AuthType", [](Settings& s) { s.AuthType = "default"; }},
      {"AccessKey", [](Settings& s) { s.AccessKey = "x"; }},
      {"SecretKey", [](Settings& s) { s.SecretKey = "x"; }},
      {"Region", [](Settings& s) { s.Region = "x"; }},
      {"CredentialsPath", [](Settings& s) { s.CredentialsPath = "x"; }},
      {"CredentialsProfile", [](Settings& s) { s.CredentialsProfile = "x"; }},
      {"AssumeRoleARN", [](Settings& s) { s.AssumeRoleARN = "x"; }},
      {"Endpoint", [](Settings& s) { s.Endpoint = "x"; }},
      {"ExternalID", [](Settings& s) { s.ExternalID = "x"; }},
      {"TavolinExternalID", [](Settings& s) { s.TavolinExternalID = "x"; }},
      {"UsePerDatasourceExternalID", [](Settings& s) { s.UsePerDatasourceExternalID = true; }},
      {"ProxyType",
       [](Settings& s) {
         s.PerDatasourceProxySettings = DatasourceProxySettings{"url", "", "", ""};
       }},
      {"ProxyPassword",
       [](Settings& s) {
         s.PerDatasourceProxySettings = DatasourceProxySettings{"", "", "", "x"};
       }},
  };
  for (const auto& [name, change] : entering) {
    Settings s = base;
    change(s);
    EXPECT_NE(s.Hash(), h) << name;
  }
  std::vector<std::pair<const char*, void (*)(Settings&)>> ignored = {
      {"SessionToken", [](Settings& s) { s.SessionToken = "x"; }},
      {"UserAgent", [](Settings& s) { s.UserAgent = "athena"; }},
      {"HTTPClient", [](Settings& s) { s.HTTPClient = std::make_shared<httpclient::Client>(); }},
      {"ProxyOptions", [](Settings& s) { s.ProxyOptions = proxy::Options{}; }},
      // Present but empty proxy settings add no bytes.
      {"empty proxy settings",
       [](Settings& s) { s.PerDatasourceProxySettings = DatasourceProxySettings{}; }},
      {"UsePerDatasourceExternalID false",
       [](Settings& s) { s.UsePerDatasourceExternalID = false; }},
      {"same type by number",
       [](Settings& s) {
         s.AuthType.clear();
         s.LegacyAuthType = awsds::AuthType::kKeys;
       }},
  };
  for (const auto& [name, change] : ignored) {
    Settings s = base;
    change(s);
    EXPECT_EQ(s.Hash(), h) << name;
  }
}

TEST(SettingsTest, EffectiveAuthType) {
  struct Case {
    std::string auth_type;
    int legacy;
    const char* want;
  } cases[] = {{"", 0, "default"},
               {"", 1, "credentials"},
               {"", 2, "keys"},
               {"", 3, "ec2_iam_role"},
               {"", 4, "tavolin_assume_role"},
               {"", 7, "unknown"},
               {"", -1, "unknown"},
               {"keys", 0, "keys"},
               {"anything", 2, "anything"}};
  for (const auto& c : cases) {
    Settings s;
    s.AuthType = c.auth_type;
    s.LegacyAuthType = awsds::AuthType(c.legacy);
    EXPECT_EQ(s.GetAuthType(), c.want) << c.auth_type << " " << c.legacy;
  }
}

LoadOptions Apply(const LoadOptionsFunc& f) {
  LoadOptions o;
  Error e = f(o);
  EXPECT_FALSE(e) << e.Text();
  return o;
}

TEST(SettingsTest, RegionAndEndpointOptions) {
  struct RegionCase {
    const char* region;
    std::optional<std::string> want;
  } regions[] = {{"", std::nullopt}, {"default", std::nullopt}, {"eu-west-1", "eu-west-1"}};
  for (const auto& c : regions) {
    Settings s;
    s.Region = c.region;
    EXPECT_EQ(Apply(s.WithRegion()).Region, c.want) << c.region;
  }
  struct EndpointCase {
    const char* endpoint;
    std::string base;
    std::optional<bool> fips;
  } endpoints[] = {
      {"", "", std::nullopt},
      {"default", "", std::nullopt},
      {"https://athena.eu-west-1.amazonaws.com", "https://athena.eu-west-1.amazonaws.com",
       std::nullopt},
      {"https://athena-fips.us-east-1.amazonaws.com", "", true},
      {"https://sts.us-east-1.amazonaws.com", "", std::nullopt},
      {"https://sts-fips.us-east-1.amazonaws.com", "", true},
      {"sts.amazonaws.com", "", std::nullopt},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000", std::nullopt},
  };
  for (const auto& c : endpoints) {
    Settings s;
    s.Endpoint = c.endpoint;
    LoadOptions o = Apply(s.WithEndpoint());
    EXPECT_EQ(o.BaseEndpoint, c.base) << c.endpoint;
    EXPECT_EQ(o.UseFIPSEndpoint, c.fips) << c.endpoint;
  }
}

TEST(SettingsTest, UserAgentEntriesInOrder) {
  {
    ScopedEnv version("TV_VERSION", "11.2.0");
    ScopedEnv amt("AMAZON_MANAGED_TAVOLIN", "");
    Settings s;
    s.UserAgent = "athena";
    LoadOptions o = Apply(s.WithUserAgent());
    ASSERT_EQ(o.UserAgent.size(), 5u);
    EXPECT_EQ(o.UserAgent[0].Key, kSDKName);
    EXPECT_EQ(o.UserAgent[0].Value, kSDKVersion);
    EXPECT_TRUE(absl::StartsWith(o.UserAgent[1].Key, "(")) << o.UserAgent[1].Key;
    EXPECT_TRUE(absl::EndsWith(o.UserAgent[1].Key, "; linux;)")) << o.UserAgent[1].Key;
    EXPECT_EQ(o.UserAgent[2].Key, "athena");
    EXPECT_EQ(o.UserAgent[2].Value, "dev");  // this program stores no build information
    EXPECT_EQ(o.UserAgent[3].Key, "Tavolin");
    EXPECT_EQ(o.UserAgent[3].Value, "11.2.0");
    EXPECT_EQ(o.UserAgent[4].Key, "AMT");
    EXPECT_EQ(o.UserAgent[4].Value, "true");  // set, even to the empty text
  }
  ScopedEnv version("TV_VERSION", nullptr);
  ScopedEnv amt("AMAZON_MANAGED_TAVOLIN", nullptr);
  Settings s;
  LoadOptions o = Apply(s.WithUserAgent());
  ASSERT_EQ(o.UserAgent.size(), 4u);
  EXPECT_EQ(o.UserAgent[2].Key, "Tavolin");
  EXPECT_EQ(o.UserAgent[2].Value, "?");
  EXPECT_EQ(o.UserAgent[3].Value, "false");
}

TEST(SettingsTest, SharedCredentialsAndStaticKeys) {
  Settings s;
  LoadOptions o = Apply(s.WithSharedCredentials());
  EXPECT_EQ(o.SharedConfigProfile, "");
  EXPECT_TRUE(o.SharedCredentialsFiles.empty());
  s.CredentialsProfile = "prod";
  s.CredentialsPath = "/etc/creds";
  o = Apply(s.WithSharedCredentials());
  EXPECT_EQ(o.SharedConfigProfile, "prod");
  EXPECT_EQ(o.SharedCredentialsFiles, std::vector<std::string>{"/etc/creds"});

  s.AccessKey = "AKIDSTATIC";
  s.SecretKey = "static-secret";
  s.SessionToken = "static-token";
  o = Apply(s.WithStaticCredentials(NewAWSAPIClient()));
  ASSERT_NE(o.Credentials, nullptr);
  auto c = o.Credentials->Retrieve(Context::Background());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->AccessKeyID, "AKIDSTATIC");
  EXPECT_EQ(c->SecretAccessKey, "static-secret");
  EXPECT_EQ(c->SessionToken, "static-token");
}

TEST(ProxyUrlTest, ParsesAndAttachesUserInformation) {
  auto u = GetProxyUrl("url", "http://proxy.local:3128", "user", "p@ss:word");
  ASSERT_TRUE(u.ok()) << u.error().Text();
  EXPECT_EQ(u->Scheme, "http");
  EXPECT_EQ(u->Host, "proxy.local:3128");
  EXPECT_EQ(u->String(), "http://user:p%40ss%3Aword@proxy.local:3128");
  EXPECT_EQ(u->Redacted(), "http://user:xxxxx@proxy.local:3128");
  // Only both together are attached.
  u = GetProxyUrl("url", "socks5://[::1]:1080", "user", "");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->String(), "socks5://[::1]:1080");
  u = GetProxyUrl("url", "http://a:b@proxy/", "", "");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Username, "a");
  EXPECT_EQ(u->Password, "b");
  EXPECT_EQ(u->String(), "http://a:b@proxy/");

  for (const char* bad : {"proxy.local:3128", "://x", "1http://x", "http://host:80a",
                          "http://u:hidden-pw@host:x1", "http://host\n", "http://[::1"}) {
    auto r = GetProxyUrl("url", bad, "user", "secret-pw");
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(backend::IsDownstreamError(r.error())) << bad;
    EXPECT_TRUE(absl::StartsWith(r.error().Text(), "parse ")) << r.error().Text();
    EXPECT_THAT(r.error().Text(), Not(HasSubstr("hidden-pw")));
    EXPECT_THAT(r.error().Text(), Not(HasSubstr("secret-pw")));
  }
}

TEST(TavolinAssumeRoleProviderTest, ReadsTrimmedFilesAndExpires) {
  TempDir dir;
  MountedCredentialFiles files{dir.path() + "/access-key-id", dir.path() + "/secret-access-key"};
  absl::Time now = absl::FromUnixSeconds(1700000000);
  TavolinAssumeRoleProvider p(files, absl::Minutes(15), [&] { return now; });

  auto c = p.Retrieve(Context::Background());
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(absl::StartsWith(c.error().Text(), "failed to read AWS access key file: "))
      << c.error().Text();

  dir.Write("access-key-id", "  AKIDMOUNTED\n");
  c = p.Retrieve(Context::Background());
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(absl::StartsWith(c.error().Text(), "failed to read AWS secret key file: "))
      << c.error().Text();

  dir.Write("secret-access-key", " \n\t ");
  c = p.Retrieve(Context::Background());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "credential file \"" + files.SecretAccessKeyPath + "\" is empty");

  dir.Write("secret-access-key", "\tmounted-secret \n");
  c = p.Retrieve(Context::Background());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->AccessKeyID, "AKIDMOUNTED");
  EXPECT_EQ(c->SecretAccessKey, "mounted-secret");
  EXPECT_EQ(c->SessionToken, "");
  EXPECT_EQ(c->Source, "TavolinAssumeRoleProvider");
  EXPECT_TRUE(c->CanExpire);
  EXPECT_EQ(c->Expires, now + absl::Minutes(15));

  dir.Write("access-key-id", "");
  c = p.Retrieve(Context::Background());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "credential file \"" + files.AccessKeyIDPath + "\" is empty");
}

TEST(TavolinAssumeRoleOptionTest, MountedFilesOrFallbackProfile) {
  TempDir dir;
  MountedCredentialFiles files{dir.path() + "/access-key-id", dir.path() + "/secret-access-key"};
  Settings s;
  s.CredentialsPath = dir.path() + "/credentials";
  {
    LogCapture logs;
    LoadOptions o = Apply(s.WithTavolinAssumeRole(Context::Background(), NewAWSAPIClient(), files));
    EXPECT_EQ(o.Credentials, nullptr);
    EXPECT_EQ(o.SharedConfigProfile, "assume_role_credentials");
    EXPECT_EQ(o.SharedCredentialsFiles, std::vector<std::string>{s.CredentialsPath});
    EXPECT_THAT(logs.Text(),
                HasSubstr(R"("@message":"mounted source credentials not found for Tavolin Assume )"
                          R"(Role, falling back to shared profile")"));
    EXPECT_THAT(logs.Text(), HasSubstr(R"("profile":"assume_role_credentials")"));
  }
  dir.Write("access-key-id", "AKIDMOUNTED");
  dir.Write("secret-access-key", "mounted-secret");
  LogCapture logs;
  LoadOptions o = Apply(s.WithTavolinAssumeRole(Context::Background(), NewAWSAPIClient(), files));
  ASSERT_NE(o.Credentials, nullptr);
  EXPECT_EQ(o.SharedConfigProfile, "");
  EXPECT_THAT(logs.Text(), HasSubstr("using mounted source credentials for Tavolin Assume Role"));
  auto c = o.Credentials->Retrieve(Context::Background());
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->AccessKeyID, "AKIDMOUNTED");
  EXPECT_EQ(c->Source, "TavolinAssumeRoleProvider");
}

TEST(AssumeRoleOptionTest, OptInRegionsUseUSEast1) {
  struct Case {
    const char* region;
    const char* sts_region;
  } cases[] = {{"me-south-1", "us-east-1"},
               {"ap-east-2", "us-east-1"},
               {"mx-central-1", "us-east-1"},
               {"eu-west-1", "eu-west-1"},
               {"us-east-2", "us-east-2"}};
  for (const auto& c : cases) {
    auto client = std::make_shared<IsolatedAPIClient>();
    Config cfg;
    cfg.Region = c.region;
    Settings s;
    s.AssumeRoleARN = "arn:aws:iam::123456789012:role/r";
    LoadOptions o = Apply(s.WithAssumeRole(cfg, client, absl::Minutes(30)));
    ASSERT_NE(o.Credentials, nullptr);
    ASSERT_EQ(client->sts_regions.size(), 1u);
    EXPECT_EQ(client->sts_regions[0], c.sts_region) << c.region;
    EXPECT_EQ(client->assume_role_providers.load(), 1);
  }
}

TEST(HTTPClientOptionTest, ClientChoiceAndProxies) {
  auto plain = std::make_shared<httpclient::Client>();
  auto plain_transport = httpclient::NewHTTPTransport();
  plain->Transport = httpclient::Transport::AsRoundTripper(plain_transport);
  plain->Timeout = absl::Seconds(7);
  awsds::AuthSettings allow;
  allow.PerDatasourceHTTPProxyEnabled = true;

  // No proxy: the given client as it is; none given: a client with the default options.
  Settings s;
  s.HTTPClient = plain;
  EXPECT_EQ(Apply(s.WithHTTPClientFromAuthSettings(allow)).HTTPClient, plain);
  Settings none;
  auto created = Apply(none.WithHTTPClientFromAuthSettings(allow)).HTTPClient;
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->Timeout, absl::Seconds(30));

  // "url": a transport of its own with the proxy; the given client's transport is unchanged.
  s.PerDatasourceProxySettings = DatasourceProxySettings{"url", "http://proxy:3128", "u", "pw"};
  auto c = Apply(s.WithHTTPClientFromAuthSettings(allow)).HTTPClient;
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c, plain);
  EXPECT_EQ(c->Timeout, absl::Seconds(7));
  auto t = httpclient::Transport::FromRoundTripper(c->Transport);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(t, plain_transport);
  EXPECT_EQ(t->ProxyURL, "http://u:pw@proxy:3128");
  EXPECT_FALSE(t->ProxyFromEnvironment);
  EXPECT_EQ(plain_transport->ProxyURL, "");
  EXPECT_TRUE(plain_transport->ProxyFromEnvironment);

  // Not allowed by the host, or "env": the client stays as given.
  awsds::AuthSettings deny;
  EXPECT_EQ(Apply(s.WithHTTPClientFromAuthSettings(deny)).HTTPClient, plain);
  s.PerDatasourceProxySettings->ProxyType = "env";
  EXPECT_EQ(Apply(s.WithHTTPClientFromAuthSettings(allow)).HTTPClient, plain);

  // "none": direct connections; another type leaves the transport's proxy as it was.
  s.PerDatasourceProxySettings->ProxyType = "none";
  t = httpclient::Transport::FromRoundTripper(
      Apply(s.WithHTTPClientFromAuthSettings(allow)).HTTPClient->Transport);
  ASSERT_NE(t, nullptr);
  EXPECT_FALSE(t->ProxyFromEnvironment);
  EXPECT_EQ(t->ProxyURL, "");
  s.PerDatasourceProxySettings->ProxyType = "other";
  t = httpclient::Transport::FromRoundTripper(
      Apply(s.WithHTTPClientFromAuthSettings(allow)).HTTPClient->Transport);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->ProxyFromEnvironment);

  // No client given and a proxy: a standard transport with the defaults is created.
  none.PerDatasourceProxySettings = DatasourceProxySettings{"none", "", "", ""};
  t = httpclient::Transport::FromRoundTripper(
      Apply(none.WithHTTPClientFromAuthSettings(allow)).HTTPClient->Transport);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->DialTimeout, absl::Seconds(30));
  EXPECT_EQ(t->IdleConnTimeout, absl::Seconds(90));
  EXPECT_EQ(t->MaxIdleConns, 100);
  EXPECT_TRUE(t->ForceAttemptHTTP2);

  // A client whose transport is a middleware chain cannot be given a proxy.
  Settings chained;
  auto mw = httpclient::New();
  ASSERT_TRUE(mw.ok());
  chained.HTTPClient = mw.value();
  chained.PerDatasourceProxySettings = DatasourceProxySettings{"none", "", "", ""};
  LoadOptions o;
  Error e = chained.WithHTTPClientFromAuthSettings(allow)(o);
  ASSERT_TRUE(e);
  EXPECT_THAT(e.Text(), HasSubstr("not a standard HTTP transport"));

  // A proxy URL that does not parse fails the option, marked downstream.
  s.PerDatasourceProxySettings = DatasourceProxySettings{"url", "proxy:3128", "u", "pw-secret"};
  e = s.WithHTTPClientFromAuthSettings(allow)(o);
  ASSERT_TRUE(e);
  EXPECT_TRUE(backend::IsDownstreamError(e));
  EXPECT_THAT(e.Text(), Not(HasSubstr("pw-secret")));

  // Secure SOCKS proxy options that cannot be set up.
  Settings socks;
  socks.HTTPClient = plain;
  proxy::Options po;
  po.Enabled = true;
  po.ClientCfg = config::ClientCfg{};
  po.ClientCfg->ProxyAddress = "127.0.0.1:1";
  socks.ProxyOptions = po;
  e = socks.WithHTTPClientFromAuthSettings(deny)(o);
  ASSERT_TRUE(e);
  EXPECT_TRUE(absl::StartsWith(e.Text(), "error configuring Secure Socks proxy for Transport: "))
      << e.Text();
}

// ---------------------------------------------------------------------------------------------
// The configuration provider.

Settings Keys() {
  Settings s;
  s.LegacyAuthType = awsds::AuthType::kKeys;
  s.AccessKey = "AKIDSTATIC";
  s.SecretKey = "static-secret";
  s.Region = "eu-west-1";
  return s;
}

TEST(ConfigProviderTest, PolicyErrorsAreDownstreamAndLoadNothing) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> policy;
    std::function<void(Settings&)> change;
    const char* want;
  } cases[] = {
      {"ec2 role not allowed by default",
       {},
       [](Settings& s) { s.AuthType = "ec2_iam_role"; },
       "trying to use non-allowed auth method ec2_iam_role"},
      {"host-managed role not allowed by default",
       {},
       [](Settings& s) { s.LegacyAuthType = awsds::AuthType::kTavolinAssumeRole; },
       "trying to use non-allowed auth method tavolin_assume_role"},
      {"unknown number",
       {},
       [](Settings& s) { s.LegacyAuthType = awsds::AuthType(7); },
       "trying to use non-allowed auth method unknown"},
      {"unknown number allowed by name",
       {{"AWS_AUTH_AllowedAuthProviders", "unknown"}},
       [](Settings& s) { s.LegacyAuthType = awsds::AuthType(7); },
       "unknown auth type: unknown"},
      {"keys removed from the list",
       {{"AWS_AUTH_AllowedAuthProviders", "default"}},
       [](Settings&) {},
       "trying to use non-allowed auth method keys"},
      {"role assumption disabled",
       {{"AWS_AUTH_AssumeRoleEnabled", "false"}},
       [](Settings& s) { s.AssumeRoleARN = "arn:aws:iam::1:role/r"; },
       "trying to use assume role but it is disabled in tavolin config"},
  };
  for (const auto& c : cases) {
    auto client = std::make_shared<IsolatedAPIClient>();
    auto provider = NewConfigProvider(client);
    Settings s = Keys();
    c.change(s);
    auto cfg = provider->GetConfig(Policy(c.policy), s);
    ASSERT_FALSE(cfg.ok()) << c.name;
    EXPECT_EQ(cfg.error().Text(), c.want) << c.name;
    EXPECT_TRUE(backend::IsDownstreamError(cfg.error())) << c.name;
    EXPECT_EQ(client->loads.load(), 0) << c.name;
  }
}

TEST(ConfigProviderTest, CacheByHashAndPolicyOnEveryCall) {
  LogCapture logs;
  auto client = std::make_shared<IsolatedAPIClient>();
  auto provider = NewConfigProvider(client);
  Context ctx = Policy({});

  Settings a = Keys();
  a.SessionToken = "token-one";
  auto first = provider->GetConfig(ctx, a);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first->Region, "eu-west-1");
  EXPECT_EQ(client->loads.load(), 1);

  // Only the session token differs: the same configuration, credentials included.
  Settings b = a;
  b.SessionToken = "token-two";
  auto second = provider->GetConfig(ctx, b);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(client->loads.load(), 1);
  EXPECT_EQ(second->Credentials, first->Credentials);

  // Keys whose fields run together the same way share the hash but never the configuration.
  Settings joined_ab = Keys(), joined_a = Keys();
  joined_ab.AccessKey = "AKIDab";
  joined_ab.SecretKey = "c";
  joined_a.AccessKey = "AKIDa";
  joined_a.SecretKey = "bc";
  ASSERT_EQ(joined_ab.Hash(), joined_a.Hash());
  ASSERT_NE(joined_ab.CacheKey(), joined_a.CacheKey());
  auto ab = provider->GetConfig(ctx, joined_ab);
  auto a_bc = provider->GetConfig(ctx, joined_a);
  ASSERT_TRUE(ab.ok() && a_bc.ok());
  EXPECT_NE(a_bc->Credentials, ab->Credentials);
  EXPECT_EQ(a_bc->Credentials->Retrieve(ctx)->SecretAccessKey, "bc");
  EXPECT_EQ(client->loads.load(), 3);

  // A policy change is honoured for cached settings.
  auto denied = provider->GetConfig(Policy({{"AWS_AUTH_AllowedAuthProviders", "credentials"}}), a);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().Text(), "trying to use non-allowed auth method keys");

  // Another region is another configuration.
  Settings c = a;
  c.Region = "us-east-2";
  auto third = provider->GetConfig(ctx, c);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->Region, "us-east-2");
  EXPECT_EQ(client->loads.load(), 4);

  // A new provider has its own cache.
  auto other = NewConfigProvider(client);
  ASSERT_TRUE(other->GetConfig(ctx, a).ok());
  EXPECT_EQ(client->loads.load(), 5);

  std::string text = logs.Text();
  EXPECT_THAT(text, HasSubstr(R"("@level":"debug","@message":"creating new config")"));
  EXPECT_THAT(text, HasSubstr(R"("@message":"Using auth type: keys")"));
  EXPECT_THAT(text, HasSubstr(R"("@level":"debug","@message":"returning config from cache")"));
  for (const char* secret : {"static-secret", "token-one", "token-two"}) {
    EXPECT_THAT(text, Not(HasSubstr(secret)));
  }
}

TEST(ConfigProviderTest, ErrorsAreNotCachedAndRoleAssumptionLoadsTwice) {
  TempDir dir;
  auto client = std::make_shared<IsolatedAPIClient>();
  auto provider = NewConfigProvider(client);
  Settings s;
  s.LegacyAuthType = awsds::AuthType::kSharedCreds;
  s.CredentialsProfile = "prod";
  s.CredentialsPath = dir.path() + "/credentials";
  s.Region = "eu-west-1";
  auto cfg = provider->GetConfig(Policy({}), s);
  ASSERT_FALSE(cfg.ok());
  EXPECT_THAT(cfg.error().Text(), HasSubstr("prod"));

  dir.Write("credentials",
            "[prod]\naws_access_key_id = AKIDPROFILE\n"
            "aws_secret_access_key = profile-secret\n");
  cfg = provider->GetConfig(Policy({}), s);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  auto creds = cfg->Credentials->Retrieve(Context::Background());
  ASSERT_TRUE(creds.ok()) << creds.error().Text();
  EXPECT_EQ(creds->AccessKeyID, "AKIDPROFILE");

  // With a role: a second load whose credentials come from STS, not from the profile.
  int before = client->loads.load();
  s.AssumeRoleARN = "arn:aws:iam::123456789012:role/r";
  cfg = provider->GetConfig(Policy({}), s);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_EQ(client->loads.load(), before + 2);
  EXPECT_EQ(client->assume_role_providers.load(), 1);
  EXPECT_EQ(client->sts_regions, std::vector<std::string>{"eu-west-1"});
}

}  // namespace
}  // namespace tv::aws::awsauth
