/*
 * Produces finished AWS configurations for data sources and remembers them. A request first passes
 * the auth policy taken from its context, then the cache, and only on a miss is a configuration
 * loaded: base options plus one credentials option, and a second load on top when a role ARN is
 * set. The load goes through an AWSAPIClient, which the credential options also use to create
 * providers, so a substitute client covers the whole path. The cache is the only state that
 * changes between calls, and its mutex is not held while loading.
 */
#include "aws/awsauth/config_provider.h"

#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "aws/credentials/providers.h"
#include "sdk/errorsource/errorsource.h"
#include "sdk/log/log.h"

namespace tv::aws::awsauth {

namespace {

class PlatformAPIClient final : public AWSAPIClient {
 public:
  Result<Config> LoadDefaultConfig(const Context& ctx,
                                   const std::vector<LoadOptionsFunc>& opts) override {
    // The namespace qualifier matters here and in the forwards below: the unqualified name would
    // find this member itself and recurse without end.
    return aws::LoadDefaultConfig(ctx, opts);
  }
  std::shared_ptr<CredentialsProvider> NewAssumeRoleProvider(
      std::shared_ptr<sts::Client> client, std::string role_arn,
      std::vector<sts::AssumeRoleOption> opts) override {
    return sts::NewAssumeRoleProvider(std::move(client), std::move(role_arn), std::move(opts));
  }
  std::shared_ptr<CredentialsProvider> NewCredentialsCache(
      std::shared_ptr<CredentialsProvider> provider, CredentialsCacheOptions opts) override {
    return aws::NewCredentialsCache(std::move(provider), std::move(opts));
  }
  std::shared_ptr<CredentialsProvider> NewEC2RoleCreds() override {
    auto client = httpclient::New();
    return aws::NewEC2RoleCreds(ProcessEnv, client.ok() ? client.value() : nullptr);
  }
  Result<std::shared_ptr<sts::Client>> NewSTSClientFromConfig(const Config& cfg) override {
    return sts::NewFromConfig(cfg);
  }
  std::shared_ptr<CredentialsProvider> NewStaticCredentialsProvider(
      std::string access_key, std::string secret_key, std::string session_token) override {
    return aws::NewStaticCredentialsProvider(std::move(access_key), std::move(secret_key),
                                             std::move(session_token));
  }
};

class ConfigProviderImpl final : public ConfigProvider {
 public:
  ConfigProviderImpl(std::shared_ptr<AWSAPIClient> client, ConfigProviderOptions opts)
      : client_(std::move(client)), opts_(std::move(opts)) {}

  Result<Config> GetConfig(const Context& ctx, Settings settings) override {
    auto logger = log::DefaultLogger()->FromContext(ctx);
    const std::string auth_type = settings.GetAuthType();
    const awsds::AuthSettings auth = awsds::ReadAuthSettingsFromContext(ctx);

    // Both policy checks run before the cache lookup, so a configuration cached under a more
    // permissive context is not handed to a request whose policy forbids it.
    if (!auth.Allows(auth_type)) {
      return backend::DownstreamErrorf("trying to use non-allowed auth method %s", auth_type);
    }
    if (!settings.AssumeRoleARN.empty() && !auth.AssumeRoleEnabled) {
      return backend::DownstreamError(
          Error::New("trying to use assume role but it is disabled in tavolin config"));
    }
    // Hash and key are taken from the settings as passed in, before the tavolin_assume_role branch
    // rewrites ExternalID. Computing them later would store the entry under a key that the next
    // identical request does not look up.
    const uint64_t hash = settings.Hash();
    const std::string key = settings.CacheKey();
    if (auto cached = Lookup(hash, key)) {
      logger->Debug("returning config from cache");
      return *cached;
    }

    logger->Debug("creating new config");
    std::vector<LoadOptionsFunc> options = settings.BaseOptionsWithAuthSettings(ctx, auth);
    logger->Debug("Using auth type: " + auth_type);
    if (auth_type == kAuthTypeDefault || auth_type == kAuthTypeEC2IAMRole) {
      // The default credential chain (which holds the instance role) applies.
    } else if (auth_type == kAuthTypeKeys) {
      options.push_back(settings.WithStaticCredentials(client_));
    } else if (auth_type == kAuthTypeSharedCreds) {
      options.push_back(settings.WithSharedCredentials());
    } else if (auth_type == kAuthTypeTavolinAssumeRole) {
      // The data source's own external ID is used only when the flag is present and true and the
      // ID is not empty; otherwise the host's ID replaces whatever ExternalID held. This must
      // happen before WithAssumeRole is called below, because that builder copies ExternalID at
      // the call.
      if (settings.UsePerDatasourceExternalID.value_or(false) &&
          !settings.TavolinExternalID.empty()) {
        settings.ExternalID = settings.TavolinExternalID;
      } else {
        settings.ExternalID = auth.ExternalID;
      }
      options.push_back(settings.WithTavolinAssumeRole(ctx, client_, opts_.MountedFiles));
    } else {
      // Reached when the policy allows a name that no branch handles, for instance "unknown" from
      // an out-of-range legacy type.
      return backend::DownstreamErrorf("unknown auth type: %s", auth_type);
    }

    auto cfg = client_->LoadDefaultConfig(ctx, options);
    if (!cfg.ok()) return cfg.error();
    // Role assumption takes two loads. The first result supplies the base credentials for the STS
    // client; the second starts again from fresh base options and takes its credentials from the
    // assumed role. The auth type's own option is not repeated, since its effect is already in the
    // first configuration.
    if (!settings.AssumeRoleARN.empty()) {
      std::vector<LoadOptionsFunc> role_options = settings.BaseOptionsWithAuthSettings(ctx, auth);
      role_options.push_back(settings.WithAssumeRole(cfg.value(), client_, auth.SessionDuration));
      cfg = client_->LoadDefaultConfig(ctx, role_options);
      if (!cfg.ok()) return cfg.error();
    }
    Store(hash, key, cfg.value());
    return cfg;
  }

 private:
  // Entries are found by the settings' hash and taken only when the whole key matches.
  struct Entry {
    std::string key;
    Config cfg;
  };
  std::optional<Config> Lookup(uint64_t hash, const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = cache_.find(hash);
    // A different key under the same hash counts as a miss, so the caller builds its own
    // configuration.
    if (it == cache_.end() || it->second.key != key) return std::nullopt;
    return it->second.cfg;
  }
  void Store(uint64_t hash, std::string key, const Config& cfg) {
    std::lock_guard<std::mutex> lock(mu_);
    // Each hash has one slot: a colliding key replaces the earlier entry, which is then rebuilt on
    // its next request. Nothing else removes entries.
    cache_.insert_or_assign(hash, Entry{std::move(key), cfg});
  }

  std::shared_ptr<AWSAPIClient> client_;
  ConfigProviderOptions opts_;
  std::mutex mu_;
  std::unordered_map<uint64_t, Entry> cache_;
};

}  // namespace

std::shared_ptr<AWSAPIClient> NewAWSAPIClient() { return std::make_shared<PlatformAPIClient>(); }

// The nullptr argument selects the two-parameter overload with default options, so this does not
// call itself.
std::shared_ptr<ConfigProvider> NewConfigProvider() { return NewConfigProvider(nullptr); }

std::shared_ptr<ConfigProvider> NewConfigProvider(std::shared_ptr<AWSAPIClient> client,
                                                  ConfigProviderOptions opts) {
  // ConfigProviderImpl uses client_ without a null check, so the default has to be filled in here.
  if (!client) client = NewAWSAPIClient();
  return std::make_shared<ConfigProviderImpl>(std::move(client), std::move(opts));
}

}  // namespace tv::aws::awsauth
