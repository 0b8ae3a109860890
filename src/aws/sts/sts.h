// The STS client (query protocol, XML answers) and the role-assumption credentials providers.
//
// Thread safety: clients and providers are safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "aws/config/config.h"
#include "aws/credentials/credentials.h"
#include "core/context.h"
#include "core/error.h"

namespace tv::aws::sts {

struct Credentials {
  std::string AccessKeyId;
  std::string SecretAccessKey;
  std::string SessionToken;
  absl::Time Expiration = absl::InfinitePast();
};

struct AssumeRoleInput {
  std::string RoleArn;
  std::string RoleSessionName;
  std::optional<std::string> ExternalId;
  std::optional<int32_t> DurationSeconds;
};

struct AssumeRoleWithWebIdentityInput {
  std::string RoleArn;
  std::string RoleSessionName;
  std::string WebIdentityToken;
  std::optional<int32_t> DurationSeconds;
};

struct AssumeRoleOutput {
  sts::Credentials Credentials;
  std::string AssumedRoleArn;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual Result<AssumeRoleOutput> AssumeRole(const Context& ctx, const AssumeRoleInput& in) = 0;
  // Sent unsigned: the web identity token is the proof.
  virtual Result<AssumeRoleOutput> AssumeRoleWithWebIdentity(
      const Context& ctx, const AssumeRoleWithWebIdentityInput& in) = 0;
};

// A client for the configuration's region, FIPS setting and base endpoint. Fails when the
// endpoint cannot be resolved.
Result<std::shared_ptr<Client>> NewFromConfig(const Config& cfg);

// Parses an AssumeRole or AssumeRoleWithWebIdentity answer (exposed for tests).
Result<AssumeRoleOutput> ParseAssumeRoleResponse(std::string_view xml);

// The generated role session name: "tv-aws-<unix nanoseconds>".
std::string DefaultSessionName();

struct AssumeRoleOptions {
  std::string RoleSessionName;  // empty: DefaultSessionName() per retrieval
  std::string ExternalID;       // empty: not sent
  absl::Duration Duration = absl::Minutes(15);
};
using AssumeRoleOption = std::function<void(AssumeRoleOptions&)>;

// Credentials from STS AssumeRole of role_arn (source "AssumeRoleProvider"). Wrap it in a
// CredentialsCache.
std::shared_ptr<CredentialsProvider> NewAssumeRoleProvider(std::shared_ptr<Client> client,
                                                           std::string role_arn,
                                                           std::vector<AssumeRoleOption> opts = {});

// Credentials from STS AssumeRoleWithWebIdentity with the token read from token_file on every
// retrieval (source "WebIdentityCredentials").
std::shared_ptr<CredentialsProvider> NewWebIdentityRoleProvider(std::shared_ptr<Client> client,
                                                                std::string role_arn,
                                                                std::string token_file,
                                                                std::string session_name);

}  // namespace tv::aws::sts
