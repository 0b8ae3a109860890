// Context carries cancellation, a deadline and per-call values across API boundaries.
//
// Contexts form a tree: cancelling a parent cancels every child. A Context is a cheap copyable
// handle; all operations are safe for concurrent use. Values are typed: a ContextKey<T> names a
// slot, and a derived context shadows its parent's value for the same key.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tv {

// The error of a cancelled context ("context canceled") and of a context whose deadline passed
// ("context deadline exceeded", which also reports a timeout).
const Error& ContextCanceled();
const Error& DeadlineExceeded();

template <typename T>
class ContextKey {
 public:
  ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  // The root context: never cancelled, no deadline, no values.
  static Context Background();

  // A child that is cancelled when the returned function is called or the parent is done.
  std::pair<Context, CancelFunc> WithCancel() const;
  // A child that is done at the deadline (or earlier, with the parent).
  std::pair<Context, CancelFunc> WithDeadline(Clock::time_point deadline) const;
  std::pair<Context, CancelFunc> WithTimeout(Clock::duration timeout) const;
  // A child whose cancellation is also reported by probe() returning true (asked at most once a
  // millisecond by Done()/Err(), and every 50 ms while waiting); used to follow a cancellation
  // owned by another library.
  std::pair<Context, CancelFunc> WithCancelProbe(std::function<bool()> probe) const;

  template <typename T>
  Context WithValue(const ContextKey<T>& key, T value) const {
    return WithValueImpl(&key, std::make_shared<T>(std::move(value)));
  }
  // The nearest value stored under key, or null.
  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(ValueImpl(&key));
  }

  // True once cancelled or past the deadline.
  bool Done() const;
  // Null while not done; ContextCanceled() or DeadlineExceeded() afterwards.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Unregisters a function given to AfterFunc. True when that kept it from running; false when
  // it has run, or when it was running and has now returned (a stop never returns while the
  // function runs on another thread, so the function may use what the caller owns until then).
  using StopFunc = std::function<bool()>;
  // Runs f once when the context ends: at once, on this thread, when it has already ended;
  // otherwise on the thread that cancels it (or a parent), or, for a deadline and for a
  // cancellation followed through a probe, on the contexts' timer thread as soon as it is
  // noticed (a probe is asked every 50 ms while functions wait on it). f must be short and must
  // not block; it must not call the returned StopFunc. Background never ends: f never runs.
  // Waits are written as plain condition waits whose AfterFunc wakes them.
  StopFunc AfterFunc(std::function<void()> f) const;

  // Sleeps up to d; returns false early (with Err() set) when the context ends first.
  bool SleepFor(Clock::duration d) const;
  // Blocks until the context is done.
  void Wait() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Context WithValueImpl(const void* key, std::shared_ptr<const void> value) const;
  const void* ValueImpl(const void* key) const;
  std::pair<Context, CancelFunc> NewChild(std::optional<Clock::time_point> deadline,
                                          std::function<bool()> probe) const;

  std::shared_ptr<State> s_;
};

// Waits on cv until pred() holds or ctx ends, and returns pred(). lock holds cv's mutex on entry
// and on return; it is released while waiting (and briefly around the wait, to register and
// unregister the wake-up on ctx's end: pred is looked at again afterwards). Whoever makes pred
// true notifies cv under the mutex. ctx is never asked while the mutex is held: asking may end
// ctx on this thread and run its functions, the wake-up among them, which takes the mutex.
template <typename Pred>
bool WaitUntil(const Context& ctx, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
               Pred pred) {
  if (pred()) return true;
  std::mutex* mu = lock.mutex();
  bool ended = false;  // guarded by *mu
  lock.unlock();
  Context::StopFunc stop = ctx.AfterFunc([mu, &cv, &ended] {
    std::lock_guard<std::mutex> l(*mu);
    ended = true;
    cv.notify_all();
  });
  lock.lock();
  cv.wait(lock, [&] { return ended || pred(); });
  lock.unlock();
  stop();
  lock.lock();
  return pred();
}

}  // namespace tv
