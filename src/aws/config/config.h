// The AWS client configuration and its loading from an ordered list of option functions.
//
// LoadDefaultConfig applies the option functions in order to a LoadOptions record, then fills
// what they left open from the environment and the shared config and credentials files: region
// (AWS_REGION, AWS_DEFAULT_REGION, the profile's "region"), FIPS endpoints
// (AWS_USE_FIPS_ENDPOINT, the profile's "use_fips_endpoint") and, without an explicit provider,
// the default credentials chain (environment, shared files and profile, web identity, container,
// EC2 instance metadata) behind a credentials cache. A profile chosen with
// WithSharedConfigProfile comes first: the environment's keys and web identity are then skipped.
//
// A Config is a plain copyable value; the provider and HTTP client it points to are shared and
// safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "aws/credentials/credentials.h"
#include "core/context.h"
#include "core/error.h"
#include "sdk/backend/httpclient/client.h"

namespace tv::aws {

// The name and version this layer reports as the first user-agent entry.
inline constexpr char kSDKName[] = "tv-aws";
inline constexpr char kSDKVersion[] = "1.0.0";

struct UserAgentEntry {
  std::string Key;
  std::string Value;  // empty: the key alone
};

// The standard retry policy: at most MaxAttempts attempts; before retry k (k = 1, 2, ...: the
// attempt k + 1) a random delay in [0, min(MaxBackoff, BaseDelay * 2^k)) is waited (full
// jitter): with the defaults up to 2 s, 4 s, 8 s, ... and at most 20 s. A call may add a rule
// that retries one error code beyond MaxAttempts (aws/protocol: WithRetryUntilDone).
struct RetryOptions {
  int MaxAttempts = 3;
  absl::Duration BaseDelay = absl::Seconds(1);
  absl::Duration MaxBackoff = absl::Seconds(20);
};

// Reads an environment variable; absent and empty are the same.
using EnvLookup = std::function<std::string(std::string_view name)>;
// The process environment.
std::string ProcessEnv(std::string_view name);

struct Config {
  std::string Region;
  std::shared_ptr<CredentialsProvider> Credentials;
  std::shared_ptr<httpclient::Client> HTTPClient;
  // When set, every service client built from this configuration sends its requests here.
  std::string BaseEndpoint;
  bool UseFIPSEndpoint = false;
  std::vector<UserAgentEntry> UserAgent;
  RetryOptions Retry;
  // The wait between two attempts: false when ctx ended first. Unset: ctx.SleepFor (tests give
  // a fake clock).
  std::function<bool(const Context& ctx, absl::Duration d)> RetrySleep;
  // The jitter of the retry waits, a fraction in [0, 1). Unset: uniformly random.
  std::function<double()> RetryJitter;
  // The clock used to sign requests and judge expiry.
  std::function<absl::Time()> Now = [] { return absl::Now(); };
  EnvLookup Getenv = ProcessEnv;
};

struct LoadOptions {
  std::optional<std::string> Region;
  std::shared_ptr<CredentialsProvider> Credentials;
  std::shared_ptr<httpclient::Client> HTTPClient;
  std::string BaseEndpoint;
  std::optional<bool> UseFIPSEndpoint;
  // Empty: AWS_PROFILE, then "default".
  std::string SharedConfigProfile;
  // Empty: AWS_CONFIG_FILE / AWS_SHARED_CREDENTIALS_FILE, then ~/.aws/config and
  // ~/.aws/credentials. Later files override earlier ones.
  std::vector<std::string> SharedConfigFiles;
  std::vector<std::string> SharedCredentialsFiles;
  std::vector<UserAgentEntry> UserAgent;
  std::optional<RetryOptions> Retry;
  // The EC2 instance-metadata endpoint; empty: AWS_EC2_METADATA_SERVICE_ENDPOINT, then
  // http://169.254.169.254.
  std::string EC2IMDSEndpoint;
  EnvLookup Getenv = ProcessEnv;
  std::function<absl::Time()> Now;
};

// An option function; an error stops the loading and is returned unchanged.
using LoadOptionsFunc = std::function<Error(LoadOptions&)>;

Result<Config> LoadDefaultConfig(const Context& ctx, const std::vector<LoadOptionsFunc>& opts);

LoadOptionsFunc WithRegion(std::string region);
LoadOptionsFunc WithBaseEndpoint(std::string url);
LoadOptionsFunc WithUseFIPSEndpoint(bool on);
LoadOptionsFunc WithCredentialsProvider(std::shared_ptr<CredentialsProvider> provider);
LoadOptionsFunc WithSharedConfigProfile(std::string profile);
LoadOptionsFunc WithSharedConfigFiles(std::vector<std::string> files);
LoadOptionsFunc WithSharedCredentialsFiles(std::vector<std::string> files);
LoadOptionsFunc WithHTTPClient(std::shared_ptr<httpclient::Client> client);
LoadOptionsFunc WithAppendUserAgent(std::string key, std::string value = "");
LoadOptionsFunc WithRetryOptions(RetryOptions retry);
LoadOptionsFunc WithEC2IMDSEndpoint(std::string url);
LoadOptionsFunc WithEnvironment(EnvLookup env);

// The User-Agent header value of a configuration: "tv-aws/1.0.0" and then each entry as
// "key/value" (or "key"), separated by spaces.
std::string UserAgentHeader(const Config& cfg);

}  // namespace tv::aws
