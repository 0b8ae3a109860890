// The authentication input of an AWS client configuration: the auth type and its names, the
// fields that identify a configuration (hash and cache key), and the declarations of the option
// builders that turn it into load options of the AWS platform layer (defined in options.cc, see
// options.h).
//
// Settings is a plain value. Its secrets (SecretKey, SessionToken, the proxy password) are never
// written into a log record or an error text by this layer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "aws/awsauth/mounted_credentials.h"
#include "aws/awsauth/options.h"
#include "aws/awsds/authsettings.h"
#include "aws/awsds/settings.h"
#include "aws/config/config.h"
#include "aws/credentials/credentials.h"
#include "core/context.h"
#include "core/error.h"
#include "sdk/backend/httpclient/client.h"
#include "sdk/backend/httpclient/proxy_options.h"

namespace tv::aws::awsauth {

// Auth type names (the values of Settings::AuthType and of the host's allowed-providers list).
inline constexpr char kAuthTypeDefault[] = "default";
inline constexpr char kAuthTypeSharedCreds[] = "credentials";
inline constexpr char kAuthTypeKeys[] = "keys";
inline constexpr char kAuthTypeEC2IAMRole[] = "ec2_iam_role";
inline constexpr char kAuthTypeTavolinAssumeRole[] = "tavolin_assume_role";
inline constexpr char kAuthTypeUnknown[] = "unknown";

// The name of a numeric auth type; "unknown" outside 0-4.
std::string AuthTypeName(awsds::AuthType t);

// The per-data-source HTTP proxy.
struct DatasourceProxySettings {
  std::string ProxyType;  // "url", "none"; "env" (or anything else) keeps the environment's proxy
  std::string ProxyUrl;
  std::string ProxyUsername;
  std::string ProxyPassword;
};

class AWSAPIClient;  // config_provider.h

struct Settings {
  // The auth type name; when empty, LegacyAuthType decides.
  std::string AuthType;
  awsds::AuthType LegacyAuthType = awsds::AuthType::kDefault;
  std::string AccessKey;
  std::string SecretKey;
  // Empty or "default": the AWS client's own default region.
  std::string Region;
  // A shared credentials file used instead of the default location.
  std::string CredentialsPath;
  std::string CredentialsProfile;
  // A role assumed after the base credentials are established; empty for none.
  std::string AssumeRoleARN;
  std::string Endpoint;
  std::string ExternalID;
  std::string TavolinExternalID;
  std::optional<bool> UsePerDatasourceExternalID;
  // Key of an extra user-agent entry whose value is the plugin's version; empty adds nothing.
  std::string UserAgent;
  std::string SessionToken;
  std::shared_ptr<httpclient::Client> HTTPClient;
  std::optional<proxy::Options> ProxyOptions;
  std::optional<DatasourceProxySettings> PerDatasourceProxySettings;

  // AuthType when not empty, else the name of LegacyAuthType ("unknown" outside 0-4).
  std::string GetAuthType() const;

  // The 64-bit FNV-1 hash of the fields that identify a configuration: the effective auth type,
  // AccessKey, SecretKey, Region, CredentialsPath, CredentialsProfile, AssumeRoleARN, Endpoint,
  // ExternalID, TavolinExternalID, one byte for UsePerDatasourceExternalID (1 when present and
  // true) and the per-data-source proxy settings when present. SessionToken, UserAgent,
  // HTTPClient and ProxyOptions do not enter it.
  uint64_t Hash() const;
  // The same fields, each preceded by its length, so that two settings give the same key only
  // when every field is equal (("ab", "c") and ("a", "bc") differ here, not always in Hash). The
  // configuration cache compares it on every lookup: a hash collision never hands one data
  // source's credentials to another.
  std::string CacheKey() const;

  // Option builders (options.cc).
  LoadOptionsFunc WithRegion() const;
  LoadOptionsFunc WithEndpoint() const;
  LoadOptionsFunc WithHTTPClientFromAuthSettings(const awsds::AuthSettings& auth) const;
  LoadOptionsFunc WithUserAgent() const;
  LoadOptionsFunc WithStaticCredentials(std::shared_ptr<AWSAPIClient> client) const;
  LoadOptionsFunc WithSharedCredentials() const;
  LoadOptionsFunc WithTavolinAssumeRole(const Context& ctx, std::shared_ptr<AWSAPIClient> client,
                                        const MountedCredentialFiles& files = {}) const;
  LoadOptionsFunc WithAssumeRole(const Config& cfg, std::shared_ptr<AWSAPIClient> client,
                                 std::optional<absl::Duration> session_duration) const;

  // Region, endpoint, HTTP client and user agent, in this order.
  std::vector<LoadOptionsFunc> BaseOptionsWithAuthSettings(const Context& ctx,
                                                           const awsds::AuthSettings& auth) const;
};

}  // namespace tv::aws::awsauth
