/*
 * Implements fixed and function-backed credentials providers, the not-configured error mark, and a
 * cache that lets one caller refresh for all. The cache's state is guarded by one mutex, which is
 * released while the wrapped provider runs; a flag keeps other callers from starting a second
 * refresh meanwhile. A round counter tells waiters that the refresh they waited for has ended.
 */
#include "aws/credentials/credentials.h"

#include <chrono>
#include <utility>

namespace tv::aws {

Error NotConfigured(std::string text) {
  // The mark travels as a payload, so IsNotConfigured does not depend on the wording of the text.
  return Error::New(std::move(text)).WithPayload(NotConfiguredPayload{});
}

bool IsNotConfigured(const Error& err) { return As<NotConfiguredPayload>(err) != nullptr; }

namespace {

class StaticProvider : public CredentialsProvider {
 public:
  explicit StaticProvider(Credentials c) : c_(std::move(c)) {}
  Result<Credentials> Retrieve(const Context&) override {
    // Empty keys are reported on use, not at construction, and as not configured.
    if (!c_.HasKeys()) {
      return NotConfigured("static credentials are empty");
    }
    return c_;
  }

 private:
  Credentials c_;
};

class FuncProvider : public CredentialsProvider {
 public:
  explicit FuncProvider(std::function<Result<Credentials>(const Context&)> fn)
      : fn_(std::move(fn)) {}
  Result<Credentials> Retrieve(const Context& ctx) override { return fn_(ctx); }

 private:
  std::function<Result<Credentials>(const Context&)> fn_;
};

}  // namespace

std::shared_ptr<CredentialsProvider> NewStaticCredentialsProvider(std::string access_key,
                                                                  std::string secret_key,
                                                                  std::string session_token) {
  Credentials c;
  c.AccessKeyID = std::move(access_key);
  c.SecretAccessKey = std::move(secret_key);
  c.SessionToken = std::move(session_token);
  c.Source = "StaticCredentials";
  return std::make_shared<StaticProvider>(std::move(c));
}

std::shared_ptr<CredentialsProvider> NewCredentialsProviderFunc(
    std::function<Result<Credentials>(const Context&)> fn) {
  return std::make_shared<FuncProvider>(std::move(fn));
}

CredentialsCache::CredentialsCache(std::shared_ptr<CredentialsProvider> provider,
                                   CredentialsCacheOptions opts)
    : provider_(std::move(provider)), opts_(std::move(opts)) {
  if (!opts_.Now) opts_.Now = [] { return absl::Now(); };
}

bool CredentialsCache::Fresh() const {
  if (!have_) return false;
  if (!creds_.CanExpire) return true;
  // With the 5-minute window and expiry at 12:00, credentials are fresh until just before 11:55;
  // at 11:55 exactly a refresh is due.
  return opts_.Now() + opts_.ExpiryWindow < creds_.Expires;
}

void CredentialsCache::Invalidate() {
  std::lock_guard<std::mutex> lock(mu_);
  have_ = false;
}

Result<Credentials> CredentialsCache::Retrieve(const Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    if (Fresh()) return creds_;
    if (!refreshing_) break;
    // Another caller refreshes: wait for its round to end, or for our context.
    uint64_t round = round_;
    if (!WaitUntil(ctx, lock, cv_, [&] { return !refreshing_ || round_ != round; })) {
      return Wrap(ctx.Err(), "retrieve credentials");
    }
    // The round just ended: its result serves every waiter, even credentials that are already
    // inside the expiry window.
    if (have_ && !creds_.Expired(opts_.Now())) return creds_;
    // Waiters share the failure instead of each retrying in turn. With neither usable credentials
    // nor an error, the loop starts over.
    if (last_err_) return last_err_;
  }
  refreshing_ = true;
  // Holding the lock during the provider call would keep waiters from leaving when their own
  // context ends.
  lock.unlock();
  Result<Credentials> got = [&]() -> Result<Credentials> {
    // A missing provider becomes an ordinary failed result, so the code below still clears
    // refreshing_ and wakes the waiters.
    if (!provider_) return Error::New("no credentials provider");
    return provider_->Retrieve(ctx);
  }();
  lock.lock();
  refreshing_ = false;
  // Failed refreshes count as rounds too.
  ++round_;
  if (got.ok()) {
    creds_ = got.value();
    have_ = true;
    last_err_ = Error();
  } else {
    // A failure leaves creds_ and have_ alone, so older credentials that have not expired can
    // still serve waiters.
    last_err_ = got.error();
  }
  cv_.notify_all();
  return got;
}

std::shared_ptr<CredentialsCache> NewCredentialsCache(std::shared_ptr<CredentialsProvider> provider,
                                                      CredentialsCacheOptions opts) {
  return std::make_shared<CredentialsCache>(std::move(provider), std::move(opts));
}

}  // namespace tv::aws
