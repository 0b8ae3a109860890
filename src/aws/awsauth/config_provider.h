// The AWS client configuration of a data source: ConfigProvider enforces the host's auth policy,
// builds the configuration for the auth type (with optional role assumption) and caches finished
// configurations by Settings::Hash.
//
// Thread safety: GetConfig may run concurrently; the cache is safe for concurrent use (two
// concurrent calls with equal settings may both build, the one stored last stays). No error is
// cached.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "aws/awsauth/settings.h"
#include "aws/config/config.h"
#include "aws/credentials/credentials.h"
#include "aws/sts/sts.h"
#include "core/context.h"
#include "core/error.h"

namespace tv::aws::awsauth {

// The factory of AWS client pieces; the real one forwards to the AWS platform layer, tests can
// substitute it.
class AWSAPIClient {
 public:
  virtual ~AWSAPIClient() = default;
  virtual Result<Config> LoadDefaultConfig(const Context& ctx,
                                           const std::vector<LoadOptionsFunc>& opts) = 0;
  virtual std::shared_ptr<CredentialsProvider> NewAssumeRoleProvider(
      std::shared_ptr<sts::Client> client, std::string role_arn,
      std::vector<sts::AssumeRoleOption> opts) = 0;
  virtual std::shared_ptr<CredentialsProvider> NewCredentialsCache(
      std::shared_ptr<CredentialsProvider> provider, CredentialsCacheOptions opts) = 0;
  virtual std::shared_ptr<CredentialsProvider> NewEC2RoleCreds() = 0;
  virtual Result<std::shared_ptr<sts::Client>> NewSTSClientFromConfig(const Config& cfg) = 0;
  virtual std::shared_ptr<CredentialsProvider> NewStaticCredentialsProvider(
      std::string access_key, std::string secret_key, std::string session_token) = 0;
};

// The AWSAPIClient of the AWS platform layer.
std::shared_ptr<AWSAPIClient> NewAWSAPIClient();

class ConfigProvider {
 public:
  virtual ~ConfigProvider() = default;
  // The configuration for settings under the auth policy of ctx. Policy errors ("trying to use
  // non-allowed auth method %s", "trying to use assume role but it is disabled in tavolin
  // config") and "unknown auth type: %s" are marked downstream; a load error is returned
  // unchanged.
  virtual Result<Config> GetConfig(const Context& ctx, Settings settings) = 0;
};

struct ConfigProviderOptions {
  // Where the host mounts the source credentials of host-managed role assumption.
  MountedCredentialFiles MountedFiles;
};

// A provider with the real AWSAPIClient and an empty cache.
std::shared_ptr<ConfigProvider> NewConfigProvider();
// A provider with the given client (the real one when null) and options.
std::shared_ptr<ConfigProvider> NewConfigProvider(std::shared_ptr<AWSAPIClient> client,
                                                  ConfigProviderOptions opts = {});

}  // namespace tv::aws::awsauth
