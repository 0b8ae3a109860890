/*
 * Turns stored settings JSON and a map of secrets into HTTPSettings, then into client Options and
 * secure SOCKS proxy options. DecodeObject parses the text into a JSONObject, and Parse picks keys
 * from it through typed readers that keep a field's default when its key is absent.
 * HTTPSettings::HTTPClientOptions copies the result into Options, to which the data source and app
 * forms add what comes from the instance and the context. The data source form ends with the proxy
 * step, which decodes the same JSON again so that ProxyOptions also works on its own. Errors are
 * returned to the caller, and the first one met wins.
 */
#include "sdk/backend/httpclient/http_settings.h"

#include <cmath>

#include "absl/strings/str_cat.h"
#include "core/json_read.h"
#include "core/text.h"
#include "sdk/backend/config_from_context.h"

namespace tv::httpclient {

namespace {

using simdjson::dom::element;
using simdjson::dom::object;

// The decoded settings object; absent when the settings hold no JSON (or JSON null).
struct JSONObject {
  // Owns the memory that obj points into, so obj is usable only while this parser lives and hasn't
  // parsed another text.
  simdjson::dom::parser parser;
  std::optional<object> obj;
  std::string compact;
};

// Blank text and JSON null succeed and leave *out untouched, which the readers then treat as
// "every key absent". Blank text has to be caught before parsing, since an empty document is a
// JSON syntax error.
Error DecodeObject(std::string_view text, JSONObject* out) {
  bool blank = true;
  for (char c : text) blank = blank && (c == ' ' || c == '\t' || c == '\n' || c == '\r');
  if (blank) return Error();
  auto doc = json::Parse(out->parser, text);
  if (!doc.ok()) return doc.error();
  if (doc->is_null()) return Error();
  object o;
  // simdjson's get returns an error code, so a true condition here means the value is not an
  // object.
  if (doc->get_object().get(o)) {
    return Errorf("json: cannot unmarshal %s into a settings object", json::TypeName(*doc));
  }
  out->obj = o;
  out->compact = json::Minify(*doc);
  return Error();
}

// Gives nothing both for a missing object and for a missing key. A key holding JSON null counts as
// present, so "url": null is a type error in ReadText instead of keeping the default.
std::optional<element> Get(const JSONObject& j, std::string_view key) {
  if (!j.obj) return std::nullopt;
  element e;
  if (j.obj->at_key(key).get(e)) return std::nullopt;
  return e;
}

// Text keys: absent keeps *dst; another JSON type is an error.
Error ReadText(const JSONObject& j, std::string_view key, std::string* dst) {
  auto e = Get(j, key);
  if (!e) return Error();
  std::string_view s;
  if (e->get_string().get(s)) {
    return Errorf("invalid HTTP settings: %s is %s, not a text", Quote(key), json::TypeName(*e));
  }
  *dst = std::string(s);
  return Error();
}

// Number keys: absent keeps *dst; another JSON type gives 0.
void ReadNumber(const JSONObject& j, std::string_view key, double* dst) {
  auto e = Get(j, key);
  if (!e) return;
  double d = 0;
  // Integers are accepted as well as fractions. A quoted number such as "30" is not a number here
  // and gives 0, not the default.
  if (e->is_number() && !e->get_double().get(d)) {
    *dst = d;
  } else {
    *dst = 0;
  }
}

// The current value of *dst makes the round trip through double, so it is the default for an
// absent key but is cut to whole seconds too. For example 2.9 becomes 2 and -2.9 becomes -2.
void ReadSeconds(const JSONObject& j, std::string_view key, absl::Duration* dst) {
  double secs = absl::ToDoubleSeconds(*dst);
  ReadNumber(j, key, &secs);
  // Keeps the cast to int64_t within range; infinite or larger values become 0 instead of being
  // clamped.
  if (!std::isfinite(secs) || std::fabs(secs) > 1e12) secs = 0;
  *dst = absl::Seconds(static_cast<int64_t>(std::trunc(secs)));
}

void ReadInt(const JSONObject& j, std::string_view key, int* dst) {
  double v = *dst;
  ReadNumber(j, key, &v);
  // The bound of 2e9 lies just under the int maximum of 2147483647, so the cast can't overflow. A
  // value of 3e9 gives 0.
  if (!std::isfinite(v) || std::fabs(v) > 2e9) v = 0;
  *dst = static_cast<int>(std::trunc(v));
}

// Boolean keys: absent keeps *dst; another JSON type gives false.
void ReadBool(const JSONObject& j, std::string_view key, bool* dst) {
  auto e = Get(j, key);
  if (!e) return;
  bool b = false;
  *dst = e->is_bool() && !e->get_bool().get(b) && b;
}

// A missing secret and an empty one look the same to the caller.
std::string Secret(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

Result<HTTPSettings> Parse(const JSONObject& j, const std::map<std::string, std::string>& secure) {
  HTTPSettings s;
  s.SecureJSONData = secure;
  s.JSONData = j.compact;
  Error err;
  // Keeps the first error: once err is set, later text keys are skipped, while number and boolean
  // keys are still read. The partly filled settings are dropped at the end in favour of err.
  auto text = [&](std::string_view key, std::string* dst) {
    if (!err) err = ReadText(j, key, dst);
  };
  text("access", &s.Access);
  text("url", &s.URL);
  ReadBool(j, "basicAuth", &s.BasicAuthEnabled);
  // The user key is read only when the flag is on, so a mistyped basicAuthUser causes no error
  // while basic auth is off.
  if (s.BasicAuthEnabled) {
    text("basicAuthUser", &s.BasicAuthUser);
    s.BasicAuthPassword = Secret(secure, "basicAuthPassword");
  }
  ReadSeconds(j, "timeout", &s.Timeout);
  ReadSeconds(j, "dialTimeout", &s.DialTimeout);
  ReadSeconds(j, "httpKeepAlive", &s.KeepAlive);
  ReadSeconds(j, "httpTLSHandshakeTimeout", &s.TLSHandshakeTimeout);
  ReadSeconds(j, "httpExpectContinueTimeout", &s.ExpectContinueTimeout);
  ReadInt(j, "httpMaxConnsPerHost", &s.MaxConnsPerHost);
  ReadInt(j, "httpMaxIdleConns", &s.MaxIdleConns);
  ReadInt(j, "httpMaxIdleConnsPerHost", &s.MaxIdleConnsPerHost);
  ReadSeconds(j, "httpIdleConnTimeout", &s.IdleConnTimeout);

  ReadBool(j, "tlsAuth", &s.TLSClientAuth);
  ReadBool(j, "tlsAuthWithCACert", &s.TLSAuthWithCACert);
  ReadBool(j, "tlsSkipVerify", &s.TLSSkipVerify);
  // tlsSkipVerify alone doesn't get in here, so the server name, CA and client key pair stay empty
  // in that case.
  if (s.TLSClientAuth || s.TLSAuthWithCACert) {
    text("serverName", &s.TLSServerName);
    s.TLSCACert = Secret(secure, "tlsCACert");
    s.TLSClientCert = Secret(secure, "tlsClientCert");
    s.TLSClientKey = Secret(secure, "tlsClientKey");
  }

  ReadBool(j, "sigV4Auth", &s.SigV4Auth);
  if (s.SigV4Auth) {
    text("sigV4Region", &s.SigV4Region);
    text("sigV4AssumeRoleArn", &s.SigV4AssumeRoleARN);
    text("sigV4AuthType", &s.SigV4AuthType);
    text("sigV4ExternalId", &s.SigV4ExternalID);
    text("sigV4Profile", &s.SigV4Profile);
    s.SigV4AccessKey = Secret(secure, "sigV4AccessKey");
    s.SigV4SecretKey = Secret(secure, "sigV4SecretKey");
    s.SigV4SessionToken = Secret(secure, "sigV4SessionToken");
  }

  // Custom headers: names in the JSON, values in the secrets, until the first missing name.
  for (int n = 1; !err; ++n) {
    // Numbering starts at 1 and must have no gaps: with httpHeaderName1 and httpHeaderName3
    // present, only the first is used.
    std::string key = absl::StrCat("httpHeaderName", n);
    if (!Get(j, key)) break;
    std::string name;
    text(key, &name);
    auto value = secure.find(absl::StrCat("httpHeaderValue", n));
    // A name without a matching secret is skipped and the next number is tried; after a type
    // error, continue reaches the loop condition, which ends the loop.
    if (err || value == secure.end()) continue;
    s.Header.Add(name, value->second);
  }
  if (err) return err;
  return s;
}

// The caller supplies the JSONObject because it needs the compact text again for SetCustomOptions
// after the settings have been parsed.
Result<HTTPSettings> ParseWithJSON(std::string_view json_data,
                                   const std::map<std::string, std::string>& secure,
                                   JSONObject* j) {
  if (Error e = DecodeObject(json_data, j)) return e;
  return Parse(*j, secure);
}

void ForceTLS13(const Context& ctx, Options* o) {
  if (!config::FromContext(ctx).GetFeatureToggles().IsEnabled(config::kPluginsForceTLS13)) return;
  // Creates the TLS options when the settings had none, so the toggle also reaches plain
  // configurations. Equal minimum and maximum versions leave no other version to negotiate.
  if (!o->TLS) o->TLS.emplace();
  o->TLS->MinVersion = kVersionTLS13;
  o->TLS->MaxVersion = kVersionTLS13;
}

void SetCustomOptions(const JSONObject& j, const std::map<std::string, std::string>& secure,
                      Options* o) {
  // Without a JSON object the "tavolinData" key is left out altogether, while the secrets entry is
  // set even for an empty map.
  if (j.obj) o->CustomOptions["tavolinData"] = j.compact;
  o->CustomOptions["tavolinSecureData"] = secure;
}

}  // namespace

Options HTTPSettings::HTTPClientOptions() const {
  Options o;
  o.Header = Header;
  TimeoutOptions t;
  t.Timeout = Timeout;
  t.DialTimeout = DialTimeout;
  t.KeepAlive = KeepAlive;
  t.TLSHandshakeTimeout = TLSHandshakeTimeout;
  t.ExpectContinueTimeout = ExpectContinueTimeout;
  t.MaxConnsPerHost = MaxConnsPerHost;
  t.MaxIdleConns = MaxIdleConns;
  t.MaxIdleConnsPerHost = MaxIdleConnsPerHost;
  t.IdleConnTimeout = IdleConnTimeout;
  o.Timeouts = t;
  if (BasicAuthEnabled) o.BasicAuth = BasicAuthOptions{BasicAuthUser, BasicAuthPassword};
  // TLS stays unset unless one of the three flags is on; certificates stored without a flag have
  // no effect.
  if (TLSClientAuth || TLSAuthWithCACert || TLSSkipVerify) {
    TLSOptions tls;
    tls.CACertificate = TLSCACert;
    tls.ClientCertificate = TLSClientCert;
    tls.ClientKey = TLSClientKey;
    tls.InsecureSkipVerify = TLSSkipVerify;
    tls.ServerName = TLSServerName;
    o.TLS = tls;
  }
  if (SigV4Auth) {
    SigV4Config v;
    v.AuthType = SigV4AuthType;
    v.Profile = SigV4Profile;
    v.AccessKey = SigV4AccessKey;
    v.SecretKey = SigV4SecretKey;
    v.SessionToken = SigV4SessionToken;
    v.AssumeRoleARN = SigV4AssumeRoleARN;
    v.ExternalID = SigV4ExternalID;
    v.Region = SigV4Region;
    o.SigV4 = v;
  }
  return o;
}

Result<HTTPSettings> ParseHTTPSettings(std::string_view json_data,
                                       const std::map<std::string, std::string>& secure) {
  JSONObject j;
  return ParseWithJSON(json_data, secure, &j);
}

Error HTTPClientOptions(const backend::DataSourceInstanceSettings& s, const Context& ctx,
                        Options* out) {
  *out = Options();
  JSONObject j;
  auto parsed = ParseWithJSON(s.JSONData, s.DecryptedSecureJSONData, &j);
  if (!parsed.ok()) return parsed.error();
  HTTPSettings& hs = *parsed;
  // The instance's own fields win over the JSON's basic auth. An enabled flag takes the secret
  // "basicAuthPassword"; otherwise a non-empty User takes the secret "password". If neither
  // applies, whatever Parse read from the JSON stays.
  if (s.BasicAuthEnabled) {
    hs.BasicAuthEnabled = true;
    hs.BasicAuthUser = s.BasicAuthUser;
    hs.BasicAuthPassword = Secret(s.DecryptedSecureJSONData, "basicAuthPassword");
  } else if (!s.User.empty()) {
    hs.BasicAuthEnabled = true;
    hs.BasicAuthUser = s.User;
    hs.BasicAuthPassword = Secret(s.DecryptedSecureJSONData, "password");
  }
  *out = hs.HTTPClientOptions();
  // Labels, custom options and the TLS version must come after the assignment to *out, which
  // replaces the whole object.
  out->Labels["datasource_name"] = s.Name;
  out->Labels["datasource_uid"] = s.UID;
  out->Labels["datasource_type"] = s.Type;
  SetCustomOptions(j, s.DecryptedSecureJSONData, out);
  ForceTLS13(ctx, out);

  // Runs last, so a failure here leaves *out complete except for its proxy options. The
  // configuration is fetched before the data source's proxy switch is looked at, so its error is
  // returned even when the proxy is off.
  auto cfg = config::FromContext(ctx).Proxy();
  if (!cfg.ok()) return cfg.error();
  auto proxy = ProxyOptions(s, *cfg);
  if (!proxy.ok()) return proxy.error();
  out->ProxyOptions = *proxy;
  return Error();
}

Error HTTPClientOptions(const backend::AppInstanceSettings& s, const Context& ctx, Options* out) {
  *out = Options();
  JSONObject j;
  // Basic auth can still be switched on here by the JSON's own basicAuth key.
  auto parsed = ParseWithJSON(s.JSONData, s.DecryptedSecureJSONData, &j);
  if (!parsed.ok()) return parsed.error();
  *out = parsed->HTTPClientOptions();
  SetCustomOptions(j, s.DecryptedSecureJSONData, out);
  ForceTLS13(ctx, out);
  return Error();
}

Result<std::optional<proxy::Options>> ProxyOptions(
    const backend::DataSourceInstanceSettings& s,
    const std::optional<config::ClientCfg>& client_cfg) {
  JSONObject j;
  if (Error e = DecodeObject(s.JSONData, &j)) return e;
  auto enabled = Get(j, "enableSecureSocksProxy");
  bool on = false;
  // Returning before the other keys are read means a mistyped secureSocksProxyUsername matters
  // only when the proxy is on.
  if (!enabled || !enabled->is_bool() || enabled->get_bool().get(on) || !on) {
    return std::optional<proxy::Options>();
  }
  proxy::Options o;
  o.Enabled = true;
  o.DatasourceName = s.Name;
  o.DatasourceType = s.Type;
  proxy::AuthOptions auth;
  // The UID is the default user name; ReadText replaces it when the key is present, even with an
  // empty text.
  auth.Username = s.UID;
  if (Error e = ReadText(j, "secureSocksProxyUsername", &auth.Username)) return e;
  auth.Password = Secret(s.DecryptedSecureJSONData, "secureSocksProxyPassword");
  o.Auth = auth;
  proxy::TimeoutOptions t;
  // Shares the "timeout" key with the HTTP settings, but keep-alive comes from "keepAlive", not
  // "httpKeepAlive". Absent keys keep the defaults of proxy::TimeoutOptions.
  ReadSeconds(j, "timeout", &t.Timeout);
  ReadSeconds(j, "keepAlive", &t.KeepAlive);
  o.Timeouts = t;
  o.ClientCfg = client_cfg;
  return std::optional<proxy::Options>(std::move(o));
}

Result<std::optional<proxy::Options>> ProxyOptionsFromContext(
    const backend::DataSourceInstanceSettings& s, const Context& ctx) {
  auto cfg = config::FromContext(ctx).Proxy();
  if (!cfg.ok()) return cfg.error();
  return ProxyOptions(s, *cfg);
}

Result<std::shared_ptr<proxy::Client>> ProxyClient(const backend::DataSourceInstanceSettings& s,
                                                   const Context& ctx) {
  auto opts = ProxyOptionsFromContext(s, ctx);
  if (!opts.ok()) return opts.error();
  // When the proxy isn't enabled, proxy::New receives an empty optional; that case is not filtered
  // out here.
  return proxy::New(*opts);
}

}  // namespace tv::httpclient
