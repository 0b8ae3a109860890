// The credentials cache: one refresh at a time with the others waiting, refresh shortly before
// expiry, errors not cached, waiters honouring their Context.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "aws/credentials/credentials.h"
#include "gtest/gtest.h"

namespace tv::aws {
namespace {

// Drives the cache with providers that count their calls, sleep, fail or block, and reads the call
// count to tell a cached answer from a refresh. Time comes from two places: the expiry test moves
// this hand-set clock, while the other cache tests run in real time and rely on sleeps to make
// calls overlap. The counters and flags are atomic because provider and test code may run on
// different threads.
struct Clock {
  std::atomic<int64_t> secs{1000000};
  absl::Time Now() const { return absl::FromUnixSeconds(secs.load()); }
};

TEST(CredentialsCacheTest, OneRefreshWhileOthersWait) {
  std::atomic<int> calls{0};
  auto provider = NewCredentialsProviderFunc([&](const Context&) -> Result<Credentials> {
    int n = ++calls;
    // The sleep keeps the first refresh running while the other threads arrive. The number in the
    // key then shows that all eight got the result of call 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    Credentials c;
    c.AccessKeyID = "AKID" + std::to_string(n);
    c.SecretAccessKey = "s";
    return c;
  });
  auto cache = NewCredentialsCache(provider);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto c = cache->Retrieve(Context::Background());
      if (c.ok() && c->AccessKeyID == "AKID1") ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(ok.load(), 8);
}

TEST(CredentialsCacheTest, RefreshesBeforeExpiryAndDoesNotCacheErrors) {
  Clock clock;
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  auto provider = NewCredentialsProviderFunc([&](const Context&) -> Result<Credentials> {
    ++calls;
    if (fail) return Error::New("source down");
    Credentials c;
    c.AccessKeyID = "AKID";
    c.SecretAccessKey = "s";
    c.CanExpire = true;
    c.Expires = clock.Now() + absl::Minutes(15);
    return c;
  });
  CredentialsCacheOptions opts;
  opts.ExpiryWindow = absl::Minutes(5);
  // The cache reads time through this function, so the test moves it by changing secs. The clock
  // is captured by reference and is declared before the cache, so it outlives it.
  opts.Now = [&] { return clock.Now(); };
  auto cache = NewCredentialsCache(provider, opts);
  Context bg = Context::Background();
  ASSERT_TRUE(cache->Retrieve(bg).ok());
  clock.secs += 9 * 60;  // 6 minutes left: still outside the window
  ASSERT_TRUE(cache->Retrieve(bg).ok());
  EXPECT_EQ(calls.load(), 1);
  // With the start as 0, the keys expire at 900 s and the window opens at 600 s. 540 s was served
  // from the cache, 660 s refreshes, and the new expiry is 1560 s.
  clock.secs += 2 * 60;  // 4 minutes left: inside the window
  ASSERT_TRUE(cache->Retrieve(bg).ok());
  EXPECT_EQ(calls.load(), 2);

  // This moves the clock to 1860 s, past the expiry at 1560 s, so no usable keys remain to hide
  // the failure.
  clock.secs += 20 * 60;
  fail = true;
  auto r = cache->Retrieve(bg);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "source down");
  fail = false;
  EXPECT_TRUE(cache->Retrieve(bg).ok());
  // The failed attempt was call 3. The next Retrieve asks the provider again, although the clock
  // has not moved, which makes 4.
  EXPECT_EQ(calls.load(), 4);

  cache->Invalidate();
  EXPECT_TRUE(cache->Retrieve(bg).ok());
  EXPECT_EQ(calls.load(), 5);
}

TEST(CredentialsCacheTest, ShortLivedCredentialsServeTheirWaiters) {
  // Credentials already inside the window: every waiter of the round gets them (no refresh
  // storm), later callers refresh.
  std::atomic<int> calls{0};
  auto provider = NewCredentialsProviderFunc([&](const Context&) -> Result<Credentials> {
    ++calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Credentials c;
    c.AccessKeyID = "AKID";
    c.SecretAccessKey = "s";
    c.CanExpire = true;
    c.Expires = absl::Now() + absl::Minutes(1);
    return c;
  });
  auto cache = NewCredentialsCache(provider);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { EXPECT_TRUE(cache->Retrieve(Context::Background()).ok()); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
}

TEST(CredentialsCacheTest, WaiterGivesUpWithItsContext) {
  std::atomic<bool> release{false};
  auto provider = NewCredentialsProviderFunc([&](const Context&) -> Result<Credentials> {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Credentials c;
    c.AccessKeyID = "AKID";
    c.SecretAccessKey = "s";
    return c;
  });
  auto cache = NewCredentialsCache(provider);
  std::thread refresher([&] { EXPECT_TRUE(cache->Retrieve(Context::Background()).ok()); });
  // The pause lets the refresher enter the provider first, so that the call below finds a refresh
  // already under way. The provider ignores its Context and returns only once release is set.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  auto r = cache->Retrieve(ctx);
  // The deadline is 100 ms; the bound of 2 s leaves room for a slow machine and still shows that
  // the wait ended by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), DeadlineExceeded())) << r.error().Text();
  // release must be set before join, because the refresher thread cannot finish while the provider
  // loops.
  release = true;
  refresher.join();
  cancel();
}

TEST(StaticCredentialsTest, EmptyKeysAreNotConfigured) {
  auto r = NewStaticCredentialsProvider("", "", "")->Retrieve(Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsNotConfigured(r.error()));
  auto ok = NewStaticCredentialsProvider("a", "b", "c")->Retrieve(Context::Background());
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Source, "StaticCredentials");
  EXPECT_FALSE(ok->CanExpire);
}

}  // namespace
}  // namespace tv::aws
