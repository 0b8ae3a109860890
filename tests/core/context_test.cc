#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tv {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelPropagatesToChildrenAndWakesSleepers) {
  auto [parent, cancel] = Context::Background().WithCancel();
  auto [child, child_cancel] = parent.WithTimeout(1h);
  std::atomic<bool> woke{false};
  std::thread t([&, c = child] {
    EXPECT_FALSE(c.SleepFor(10s));
    woke = true;
  });
  std::this_thread::sleep_for(20ms);
  cancel();
  t.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(Is(child.Err(), ContextCanceled()));
  child_cancel();
}

TEST(ContextTest, DeadlineReportsTimeout) {
  auto [ctx, cancel] = Context::Background().WithTimeout(10ms);
  EXPECT_FALSE(ctx.SleepFor(5s));
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded()));
  EXPECT_NE(As<TimeoutPayload>(ctx.Err()), nullptr);
  cancel();
}

TEST(ContextTest, ChildOfCancelledParentStartsDone) {
  auto [parent, cancel] = Context::Background().WithCancel();
  cancel();
  auto [child, cc] = parent.WithCancel();
  EXPECT_TRUE(child.Done());
  cc();
}

TEST(ContextTest, ProbeIsFollowedWhileSleeping) {
  std::atomic<bool> flag{false};
  auto [ctx, cancel] = Context::Background().WithCancelProbe([&] { return flag.load(); });
  auto [child, cc] = ctx.WithCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    flag = true;
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(child.SleepFor(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  t.join();
  cancel();
  cc();
}

// Done() runs once per result row; a probe (a gRPC cancel check) is far costlier than a row.
TEST(ContextTest, ProbeIsAskedAtMostOnceAMillisecond) {
  std::atomic<int> asked{0};
  std::atomic<bool> flag{false};
  auto [ctx, cancel] = Context::Background().WithCancelProbe([&] {
    ++asked;
    return flag.load();
  });
  auto [child, cc] = ctx.WithCancel();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100000; ++i) EXPECT_FALSE(child.Done());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  EXPECT_GE(asked.load(), 1);
  EXPECT_LE(asked.load(), ms + 2);
  flag = true;
  std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(child.Done());
  cancel();
  cc();
}

// A function given to AfterFunc runs once, however the context ends: a cancel (its own or a
// parent's), a deadline or a probe; at once when the context has already ended.
TEST(ContextTest, AfterFuncRunsOnceWhenTheContextEnds) {
  std::atomic<bool> probed{false};
  struct Case {
    const char* name;
    std::function<std::pair<Context, Context::CancelFunc>(Context)> make;
    std::function<void(const Context::CancelFunc&, const Context::CancelFunc&)> end;
  };
  const Case cases[] = {
      {"own cancel", [](Context p) { return p.WithCancel(); },
       [](const auto&, const auto& own) { own(); }},
      {"parent cancel", [](Context p) { return p.WithTimeout(1h); },
       [](const auto& parent, const auto&) { parent(); }},
      {"deadline", [](Context p) { return p.WithTimeout(30ms); }, [](const auto&, const auto&) {}},
      {"probe", [&](Context p) { return p.WithCancelProbe([&] { return probed.load(); }); },
       [&](const auto&, const auto&) { probed = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probed = false;
    auto [parent, cancel_parent] = Context::Background().WithCancel();
    auto [ctx, cancel] = c.make(parent);
    std::mutex mu;
    std::condition_variable cv;
    int runs = 0;
    auto stop = ctx.AfterFunc([&] {
      std::lock_guard<std::mutex> l(mu);
      ++runs;
      cv.notify_all();
    });
    c.end(cancel_parent, cancel);
    {
      std::unique_lock<std::mutex> l(mu);
      EXPECT_TRUE(cv.wait_for(l, 10s, [&] { return runs > 0; }));
    }
    EXPECT_TRUE(ctx.Done());
    EXPECT_FALSE(stop());
    cancel();
    cancel_parent();
    EXPECT_EQ(runs, 1);
    // Registered after the end: runs at once, on this thread.
    int late = 0;
    auto late_stop = ctx.AfterFunc([&] { ++late; });
    EXPECT_EQ(late, 1);
    EXPECT_FALSE(late_stop());
  }
}

// A stopped function never runs, and a stop while it runs on another thread returns only after
// it has returned.
TEST(ContextTest, AfterFuncStops) {
  auto [ctx, cancel] = Context::Background().WithTimeout(20ms);
  std::atomic<int> runs{0};
  auto stop = ctx.AfterFunc([&] { ++runs; });
  EXPECT_TRUE(stop());
  EXPECT_FALSE(ctx.SleepFor(5s));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs, 0);
  cancel();

  auto [slow, cancel_slow] = Context::Background().WithCancel();
  std::atomic<bool> started{false}, returned{false};
  auto stop_slow = slow.AfterFunc([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    returned = true;
  });
  std::thread t([c = cancel_slow] { c(); });
  while (!started) std::this_thread::yield();
  EXPECT_FALSE(stop_slow());
  EXPECT_TRUE(returned);
  t.join();
  // Background never ends.
  auto never = Context::Background().AfterFunc([&] { ++runs; });
  EXPECT_TRUE(never());
  EXPECT_EQ(runs, 0);
}

TEST(ContextTest, ValuesShadowAndInheritThroughCancelNodes) {
  static ContextKey<std::string> name;
  static ContextKey<int> number;
  Context a = Context::Background().WithValue(name, std::string("outer"));
  auto [b, cancel] = a.WithCancel();
  Context c = b.WithValue(name, std::string("inner")).WithValue(number, 4);
  EXPECT_EQ(*a.Value(name), "outer");
  EXPECT_EQ(*b.Value(name), "outer");
  EXPECT_EQ(*c.Value(name), "inner");
  EXPECT_EQ(*c.Value(number), 4);
  EXPECT_EQ(a.Value(number), nullptr);
  cancel();
  EXPECT_TRUE(c.Done());
}

// A waiter woken while its context has ended unnoticed (here through a probe) must not end the
// context itself while it holds the mutex: the wake-up that ending runs takes that mutex.
TEST(ContextTest, WaitUntilWokenAfterAnUnnoticedEndReturns) {
  std::atomic<bool> gone{false};
  auto [ctx, cancel] = Context::Background().WithCancelProbe([&] { return gone.load(); });
  std::mutex mu;
  std::condition_variable cv;
  bool waiting = false, woke = true;
  std::thread waiter([&, c = ctx] {
    std::unique_lock<std::mutex> l(mu);
    waiting = true;
    cv.notify_all();
    woke = WaitUntil(c, l, cv, [] { return false; });
  });
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return waiting; });
  }
  gone = true;
  {
    std::lock_guard<std::mutex> l(mu);
    cv.notify_all();  // the waiter looks again, now that its context has ended
  }
  waiter.join();
  EXPECT_FALSE(woke);
  EXPECT_TRUE(ctx.Done());
  cancel();
}

}  // namespace
}  // namespace tv
