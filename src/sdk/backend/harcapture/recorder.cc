/*
 * Holds the process-wide recorder factory behind a lock and creates recorders from it, or a
 * Capture when none is set.
 */
#include "sdk/backend/harcapture/recorder.h"

#include <mutex>

#include "sdk/backend/harcapture/capture.h"

namespace tv::harcapture {

namespace {
std::mutex g_mu;
RecorderFactory& Factory() {
  static auto* f = new RecorderFactory();
  return *f;
}
}  // namespace

void SetRecorderFactory(RecorderFactory f) {
  std::lock_guard<std::mutex> l(g_mu);
  Factory() = std::move(f);
}

std::shared_ptr<Recorder> NewRecorder() {
  RecorderFactory f;
  {
    std::lock_guard<std::mutex> l(g_mu);
    f = Factory();
  }
  // Runs outside the lock, so a factory may call SetRecorderFactory without deadlock.
  if (f) return f();
  return std::make_shared<Capture>();
}

}  // namespace tv::harcapture
