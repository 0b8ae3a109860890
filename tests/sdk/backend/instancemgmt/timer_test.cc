#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/timer.h"

namespace tv {
namespace {

using namespace std::chrono_literals;

// Polls cond for up to 10 s.
template <typename F>
bool Eventually(F cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

TEST(TimerServiceTest, OneShotPeriodicAndCancel) {
  TimerService timers;
  std::promise<std::thread::id> ran;
  EXPECT_NE(timers.After(10ms, [&] { ran.set_value(std::this_thread::get_id()); }), 0u);
  EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());

  std::atomic<int> cancelled_runs{0};
  TimerService::TimerId id = timers.After(1h, [&] { cancelled_runs++; });
  EXPECT_EQ(timers.Pending(), 1u);
  EXPECT_TRUE(timers.Cancel(id));
  EXPECT_FALSE(timers.Cancel(id));
  EXPECT_EQ(timers.Pending(), 0u);

  std::atomic<int> ticks{0};
  TimerService::TimerId every = timers.Every(1ms, [&] { ticks++; });
  ASSERT_TRUE(Eventually([&] { return ticks >= 3; }));
  EXPECT_TRUE(timers.Cancel(every));
  int after_cancel = ticks;
  std::this_thread::sleep_for(30ms);
  EXPECT_LE(ticks, after_cancel + 1);  // at most a run already in progress
  EXPECT_EQ(cancelled_runs, 0);
}

TEST(TimerServiceTest, CallbacksMayScheduleAndCancelAndThrow) {
  TimerService timers;
  std::promise<void> chained;
  timers.After(1ms, [&] { throw 42; });
  timers.After(2ms, [&] { timers.After(1ms, [&] { chained.set_value(); }); });
  EXPECT_EQ(chained.get_future().wait_for(10s), std::future_status::ready);

  std::atomic<int> runs{0};
  std::atomic<TimerService::TimerId> self{0};
  std::promise<void> first;
  self = timers.Every(1ms, [&] {
    if (++runs == 1) {
      timers.Cancel(self);
      first.set_value();
    }
  });
  first.get_future().wait();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs, 1);
}

TEST(TimerServiceTest, ShutdownDropsPendingTimersAndWaitsForARunningOne) {
  std::atomic<bool> finished{false};
  std::atomic<int> late{0};
  std::promise<void> started;
  auto timers = std::make_unique<TimerService>();
  timers->After(1ms, [&] {
    started.set_value();
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  timers->After(1h, [&] { late++; });
  started.get_future().wait();
  timers->Shutdown();
  EXPECT_TRUE(finished);
  EXPECT_EQ(timers->Pending(), 0u);
  EXPECT_EQ(timers->After(1ms, [&] { late++; }), 0u);
  timers.reset();  // a second shutdown through the destructor
  EXPECT_EQ(late, 0);
}

TEST(TimerServiceTest, ConcurrentSchedulingRunsEveryTimer) {
  TimerService timers;
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) timers.After(std::chrono::microseconds(i * 10), [&] { runs++; });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(Eventually([&] { return runs == 200; }));
}

}  // namespace
}  // namespace tv
