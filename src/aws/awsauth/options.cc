/*
 * Turns the fields of Settings into functions that edit LoadOptions. Each builder copies what it
 * needs into its closure, so the function stays valid after the Settings object is gone or
 * changed, and later changes to the fields do not reach it. The functions run during a
 * configuration load, where a returned Error reports failure. Base options come first and a
 * credentials option is appended by the caller; the role option additionally needs an already
 * loaded Config.
 */
#include "aws/awsauth/options.h"

#include <algorithm>
#include <utility>

#include "absl/strings/match.h"
#include "aws/awsauth/config_provider.h"
#include "aws/awsauth/settings.h"
#include "aws/awsauth/user_agent.h"
#include "aws/awsds/settings.h"
#include "sdk/backend/httpclient/proxy.h"
#include "sdk/backend/httpclient/transport.h"
#include "sdk/log/log.h"

namespace tv::aws::awsauth {
namespace {

constexpr std::string_view kOptInRegions[] = {
    "af-south-1",     "ap-east-1",      "ap-east-2",      "ap-south-2",     "ap-southeast-3",
    "ap-southeast-4", "ap-southeast-5", "ap-southeast-6", "ap-southeast-7", "ca-west-1",
    "eu-central-2",   "eu-south-1",     "eu-south-2",     "il-central-1",   "me-central-1",
    "me-south-1",     "mx-central-1"};

// A new transport with the settings of t (its pool and connections are not shared).
std::shared_ptr<httpclient::Transport> CloneTransport(const httpclient::Transport& t) {
  // Copied field by field: a setting added to Transport must be added here as well, or proxied
  // clients silently fall back to its default.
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

}  // namespace

bool IsOptInRegion(std::string_view region) {
  // The match is exact and case-sensitive.
  return std::find(std::begin(kOptInRegions), std::end(kOptInRegions), region) !=
         std::end(kOptInRegions);
}

LoadOptionsFunc Settings::WithRegion() const {
  return [region = Region](LoadOptions& o) -> Error {
    // For a default region o.Region is left untouched, so the loader's own choice stands.
    if (!awsds::IsDefaultRegion(region)) o.Region = region;
    return Error();
  };
}

LoadOptionsFunc Settings::WithEndpoint() const {
  return [endpoint = Endpoint](LoadOptions& o) -> Error {
    // Tested before everything else: an endpoint containing "-fips." only switches on the FIPS
    // flag and is never used as the base endpoint. One starting with "sts-fips." therefore ends
    // here too.
    if (absl::StrContains(endpoint, "-fips.")) {
      o.UseFIPSEndpoint = true;
      return Error();
    }
    if (endpoint.empty() || endpoint == "default") return Error();
    // An STS endpoint is skipped without an error; as base endpoint it would send the data
    // source's other service calls to STS.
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
    // The data source's own client wins over one already present in the load options; both may be
    // null.
    std::shared_ptr<httpclient::Client> c = client ? client : o.HTTPClient;
    // Type "env" is treated like no per-data-source proxy, so on its own it does not cause a
    // transport to be cloned.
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
    // Only the timeout and the transport settings are carried over to the copy.
    auto copy = std::make_shared<httpclient::Client>();
    if (c) {
      copy->Timeout = c->Timeout;
      if (c->Transport) {
        // A custom round tripper yields null here. Failing is deliberate: replacing it with a
        // standard transport would drop its behaviour, and ignoring the proxy would send traffic
        // by another route.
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
      // "url" and "none" both turn off the environment's proxy, and "none" also clears a ProxyURL
      // inherited from the cloned transport. Any other type leaves the proxy fields as they were.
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
    // Runs last, on the transport that already carries the per-data-source proxy choice; both
    // settings can be active together.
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
    AppendUserAgent(o, key);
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
    // Empty fields leave the loader's defaults in place, while a path replaces the whole list of
    // credentials files.
    if (!profile.empty()) o.SharedConfigProfile = profile;
    if (!path.empty()) o.SharedCredentialsFiles = {path};
    return Error();
  };
}

LoadOptionsFunc Settings::WithTavolinAssumeRole(const Context& ctx,
                                                std::shared_ptr<AWSAPIClient> client,
                                                const MountedCredentialFiles& files) const {
  // The logger is resolved now because the returned function receives no context.
  auto logger = log::DefaultLogger()->FromContext(ctx);
  return
      [logger, client = std::move(client), files, path = CredentialsPath](LoadOptions& o) -> Error {
        // The files are looked for when the option runs, not when it is built, so each load
        // decides afresh. If just one of the two exists, the shared profile is used.
        if (files.Exist()) {
          logger->Debug("using mounted source credentials for Tavolin Assume Role");
          auto provider = std::make_shared<TavolinAssumeRoleProvider>(files);
          o.Credentials = client->NewCredentialsCache(provider, CredentialsCacheOptions{});
          return Error();
        }
        logger->Debug(
            "mounted source credentials not found for Tavolin Assume Role, falling back to shared "
            "profile",
            "profile", "assume_role_credentials");
        // The profile name is fixed on this path; CredentialsProfile is not consulted, but
        // CredentialsPath still is.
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
    // Only the copy used for the STS client changes region. With af-south-1, the role is assumed
    // through us-east-1 while o.Region, set by WithRegion, stays af-south-1.
    if (IsOptInRegion(sts_cfg.Region)) sts_cfg.Region = "us-east-1";
    auto sts_client = client->NewSTSClientFromConfig(sts_cfg);
    if (!sts_client.ok()) return sts_client.error();
    std::vector<sts::AssumeRoleOption> opts;
    opts.push_back([external_id, session_duration](sts::AssumeRoleOptions& a) {
      // An empty external ID or absent duration leaves the corresponding AssumeRole option at its
      // default.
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
  // A new list on each call, which lets GetConfig append different credentials options for its two
  // loads.
  return {WithRegion(), WithEndpoint(), WithHTTPClientFromAuthSettings(auth), WithUserAgent()};
}

}  // namespace tv::aws::awsauth
