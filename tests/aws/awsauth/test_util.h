// Shared pieces of the AWS authentication tests: a log capture, host-policy contexts, a
// temporary folder, and an AWSAPIClient that forwards to the platform layer with an isolated
// environment and counts configuration loads.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "aws/awsauth/config_provider.h"
#include "aws/config/config.h"
#include "core/context.h"
#include "sdk/config/config.h"
#include "sdk/log/log.h"

namespace tv::aws::awsauth::testutil {

class LogCapture {
 public:
  LogCapture() {
    prev_ =
        log::SetDefaultLogger(log::NewJsonLogger(log::Level::kTrace, [this](std::string_view l) {
          std::lock_guard<std::mutex> lock(mu_);
          text_.append(l);
        }));
  }
  ~LogCapture() { log::SetDefaultLogger(prev_); }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::shared_ptr<log::Logger> prev_;
  std::mutex mu_;
  std::string text_;
};

inline Context Policy(std::map<std::string, std::string> values) {
  return config::WithTavolinCfg(Context::Background(), config::TavolinCfg(std::move(values)));
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tv_awsauth_XXXXXX";
    path_ = mkdtemp(tmpl) ? tmpl : "";
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p) << content;
    return p;
  }

 private:
  std::string path_;
};

// Forwards to the platform layer; every load sees only the given environment (so that the
// machine's AWS variables and ~/.aws files never leak in) and fast retries.
class IsolatedAPIClient : public AWSAPIClient {
 public:
  explicit IsolatedAPIClient(std::map<std::string, std::string> env = {})
      : env_(std::move(env)), real_(NewAWSAPIClient()) {}

  Result<Config> LoadDefaultConfig(const Context& ctx,
                                   const std::vector<LoadOptionsFunc>& opts) override {
    ++loads;
    std::vector<LoadOptionsFunc> all = {
        WithEnvironment([env = env_](std::string_view k) {
          auto it = env.find(std::string(k));
          return it == env.end() ? std::string() : it->second;
        }),
        WithRetryOptions({2, absl::Milliseconds(1), absl::Milliseconds(5)})};
    all.insert(all.end(), opts.begin(), opts.end());
    return real_->LoadDefaultConfig(ctx, all);
  }
  std::shared_ptr<CredentialsProvider> NewAssumeRoleProvider(
      std::shared_ptr<sts::Client> client, std::string role_arn,
      std::vector<sts::AssumeRoleOption> opts) override {
    ++assume_role_providers;
    return real_->NewAssumeRoleProvider(std::move(client), std::move(role_arn), std::move(opts));
  }
  std::shared_ptr<CredentialsProvider> NewCredentialsCache(
      std::shared_ptr<CredentialsProvider> provider, CredentialsCacheOptions opts) override {
    return real_->NewCredentialsCache(std::move(provider), std::move(opts));
  }
  std::shared_ptr<CredentialsProvider> NewEC2RoleCreds() override {
    return real_->NewEC2RoleCreds();
  }
  Result<std::shared_ptr<sts::Client>> NewSTSClientFromConfig(const Config& cfg) override {
    std::lock_guard<std::mutex> lock(mu_);
    sts_regions.push_back(cfg.Region);
    return real_->NewSTSClientFromConfig(cfg);
  }
  std::shared_ptr<CredentialsProvider> NewStaticCredentialsProvider(
      std::string access_key, std::string secret_key, std::string session_token) override {
    return real_->NewStaticCredentialsProvider(std::move(access_key), std::move(secret_key),
                                               std::move(session_token));
  }

  std::atomic<int> loads{0};
  std::atomic<int> assume_role_providers{0};
  std::mutex mu_;
  std::vector<std::string> sts_regions;

 private:
  std::map<std::string, std::string> env_;
  std::shared_ptr<AWSAPIClient> real_;
};

// Sets (or unsets, with a null value) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    if (old) old_ = old;
    had_ = old != nullptr;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

}  // namespace tv::aws::awsauth::testutil
