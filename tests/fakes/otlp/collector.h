// A local OTLP trace collector for tests: Debian's Python gRPC server (collector.py) decoding
// spans with the protobuf runtime, started as a child process on a loopback port.
//
// Thread safety: Spans() and WaitFor() may be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace tv::fakes {

struct CollectedSpan {
  std::string trace_id, span_id, parent_span_id;  // hex; parent empty for a root span
  std::string trace_state;
  std::string name;
  std::string kind;  // "SPAN_KIND_SERVER", ...
  uint64_t start = 0, end = 0;
  // Attribute values: text as is, other values as compact JSON (numbers, true/false).
  std::map<std::string, std::string> attributes;
  std::string status_code;  // "STATUS_CODE_UNSET", "STATUS_CODE_ERROR", ...
  std::string status_message;
  std::vector<std::string> events;
  std::string scope;
  std::map<std::string, std::string> resource;
};

class OtlpCollector {
 public:
  // Starts the collector and waits for its port.
  static Result<std::unique_ptr<OtlpCollector>> Start();
  ~OtlpCollector();

  // "127.0.0.1:<port>"
  const std::string& address() const { return address_; }
  // Every span received so far, in arrival order.
  std::vector<CollectedSpan> Spans() const;
  // Waits until pred holds for the received spans (true) or the timeout passes (false).
  bool WaitFor(const std::function<bool(const std::vector<CollectedSpan>&)>& pred,
               std::chrono::milliseconds timeout) const;

 private:
  OtlpCollector() = default;
  pid_t pid_ = -1;
  std::string dir_;
  std::string out_path_;
  std::string address_;
};

}  // namespace tv::fakes
