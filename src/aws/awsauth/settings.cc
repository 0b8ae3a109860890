#include "aws/awsauth/settings.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "aws/awsauth/config_provider.h"
#include "aws/awsds/settings.h"
#include "core/fd_io.h"
#include "core/text.h"
#include "sdk/backend/httpclient/proxy.h"
#include "sdk/backend/httpclient/transport.h"
#include "sdk/buildinfo/buildinfo.h"
#include "sdk/errorsource/errorsource.h"
#include "sdk/log/log.h"

namespace tv::aws::awsauth {

namespace {

constexpr std::string_view kOptInRegions[] = {
    "af-south-1",     "ap-east-1",      "ap-east-2",      "ap-south-2",     "ap-southeast-3",
    "ap-southeast-4", "ap-southeast-5", "ap-southeast-6", "ap-southeast-7", "ca-west-1",
    "eu-central-2",   "eu-south-1",     "eu-south-2",     "il-central-1",   "me-central-1",
    "me-south-1",     "mx-central-1"};

constexpr uint64_t kFNVOffset = 14695981039346656037ull;
constexpr uint64_t kFNVPrime = 1099511628211ull;

void FNV(uint64_t* h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    *h *= kFNVPrime;
    *h ^= c;
  }
}

// A new transport with the settings of t (its pool and connections are not shared).
std::shared_ptr<httpclient::Transport> CloneTransport(const httpclient::Transport& t) {
  auto c = std::make_shared<httpclient::Transport>();
  c->TLSClientConfig = t.TLSClientConfig;
  c->ProxyFromEnvironment = t.ProxyFromEnvironment;
  c->ProxyURL = t.ProxyURL;
  c->DialContext = t.DialContext;
  c->DialTimeout = t.DialTimeout;
  c->KeepAlive = t.KeepAlive;
  c->TLSHandshakeTimeout = t.TLSHandshakeTimeout;
  c->ResponseHeaderTimeout = t.ResponseHeaderTimeout;
  c->ExpectContinueTimeout = t.ExpectContinueTimeout;
  c->IdleConnTimeout = t.IdleConnTimeout;
  c->MaxConnsPerHost = t.MaxConnsPerHost;
  c->MaxIdleConns = t.MaxIdleConns;
  c->MaxIdleConnsPerHost = t.MaxIdleConnsPerHost;
  c->ForceAttemptHTTP2 = t.ForceAttemptHTTP2;
  return c;
}

std::string RuntimeVersion() {
#if defined(__clang__)
  return absl::StrCat("clang", __clang_major__, ".", __clang_minor__, ".", __clang_patchlevel__);
#else
  return absl::StrCat("gcc", __GNUC__, ".", __GNUC_MINOR__, ".", __GNUC_PATCHLEVEL__);
#endif
}

std::string OSName() {
  struct utsname u;
  if (uname(&u) != 0) return "unknown";
  return absl::AsciiStrToLower(u.sysname);
}

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

// Reads a mounted credential file, trimmed.
Result<std::string> ReadTrimmed(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return text.error();
  return std::string(TrimASCIISpace(*text));
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Percent-encodes user information (RFC 3986 unreserved and sub-delimiters kept).
std::string EscapeUserinfo(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (absl::ascii_isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '!' ||
        c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' ||
        c == ',' || c == ';' || c == '=') {
      out.push_back(static_cast<char>(c));
    } else {
      absl::StrAppendFormat(&out, "%%%02X", c);
    }
  }
  return out;
}

Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return Error::New("invalid URL escape");
    int hi = HexDigitValue(s[i + 1]);
    int lo = HexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return Error::New("invalid URL escape");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

std::string AuthTypeName(awsds::AuthType t) {
  switch (t.value()) {
    case 0:
      return kAuthTypeDefault;
    case 1:
      return kAuthTypeSharedCreds;
    case 2:
      return kAuthTypeKeys;
    case 3:
      return kAuthTypeEC2IAMRole;
    case 4:
      return kAuthTypeTavolinAssumeRole;
  }
  return kAuthTypeUnknown;
}

bool IsOptInRegion(std::string_view region) {
  return std::find(std::begin(kOptInRegions), std::end(kOptInRegions), region) !=
         std::end(kOptInRegions);
}

// ---------------------------------------------------------------------------------------------
// Host-managed source credentials.

TavolinAssumeRoleProvider::TavolinAssumeRoleProvider(MountedCredentialFiles files,
                                                     absl::Duration expiry,
                                                     std::function<absl::Time()> now)
    : files_(std::move(files)), expiry_(expiry), now_(std::move(now)) {}

Result<Credentials> TavolinAssumeRoleProvider::Retrieve(const Context& /*ctx*/) {
  auto akid = ReadTrimmed(files_.AccessKeyIDPath);
  if (!akid.ok()) return Wrap(akid.error(), "failed to read AWS access key file");
  if (akid->empty()) return Errorf("credential file %s is empty", Quote(files_.AccessKeyIDPath));
  auto secret = ReadTrimmed(files_.SecretAccessKeyPath);
  if (!secret.ok()) return Wrap(secret.error(), "failed to read AWS secret key file");
  if (secret->empty()) {
    return Errorf("credential file %s is empty", Quote(files_.SecretAccessKeyPath));
  }
  Credentials c;
  c.AccessKeyID = std::move(akid).value();
  c.SecretAccessKey = std::move(secret).value();
  c.Source = "TavolinAssumeRoleProvider";
  c.CanExpire = true;
  c.Expires = now_() + expiry_;
  return c;
}

// ---------------------------------------------------------------------------------------------
// Settings.

std::string Settings::GetAuthType() const {
  if (!AuthType.empty()) return AuthType;
  return AuthTypeName(LegacyAuthType);
}

namespace {

// Visits the fields that identify a configuration, in the order of Hash.
template <typename Fn>
void VisitKeyFields(const Settings& s, Fn fn) {
  fn(s.GetAuthType());
  fn(s.AccessKey);
  fn(s.SecretKey);
  fn(s.Region);
  fn(s.CredentialsPath);
  fn(s.CredentialsProfile);
  fn(s.AssumeRoleARN);
  fn(s.Endpoint);
  fn(s.ExternalID);
  fn(s.TavolinExternalID);
  const char flag = s.UsePerDatasourceExternalID.value_or(false) ? 1 : 0;
  fn(std::string_view(&flag, 1));
  if (s.PerDatasourceProxySettings) {
    fn(s.PerDatasourceProxySettings->ProxyType);
    fn(s.PerDatasourceProxySettings->ProxyUrl);
    fn(s.PerDatasourceProxySettings->ProxyUsername);
    fn(s.PerDatasourceProxySettings->ProxyPassword);
  }
}

}  // namespace

uint64_t Settings::Hash() const {
  uint64_t h = kFNVOffset;
  VisitKeyFields(*this, [&h](std::string_view field) { FNV(&h, field); });
  return h;
}

std::string Settings::CacheKey() const {
  std::string key;
  VisitKeyFields(*this, [&key](std::string_view field) {
    absl::StrAppend(&key, field.size(), ":");
    key.append(field.data(), field.size());
  });
  return key;
}

LoadOptionsFunc Settings::WithRegion() const {
  return [region = Region](LoadOptions& o) -> Error {
    if (!awsds::IsDefaultRegion(region)) o.Region = region;
    return Error();
  };
}

LoadOptionsFunc Settings::WithEndpoint() const {
  return [endpoint = Endpoint](LoadOptions& o) -> Error {
    if (absl::StrContains(endpoint, "-fips.")) {
      o.UseFIPSEndpoint = true;
      return Error();
    }
    if (endpoint.empty() || endpoint == "default") return Error();
    for (std::string_view prefix : kSTSEndpointPrefixes) {
      if (endpoint.starts_with(prefix)) return Error();
    }
    o.BaseEndpoint = endpoint;
    return Error();
  };
}

LoadOptionsFunc Settings::WithHTTPClientFromAuthSettings(const awsds::AuthSettings& auth) const {
  return [client = HTTPClient, proxy_opts = ProxyOptions, per_ds = PerDatasourceProxySettings,
          per_ds_enabled = auth.PerDatasourceHTTPProxyEnabled](LoadOptions& o) -> Error {
    std::shared_ptr<httpclient::Client> c = client ? client : o.HTTPClient;
    const bool per_ds_applies = per_ds_enabled && per_ds && per_ds->ProxyType != "env";
    if (!proxy_opts && !per_ds_applies) {
      if (!c) {
        auto created = httpclient::New();
        if (!created.ok()) return created.error();
        c = created.value();
      }
      o.HTTPClient = c;
      return Error();
    }
    // A proxy is configured on a transport of this configuration's own, so that a client shared
    // with other users keeps its transport unchanged.
    std::shared_ptr<httpclient::Transport> base;
    auto copy = std::make_shared<httpclient::Client>();
    if (c) {
      copy->Timeout = c->Timeout;
      if (c->Transport) {
        base = httpclient::Transport::FromRoundTripper(c->Transport);
        if (!base) {
          return Error::New(
              "the HTTP client's transport is not a standard HTTP transport: a proxy cannot be "
              "configured on it");
        }
      }
    }
    std::shared_ptr<httpclient::Transport> t =
        base ? CloneTransport(*base) : httpclient::NewHTTPTransport();
    if (per_ds_applies) {
      if (per_ds->ProxyType == "url") {
        auto u = GetProxyUrl(per_ds->ProxyType, per_ds->ProxyUrl, per_ds->ProxyUsername,
                             per_ds->ProxyPassword);
        if (!u.ok()) return u.error();
        t->ProxyURL = u->String();
        t->ProxyFromEnvironment = false;
      } else if (per_ds->ProxyType == "none") {
        t->ProxyURL.clear();
        t->ProxyFromEnvironment = false;
      }
    }
    if (proxy_opts) {
      if (Error e = proxy::New(proxy_opts)->ConfigureSecureSocksHTTPProxy(*t)) {
        return Wrap(e, "error configuring Secure Socks proxy for Transport");
      }
    }
    copy->Transport = httpclient::Transport::AsRoundTripper(t);
    o.HTTPClient = copy;
    return Error();
  };
}

LoadOptionsFunc Settings::WithUserAgent() const {
  return [key = UserAgent](LoadOptions& o) -> Error {
    o.UserAgent.push_back({kSDKName, kSDKVersion});
    o.UserAgent.push_back({absl::StrFormat("(%s; %s;)", RuntimeVersion(), OSName()), ""});
    if (!key.empty()) {
      auto info = buildinfo::GetBuildInfo();
      o.UserAgent.push_back({key, info.ok() ? info->Version : std::string("dev")});
    }
    o.UserAgent.push_back({"Tavolin", EnvOr("TV_VERSION", "?")});
    o.UserAgent.push_back({"AMT", std::getenv("AMAZON_MANAGED_TAVOLIN") ? "true" : "false"});
    return Error();
  };
}

LoadOptionsFunc Settings::WithStaticCredentials(std::shared_ptr<AWSAPIClient> client) const {
  return [client = std::move(client), key = AccessKey, secret = SecretKey,
          token = SessionToken](LoadOptions& o) -> Error {
    o.Credentials = client->NewStaticCredentialsProvider(key, secret, token);
    return Error();
  };
}

LoadOptionsFunc Settings::WithSharedCredentials() const {
  return [profile = CredentialsProfile, path = CredentialsPath](LoadOptions& o) -> Error {
    if (!profile.empty()) o.SharedConfigProfile = profile;
    if (!path.empty()) o.SharedCredentialsFiles = {path};
    return Error();
  };
}

LoadOptionsFunc Settings::WithTavolinAssumeRole(const Context& ctx,
                                                std::shared_ptr<AWSAPIClient> client,
                                                const MountedCredentialFiles& files) const {
  auto logger = log::DefaultLogger()->FromContext(ctx);
  return
      [logger, client = std::move(client), files, path = CredentialsPath](LoadOptions& o) -> Error {
        if (Exists(files.AccessKeyIDPath) && Exists(files.SecretAccessKeyPath)) {
          logger->Debug("using mounted source credentials for Tavolin Assume Role");
          auto provider = std::make_shared<TavolinAssumeRoleProvider>(files);
          o.Credentials = client->NewCredentialsCache(provider, CredentialsCacheOptions{});
          return Error();
        }
        logger->Debug(
            "mounted source credentials not found for Tavolin Assume Role, falling back to shared "
            "profile",
            "profile", "assume_role_credentials");
        o.SharedConfigProfile = "assume_role_credentials";
        if (!path.empty()) o.SharedCredentialsFiles = {path};
        return Error();
      };
}

LoadOptionsFunc Settings::WithAssumeRole(const Config& cfg, std::shared_ptr<AWSAPIClient> client,
                                         std::optional<absl::Duration> session_duration) const {
  return [cfg, client = std::move(client), session_duration, role = AssumeRoleARN,
          external_id = ExternalID](LoadOptions& o) -> Error {
    Config sts_cfg = cfg;
    if (IsOptInRegion(sts_cfg.Region)) sts_cfg.Region = "us-east-1";
    auto sts_client = client->NewSTSClientFromConfig(sts_cfg);
    if (!sts_client.ok()) return sts_client.error();
    std::vector<sts::AssumeRoleOption> opts;
    opts.push_back([external_id, session_duration](sts::AssumeRoleOptions& a) {
      if (!external_id.empty()) a.ExternalID = external_id;
      if (session_duration) a.Duration = *session_duration;
    });
    auto provider = client->NewAssumeRoleProvider(sts_client.value(), role, std::move(opts));
    o.Credentials = client->NewCredentialsCache(provider, CredentialsCacheOptions{});
    return Error();
  };
}

std::vector<LoadOptionsFunc> Settings::BaseOptionsWithAuthSettings(
    const Context& /*ctx*/, const awsds::AuthSettings& auth) const {
  return {WithRegion(), WithEndpoint(), WithHTTPClientFromAuthSettings(auth), WithUserAgent()};
}

// ---------------------------------------------------------------------------------------------
// Proxy URLs.

std::string ProxyURL::String() const {
  std::string out = absl::StrCat(Scheme, "://");
  if (!Username.empty() || HasPassword) {
    absl::StrAppend(&out, EscapeUserinfo(Username));
    if (HasPassword) absl::StrAppend(&out, ":", EscapeUserinfo(Password));
    out.push_back('@');
  }
  absl::StrAppend(&out, Host, Path);
  return out;
}

std::string ProxyURL::Redacted() const {
  ProxyURL r = *this;
  if (r.HasPassword) r.Password = "xxxxx";
  return r.String();
}

Result<ProxyURL> GetProxyUrl(std::string_view /*proxy_type*/, std::string_view url,
                             std::string_view username, std::string_view password) {
  // Messages name the URL without any password it holds.
  auto fail = [&](std::string_view why) {
    return backend::DownstreamError(Errorf("parse %s: %s", Quote(RedactURLPassword(url)), why));
  };
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  ProxyURL u;
  size_t colon = url.find("://");
  if (colon == std::string_view::npos) return fail("missing protocol scheme");
  std::string_view scheme = url.substr(0, colon);
  if (scheme.empty() || !absl::ascii_isalpha(static_cast<unsigned char>(scheme[0]))) {
    return fail("missing protocol scheme");
  }
  for (unsigned char c : scheme) {
    if (!absl::ascii_isalnum(c) && c != '+' && c != '-' && c != '.') {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  u.Scheme = absl::AsciiStrToLower(std::string(scheme));
  std::string_view rest = url.substr(colon + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (end != std::string_view::npos) u.Path = std::string(rest.substr(end));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    std::string_view user = info, pass;
    if (size_t c = info.find(':'); c != std::string_view::npos) {
      user = info.substr(0, c);
      pass = info.substr(c + 1);
      u.HasPassword = true;
    }
    auto du = Unescape(user);
    auto dp = Unescape(pass);
    if (!du.ok() || !dp.ok()) return fail("invalid userinfo");
    u.Username = std::move(du).value();
    u.Password = std::move(dp).value();
  }
  // Host: a name or an IPv4 address, or a bracketed IPv6 address, then an optional port.
  std::string_view host = authority, port;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    port = host.substr(close + 1);
    if (!port.empty() && port[0] != ':') {
      return fail(absl::StrCat("invalid port ", Quote(std::string(port)), " after host"));
    }
  } else if (size_t c = host.rfind(':'); c != std::string_view::npos) {
    port = host.substr(c);
  }
  if (!port.empty()) {
    for (char ch : port.substr(1)) {
      if (!absl::ascii_isdigit(static_cast<unsigned char>(ch))) {
        return fail(absl::StrCat("invalid port ", Quote(std::string(port)), " after host"));
      }
    }
  }
  u.Host = std::string(authority);
  if (!username.empty() && !password.empty()) {
    u.Username = std::string(username);
    u.Password = std::string(password);
    u.HasPassword = true;
  }
  return u;
}

}  // namespace tv::aws::awsauth
