// AWS credentials, their providers and the refreshing credentials cache.
//
// Credentials values hold secrets: nothing in this layer writes the secret key, the session token
// or a web identity token into a log record or an error text.
//
// Thread safety: providers are safe for concurrent use. CredentialsCache lets one caller refresh
// while the others wait for that refresh (or for their Context to end).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/context.h"
#include "core/error.h"

namespace tv::aws {

struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
  // A name for where the credentials came from ("StaticCredentials", "EnvConfigCredentials"...).
  std::string Source;
  bool CanExpire = false;
  absl::Time Expires = absl::InfiniteFuture();

  bool HasKeys() const { return !AccessKeyID.empty() && !SecretAccessKey.empty(); }
  bool Expired(absl::Time now) const { return CanExpire && now >= Expires; }
};

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  // Fresh or cached credentials, or an error that names the failing source.
  virtual Result<Credentials> Retrieve(const Context& ctx) = 0;
};

// Marks an error of a provider that found its source not configured (an unset variable, a
// missing profile); a credentials chain moves on to its next provider on such errors.
struct NotConfiguredPayload {};
Error NotConfigured(std::string text);
bool IsNotConfigured(const Error& err);

// A provider of fixed keys; fails when the access key or the secret key is empty.
std::shared_ptr<CredentialsProvider> NewStaticCredentialsProvider(std::string access_key,
                                                                  std::string secret_key,
                                                                  std::string session_token);

// A provider built from a function (tests and small adapters).
std::shared_ptr<CredentialsProvider> NewCredentialsProviderFunc(
    std::function<Result<Credentials>(const Context&)> fn);

struct CredentialsCacheOptions {
  // Credentials are refreshed this long before they expire.
  absl::Duration ExpiryWindow = absl::Minutes(5);
  std::function<absl::Time()> Now = [] { return absl::Now(); };
};

// Caches the credentials of a provider until shortly before they expire. Exactly one caller
// refreshes at a time; concurrent callers wait for its result (an error is not cached: the next
// call after a failed refresh tries again).
class CredentialsCache : public CredentialsProvider {
 public:
  CredentialsCache(std::shared_ptr<CredentialsProvider> provider,
                   CredentialsCacheOptions opts = {});
  Result<Credentials> Retrieve(const Context& ctx) override;
  // Drops the cached credentials; the next Retrieve refreshes.
  void Invalidate();
  const std::shared_ptr<CredentialsProvider>& provider() const { return provider_; }

 private:
  bool Fresh() const;  // mu_ held
  std::shared_ptr<CredentialsProvider> provider_;
  CredentialsCacheOptions opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool have_ = false;
  Credentials creds_;
  bool refreshing_ = false;
  uint64_t round_ = 0;  // completed refreshes
  Error last_err_;
};

std::shared_ptr<CredentialsCache> NewCredentialsCache(std::shared_ptr<CredentialsProvider> provider,
                                                      CredentialsCacheOptions opts = {});

}  // namespace tv::aws
