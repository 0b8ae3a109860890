/*
 * These tests check a lock that is kept per string key: readers of one key may overlap, a writer
 * excludes everyone else on that key, and different keys do not block each other.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "sdk/backend/instancemgmt/locker.h"

namespace tv::instancemgmt {
namespace {

using namespace std::chrono_literals;

TEST(LockerTest, UnlockingAnUnknownKeyIsRefused) {
  Locker l;
  EXPECT_EQ(l.Unlock("k1").Text(), "lock for key 'k1' not initialized");
  EXPECT_EQ(l.RUnlock("k1").Text(), "lock for key 'k1' not initialized");
  // Taking the lock creates the key's entry, so the same Unlock now succeeds.
  l.Lock("k1");
  EXPECT_FALSE(l.Unlock("k1"));
}

TEST(LockerTest, ReadersShareWritersExcludeKeysAreIndependent) {
  Locker l;
  std::atomic<int> readers{0}, writers{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // In any given round number two of the eight threads write and six read; each thread
        // writes in 50 of its 200 rounds.
        if ((t + i) % 4 == 0) {
          Locker::WriteGuard g(l, "key");
          if (writers.fetch_add(1) != 0 || readers != 0) overlap = true;
          writers.fetch_sub(1);
        } else {
          Locker::ReadGuard g(l, "key");
          if (writers != 0) overlap = true;
          readers.fetch_add(1);
          // Yields while still counted as a reader, giving a writer the chance to show up as an
          // overlap.
          std::this_thread::yield();
          readers.fetch_sub(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap);

  // Two readers of one key hold the lock at the same time.
  {
    Locker::ReadGuard first(l, "key");
    auto second = std::async(std::launch::async, [&] { Locker::ReadGuard g(l, "key"); });
    EXPECT_EQ(second.wait_for(10s), std::future_status::ready);
  }

  // A held write lock on one key does not block another key.
  Locker::WriteGuard held(l, "a");
  std::atomic<bool> other_done{false};
  std::thread other([&] {
    Locker::WriteGuard g(l, "b");
    other_done = true;
  });
  other.join();
  EXPECT_TRUE(other_done);
}

}  // namespace
}  // namespace tv::instancemgmt
