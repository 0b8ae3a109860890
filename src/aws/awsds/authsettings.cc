/*
 * Works out the auth policy of a call by starting from a default AuthSettings and overwriting one
 * field at a time from the host configuration found in the context. Each key is handled on its
 * own, so a value that does not parse costs only its own field and the rest are still applied.
 */
#include "aws/awsds/authsettings.h"

#include <algorithm>

#include "absl/strings/ascii.h"
#include "absl/strings/str_split.h"
#include "core/duration.h"
#include "sdk/backend/config_from_context.h"
#include "sdk/config/config.h"
#include "sdk/log/log.h"

namespace tv::aws::awsds {

// The comparison is exact and case-sensitive: "Keys" does not match "keys".
bool AuthSettings::Allows(std::string_view auth_type) const {
  return std::find(AllowedAuthProviders.begin(), AllowedAuthProviders.end(), auth_type) !=
         AllowedAuthProviders.end();
}

AuthSettings ReadAuthSettingsFromContext(const Context& ctx) {
  AuthSettings s;
  const config::TavolinCfg* stored = config::LookupTavolinCfg(ctx);
  const backend::PluginContext* pc = ctx.Value(backend::PluginContextKey());
  if (!stored && !pc) return s;
  // A configuration stored directly in the context takes precedence over the plugin context's;
  // with neither, the defaults were already returned above.
  const config::TavolinCfg cfg = stored ? *stored : pc->TavolinConfig;
  auto logger = log::DefaultLogger()->FromContext(ctx);
  auto bad = [&](const char* key) {
    logger->Error("could not parse context variable", "var", key);
  };

  if (std::string v = cfg.Get(kAllowedAuthProvidersEnvVarKeyName); !v.empty()) {
    std::vector<std::string> providers;
    for (absl::string_view item : absl::StrSplit(v, ',')) {
      absl::string_view t = absl::StripAsciiWhitespace(item);
      if (!t.empty()) providers.emplace_back(t);
    }
    // The list replaces the defaults rather than adding to them. "keys, ,default" gives {"keys",
    // "default"}, while " , " yields no names and keeps the defaults.
    if (!providers.empty()) s.AllowedAuthProviders = std::move(providers);
  }
  auto read_bool = [&](const char* key, bool* dst) {
    std::string v = cfg.Get(key);
    if (v.empty()) return;
    if (auto b = config::ParseBool(v)) {
      *dst = *b;
    } else {
      bad(key);
    }
  };
  read_bool(kAssumeRoleEnabledEnvVarKeyName, &s.AssumeRoleEnabled);
  if (std::string v = cfg.Get(kTavolinAssumeRoleExternalIdKeyName); !v.empty()) s.ExternalID = v;
  if (std::string v = cfg.Get(kSessionDurationEnvVarKeyName); !v.empty()) {
    Result<absl::Duration> d = ParseDuration(v);
    if (d.ok()) {
      s.SessionDuration = *d;
    } else {
      logger->Error("could not parse env variable", "var", kSessionDurationEnvVarKeyName);
    }
  }
  if (std::string v = cfg.Get(kListMetricsPageLimitKeyName); !v.empty()) {
    if (auto n = config::ParseInt64(v)) {
      s.ListMetricsPageLimit = *n;
    } else {
      bad(kListMetricsPageLimitKeyName);
    }
  }
  read_bool(kPerDatasourceHTTPProxyEnabledKeyName, &s.PerDatasourceHTTPProxyEnabled);
  read_bool(kSecureSocksDSProxyEnabledKeyName, &s.SecureSocksDSProxyEnabled);
  return s;
}

}  // namespace tv::aws::awsds
