// The recording side of tracing: samplers, the span records handed to exporters, the batch span
// processor and the recording tracer provider.
//
// Thread safety: every type here is safe for concurrent use. A provider owns its processor and
// exporter; after Shutdown() spans still end normally but are no longer exported.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/time.h"
#include "sdk/tracing/tracing.h"

namespace tv::tracing {

// --- samplers ---------------------------------------------------------------------------------

struct SamplingParameters {
  SpanContext parent;  // invalid for a root span
  std::array<uint8_t, 16> trace_id{};
  std::string_view name;
  SpanKind kind = SpanKind::kInternal;
};

struct SamplingResult {
  bool sample = false;
  std::string trace_state;  // carried into the new span context
};

class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual SamplingResult ShouldSample(const SamplingParameters& p) = 0;
  virtual std::string Description() const = 0;
};

std::shared_ptr<Sampler> AlwaysSample();
std::shared_ptr<Sampler> NeverSample();
// Samples the given fraction of trace IDs (by the low 63 bits of the ID's second half); a
// fraction of 1 or more samples everything, 0 or less nothing.
std::shared_ptr<Sampler> TraceIDRatioBased(double fraction);
// A span with a parent follows the parent's decision; root spans are decided by root.
std::shared_ptr<Sampler> ParentBased(std::shared_ptr<Sampler> root);

// At most `rate` root traces per second: a token bucket of capacity max(rate, 1) that starts
// full. `now` is replaceable for tests.
class RateLimitingSampler final : public Sampler {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit RateLimitingSampler(double rate, Clock now = nullptr);
  SamplingResult ShouldSample(const SamplingParameters& p) override;
  std::string Description() const override;

 private:
  std::mutex mu_;
  Clock now_;
  double rate_;
  double capacity_;
  double tokens_;
  std::chrono::steady_clock::time_point last_;
};

// --- span records and export -----------------------------------------------------------------

struct SpanEvent {
  std::string name;
  absl::Time time;
  Attributes attributes;
};

// One ended span as exporters see it.
struct SpanData {
  SpanContext context;
  std::array<uint8_t, 8> parent_span_id{};  // all zero for a root span
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  absl::Time start;
  absl::Time end;
  Attributes attributes;
  std::vector<SpanEvent> events;
  bool status_error = false;
  std::string status_message;
  std::string scope_name;  // the tracer's name
};

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Sends one batch; ctx bounds the time spent.
  virtual Error Export(const Context& ctx, const std::vector<SpanData>& batch) = 0;
  virtual Error Shutdown(const Context& ctx) = 0;
};

struct BatchOptions {
  size_t max_queue_size = 2048;
  size_t max_export_batch_size = 512;
  std::chrono::milliseconds schedule_delay{5000};
  std::chrono::milliseconds export_timeout{30000};
};

// Queues ended spans and exports them in batches on its own thread: when a batch is full, when
// the schedule delay passes, on ForceFlush and on Shutdown. Spans beyond the queue size are
// dropped.
class BatchSpanProcessor {
 public:
  BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions opts);
  ~BatchSpanProcessor();
  void OnEnd(SpanData span);
  // Exports everything queued; returns when done or when ctx ends (its error then).
  Error ForceFlush(const Context& ctx);
  // Flushes, stops the thread and shuts the exporter down. Later calls return at once.
  Error Shutdown(const Context& ctx);

 private:
  void Run();
  std::vector<SpanData> TakeBatch();

  std::shared_ptr<SpanExporter> exporter_;
  BatchOptions opts_;
  std::mutex mu_;
  std::condition_variable cv_;       // wakes the worker
  std::condition_variable done_cv_;  // signals finished flushes
  std::deque<SpanData> queue_;
  uint64_t flush_requested_ = 0;
  uint64_t flush_done_ = 0;
  bool stopping_ = false;
  std::optional<std::chrono::steady_clock::time_point> stop_deadline_;
  bool stopped_ = false;
  uint64_t dropped_ = 0;
  Error last_error_;
  std::thread worker_;
};

// --- provider ---------------------------------------------------------------------------------

struct ProviderOptions {
  std::shared_ptr<Sampler> sampler;               // default: ParentBased(AlwaysSample())
  std::shared_ptr<BatchSpanProcessor> processor;  // may be null: spans are sampled, not exported
  // Attributes added to every span at start, from the starting context (e.g. "tenant_id").
  std::function<Attributes(const Context&)> start_attributes;
  // Stopped at Shutdown (e.g. a remote sampler's poller).
  std::function<void()> on_shutdown;
};

class SdkTracerProvider final : public TracerProvider,
                                public std::enable_shared_from_this<SdkTracerProvider> {
 public:
  explicit SdkTracerProvider(ProviderOptions opts);
  std::shared_ptr<Tracer> GetTracer(std::string_view name) override;
  Error Shutdown(const Context& ctx) override;
  bool IsReal() const override { return true; }
  Error ForceFlush(const Context& ctx);
  const ProviderOptions& options() const { return opts_; }

 private:
  ProviderOptions opts_;
  std::once_flag shutdown_once_;
  Error shutdown_err_;
};

// Random, valid trace and span IDs.
std::array<uint8_t, 16> NewTraceID();
std::array<uint8_t, 8> NewSpanID();

}  // namespace tv::tracing
