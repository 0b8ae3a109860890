/*
 * Checks how data source and app settings, given as JSON plus decrypted secrets, turn into HTTP
 * client options. ParseHTTPSettings is tested first for defaults, type handling and numbered
 * headers; the HTTPClientOptions tests then look at labels, credentials, TLS and proxy options.
 * Host-wide switches arrive through the plugin context that WithHostConfig puts into the Context.
 * Error converts to true when it holds a failure, so ASSERT_FALSE around a call means that the
 * call succeeded.
 */
#include <gtest/gtest.h>

#include "sdk/backend/httpclient/http_settings.h"

namespace tv::httpclient {
namespace {

// The fixed UID, name and type come back in the label and proxy assertions below, so they must
// change together.
backend::DataSourceInstanceSettings DS(std::string json,
                                       std::map<std::string, std::string> secure = {}) {
  backend::DataSourceInstanceSettings s;
  s.UID = "uid-7";
  s.Name = "My DS";
  s.Type = "athena";
  s.JSONData = std::move(json);
  s.DecryptedSecureJSONData = std::move(secure);
  return s;
}

// These host settings are reachable through the returned Context; a test that passes
// Context::Background() runs without them.
Context WithHostConfig(std::map<std::string, std::string> cfg) {
  backend::PluginContext pc;
  pc.TavolinConfig = config::TavolinCfg(std::move(cfg));
  return backend::WithPluginContext(Context::Background(), pc);
}

TEST(HTTPSettings, DefaultsAndParsing) {
  auto empty = ParseHTTPSettings("", {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Access, "proxy");
  EXPECT_EQ(empty->Timeout, absl::Seconds(30));
  EXPECT_EQ(empty->DialTimeout, absl::Seconds(10));
  EXPECT_EQ(empty->KeepAlive, absl::Seconds(30));
  EXPECT_EQ(empty->MaxIdleConns, 100);
  EXPECT_EQ(empty->IdleConnTimeout, absl::Seconds(90));
  EXPECT_FALSE(empty->BasicAuthEnabled);

  // An absent key keeps its default, but a key present with the wrong type does not: dialTimeout
  // as a string gives zero rather than 10 seconds, and httpMaxIdleConns as a boolean gives 0
  // rather than 100. basicAuth, tlsAuth and sigV4Auth are on so that the keys depending on them
  // are read.
  auto s = ParseHTTPSettings(
      R"({"timeout": 12.9, "dialTimeout": "5", "httpMaxIdleConns": true, "tlsSkipVerify": "yes",
          "basicAuth": true, "basicAuthUser": "bob", "access": "direct",
          "httpKeepAlive": 7, "tlsAuth": true, "serverName": "srv",
          "sigV4Auth": true, "sigV4Region": "eu-west-1"})",
      {{"basicAuthPassword", "pw"}, {"tlsCACert", "CA"}, {"sigV4SecretKey", "sk"}});
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->Timeout, absl::Seconds(12));           // fraction cut off
  EXPECT_EQ(s->DialTimeout, absl::ZeroDuration());    // present with another type: zero
  EXPECT_EQ(s->MaxIdleConns, 0);
  EXPECT_FALSE(s->TLSSkipVerify);                     // boolean of another type: false
  EXPECT_EQ(s->KeepAlive, absl::Seconds(7));
  EXPECT_EQ(s->Access, "direct");
  EXPECT_EQ(s->BasicAuthUser, "bob");
  EXPECT_EQ(s->BasicAuthPassword, "pw");
  EXPECT_EQ(s->TLSServerName, "srv");
  EXPECT_EQ(s->TLSCACert, "CA");
  EXPECT_EQ(s->SigV4Region, "eu-west-1");
  EXPECT_EQ(s->SigV4SecretKey, "sk");

  // Dependent keys are read only when their switch is on.
  auto off = ParseHTTPSettings(R"({"basicAuthUser": "bob", "serverName": "srv"})",
                               {{"basicAuthPassword", "pw"}, {"tlsCACert", "CA"}});
  ASSERT_TRUE(off.ok());
  // The password and the CA were supplied as secrets here, so these checks show that secrets obey
  // the switches too.
  EXPECT_EQ(off->BasicAuthUser, "");
  EXPECT_EQ(off->TLSServerName, "");
  EXPECT_EQ(off->TLSCACert, "");
}

TEST(HTTPSettings, CustomHeaders) {
  // Header names sit in the plain JSON and their values in the secrets, paired by number.
  auto s = ParseHTTPSettings(
      R"({"httpHeaderName1": "x-one", "httpHeaderName3": "X-Three", "httpHeaderName2": "x-two",
          "httpHeaderName4": "X-Four"})",
      {{"httpHeaderValue1", "1"}, {"httpHeaderValue3", "3"}, {"httpHeaderValue4", "4"}});
  ASSERT_TRUE(s.ok());
  // Header 2 has no value and is skipped; the scan goes on to 3 and 4.
  EXPECT_EQ(s->Header.Get("X-One"), "1");
  EXPECT_FALSE(s->Header.Has("X-Two"));
  EXPECT_EQ(s->Header.Get("X-Three"), "3");

  // A missing name, unlike a missing value, ends the scan: number 3 has both parts, yet only
  // header 1 is stored.
  auto gap = ParseHTTPSettings(R"({"httpHeaderName1": "a", "httpHeaderName3": "c"})",
                               {{"httpHeaderValue1", "1"}, {"httpHeaderValue3", "3"}});
  ASSERT_TRUE(gap.ok());
  EXPECT_EQ(gap->Header.map().size(), 1u);
  EXPECT_EQ(gap->Header.Get("A"), "1");

  // Both spellings canonicalise to X-A, so the second value is appended to the first instead of
  // replacing it.
  auto same = ParseHTTPSettings(R"({"httpHeaderName1": "x-a", "httpHeaderName2": "X-A"})",
                                {{"httpHeaderValue1", "1"}, {"httpHeaderValue2", "2"}});
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same->Header.Values("X-A"), (std::vector<std::string>{"1", "2"}));
}

TEST(HTTPSettings, BadInput) {
  // String fields are strict where numbers and booleans are lenient: a number for url, or an
  // object or array where a name is expected, fails the whole parse. A top-level array fails as
  // well, while null below counts as no settings.
  for (const char* json : {"{", "[1,2]", R"({"url": 5})", R"({"httpHeaderName1": {}})",
                           R"({"basicAuth": true, "basicAuthUser": ["x"]})"}) {
    EXPECT_FALSE(ParseHTTPSettings(json, {}).ok()) << json;
  }
  EXPECT_TRUE(ParseHTTPSettings("null", {}).ok());
  Options o;
  // The leftover label shows that a failed call still clears the options it was given.
  o.Labels["x"] = "y";
  Error err = HTTPClientOptions(DS("{"), Context::Background(), &o);
  EXPECT_TRUE(err);
  EXPECT_TRUE(o.Labels.empty());
}

TEST(HTTPSettings, DataSourceOptions) {
  // Empty settings: defaults, labels, no basic auth.
  Options o;
  ASSERT_FALSE(HTTPClientOptions(DS(""), Context::Background(), &o));
  EXPECT_EQ(o.Timeouts->Timeout, absl::Seconds(30));
  EXPECT_FALSE(o.BasicAuth);
  EXPECT_FALSE(o.TLS);
  EXPECT_FALSE(o.Middlewares);
  EXPECT_EQ(o.Labels, (std::map<std::string, std::string>{
                          {"datasource_name", "My DS"}, {"datasource_uid", "uid-7"},
                          {"datasource_type", "athena"}}));
  // With no JSON there is no tavolinData entry, while the secure entry is present even though
  // there are no secrets.
  EXPECT_EQ(o.CustomOptions.count("tavolinData"), 0u);
  EXPECT_EQ(o.CustomOptions.count("tavolinSecureData"), 1u);
  EXPECT_FALSE(o.ProxyOptions);

  // The settings' own user fields.
  auto ds = DS(R"({"tlsSkipVerify": true, "timeout": 5})", {{"password", "p1"}, {"basicAuthPassword", "p2"}});
  // BasicAuthEnabled is still off here, so User is paired with the "password" secret. Once it is
  // on, BasicAuthUser and "basicAuthPassword" take over although User is still set.
  ds.User = "alice";
  ASSERT_FALSE(HTTPClientOptions(ds, Context::Background(), &o));
  ASSERT_TRUE(o.BasicAuth);
  EXPECT_EQ(o.BasicAuth->User, "alice");
  EXPECT_EQ(o.BasicAuth->Password, "p1");
  ds.BasicAuthEnabled = true;
  ds.BasicAuthUser = "bob";
  ASSERT_FALSE(HTTPClientOptions(ds, Context::Background(), &o));
  EXPECT_EQ(o.BasicAuth->User, "bob");
  EXPECT_EQ(o.BasicAuth->Password, "p2");
  ASSERT_TRUE(o.TLS);
  EXPECT_TRUE(o.TLS->InsecureSkipVerify);
  EXPECT_EQ(o.Timeouts->Timeout, absl::Seconds(5));
  // The stored JSON is serialised anew, so the spaces of the input are gone.
  EXPECT_EQ(std::any_cast<std::string>(o.CustomOptions.at("tavolinData")),
            R"({"tlsSkipVerify":true,"timeout":5})");

  // TLS 1.3 forced by the host's toggle.
  ASSERT_FALSE(HTTPClientOptions(
      DS(""), WithHostConfig({{"TV_INSTANCE_FEATURE_TOGGLES_ENABLE", "a,pluginsForceTls13"}}), &o));
  // The toggle is found inside a comma-separated list, and it creates TLS options although the
  // settings ask for none.
  ASSERT_TRUE(o.TLS);
  EXPECT_EQ(o.TLS->MinVersion, kVersionTLS13);
  EXPECT_EQ(o.TLS->MaxVersion, kVersionTLS13);

  // App settings: no labels, no basic auth from users, no proxy.
  backend::AppInstanceSettings app;
  app.JSONData = R"({"basicAuth": true, "basicAuthUser": "u", "enableSecureSocksProxy": true})";
  ASSERT_FALSE(HTTPClientOptions(app, Context::Background(), &o));
  // The same options object held the data source's labels after the calls above, so this also
  // shows that they are cleared.
  EXPECT_TRUE(o.Labels.empty());
  ASSERT_TRUE(o.BasicAuth);
  EXPECT_EQ(o.BasicAuth->User, "u");
  EXPECT_FALSE(o.ProxyOptions);
}

TEST(HTTPSettings, ProxyOptions) {
  config::ClientCfg cfg;
  cfg.ProxyAddress = "proxy:1080";
  // The string "true" does not switch the proxy on. The result is a success holding an empty
  // optional, not an error.
  auto off = ProxyOptions(DS(R"({"enableSecureSocksProxy": "true"})"), cfg);
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off->has_value());

  auto on = ProxyOptions(DS(R"({"enableSecureSocksProxy": true, "timeout": 3.7})",
                            {{"secureSocksProxyPassword", "pw"}}),
                         cfg);
  ASSERT_TRUE(on.ok());
  ASSERT_TRUE(on->has_value());
  const proxy::Options& p = **on;
  EXPECT_TRUE(p.Enabled);
  EXPECT_EQ(p.DatasourceName, "My DS");
  EXPECT_EQ(p.DatasourceType, "athena");
  // Without secureSocksProxyUsername in the JSON, the data source's UID serves as the user name.
  EXPECT_EQ(p.Auth->Username, "uid-7");
  EXPECT_EQ(p.Auth->Password, "pw");
  // 3.7 is cut to 3 whole seconds, and KeepAlive, absent from the JSON, falls back to 30.
  EXPECT_EQ(p.Timeouts->Timeout, absl::Seconds(3));
  EXPECT_EQ(p.Timeouts->KeepAlive, absl::Seconds(30));
  EXPECT_EQ(p.ClientCfg->ProxyAddress, "proxy:1080");

  auto named = ProxyOptions(
      DS(R"({"enableSecureSocksProxy": true, "secureSocksProxyUsername": "custom"})"), cfg);
  ASSERT_TRUE(named.ok());
  EXPECT_EQ((*named)->Auth->Username, "custom");

  // From the host configuration in the context, through the data source's client options.
  Context ctx = WithHostConfig({{"TV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
                                {"TV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", "p:9"},
                                {"TV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", "true"}});
  Options o;
  ASSERT_FALSE(HTTPClientOptions(DS(R"({"enableSecureSocksProxy": true})"), ctx, &o));
  ASSERT_TRUE(o.ProxyOptions);
  EXPECT_EQ(o.ProxyOptions->ClientCfg->ProxyAddress, "p:9");
  EXPECT_TRUE(o.ProxyOptions->ClientCfg->AllowInsecure);
  auto client = ProxyClient(DS(R"({"enableSecureSocksProxy": true})"), ctx);
  ASSERT_TRUE(client.ok());
  EXPECT_TRUE((*client)->SecureSocksProxyEnabled());

  // A malformed host flag: the error comes back with the options built so far.
  Context bad = WithHostConfig({{"TV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
                                {"TV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", "maybe"}});
  Error err = HTTPClientOptions(DS(R"({"enableSecureSocksProxy": true})"), bad, &o);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("value must be a boolean"), std::string::npos) << err.Text();
  EXPECT_EQ(o.Labels.at("datasource_uid"), "uid-7");
}

}  // namespace
}  // namespace tv::httpclient
