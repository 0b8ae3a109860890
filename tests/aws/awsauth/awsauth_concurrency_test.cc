// The configuration provider used from many threads at once: every call gets a configuration for
// its own settings, and policy rejections are decided per call.
#include <thread>
#include <vector>

#include "aws/awsauth/config_provider.h"
#include "gtest/gtest.h"
#include "test_util.h"

namespace tv::aws::awsauth {
namespace {

TEST(ConfigProviderConcurrencyTest, ConcurrentCallsWithSharedAndDistinctSettings) {
  testutil::LogCapture logs;
  auto client = std::make_shared<testutil::IsolatedAPIClient>();
  auto provider = NewConfigProvider(client);
  const Context allowed = testutil::Policy({});
  const Context denied = testutil::Policy({{"AWS_AUTH_AllowedAuthProviders", "default"}});
  constexpr int kThreads = 8;
  constexpr int kCalls = 40;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        Settings s;
        s.LegacyAuthType = awsds::AuthType::kKeys;
        s.AccessKey = "AKID";
        s.SecretKey = "secret";
        s.SessionToken = std::to_string(t);  // does not enter the cache key
        s.Region = i % 2 ? "eu-west-1" : "us-east-2";
        const bool deny = (i + t) % 5 == 0;
        auto cfg = provider->GetConfig(deny ? denied : allowed, s);
        if (cfg.ok() == deny || (cfg.ok() && cfg->Region != s.Region)) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  // Two distinct configurations; concurrent first calls may each build one.
  EXPECT_GE(client->loads.load(), 2);
  EXPECT_LE(client->loads.load(), 2 * kThreads);
}

}  // namespace
}  // namespace tv::aws::awsauth
