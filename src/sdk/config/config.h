// The host configuration sent with every call (a text-to-text map), its typed accessors, the
// feature toggles, and the process-wide toggle set read from the environment.
//
// Accessors never fail a request by themselves: each returns an error or a zero value that the
// caller handles. TavolinCfg and FeatureToggles are immutable values, safe to share between
// threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace tv::config {

// Keys of the host configuration map.
inline constexpr char kFeatureTogglesEnable[] = "TV_INSTANCE_FEATURE_TOGGLES_ENABLE";
inline constexpr char kAppURL[] = "TV_APP_URL";
inline constexpr char kConcurrentQueryCount[] = "TV_CONCURRENT_QUERY_COUNT";
inline constexpr char kUserFacingDefaultError[] = "TV_USER_FACING_DEFAULT_ERROR";
inline constexpr char kSQLRowLimit[] = "TV_SQL_ROW_LIMIT";
inline constexpr char kSQLMaxOpenConnsDefault[] = "TV_SQL_MAX_OPEN_CONNS_DEFAULT";
inline constexpr char kSQLMaxIdleConnsDefault[] = "TV_SQL_MAX_IDLE_CONNS_DEFAULT";
inline constexpr char kSQLMaxConnLifetimeSecondsDefault[] =
    "TV_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT";
inline constexpr char kResponseLimit[] = "TV_RESPONSE_LIMIT";
inline constexpr char kProxyEnabled[] = "TV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED";
inline constexpr char kProxyAllowInsecure[] = "TV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE";
inline constexpr char kProxyClientCert[] = "TV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT";
inline constexpr char kProxyClientCertVal[] = "TV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT_VAL";
inline constexpr char kProxyClientKey[] = "TV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY";
inline constexpr char kProxyClientKeyVal[] = "TV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL";
inline constexpr char kProxyRootCACert[] = "TV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT";
inline constexpr char kProxyRootCACertVals[] = "TV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT_VALS";
inline constexpr char kProxyAddress[] = "TV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS";
inline constexpr char kProxyServerName[] = "TV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME";
inline constexpr char kOpenFeatureProviderURL[] = "TV_INSTANCE_OPENFEATURE_PROVIDER_URL";
inline constexpr char kOpenFeatureProviderType[] = "TV_INSTANCE_OPENFEATURE_PROVIDER_TYPE";
inline constexpr char kOpenFeatureCacheTTL[] = "TV_INSTANCE_OPENFEATURE_CACHE_TTL";
inline constexpr char kOpenFeatureContext[] = "TV_INSTANCE_OPENFEATURE_CONTEXT";

// Feature toggles checked by this program.
inline constexpr char kTTLPluginInstanceManager[] = "ttlPluginInstanceManager";
inline constexpr char kPluginsForceTLS13[] = "pluginsForceTls13";

// A set of enabled feature-toggle names.
class FeatureToggles {
 public:
  FeatureToggles() = default;
  explicit FeatureToggles(std::set<std::string> enabled) : enabled_(std::move(enabled)) {}
  // Splits value at every comma, keeping each piece unchanged (no trimming: "a, b" enables "a"
  // and " b"); an empty value gives no toggles.
  static FeatureToggles Parse(std::string_view value);
  bool IsEnabled(std::string_view name) const { return enabled_.count(std::string(name)) > 0; }
  const std::set<std::string>& Enabled() const { return enabled_; }

 private:
  std::set<std::string> enabled_;
};

// The toggle set built once, on first use, from the environment variable
// TV_INSTANCE_FEATURE_TOGGLES_ENABLE (same comma rule).
const FeatureToggles& ProcessFeatureToggles();

struct SQLConfig {
  int64_t RowLimit = 0;
  int64_t DefaultMaxOpenConns = 0;
  int64_t DefaultMaxIdleConns = 0;
  int64_t DefaultMaxConnLifetimeSeconds = 0;
};

// Client configuration of the host's secure SOCKS proxy: paths and PEM contents.
struct ClientCfg {
  std::string ClientCert;
  std::string ClientCertVal;
  std::string ClientKey;
  std::string ClientKeyVal;
  std::vector<std::string> RootCAs;
  std::vector<std::string> RootCAsVals;
  std::string ProxyAddress;
  std::string ServerName;
  bool AllowInsecure = false;
};

// The feature-flag provider settings, as raw texts (this program does not use them).
struct OpenFeatureConfig {
  std::string ProviderURL;
  std::string ProviderType;
  std::string CacheTTL;
  std::string Context;
};

// The host configuration: the map exactly as sent.
class TavolinCfg {
 public:
  TavolinCfg() = default;
  explicit TavolinCfg(std::map<std::string, std::string> values) : values_(std::move(values)) {}

  // The value under key, or empty text.
  std::string Get(std::string_view key) const;
  const std::map<std::string, std::string>& Config() const { return values_; }

  // Same entries with the same values.
  bool Equal(const TavolinCfg& other) const { return values_ == other.values_; }
  bool operator==(const TavolinCfg& o) const { return Equal(o); }
  // The keys present in only one of the two configurations or with different values, sorted.
  std::vector<std::string> Diff(const TavolinCfg& other) const;

  FeatureToggles GetFeatureToggles() const;

  // The value under TV_APP_URL (also when empty); when the key is absent, the environment
  // variable TV_APP_URL when non-empty; else "app URL not set in config. A more recent version
  // of Tavolin may be required".
  Result<std::string> AppURL() const;
  // The SQL defaults; the first missing or malformed value ends the call with its error.
  Result<SQLConfig> SQL() const;
  // TV_SQL_ROW_LIMIT on its own, whatever else of the SQL defaults is missing: none when absent,
  // "RowLimit in config is not a valid integer" when malformed.
  Result<std::optional<int64_t>> SQLRowLimit() const;
  // TV_RESPONSE_LIMIT as a decimal 64-bit integer; 0 when absent or not a number.
  int64_t ResponseLimit() const;
  // The proxy client configuration, or none (without error) unless the proxy is enabled with
  // exactly "true". Fails only on a malformed allow-insecure flag.
  Result<std::optional<ClientCfg>> Proxy() const;
  // A SHA-256 fingerprint (standard Base64) of the proxy client key's PEM block, or empty when no
  // usable private key is configured (problems are logged at Warn). Contains no key bytes.
  std::string ProxyHash() const;

  Result<int64_t> ConcurrentQueryCount() const;
  Result<std::string> UserFacingDefaultError() const;
  OpenFeatureConfig OpenFeature() const;

 private:
  std::map<std::string, std::string> values_;
};

// Host configuration in the call context: the middleware chain stores the call's configuration
// here. Handlers read it with FromContext (sdk/backend/config_from_context.h), which also falls
// back to the plugin context of the call.
const ContextKey<TavolinCfg>& TavolinCfgKey();
Context WithTavolinCfg(const Context& ctx, TavolinCfg cfg);
// The stored configuration, or null.
const TavolinCfg* LookupTavolinCfg(const Context& ctx);

// Decimal integer text with an optional sign, nothing else (no blanks, no base prefix); out of
// range is an error. Exposed for the other readers of decimal settings.
std::optional<int64_t> ParseInt64(std::string_view s);
// "1", "t", "T", "TRUE", "true", "True" and their false counterparts.
std::optional<bool> ParseBool(std::string_view s);

}  // namespace tv::config
