/*
 * Keeps two root contexts, one for serving and one for clean-up, and ends them in that order. Fire
 * cancels the serving context at once and arms a timer that cancels the clean-up context after the
 * grace. StopperOf picks the stopper that a context carries, else the process-wide one.
 */
#include "sdk/backend/stop.h"

namespace tv::backend {

namespace {

const ContextKey<std::shared_ptr<Stopper>>& StopperKey() {
  static const auto* k = new ContextKey<std::shared_ptr<Stopper>>();
  return *k;
}

}  // namespace

Stopper::Stopper(Context::Clock::duration grace) : grace_(grace) {
  std::tie(serving_, cancel_serving_) = Context::Background().WithCancel();
  std::tie(cleanup_, cancel_cleanup_) = Context::Background().WithCancel();
}

Stopper::~Stopper() {
  Context::StopFunc stop;
  {
    std::lock_guard<std::mutex> l(mu_);
    stop = std::move(stop_grace_);
  }
  if (stop) stop();
  if (cancel_grace_) cancel_grace_();
  cancel_serving_();
  cancel_cleanup_();
}

void Stopper::Fire() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (fired_) return;
    fired_ = true;
    std::tie(grace_ctx_, cancel_grace_) = Context::Background().WithTimeout(grace_);
    // Captures a copy of the cancel function instead of this, so the callback touches no member of
    // a Stopper.
    stop_grace_ = grace_ctx_.AfterFunc([cancel = cancel_cleanup_] { cancel(); });
  }
  cancel_serving_();
}

bool Stopper::Fired() const {
  std::lock_guard<std::mutex> l(mu_);
  return fired_;
}

std::pair<Context, Context::CancelFunc> Stopper::CleanupContext(
    Context::Clock::duration timeout) const {
  return cleanup_.WithTimeout(timeout);
}

Stopper& ProcessStopper() {
  // Never deleted, so it stays usable during static destruction.
  static Stopper* s = new Stopper();
  return *s;
}

Context WithStopper(const Context& ctx, std::shared_ptr<Stopper> stopper) {
  return ctx.WithValue(StopperKey(), std::move(stopper));
}

const Stopper& StopperOf(const Context& ctx) {
  if (const auto* s = ctx.Value(StopperKey()); s && *s) return **s;
  return ProcessStopper();
}

}  // namespace tv::backend
