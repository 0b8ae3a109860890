// The end of serving. When the host asks the plugin to end (the controller's Shutdown, SIGTERM or
// SIGINT), every call still in flight is cancelled at once rather than waited for, and the work
// that outlives a call to clean up after it (stopping the call's query on the service) gets a
// short time of its own, so that the process ends within a second and leaves nothing running.
//
// Each server call's context descends from the process's stopper (ProcessStopper().ctx()); the
// serving layer fires it. A context may carry another stopper (WithStopper), as tests do.
//
// Thread safety: every operation is safe for concurrent use; Fire may be called any number of
// times.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "core/context.h"

namespace tv::backend {

// How long clean-up work may still run once the process has been told to stop.
inline constexpr std::chrono::milliseconds kStopGrace{600};

class Stopper {
 public:
  explicit Stopper(Context::Clock::duration grace = kStopGrace);
  ~Stopper();
  Stopper(const Stopper&) = delete;
  Stopper& operator=(const Stopper&) = delete;

  // Ends when the stopper fires.
  const Context& ctx() const { return serving_; }
  // Cancels ctx() and every context derived from it; clean-up contexts end `grace` later.
  void Fire();
  bool Fired() const;

  // A context for clean-up after a call has ended, such as stopping its query on the service:
  // not a child of the call's (already ended) context; it ends after `timeout`, or `grace` after
  // the stopper fires, whichever comes first (also when it was made before the stopper fired).
  std::pair<Context, Context::CancelFunc> CleanupContext(Context::Clock::duration timeout) const;

 private:
  const Context::Clock::duration grace_;
  Context serving_ = Context::Background();
  Context::CancelFunc cancel_serving_;
  Context cleanup_ = Context::Background();
  Context::CancelFunc cancel_cleanup_;
  mutable std::mutex mu_;
  bool fired_ = false;
  // The deadline that ends the clean-up contexts after the grace (kept: its end is noticed only
  // while it lives).
  Context grace_ctx_ = Context::Background();
  Context::CancelFunc cancel_grace_;
  Context::StopFunc stop_grace_;
};

// The process's stopper, fired by the serving layer.
Stopper& ProcessStopper();

// ctx carrying `stopper` for StopperOf (the process's stopper is used otherwise).
Context WithStopper(const Context& ctx, std::shared_ptr<Stopper> stopper);
// The stopper that ctx carries, or the process's.
const Stopper& StopperOf(const Context& ctx);

}  // namespace tv::backend
