// The host's auth policy for AWS data sources, read from the host configuration carried by the
// call context.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "core/context.h"

namespace tv::aws::awsds {

// Host configuration keys of the policy.
inline constexpr char kAllowedAuthProvidersEnvVarKeyName[] = "AWS_AUTH_AllowedAuthProviders";
inline constexpr char kAssumeRoleEnabledEnvVarKeyName[] = "AWS_AUTH_AssumeRoleEnabled";
inline constexpr char kSessionDurationEnvVarKeyName[] = "AWS_AUTH_SESSION_DURATION";
inline constexpr char kTavolinAssumeRoleExternalIdKeyName[] = "AWS_AUTH_EXTERNAL_ID";
inline constexpr char kListMetricsPageLimitKeyName[] = "AWS_CW_LIST_METRICS_PAGE_LIMIT";
inline constexpr char kPerDatasourceHTTPProxyEnabledKeyName[] =
    "AWS_AUTH_PerDatasourceHTTPProxyEnabled";
inline constexpr char kSecureSocksDSProxyEnabledKeyName[] =
    "TV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED";

// The default role session duration of the AWS client.
inline constexpr absl::Duration kDefaultSessionDuration = absl::Minutes(15);

// A default-constructed record holds the defaults.
struct AuthSettings {
  std::vector<std::string> AllowedAuthProviders = {"default", "keys", "credentials"};
  bool AssumeRoleEnabled = true;
  absl::Duration SessionDuration = kDefaultSessionDuration;
  std::string ExternalID;
  int64_t ListMetricsPageLimit = 500;
  bool MultiTenantTempCredentials = false;
  bool PerDatasourceHTTPProxyEnabled = false;
  bool SecureSocksDSProxyEnabled = false;

  bool Allows(std::string_view auth_type) const;
};

// The policy of the call: the defaults, overridden by the non-empty values of the host
// configuration in ctx. Never fails: a value that does not parse keeps the default and is logged
// at error level ("could not parse context variable", or "could not parse env variable" for the
// session duration, with the field "var" naming the key; the value itself is not logged).
AuthSettings ReadAuthSettingsFromContext(const Context& ctx);

}  // namespace tv::aws::awsds
