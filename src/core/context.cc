#include "core/context.h"

#include <algorithm>
#include <list>
#include <thread>

#include "core/timer.h"

namespace tv {

const Error& ContextCanceled() {
  static const Error* e = new Error(Error::New("context canceled"));
  return *e;
}

const Error& DeadlineExceeded() {
  static const Error* e =
      new Error(Error::New("context deadline exceeded").WithPayload(TimeoutPayload{}));
  return *e;
}

namespace {

// How often a probe is asked while a function given to AfterFunc waits on it.
constexpr std::chrono::milliseconds kAfterFuncProbeInterval{50};

// The timer thread that notices deadlines (and probes) for AfterFunc: a service of its own, so
// that the callbacks of other timers never delay a context's end.
TimerService& ContextTimers() {
  static TimerService* s = new TimerService();
  return *s;
}

// One function given to AfterFunc.
struct AfterEntry {
  std::function<void()> fn;
  std::mutex mu;
  std::condition_variable cv;
  enum { kPending, kRunning, kDone } state = kPending;
  std::thread::id runner;
  std::atomic<TimerService::TimerId> timer{0};  // the watch waiting to look at the node

  // Runs fn unless it was stopped or has run.
  void Run() {
    {
      std::lock_guard<std::mutex> l(mu);
      if (state != kPending) return;
      state = kRunning;
      runner = std::this_thread::get_id();
    }
    fn();
    std::lock_guard<std::mutex> l(mu);
    state = kDone;
    fn = nullptr;
    cv.notify_all();
  }
  // Keeps fn from running, or waits until it has returned.
  bool Stop() {
    std::unique_lock<std::mutex> l(mu);
    if (state == kPending) {
      state = kDone;
      std::function<void()> dropped = std::move(fn);
      l.unlock();
      return true;
    }
    if (runner != std::this_thread::get_id()) cv.wait(l, [&] { return state == kDone; });
    return false;
  }
};

}  // namespace

// Cancellation state is shared between a node and the nodes that only add values; a node with
// its own cancellation links to its parent's cancellation node.
struct CancelNode {
  std::shared_ptr<CancelNode> parent;
  std::optional<Context::Clock::time_point> deadline;  // effective: min with ancestors
  std::function<bool()> probe;
  bool has_probe_in_chain = false;
  // Steady-clock nanoseconds before which the probe is not asked again: a probe may be costly
  // (a gRPC call's cancel check takes tens of microseconds) and Done() is called per row.
  std::atomic<int64_t> next_probe_ns{0};

  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  Error err;
  std::vector<std::weak_ptr<CancelNode>> children;
  std::list<std::shared_ptr<AfterEntry>> after;  // run once when the node is cancelled

  void Cancel(const Error& why) {
    std::vector<std::weak_ptr<CancelNode>> kids;
    std::list<std::shared_ptr<AfterEntry>> fns;
    {
      std::lock_guard<std::mutex> l(mu);
      if (done.load(std::memory_order_relaxed)) return;
      err = why;
      done.store(true, std::memory_order_release);
      kids.swap(children);
      fns.swap(after);
    }
    cv.notify_all();
    for (auto& f : fns) {
      if (auto t = f->timer.load(); t != 0) ContextTimers().Cancel(t);
      f->Run();
    }
    for (auto& w : kids) {
      if (auto k = w.lock()) k->Cancel(why);
    }
  }

  // The moment a waiting AfterFunc should look at the node again: its deadline, or the next
  // probe when one is in the chain; none when neither can end it unnoticed.
  std::optional<Context::Clock::time_point> NextWatch() const {
    std::optional<Context::Clock::time_point> at = deadline;
    if (has_probe_in_chain) {
      const auto probe = Context::Clock::now() + kAfterFuncProbeInterval;
      at = at ? std::min(*at, probe) : probe;
    }
    return at;
  }

  // True for at most one caller per probe interval.
  bool ProbeDue() {
    static constexpr int64_t kProbeIntervalNs = 1'000'000;
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            Context::Clock::now().time_since_epoch())
                            .count();
    int64_t due = next_probe_ns.load(std::memory_order_relaxed);
    return now >= due && next_probe_ns.compare_exchange_strong(due, now + kProbeIntervalNs,
                                                               std::memory_order_relaxed);
  }

  // Checks deadline and probes up the chain (each probe at most once a millisecond), cancelling
  // when one fired.
  bool Check() {
    if (done.load(std::memory_order_acquire)) return true;
    if (deadline && Context::Clock::now() >= *deadline) {
      Cancel(DeadlineExceeded());
      return true;
    }
    for (CancelNode* n = this; n != nullptr; n = n->parent.get()) {
      if (n->done.load(std::memory_order_acquire)) {
        Error e;
        {
          std::lock_guard<std::mutex> l(n->mu);
          e = n->err;
        }
        Cancel(e);
        return true;
      }
      if (n->probe && n->ProbeDue() && n->probe()) {
        n->Cancel(ContextCanceled());
        Cancel(ContextCanceled());
        return true;
      }
    }
    return false;
  }
};

struct Context::State {
  std::shared_ptr<const State> parent;  // for value lookup
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  std::shared_ptr<CancelNode> cancel;  // null for Background
};

Context Context::Background() {
  static const std::shared_ptr<State>* root = new std::shared_ptr<State>(std::make_shared<State>());
  return Context(*root);
}

std::pair<Context, Context::CancelFunc> Context::NewChild(std::optional<Clock::time_point> deadline,
                                                          std::function<bool()> probe) const {
  auto node = std::make_shared<CancelNode>();
  node->parent = s_->cancel;
  node->probe = std::move(probe);
  node->has_probe_in_chain = static_cast<bool>(node->probe);
  if (node->parent) {
    node->has_probe_in_chain = node->has_probe_in_chain || node->parent->has_probe_in_chain;
    if (node->parent->deadline) {
      deadline = deadline ? std::min(*deadline, *node->parent->deadline) : *node->parent->deadline;
    }
  }
  node->deadline = deadline;
  if (node->parent) {
    std::unique_lock<std::mutex> l(node->parent->mu);
    if (node->parent->done.load(std::memory_order_relaxed)) {
      Error e = node->parent->err;
      l.unlock();
      node->Cancel(e);
    } else {
      auto& kids = node->parent->children;
      // Drop children that are gone so long-lived parents do not grow without bound.
      if (kids.size() >= 64) {
        kids.erase(std::remove_if(kids.begin(), kids.end(),
                                  [](const std::weak_ptr<CancelNode>& w) { return w.expired(); }),
                   kids.end());
      }
      kids.push_back(node);
    }
  }
  auto st = std::make_shared<State>();
  st->parent = s_;
  st->cancel = node;
  std::weak_ptr<CancelNode> weak = node;
  CancelFunc cancel = [weak] {
    if (auto n = weak.lock()) n->Cancel(ContextCanceled());
  };
  return {Context(std::move(st)), std::move(cancel)};
}

std::pair<Context, Context::CancelFunc> Context::WithCancel() const {
  return NewChild(std::nullopt, nullptr);
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(Clock::time_point deadline) const {
  return NewChild(deadline, nullptr);
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(Clock::duration timeout) const {
  return NewChild(Clock::now() + timeout, nullptr);
}

std::pair<Context, Context::CancelFunc> Context::WithCancelProbe(
    std::function<bool()> probe) const {
  return NewChild(std::nullopt, std::move(probe));
}

Context Context::WithValueImpl(const void* key, std::shared_ptr<const void> value) const {
  auto st = std::make_shared<State>();
  st->parent = s_;
  st->key = key;
  st->value = std::move(value);
  st->cancel = s_->cancel;
  return Context(std::move(st));
}

const void* Context::ValueImpl(const void* key) const {
  for (const State* s = s_.get(); s != nullptr; s = s->parent.get()) {
    if (s->key == key) return s->value.get();
  }
  return nullptr;
}

bool Context::Done() const { return s_->cancel && s_->cancel->Check(); }

Error Context::Err() const {
  if (!Done()) return Error();
  std::lock_guard<std::mutex> l(s_->cancel->mu);
  return s_->cancel->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!s_->cancel) return std::nullopt;
  return s_->cancel->deadline;
}

namespace {

// Looks at the node when its deadline or next probe is due: ending it runs its functions;
// otherwise the watch goes on while the entry waits.
void Watch(const std::weak_ptr<CancelNode>& weak, const std::shared_ptr<AfterEntry>& entry) {
  auto node = weak.lock();
  if (!node || node->Check()) return;
  std::lock_guard<std::mutex> l(node->mu);
  if (node->done.load(std::memory_order_relaxed)) return;
  if (std::find(node->after.begin(), node->after.end(), entry) == node->after.end()) return;
  if (auto at = node->NextWatch()) {
    std::weak_ptr<AfterEntry> weak_entry = entry;
    entry->timer = ContextTimers().After(
        std::max<Context::Clock::duration>(*at - Context::Clock::now(), {}), [weak, weak_entry] {
          if (auto e = weak_entry.lock()) Watch(weak, e);
        });
  }
}

}  // namespace

Context::StopFunc Context::AfterFunc(std::function<void()> f) const {
  auto entry = std::make_shared<AfterEntry>();
  entry->fn = std::move(f);
  if (!s_->cancel) return [entry] { return entry->Stop(); };
  std::shared_ptr<CancelNode> node = s_->cancel;
  if (node->Check()) {
    entry->Run();
    return [entry] { return entry->Stop(); };
  }
  {
    std::lock_guard<std::mutex> l(node->mu);
    if (!node->done.load(std::memory_order_relaxed)) {
      node->after.push_back(entry);
      if (auto at = node->NextWatch()) {
        std::weak_ptr<CancelNode> weak_node = node;
        std::weak_ptr<AfterEntry> weak_entry = entry;
        entry->timer = ContextTimers().After(std::max<Clock::duration>(*at - Clock::now(), {}),
                                             [weak_node, weak_entry] {
                                               if (auto e = weak_entry.lock()) Watch(weak_node, e);
                                             });
      }
      std::weak_ptr<CancelNode> weak = node;
      return [weak, entry] {
        if (auto n = weak.lock()) {
          std::lock_guard<std::mutex> l(n->mu);
          n->after.remove(entry);
        }
        if (auto t = entry->timer.load(); t != 0) ContextTimers().Cancel(t);
        return entry->Stop();
      };
    }
  }
  entry->Run();  // ended between the check and the lock
  return [entry] { return entry->Stop(); };
}

bool Context::SleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  if (!s_->cancel) {
    std::this_thread::sleep_until(until);
    return true;
  }
  CancelNode* n = s_->cancel.get();
  std::unique_lock<std::mutex> l(n->mu);
  while (true) {
    l.unlock();
    if (n->Check()) return false;
    l.lock();
    if (n->done.load(std::memory_order_relaxed)) return false;
    auto now = Clock::now();
    if (now >= until) return true;
    auto wake = until;
    if (n->deadline) wake = std::min(wake, *n->deadline);
    if (n->has_probe_in_chain) wake = std::min(wake, now + std::chrono::milliseconds(50));
    n->cv.wait_until(l, wake);
  }
}

void Context::Wait() const {
  if (!s_->cancel) {
    // Background never ends; block forever.
    std::mutex m;
    std::unique_lock<std::mutex> l(m);
    std::condition_variable cv;
    cv.wait(l, [] { return false; });
  }
  while (SleepFor(std::chrono::hours(1))) {
  }
}

}  // namespace tv
