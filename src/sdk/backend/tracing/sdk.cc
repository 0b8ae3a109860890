/*
 * Carries a span from start to export: a tracer asks the sampler for a decision, a sampled span
 * collects data until End(), and the batch processor queues the finished record. One worker thread
 * exports the queue in batches with mu_ released, while callers wait on the flush counters and the
 * stopping_ and stopped_ flags. Unsampled spans still get a context, so their children can follow
 * the decision. Shutting the provider down runs its hook first, then drains the queue and shuts
 * the exporter down.
 */
#include "sdk/backend/tracing/sdk.h"

#include <algorithm>
#include <cstdio>
#include <random>

#include "absl/time/clock.h"
#include "core/text.h"

namespace tv::tracing {

namespace {

// Each thread has its own generator, so drawing IDs needs no lock. It is seeded once, on the
// thread's first call.
std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  return rng;
}

// Uses eight bytes per draw, lowest byte first, so a 16-byte ID takes two draws. An all-zero
// result is drawn again because trace context treats such an ID as invalid.
template <size_t N>
void FillRandom(std::array<uint8_t, N>* a) {
  do {
    for (size_t i = 0; i < N; i += 8) {
      uint64_t v = Rng()();
      for (size_t j = 0; j < 8 && i + j < N; j++) (*a)[i + j] = static_cast<uint8_t>(v >> (8 * j));
    }
  } while (std::all_of(a->begin(), a->end(), [](uint8_t b) { return b == 0; }));
}

class ConstSampler final : public Sampler {
 public:
  explicit ConstSampler(bool on) : on_(on) {}
  SamplingResult ShouldSample(const SamplingParameters& p) override {
    return {on_, p.parent.trace_state};
  }
  std::string Description() const override { return on_ ? "AlwaysOnSampler" : "AlwaysOffSampler"; }

 private:
  bool on_;
};

class RatioSampler final : public Sampler {
 public:
  explicit RatioSampler(double fraction) : fraction_(fraction) {
    // The factor is 2^63, so a fraction of 0.25 gives a bound of 2^61. TraceIDRatioBased() diverts
    // fractions of 1 or more before they get here.
    bound_ = fraction <= 0 ? 0 : static_cast<uint64_t>(fraction * 9223372036854775808.0);
  }
  SamplingResult ShouldSample(const SamplingParameters& p) override {
    uint64_t x = 0;
    // Reads bytes 8 to 15 as a big-endian number; the shift below drops its lowest bit, leaving a
    // value under 2^63. Only the trace ID and the fraction matter, so the same ID gets the same
    // decision in any process.
    for (int i = 8; i < 16; i++) x = x << 8 | p.trace_id[i];
    return {(x >> 1) < bound_, p.parent.trace_state};
  }
  std::string Description() const override {
    return "TraceIDRatioBased{" + FormatFloat(fraction_) + "}";
  }

 private:
  double fraction_;
  uint64_t bound_;
};

class ParentBasedSampler final : public Sampler {
 public:
  explicit ParentBasedSampler(std::shared_ptr<Sampler> root) : root_(std::move(root)) {}
  SamplingResult ShouldSample(const SamplingParameters& p) override {
    // The root sampler is not consulted for child spans, so a rate limiter behind it spends tokens
    // on root spans only.
    if (p.parent.IsValid()) return {p.parent.IsSampled(), p.parent.trace_state};
    return root_->ShouldSample(p);
  }
  std::string Description() const override {
    return "ParentBased{root:" + root_->Description() + "}";
  }

 private:
  std::shared_ptr<Sampler> root_;
};

// mu_ guards ended_ and the changes to data_. Once End() has run, the setters return without
// effect, because the record may already belong to the processor.
class SdkSpan final : public Span {
 public:
  SdkSpan(SpanData data, std::shared_ptr<BatchSpanProcessor> processor)
      : data_(std::move(data)), processor_(std::move(processor)) {}

  void SetAttribute(std::string key, AttributeValue value) override {
    std::lock_guard<std::mutex> l(mu_);
    if (ended_) return;
    // Overwrites an existing key in place, so setting a key again neither adds an entry nor moves
    // it.
    for (auto& [k, v] : data_.attributes) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    data_.attributes.emplace_back(std::move(key), std::move(value));
  }
  void SetStatusError(std::string description) override {
    std::lock_guard<std::mutex> l(mu_);
    if (ended_) return;
    data_.status_error = true;
    data_.status_message = std::move(description);
  }
  void RecordError(const Error& err) override {
    if (!err) return;
    std::lock_guard<std::mutex> l(mu_);
    if (ended_) return;
    data_.events.push_back({"exception",
                            absl::Now(),
                            {{"exception.message", err.Text()}, {"exception.type", "tv::Error"}}});
  }
  void End() override {
    SpanData out;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (ended_) return;
      ended_ = true;
      data_.end = absl::Now();
      if (!processor_) return;
      // The record is moved out under the lock but handed over after it is released, so the span's
      // mutex is not held while OnEnd() takes the processor's.
      out = std::move(data_);
    }
    processor_->OnEnd(std::move(out));
  }
  const SpanContext& GetSpanContext() const override { return data_.context; }
  bool IsRecording() const override {
    std::lock_guard<std::mutex> l(mu_);
    return !ended_;
  }

 private:
  mutable std::mutex mu_;
  SpanData data_;
  bool ended_ = false;
  std::shared_ptr<BatchSpanProcessor> processor_;
};

class SdkTracer final : public Tracer {
 public:
  SdkTracer(std::string name, std::shared_ptr<SdkTracerProvider> provider)
      : name_(std::move(name)), provider_(std::move(provider)) {}

  std::pair<Context, std::shared_ptr<Span>> Start(const Context& ctx, std::string_view name,
                                                  SpanKind kind, Attributes attrs) override {
    const ProviderOptions& o = provider_->options();
    SpanContext parent = SpanContextFromContext(ctx);
    SamplingParameters p;
    p.parent = parent.IsValid() ? parent : SpanContext{};
    // The ID must exist before sampling, since the ratio sampler decides from it. A child reuses
    // its parent's trace ID.
    p.trace_id = parent.IsValid() ? parent.trace_id : NewTraceID();
    p.name = name;
    p.kind = kind;
    SamplingResult r = o.sampler->ShouldSample(p);
    SpanContext sc;
    sc.trace_id = p.trace_id;
    sc.span_id = NewSpanID();
    sc.flags = r.sample ? 1 : 0;
    sc.trace_state = std::move(r.trace_state);
    // An unsampled span still carries its IDs and trace state to children, but the attributes are
    // dropped and start_attributes is not called.
    if (!r.sample) {
      auto span = NewNonRecordingSpan(std::move(sc));
      return {ContextWithSpan(ctx, span), span};
    }
    SpanData d;
    d.context = std::move(sc);
    if (parent.IsValid()) d.parent_span_id = parent.span_id;
    d.name = std::string(name);
    d.kind = kind;
    d.start = absl::Now();
    d.scope_name = name_;
    d.attributes = std::move(attrs);
    if (o.start_attributes) {
      for (auto& kv : o.start_attributes(ctx)) d.attributes.push_back(std::move(kv));
    }
    auto span = std::make_shared<SdkSpan>(std::move(d), o.processor);
    return {ContextWithSpan(ctx, span), span};
  }

 private:
  std::string name_;
  std::shared_ptr<SdkTracerProvider> provider_;
};

}  // namespace

std::array<uint8_t, 16> NewTraceID() {
  std::array<uint8_t, 16> a;
  FillRandom(&a);
  return a;
}

std::array<uint8_t, 8> NewSpanID() {
  std::array<uint8_t, 8> a;
  FillRandom(&a);
  return a;
}

std::shared_ptr<Sampler> AlwaysSample() { return std::make_shared<ConstSampler>(true); }
std::shared_ptr<Sampler> NeverSample() { return std::make_shared<ConstSampler>(false); }
std::shared_ptr<Sampler> TraceIDRatioBased(double fraction) {
  if (fraction >= 1) return AlwaysSample();
  return std::make_shared<RatioSampler>(fraction);
}
std::shared_ptr<Sampler> ParentBased(std::shared_ptr<Sampler> root) {
  return std::make_shared<ParentBasedSampler>(std::move(root));
}

// Members initialize in declaration order, which puts now_ before last_ and capacity_ before
// tokens_; reordering them would read unset values. The floor of 1 lets a rate such as 0.1 still
// save up a whole token.
RateLimitingSampler::RateLimitingSampler(double rate, Clock now)
    : now_(now ? std::move(now) : [] { return std::chrono::steady_clock::now(); }),
      rate_(rate),
      capacity_(std::max(rate, 1.0)),
      tokens_(capacity_),
      last_(now_()) {}

SamplingResult RateLimitingSampler::ShouldSample(const SamplingParameters& p) {
  std::lock_guard<std::mutex> l(mu_);
  // While a whole token is left the clock is not read; the elapsed time is credited later, as
  // last_ has not moved.
  if (tokens_ >= 1) {
    tokens_ -= 1;
    return {true, p.parent.trace_state};
  }
  auto now = now_();
  double elapsed = std::chrono::duration<double>(now - last_).count();
  // With a rate of 2, two samples empty the bucket. A call 0.25 s after last_ brings it to 0.5 and
  // is refused; another 0.25 s later reaches 1 and is sampled.
  tokens_ = std::min(capacity_, tokens_ + elapsed * rate_);
  last_ = now;
  if (tokens_ >= 1) {
    tokens_ -= 1;
    return {true, p.parent.trace_state};
  }
  return {false, p.parent.trace_state};
}

std::string RateLimitingSampler::Description() const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "RateLimitingSampler{%g}", rate_);
  return buf;
}

// --- batch processor --------------------------------------------------------------------------

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions opts)
    : exporter_(std::move(exporter)), opts_(opts) {
  // With a size of zero TakeBatch() would return nothing, so no span would ever be exported.
  if (opts_.max_export_batch_size == 0) opts_.max_export_batch_size = 1;
  worker_ = std::thread([this] { Run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() {
  Context ctx = Context::Background();
  auto [c, cancel] = ctx.WithTimeout(std::chrono::seconds(5));
  // Destruction has nobody to report an export failure to; owners that care call Shutdown first.
  (void)Shutdown(c);
  cancel();
  // Shutdown() returns without joining when its deadline passes, and destroying a joinable
  // std::thread terminates the program. This join can therefore outlast the 5 seconds.
  if (worker_.joinable()) worker_.join();
}

void BatchSpanProcessor::OnEnd(SpanData span) {
  std::lock_guard<std::mutex> l(mu_);
  if (stopping_) return;
  // A full queue drops the newest span and keeps the older ones, so ending a span does not wait
  // for room.
  if (queue_.size() >= opts_.max_queue_size) {
    ++dropped_;
    return;
  }
  queue_.push_back(std::move(span));
  if (queue_.size() >= opts_.max_export_batch_size) cv_.notify_all();
}

// The caller must hold mu_. Takes the oldest spans first: 1200 queued with a batch size of 512
// leave as 512, 512 and 176.
std::vector<SpanData> BatchSpanProcessor::TakeBatch() {
  std::vector<SpanData> batch;
  size_t n = std::min(queue_.size(), opts_.max_export_batch_size);
  batch.reserve(n);
  for (size_t i = 0; i < n; i++) {
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return batch;
}

void BatchSpanProcessor::Run() {
  std::unique_lock<std::mutex> l(mu_);
  while (true) {
    auto due = std::chrono::steady_clock::now() + opts_.schedule_delay;
    cv_.wait_until(l, due, [&] {
      return stopping_ || flush_requested_ > flush_done_ ||
             queue_.size() >= opts_.max_export_batch_size;
    });
    // Fixed before the lock is released for exporting. A flush requested during an export gets a
    // higher number and is served by the next pass.
    const uint64_t flush_target = flush_requested_;
    const bool drain_all = stopping_ || flush_target > flush_done_;
    do {
      std::vector<SpanData> batch = TakeBatch();
      if (batch.empty()) break;
      // At shutdown an export also ends with the shutdown's deadline.
      auto deadline = Context::Clock::now() + opts_.export_timeout;
      if (stop_deadline_ && *stop_deadline_ < deadline) deadline = *stop_deadline_;
      // Exporting without the lock lets spans keep ending while a slow export runs.
      l.unlock();
      auto [c, cancel] = Context::Background().WithDeadline(deadline);
      Error err = exporter_->Export(c, batch);
      cancel();
      l.lock();
      if (err) last_error_ = err;
    } while (drain_all || queue_.size() >= opts_.max_export_batch_size);
    if (flush_target > flush_done_) {
      flush_done_ = flush_target;
      done_cv_.notify_all();
    }
    // stopping_ may have been set during an export, after drain_all was computed. Spans may then
    // remain, and another pass drains them before the worker exits.
    if (stopping_ && queue_.empty()) {
      stopped_ = true;
      done_cv_.notify_all();
      return;
    }
  }
}

Error BatchSpanProcessor::ForceFlush(const Context& ctx) {
  std::unique_lock<std::mutex> l(mu_);
  if (stopped_) return Error();
  uint64_t ticket = ++flush_requested_;
  cv_.notify_all();
  while (flush_done_ < ticket && !stopped_) {
    // Waits in 50 ms slices because nothing signals done_cv_ when ctx ends, so cancellation is
    // noticed at the next slice.
    done_cv_.wait_until(l, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    if (flush_done_ < ticket && ctx.Done()) return ctx.Err();
  }
  // Taking the error clears it, so each failure is reported once. It may stem from an earlier
  // scheduled export rather than from this flush.
  Error err = last_error_;
  last_error_ = Error();
  return err;
}

Error BatchSpanProcessor::Shutdown(const Context& ctx) {
  {
    std::unique_lock<std::mutex> l(mu_);
    if (!stopping_) {
      stopping_ = true;
      stop_deadline_ = ctx.Deadline();
      cv_.notify_all();
    }
    while (!stopped_) {
      done_cv_.wait_until(l, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
      // Giving up here leaves the worker running and the exporter not yet shut down.
      if (!stopped_ && ctx.Done()) return ctx.Err();
    }
  }
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
  // Comes after the join so that the exporter is not shut down while the worker is still inside
  // Export(). Its error takes precedence over a remembered export error.
  Error err = exporter_->Shutdown(ctx);
  std::lock_guard<std::mutex> l(mu_);
  if (!err) err = last_error_;
  last_error_ = Error();
  return err;
}

// --- provider ---------------------------------------------------------------------------------

SdkTracerProvider::SdkTracerProvider(ProviderOptions opts) : opts_(std::move(opts)) {
  if (!opts_.sampler) opts_.sampler = ParentBased(AlwaysSample());
}

std::shared_ptr<Tracer> SdkTracerProvider::GetTracer(std::string_view name) {
  // The tracer shares ownership of the provider, so it can outlive the caller's reference. This
  // requires the provider itself to be held by a shared_ptr.
  return std::make_shared<SdkTracer>(std::string(name), shared_from_this());
}

Error SdkTracerProvider::ForceFlush(const Context& ctx) {
  return opts_.processor ? opts_.processor->ForceFlush(ctx) : Error();
}

Error SdkTracerProvider::Shutdown(const Context& ctx) {
  // Only the first call does the work. Concurrent callers block until it finishes, and later ones
  // get its stored result whatever their own ctx says.
  std::call_once(shutdown_once_, [&] {
    if (opts_.on_shutdown) opts_.on_shutdown();
    if (opts_.processor) shutdown_err_ = opts_.processor->Shutdown(ctx);
  });
  return shutdown_err_;
}

}  // namespace tv::tracing
