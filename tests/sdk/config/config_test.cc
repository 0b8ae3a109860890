#include "sdk/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "sdk/backend/backend.h"
#include "sdk/backend/config_from_context.h"
#include "sdk/backend/useragent/useragent.h"
#include "sdk/log/log.h"

namespace tv::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TavolinCfg Cfg(std::map<std::string, std::string> m) { return TavolinCfg(std::move(m)); }

// Captures the default logger's records for one test.
class LogCapture {
 public:
  LogCapture() {
    prev_ = log::SetDefaultLogger(log::NewJsonLogger(
        log::Level::kTrace, [this](std::string_view line) { lines_.emplace_back(line); }));
  }
  ~LogCapture() { log::SetDefaultLogger(prev_); }
  std::string All() const {
    std::string s;
    for (const auto& l : lines_) s += l;
    return s;
  }

 private:
  std::shared_ptr<log::Logger> prev_;
  std::vector<std::string> lines_;
};

TEST(FeatureTogglesTest, SplitsAtCommasWithoutTrimming) {
  FeatureToggles t = Cfg({{kFeatureTogglesEnable, "a, b"}}).GetFeatureToggles();
  EXPECT_THAT(t.Enabled(), ElementsAre(" b", "a"));
  EXPECT_TRUE(t.IsEnabled("a"));
  EXPECT_TRUE(t.IsEnabled(" b"));
  EXPECT_FALSE(t.IsEnabled("b"));

  EXPECT_THAT(Cfg({{kFeatureTogglesEnable, ""}}).GetFeatureToggles().Enabled(), IsEmpty());
  EXPECT_THAT(TavolinCfg().GetFeatureToggles().Enabled(), IsEmpty());
  EXPECT_TRUE(Cfg({{kFeatureTogglesEnable, "x,ttlPluginInstanceManager"}})
                  .GetFeatureToggles()
                  .IsEnabled(kTTLPluginInstanceManager));
}

TEST(FeatureTogglesTest, ProcessSetIsReadFromTheEnvironmentOnce) {
  setenv("TV_INSTANCE_FEATURE_TOGGLES_ENABLE", "one,two", 1);
  const FeatureToggles& t = ProcessFeatureToggles();
  setenv("TV_INSTANCE_FEATURE_TOGGLES_ENABLE", "three", 1);
  EXPECT_THAT(ProcessFeatureToggles().Enabled(), ElementsAre("one", "two"));
  EXPECT_EQ(&t, &ProcessFeatureToggles());
  unsetenv("TV_INSTANCE_FEATURE_TOGGLES_ENABLE");
}

TEST(TavolinCfgTest, GetEqualAndDiff) {
  TavolinCfg a = Cfg({{"k1", "v1"}, {"k2", "v2"}, {"only_a", "x"}});
  TavolinCfg b = Cfg({{"k1", "v1"}, {"k2", "changed"}, {"only_b", ""}});
  EXPECT_EQ(a.Get("k1"), "v1");
  EXPECT_EQ(a.Get("missing"), "");
  EXPECT_TRUE(a.Equal(a));
  EXPECT_TRUE(TavolinCfg().Equal(Cfg({})));
  EXPECT_FALSE(a.Equal(b));
  EXPECT_THAT(a.Diff(b), ElementsAre("k2", "only_a", "only_b"));
  EXPECT_THAT(b.Diff(a), ElementsAre("k2", "only_a", "only_b"));
  EXPECT_THAT(a.Diff(a), IsEmpty());
  // A present empty value differs from an absent key.
  EXPECT_FALSE(Cfg({{"k", ""}}).Equal(TavolinCfg()));
  // The order of toggles inside one value is part of the value.
  EXPECT_FALSE(Cfg({{kFeatureTogglesEnable, "a,b"}}).Equal(Cfg({{kFeatureTogglesEnable, "b,a"}})));
}

TEST(TavolinCfgTest, AppURLFallsBackToTheEnvironmentOnlyWhenTheKeyIsAbsent) {
  setenv("TV_APP_URL", "http://env:3000", 1);
  auto present_empty = Cfg({{kAppURL, ""}}).AppURL();
  ASSERT_TRUE(present_empty.ok());
  EXPECT_EQ(*present_empty, "");
  EXPECT_EQ(*Cfg({{kAppURL, "http://cfg"}}).AppURL(), "http://cfg");
  EXPECT_EQ(*TavolinCfg().AppURL(), "http://env:3000");

  setenv("TV_APP_URL", "", 1);
  auto missing = TavolinCfg().AppURL();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(),
            "app URL not set in config. A more recent version of Tavolin may be required");
  unsetenv("TV_APP_URL");
  EXPECT_FALSE(TavolinCfg().AppURL().ok());
}

TEST(TavolinCfgTest, SQLReportsTheFirstProblem) {
  const std::map<std::string, std::string> valid = {
      {kSQLMaxOpenConnsDefault, "10"},
      {kSQLMaxIdleConnsDefault, "+2"},
      {kSQLMaxConnLifetimeSecondsDefault, "-1"},
      {kSQLRowLimit, "9223372036854775807"},
  };
  auto ok = Cfg(valid).SQL();
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->DefaultMaxOpenConns, 10);
  EXPECT_EQ(ok->DefaultMaxIdleConns, 2);
  EXPECT_EQ(ok->DefaultMaxConnLifetimeSeconds, -1);
  EXPECT_EQ(ok->RowLimit, INT64_MAX);

  struct Case {
    std::string key;
    std::optional<std::string> value;  // nullopt removes the key
    std::string want;
  } cases[] = {
      {kSQLMaxOpenConnsDefault, std::nullopt, "SQLDatasourceMaxOpenConnsDefault not set in config"},
      {kSQLMaxOpenConnsDefault, "", "SQLDatasourceMaxOpenConnsDefault config value is not a valid integer"},
      {kSQLMaxIdleConnsDefault, std::nullopt, "SQLDatasourceMaxIdleConnsDefault not set in config"},
      {kSQLMaxIdleConnsDefault, " 2", "SQLDatasourceMaxIdleConnsDefault config value is not a valid integer"},
      {kSQLMaxConnLifetimeSecondsDefault, std::nullopt, "SQLDatasourceMaxConnLifetimeDefault not set in config"},
      {kSQLMaxConnLifetimeSecondsDefault, "1.5", "SQLDatasourceMaxConnLifetimeDefault config value is not a valid integer"},
      {kSQLRowLimit, std::nullopt, "RowLimit not set in config"},
      {kSQLRowLimit, "abc", "RowLimit in config is not a valid integer"},
      {kSQLRowLimit, "9223372036854775808", "RowLimit in config is not a valid integer"},
      {kSQLRowLimit, "0x10", "RowLimit in config is not a valid integer"},
  };
  for (const Case& c : cases) {
    auto m = valid;
    if (c.value) {
      m[c.key] = *c.value;
    } else {
      m.erase(c.key);
    }
    auto r = Cfg(m).SQL();
    ASSERT_FALSE(r.ok()) << c.key;
    EXPECT_EQ(r.error().Text(), c.want) << c.key;
  }
  // All missing: the first key in order is reported.
  EXPECT_EQ(TavolinCfg().SQL().error().Text(), "SQLDatasourceMaxOpenConnsDefault not set in config");
}

TEST(TavolinCfgTest, ResponseLimitIsZeroUnlessANumber) {
  EXPECT_EQ(TavolinCfg().ResponseLimit(), 0);
  EXPECT_EQ(Cfg({{kResponseLimit, "abc"}}).ResponseLimit(), 0);
  EXPECT_EQ(Cfg({{kResponseLimit, ""}}).ResponseLimit(), 0);
  EXPECT_EQ(Cfg({{kResponseLimit, "1048576"}}).ResponseLimit(), 1048576);
}

TEST(TavolinCfgTest, ProxyNeedsExactlyTrue) {
  for (const char* v : {"TRUE", "True", "1", "", "yes"}) {
    auto r = Cfg({{kProxyEnabled, v}, {kProxyAddress, "p:1"}}).Proxy();
    ASSERT_TRUE(r.ok()) << v;
    EXPECT_FALSE(r->has_value()) << v;
  }
  auto none = TavolinCfg().Proxy();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  auto full = Cfg({{kProxyEnabled, "true"},
                   {kProxyAllowInsecure, "T"},
                   {kProxyRootCACertVals, "pem1,pem2"},
                   {kProxyRootCACert, "/a.pem /b.pem"},
                   {kProxyClientCert, "/c.pem"},
                   {kProxyClientCertVal, "certpem"},
                   {kProxyClientKey, "/k.pem"},
                   {kProxyClientKeyVal, "keypem"},
                   {kProxyAddress, "proxy:8080"},
                   {kProxyServerName, "proxy.local"}})
                  .Proxy();
  ASSERT_TRUE(full.ok()) << full.error().Text();
  ASSERT_TRUE(full->has_value());
  const ClientCfg& c = **full;
  EXPECT_TRUE(c.AllowInsecure);
  EXPECT_THAT(c.RootCAsVals, ElementsAre("pem1", "pem2"));
  EXPECT_THAT(c.RootCAs, ElementsAre("/a.pem", "/b.pem"));
  EXPECT_EQ(c.ClientCert, "/c.pem");
  EXPECT_EQ(c.ClientCertVal, "certpem");
  EXPECT_EQ(c.ClientKey, "/k.pem");
  EXPECT_EQ(c.ClientKeyVal, "keypem");
  EXPECT_EQ(c.ProxyAddress, "proxy:8080");
  EXPECT_EQ(c.ServerName, "proxy.local");

  auto minimal = Cfg({{kProxyEnabled, "true"}}).Proxy();
  ASSERT_TRUE(minimal.ok());
  ASSERT_TRUE(minimal->has_value());
  EXPECT_FALSE((*minimal)->AllowInsecure);
  EXPECT_THAT((*minimal)->RootCAs, IsEmpty());
  EXPECT_THAT((*minimal)->RootCAsVals, IsEmpty());

  auto bad = Cfg({{kProxyEnabled, "true"}, {kProxyAllowInsecure, "yes"}}).Proxy();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(),
            "parsing TV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE, value must be a boolean: "
            "parsing \"yes\": invalid syntax");
}

constexpr char kKeyA[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v\n"
    "-----END PRIVATE KEY-----\n";
constexpr char kKeyB[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8w\n"
    "-----END PRIVATE KEY-----\n";

TEST(TavolinCfgTest, ProxyHashFingerprintsThePrivateKeyBlock) {
  // Expected values: SHA-256 of the block bytes in standard Base64, computed with Python's
  // hashlib.
  LogCapture logs;
  std::string a = Cfg({{kProxyClientKeyVal, kKeyA}}).ProxyHash();
  EXPECT_EQ(a, "Tb3CsrYssAdJeFvIQgIjbbw3d9dGYGEbjliBLwz95sM=");
  EXPECT_EQ(Cfg({{kProxyClientKeyVal, std::string("leading text\n") + kKeyB}}).ProxyHash(),
            "xLnJJqOJxFFeN1zU16TIYXnX1uSgI4ZkjhBvE59RaFg=");
  EXPECT_THAT(a, ::testing::Not(HasSubstr("AAECAwQF")));
  EXPECT_EQ(logs.All(), "");
}

TEST(TavolinCfgTest, ProxyHashIsEmptyForUnusableKeys) {
  struct Case {
    std::string value;
    std::string warning;  // empty: no warning
  } cases[] = {
      {"", ""},
      {"not a pem at all", "ProxyHash(): key contents are not PEM-encoded"},
      {"-----BEGIN RSA PRIVATE KEY-----\nAAECAwQF\n-----END RSA PRIVATE KEY-----\n",
       "ProxyHash(): key contents are not PEM-encoded private key"},
      {"-----BEGIN PRIVATE KEY-----\nAAE=\n-----END PRIVATE KEY-----\n",
       "ProxyHash(): key contents too short"},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    EXPECT_EQ(Cfg({{kProxyClientKeyVal, c.value}}).ProxyHash(), "") << c.value;
    if (c.warning.empty()) {
      EXPECT_EQ(logs.All(), "");
    } else {
      EXPECT_THAT(logs.All(), HasSubstr("\"@level\":\"warn\""));
      EXPECT_THAT(logs.All(), HasSubstr("\"@message\":\"" + c.warning + "\""));
    }
  }
  EXPECT_EQ(TavolinCfg().ProxyHash(), "");
}

TEST(TavolinCfgTest, NeverReadAccessors) {
  EXPECT_EQ(TavolinCfg().ConcurrentQueryCount().error().Text(),
            "ConcurrentQueryCount not set in config");
  EXPECT_EQ(Cfg({{kConcurrentQueryCount, "x"}}).ConcurrentQueryCount().error().Text(),
            "ConcurrentQueryCount cannot be converted to integer");
  EXPECT_EQ(*Cfg({{kConcurrentQueryCount, "4"}}).ConcurrentQueryCount(), 4);
  EXPECT_EQ(TavolinCfg().UserFacingDefaultError().error().Text(),
            "UserFacingDefaultError not set in config");
  EXPECT_EQ(*Cfg({{kUserFacingDefaultError, "oops"}}).UserFacingDefaultError(), "oops");
  OpenFeatureConfig of = Cfg({{kOpenFeatureProviderURL, "http://of"},
                              {kOpenFeatureProviderType, "static"},
                              {kOpenFeatureCacheTTL, "1m"},
                              {kOpenFeatureContext, "a=b"}})
                             .OpenFeature();
  EXPECT_EQ(of.ProviderURL, "http://of");
  EXPECT_EQ(of.ProviderType, "static");
  EXPECT_EQ(of.CacheTTL, "1m");
  EXPECT_EQ(of.Context, "a=b");
}

TEST(FromContextTest, StoredConfigThenPluginContextThenEmpty) {
  Context bg = Context::Background();
  EXPECT_TRUE(FromContext(bg).Config().empty());

  backend::PluginContext pc;
  pc.TavolinConfig = Cfg({{"from", "plugin context"}});
  Context with_pc = backend::WithPluginContext(bg, pc);
  EXPECT_EQ(FromContext(with_pc).Get("from"), "plugin context");

  Context with_cfg = WithTavolinCfg(with_pc, Cfg({{"from", "middleware"}}));
  EXPECT_EQ(FromContext(with_cfg).Get("from"), "middleware");
  EXPECT_EQ(LookupTavolinCfg(with_pc), nullptr);
}

TEST(UserAgentTest, ParsesTheHostForm) {
  auto ua = useragent::UserAgent::Parse("Tavolin/10.4.0-pre (linux; amd64)");
  ASSERT_TRUE(ua.ok());
  EXPECT_EQ(ua->TavolinVersion(), "10.4.0-pre");
  EXPECT_EQ(ua->OS(), "linux");
  EXPECT_EQ(ua->Arch(), "amd64");
  EXPECT_EQ(ua->String(), "Tavolin/10.4.0-pre (linux; amd64)");
  for (const char* bad : {"Tavolin/10.4 (linux; amd64)", "Tavolin/10.4.0 (linux;amd64)",
                          "Other/10.4.0 (linux; amd64)", ""}) {
    auto r = useragent::UserAgent::Parse(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Text(), "invalid user agent format");
  }
}

}  // namespace
}  // namespace tv::config
