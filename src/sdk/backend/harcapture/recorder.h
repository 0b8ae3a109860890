// The recorder that the HTTP capture middleware attaches to a query call: it records the call's
// outgoing HTTP exchanges and writes them as a HAR document.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "sdk/backend/httpclient/middleware.h"

namespace tv::harcapture {

class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual size_t Len() const = 0;
  virtual Result<std::string> ToHARString() const = 0;
  // The client middleware ("sdk-har-capture") that records every exchange into this recorder.
  virtual httpclient::Middleware ClientMiddleware() = 0;
};

using RecorderFactory = std::function<std::shared_ptr<Recorder>()>;

// The factory used by the capture middleware; replaceable (tests install stand-ins). Without a
// factory (or after SetRecorderFactory(nullptr)) NewRecorder returns a Capture (capture.h).
void SetRecorderFactory(RecorderFactory f);
std::shared_ptr<Recorder> NewRecorder();

}  // namespace tv::harcapture
