// A small timer service: runs callbacks once after a delay, or periodically, on one background
// thread.
//
// Callbacks run one at a time on the service's thread, outside the service's lock, so a callback
// may schedule or cancel timers; a callback that blocks delays every later one, so keep them
// short. Exceptions thrown by a callback are caught and dropped.
//
// Shutdown (also run by the destructor) stops the thread: a callback that is running finishes,
// timers that have not fired yet are dropped, and later schedules are ignored. The thread is
// started on the first schedule, so an unused service costs no thread.
//
// Thread safety: every operation is safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace tv {

class TimerService {
 public:
  using Clock = std::chrono::steady_clock;
  // Identifies a scheduled timer; 0 is never used.
  using TimerId = uint64_t;

  TimerService() = default;
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  // Runs fn once, delay from now. Returns 0 (and drops fn) after Shutdown.
  TimerId After(Clock::duration delay, std::function<void()> fn);
  // Runs fn every period (the first run one period from now) until cancelled. A period below one
  // millisecond is raised to one millisecond.
  TimerId Every(Clock::duration period, std::function<void()> fn);
  // Stops a timer that has not fired yet (a periodic timer: its next runs). False when the timer
  // is unknown, has fired (one-shot) or was cancelled. A run in progress is not interrupted.
  bool Cancel(TimerId id);
  // The number of timers waiting to fire.
  size_t Pending() const;

  // Stops the thread and drops pending timers; waits for a running callback. Idempotent. Must not
  // be called from inside a callback.
  void Shutdown();

  // The process-wide service (never destroyed: its pending timers simply do not run at exit).
  static TimerService& Default();

 private:
  struct Entry {
    TimerId id;
    std::function<void()> fn;
    Clock::duration period;  // zero for one-shot timers
  };

  TimerId Schedule(Clock::time_point when, Clock::duration period, std::function<void()> fn);
  void Run();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Ordered by due time; ties keep scheduling order through the id.
  std::multimap<Clock::time_point, Entry> queue_;
  TimerId next_id_ = 1;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace tv
