// Waiting on an asynchronous query: the poll schedule, errors, and what cancellation and a
// deadline do, on a scripted database and a waiter that records the waits instead of sleeping.
#include "aws/sql/api/wait.h"

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "gtest/gtest.h"
#include "sdk/backend/stop.h"
#include "tests/aws/sql/scripted.h"

namespace tv::aws::sql {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::RecordingWaiter;
using testing::ScriptedAsyncDB;

TEST(QueryStatusTest, TextsAndFinished) {
  struct Case {
    uint32_t value;
    const char* text;
    bool finished;
  } cases[] = {{0, "unknown", false}, {1, "submitted", false},       {2, "running", false},
               {3, "finished", true}, {4, "canceled", true},         {5, "failed", true},
               {6, "unknown", false}, {0xffffffff, "unknown", false}};
  for (const Case& c : cases) {
    api::QueryStatus s{c.value};
    EXPECT_EQ(api::QueryStatusText(s), c.text) << c.value;
    EXPECT_EQ(api::IsFinished(s), c.finished) << c.value;
  }
}

TEST(PollIntervalTest, ATenthOfTheWaitBetweenTheFloorAnd5s) {
  struct Case {
    nanoseconds since_start, floor, want;
  } cases[] = {
      {seconds(0), api::kMinPollInterval, milliseconds(250)},
      {milliseconds(2400), api::kMinPollInterval, milliseconds(250)},
      {seconds(7), api::kMinPollInterval, milliseconds(700)},
      {seconds(13), api::kMinPollInterval, milliseconds(1300)},
      {seconds(50), api::kMinPollInterval, seconds(5)},
      {seconds(205), api::kMinPollInterval, seconds(5)},
      {milliseconds(-5), api::kMinPollInterval, milliseconds(250)},  // a clock that went back
      {seconds(3), seconds(2), seconds(2)},                          // a throttled poller's floor
      {seconds(3), seconds(9), seconds(5)},                          // never above 5 s
      {nanoseconds::max(), api::kMinPollInterval, seconds(5)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(api::PollInterval(c.since_start, c.floor), c.want) << c.since_start.count();
  }
}

// A query that finishes after its run time is noticed at most a tenth of that time later (at
// least 250 ms, at most 5 s): measured on the waiter's clock, which moves only by the waits.
TEST(WaitOnQueryIDTest, AFinishedQueryIsNoticedWithinATenthOfItsRunTime) {
  for (nanoseconds run : {nanoseconds(milliseconds(100)), nanoseconds(seconds(7)),
                          nanoseconds(seconds(13)), nanoseconds(seconds(205))}) {
    SCOPED_TRACE(run.count());
    ScriptedAsyncDB db;
    db.SetStatuses({api::QueryStatus::kRunning});
    RecordingWaiter waiter;
    const auto start = waiter.Now();
    db.on_status = [&](const std::string&) {
      if (waiter.Now() - start >= run) db.SetStatuses({api::QueryStatus::kFinished});
    };
    EXPECT_FALSE(api::WaitOnQueryID(Context::Background(), "q1", db, waiter));
    const nanoseconds late = waiter.Now() - start - run;
    EXPECT_LE(late, std::max<nanoseconds>(milliseconds(250), run / 10));
    EXPECT_LE(late, seconds(5));
    // The first poll is at once, the next ones at least 250 ms apart.
    ASSERT_FALSE(waiter.waits().empty());
    EXPECT_EQ(waiter.waits().front(), milliseconds(250));
    for (nanoseconds w : waiter.waits()) EXPECT_GE(w, milliseconds(250));
  }
}

TEST(WaitOnQueryIDTest, EveryFinishedStatusEndsTheWaitWithoutError) {
  for (api::QueryStatus end :
       {api::QueryStatus::kFinished, api::QueryStatus::kCanceled, api::QueryStatus::kFailed}) {
    ScriptedAsyncDB db;
    db.SetStatuses({api::QueryStatus::kSubmitted, api::QueryStatus::kUnknown, end});
    RecordingWaiter waiter;
    EXPECT_FALSE(api::WaitOnQueryID(Context::Background(), "q", db, waiter))
        << api::QueryStatusText(end);
    EXPECT_EQ(db.status_calls(), 3);
  }
}

TEST(WaitOnQueryIDTest, StatusErrorEndsAtOnceWithoutCancel) {
  ScriptedAsyncDB db;
  Error failed = Error::New("query failed: bad column");
  db.SetStatuses({api::QueryStatus::kRunning, failed});
  RecordingWaiter waiter;
  Error err = api::WaitOnQueryID(Context::Background(), "q", db, waiter);
  EXPECT_TRUE(Is(err, failed));
  EXPECT_EQ(db.status_calls(), 2);
  EXPECT_EQ(waiter.waits().size(), 1u);
  EXPECT_TRUE(db.cancelled().empty());
}

TEST(WaitOnQueryIDTest, CancellationSendsOneCancelOnALiveContext) {
  ScriptedAsyncDB db;
  db.SetStatuses({api::QueryStatus::kRunning});
  auto [ctx, cancel] = Context::Background().WithCancel();
  RecordingWaiter waiter;
  waiter.before_wait = [&, c = cancel](int index) {
    if (index == 1) c();  // the host gives up during the second wait
  };
  Error err = api::WaitOnQueryID(ctx, "q-7", db, waiter);
  EXPECT_TRUE(Is(err, ContextCanceled()));
  EXPECT_EQ(db.cancelled(), std::vector<std::string>{"q-7"});
  EXPECT_TRUE(db.cancel_contexts_live());
  EXPECT_EQ(db.status_calls(), 2);
}

// The host cancels while a status request is in flight: the request fails with the
// cancellation, and the query is still stopped.
TEST(WaitOnQueryIDTest, CancellationDuringAStatusRequestStillCancels) {
  ScriptedAsyncDB db;
  db.SetStatuses(
      {api::QueryStatus::kRunning, Error::New("Post \"https://athena\": context canceled")});
  auto [ctx, cancel] = Context::Background().WithCancel();
  db.on_status = [&, c = cancel](const std::string&) {
    if (db.status_calls() == 2) c();
  };
  RecordingWaiter waiter;
  Error err = api::WaitOnQueryID(ctx, "q-8", db, waiter);
  EXPECT_TRUE(Is(err, ContextCanceled()));
  EXPECT_EQ(db.cancelled(), std::vector<std::string>{"q-8"});
  EXPECT_TRUE(db.cancel_contexts_live());
}

TEST(WaitOnQueryIDTest, FailedCancelRequestIsReturned) {
  ScriptedAsyncDB db;
  db.SetStatuses({api::QueryStatus::kRunning});
  Error stop_failed = Error::New("stop failed");
  db.SetCancelError(stop_failed);
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  RecordingWaiter waiter;
  EXPECT_TRUE(Is(api::WaitOnQueryID(ctx, "q", db, waiter), stop_failed));
}

// A query abandoned at its deadline is stopped, unless its result may serve a later refresh; a
// failed stop does not hide the deadline.
TEST(WaitOnQueryIDTest, DeadlineStopsTheQueryUnlessResultsAreReused) {
  for (bool reuse : {false, true}) {
    for (bool stop_fails : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "reuse " << reuse << ", stop fails " << stop_fails);
      ScriptedAsyncDB db;
      db.SetStatuses({api::QueryStatus::kRunning});
      db.SetReusesResults(reuse);
      if (stop_fails) db.SetCancelError(Error::New("stop failed"));
      RecordingWaiter waiter;
      // A deadline that has passed by the first wait.
      auto [late, cancel_late] =
          Context::Background().WithDeadline(Context::Clock::now() - milliseconds(1));
      Error err = api::WaitOnQueryID(late, "q", db, waiter);
      EXPECT_TRUE(Is(err, DeadlineExceeded())) << err.Text();
      EXPECT_EQ(db.cancelled(), reuse ? std::vector<std::string>{} : std::vector<std::string>{"q"});
      EXPECT_TRUE(db.cancel_contexts_live());
      cancel_late();
    }
  }
}

// The process's stop cancels the wait: like a deadline, the query is stopped unless its result
// may serve a later refresh, and the stop request gets a context of its own that ends with the
// stopper's grace.
TEST(WaitOnQueryIDTest, ProcessStopStopsTheQueryUnlessResultsAreReused) {
  for (bool reuse : {false, true}) {
    SCOPED_TRACE(::testing::Message() << "reuse " << reuse);
    auto stopper = std::make_shared<backend::Stopper>(milliseconds(50));
    Context ctx = backend::WithStopper(stopper->ctx(), stopper);
    ScriptedAsyncDB db;
    db.SetStatuses({api::QueryStatus::kRunning});
    db.SetReusesResults(reuse);
    std::optional<Context::Clock::time_point> stop_deadline;
    db.on_cancel = [&](const Context& c) { stop_deadline = c.Deadline(); };
    RecordingWaiter waiter;
    waiter.before_wait = [&](int index) {
      if (index == 1) stopper->Fire();
    };
    Error err = api::WaitOnQueryID(ctx, "q-9", db, waiter);
    EXPECT_TRUE(Is(err, ContextCanceled())) << err.Text();
    EXPECT_EQ(db.cancelled(), reuse ? std::vector<std::string>{} : std::vector<std::string>{"q-9"});
    EXPECT_TRUE(db.cancel_contexts_live());
    if (!reuse) {
      ASSERT_TRUE(stop_deadline.has_value());
      EXPECT_LE(*stop_deadline, Context::Clock::now() + api::kStopTimeout);
    }
  }
  // The stop's own context ends with the grace, not after kStopTimeout.
  auto stopper = std::make_shared<backend::Stopper>(milliseconds(50));
  auto [cleanup, cancel] = stopper->CleanupContext(api::kStopTimeout);
  stopper->Fire();
  const auto start = Context::Clock::now();
  cleanup.Wait();
  EXPECT_LT(Context::Clock::now() - start, seconds(5));
  cancel();
}

// The real waiter sleeps on the context: a cancellation that only the caller's transport reports
// (a probe, as a gRPC call's cancellation is seen) wakes it long before the poll interval ends.
TEST(WaitOnQueryIDTest, DefaultWaiterWakesOnReportedCancellation) {
  std::atomic<bool> gone{false};
  auto [ctx, release] = Context::Background().WithCancelProbe([&] { return gone.load(); });
  std::thread host([&] {
    std::this_thread::sleep_for(milliseconds(100));
    gone = true;
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(api::DefaultWaiter().Wait(ctx, seconds(600)));
  host.join();
  // Far below the requested wait: the wait ended with the cancellation.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(60));
  EXPECT_TRUE(Is(ctx.Err(), ContextCanceled()));
  release();
}

TEST(WaitOnQueryIDTest, DefaultWaiterSleepsTheFullWaitOnALiveContext) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(api::DefaultWaiter().Wait(Context::Background(), milliseconds(20)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(20));
}

}  // namespace
}  // namespace tv::aws::sql
