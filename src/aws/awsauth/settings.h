// The authentication input of an AWS client configuration and the option builders that turn it
// into load options of the AWS platform layer (region, endpoint, HTTP client, user agent and one
// credentials option per auth type).
//
// Settings is a plain value. Its secrets (SecretKey, SessionToken, the proxy password) are never
// written into a log record or an error text by this layer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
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

// Endpoint prefixes that name STS itself: such an endpoint is not a base endpoint for the
// configuration.
inline constexpr std::string_view kSTSEndpointPrefixes[] = {"sts.", "sts-fips.", "https://sts.",
                                                            "https://sts-fips."};

// The 17 opt-in regions; a role is assumed through STS in us-east-1 from these.
bool IsOptInRegion(std::string_view region);

// The mounted source credentials of host-managed role assumption.
struct MountedCredentialFiles {
  std::string AccessKeyIDPath = "/tmp/aws.credentials/access-key-id";
  std::string SecretAccessKeyPath = "/tmp/aws.credentials/secret-access-key";
};

// The credentials provider of "tavolin_assume_role" when the mounted files exist. On each
// retrieval it reads both files (surrounding white space trimmed): errors "failed to read AWS
// access key file: %w", "failed to read AWS secret key file: %w", "credential file %q is empty".
// The credentials have no session token, source "TavolinAssumeRoleProvider" and expire after
// the expiry duration (15 minutes). Safe for concurrent use.
class TavolinAssumeRoleProvider : public CredentialsProvider {
 public:
  explicit TavolinAssumeRoleProvider(
      MountedCredentialFiles files = {}, absl::Duration expiry = awsds::kDefaultSessionDuration,
      std::function<absl::Time()> now = [] { return absl::Now(); });
  Result<Credentials> Retrieve(const Context& ctx) override;

 private:
  MountedCredentialFiles files_;
  absl::Duration expiry_;
  std::function<absl::Time()> now_;
};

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
  awsds::AuthType LegacyAuthType;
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

  // Option builders.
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

// A parsed proxy URL.
struct ProxyURL {
  std::string Scheme;
  std::string Username;
  std::string Password;
  bool HasPassword = false;
  std::string Host;  // with the port when given
  std::string Path;  // the rest after the host (path, query), as written

  // The URL with user information percent-encoded.
  std::string String() const;
  // The same with the password replaced by "xxxxx" (for messages).
  std::string Redacted() const;
};

// Parses the proxy URL (a parse error is marked downstream and never shows a password); when both
// the user name and the password are non-empty they become the URL's user information.
Result<ProxyURL> GetProxyUrl(std::string_view proxy_type, std::string_view url,
                             std::string_view username, std::string_view password);

}  // namespace tv::aws::awsauth
