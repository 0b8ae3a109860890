#include "core/timer.h"

#include <algorithm>

namespace tv {

TimerService::~TimerService() { Shutdown(); }

TimerService& TimerService::Default() {
  static TimerService* s = new TimerService();
  return *s;
}

TimerService::TimerId TimerService::After(Clock::duration delay, std::function<void()> fn) {
  return Schedule(Clock::now() + delay, Clock::duration::zero(), std::move(fn));
}

TimerService::TimerId TimerService::Every(Clock::duration period, std::function<void()> fn) {
  period = std::max<Clock::duration>(period, std::chrono::milliseconds(1));
  return Schedule(Clock::now() + period, period, std::move(fn));
}

TimerService::TimerId TimerService::Schedule(Clock::time_point when, Clock::duration period,
                                             std::function<void()> fn) {
  if (!fn) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return 0;
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  TimerId id = next_id_++;
  queue_.emplace(when, Entry{id, std::move(fn), period});
  cv_.notify_all();
  return id;
}

bool TimerService::Cancel(TimerId id) {
  std::function<void()> dropped;  // destroyed after the lock is released
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->second.id == id) {
      dropped = std::move(it->second.fn);
      queue_.erase(it);
      cv_.notify_all();
      return true;
    }
  }
  return false;
}

size_t TimerService::Pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

void TimerService::Shutdown() {
  std::thread t;
  std::multimap<Clock::time_point, Entry> dropped;  // destroyed after the lock is released
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    dropped.swap(queue_);
    cv_.notify_all();
    t = std::move(thread_);
  }
  if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  if (t.joinable()) t.detach();  // only reachable when misused from inside a callback
}

void TimerService::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopped_) {
    if (queue_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = queue_.begin();
    if (Clock::time_point due = first->first; Clock::now() < due) {
      // A copy: the entry may be cancelled (and freed) while this thread waits.
      cv_.wait_until(lock, due);
      continue;
    }
    Entry e = std::move(first->second);
    queue_.erase(first);
    if (e.period > Clock::duration::zero()) {
      // Rescheduled before running so that Cancel from inside the callback stops later runs.
      queue_.emplace(Clock::now() + e.period, Entry{e.id, e.fn, e.period});
    }
    lock.unlock();
    try {
      e.fn();
    } catch (...) {
    }
    e.fn = nullptr;  // release captured state outside the lock
    lock.lock();
  }
}

}  // namespace tv
