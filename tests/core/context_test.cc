#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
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
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start)
                .count();
  EXPECT_GE(asked.load(), 1);
  EXPECT_LE(asked.load(), ms + 2);
  flag = true;
  std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(child.Done());
  cancel();
  cc();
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

}  // namespace
}  // namespace tv
