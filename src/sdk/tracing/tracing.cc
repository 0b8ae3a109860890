/*
 * Carries trace identity between contexts and carrier entries, and supplies tracing objects that
 * record nothing until another provider is set. Extract parses traceparent and tracestate into a
 * remote SpanContext stored in the context, the no-op Start wraps the current SpanContext in a
 * span, and Inject writes it out again, so a trace passes through even without recording.
 * Provider, propagator and default tracer name live in one mutex-guarded struct that the get and
 * set functions share.
 */
#include "sdk/tracing/tracing.h"

#include <mutex>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "core/text.h"

namespace tv::tracing {

namespace {

const char kHex[] = "0123456789abcdef";

template <size_t N>
std::string Hex(const std::array<uint8_t, N>& a) {
  std::string s;
  s.reserve(N * 2);
  for (uint8_t b : a) {
    // The high nibble comes first: 0xaf gives index 10, an a, then index 15, an f.
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

template <size_t N>
bool AllZero(const std::array<uint8_t, N>& a) {
  for (uint8_t b : a) {
    if (b) return false;
  }
  return true;
}

// Needs exactly two digits per byte. On a bad digit the bytes before it are already written, so
// callers must not use the array after false.
template <size_t N>
bool ParseHex(std::string_view s, std::array<uint8_t, N>* out) {
  if (s.size() != N * 2) return false;
  for (size_t i = 0; i < N; i++) {
    int hi = HexDigitValue(s[2 * i]), lo = HexDigitValue(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    (*out)[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

class NonRecordingSpan final : public Span {
 public:
  explicit NonRecordingSpan(SpanContext sc) : sc_(std::move(sc)) {}
  void SetAttribute(std::string, AttributeValue) override {}
  void SetStatusError(std::string) override {}
  void RecordError(const Error&) override {}
  void End() override {}
  const SpanContext& GetSpanContext() const override { return sc_; }
  bool IsRecording() const override { return false; }

 private:
  SpanContext sc_;
};

class NoopTracer final : public Tracer {
 public:
  std::pair<Context, std::shared_ptr<Span>> Start(const Context& ctx, std::string_view, SpanKind,
                                                  Attributes) override {
    // The new span repeats the caller's span context instead of making new ids, so what Inject
    // later sends is still the upstream trace.
    auto span = NewNonRecordingSpan(SpanContextFromContext(ctx));
    return {ContextWithSpan(ctx, span), span};
  }
};

class NoopProvider final : public TracerProvider {
 public:
  std::shared_ptr<Tracer> GetTracer(std::string_view) override {
    // One tracer serves every name, since it keeps no state. The pointer is never freed and so
    // stays usable during static destruction.
    static auto* t = new std::shared_ptr<Tracer>(std::make_shared<NoopTracer>());
    return *t;
  }
  Error Shutdown(const Context&) override { return Error(); }
};

class TraceContextPropagator final : public Propagator {
 public:
  Context Extract(const Context& ctx, const Carrier& carrier) const override {
    auto it = carrier.find("traceparent");
    if (it == carrier.end() || it->second.empty()) return ctx;
    // The fields take 2, 32, 16 and 2 digits; with three dashes that makes 55 characters, the
    // dashes sitting at 2, 35 and 52. Input that fails a check returns ctx unchanged.
    std::string_view tp = it->second.front();
    // version-traceid-spanid-flags
    if (tp.size() < 55 || tp[2] != '-' || tp[35] != '-' || tp[52] != '-') return ctx;
    std::array<uint8_t, 1> version{}, flags{};
    SpanContext sc;
    if (!ParseHex(tp.substr(0, 2), &version) || version[0] == 0xff) return ctx;
    // Version 00 has exactly this length. A higher version may be longer, provided a dash
    // separates the addition, and its first four fields are read as in version 00.
    if (version[0] == 0 && tp.size() != 55) return ctx;
    if (tp.size() > 55 && tp[55] != '-') return ctx;
    if (!ParseHex(tp.substr(3, 32), &sc.trace_id) || !ParseHex(tp.substr(36, 16), &sc.span_id) ||
        !ParseHex(tp.substr(53, 2), &flags)) {
      return ctx;
    }
    // Only the sampled bit is kept, so flags of 03 become 1.
    sc.flags = flags[0] & 1;
    sc.remote = true;
    // Well-formed digits can still spell an all-zero id, which the format forbids.
    if (!sc.IsValid()) return ctx;
    if (auto ts = carrier.find("tracestate"); ts != carrier.end() && !ts->second.empty()) {
      sc.trace_state = ts->second.front();
    }
    return ContextWithRemoteSpanContext(ctx, sc);
  }

  void Inject(const Context& ctx, Carrier* carrier) const override {
    SpanContext sc = SpanContextFromContext(ctx);
    // Leaves the carrier untouched rather than sending zero ids.
    if (!sc.IsValid()) return;
    (*carrier)["traceparent"] = {"00-" + sc.TraceIDHex() + "-" + sc.SpanIDHex() +
                                 (sc.IsSampled() ? "-01" : "-00")};
    if (!sc.trace_state.empty()) (*carrier)["tracestate"] = {sc.trace_state};
  }
};

struct Globals {
  std::mutex mu;
  std::shared_ptr<TracerProvider> provider = std::make_shared<NoopProvider>();
  std::shared_ptr<Propagator> propagator = std::make_shared<TraceContextPropagator>();
  std::string tracer_name = "tavolin-plugin";
};

// Allocated once and never destroyed, so threads still running at exit can lock the mutex.
Globals& G() {
  static auto* g = new Globals();
  return *g;
}

// Storing and looking up a span go through the same key object, hence one shared instance.
const ContextKey<std::shared_ptr<Span>>& SpanKey() {
  static const auto* k = new ContextKey<std::shared_ptr<Span>>();
  return *k;
}

const ContextKey<SpanContext>& RemoteKey() {
  static const auto* k = new ContextKey<SpanContext>();
  return *k;
}

}  // namespace

bool SpanContext::IsValid() const { return !AllZero(trace_id) && !AllZero(span_id); }
std::string SpanContext::TraceIDHex() const { return Hex(trace_id); }
std::string SpanContext::SpanIDHex() const { return Hex(span_id); }

std::shared_ptr<Propagator> NewTraceContextPropagator() {
  return std::make_shared<TraceContextPropagator>();
}

std::shared_ptr<TracerProvider> GetTracerProvider() {
  std::lock_guard<std::mutex> l(G().mu);
  return G().provider;
}

void SetTracerProvider(std::shared_ptr<TracerProvider> p) {
  std::lock_guard<std::mutex> l(G().mu);
  G().provider = std::move(p);
}

std::shared_ptr<Propagator> GetPropagator() {
  std::lock_guard<std::mutex> l(G().mu);
  return G().propagator;
}

void SetPropagator(std::shared_ptr<Propagator> p) {
  std::lock_guard<std::mutex> l(G().mu);
  G().propagator = std::move(p);
}

void SetDefaultTracerName(std::string name) {
  std::lock_guard<std::mutex> l(G().mu);
  G().tracer_name = std::move(name);
}

// Copies the provider and name under the lock and calls GetTracer after releasing it, so a
// provider that calls back into these functions does not deadlock on the mutex.
std::shared_ptr<Tracer> DefaultTracer() {
  std::shared_ptr<TracerProvider> p;
  std::string name;
  {
    std::lock_guard<std::mutex> l(G().mu);
    p = G().provider;
    name = G().tracer_name;
  }
  return p->GetTracer(name);
}

SpanContext SpanContextFromContext(const Context& ctx) {
  // The nearest of a current span and an extracted remote context wins: a span started after
  // extraction is stored later and so shadows the remote context through its own key lookup.
  if (const auto* s = ctx.Value(SpanKey()); s && *s) return (*s)->GetSpanContext();
  // Consulted only when ctx holds no span or a null one.
  if (const auto* r = ctx.Value(RemoteKey())) return *r;
  return SpanContext{};
}

Context ContextWithSpan(const Context& ctx, std::shared_ptr<Span> span) {
  return ctx.WithValue(SpanKey(), std::move(span));
}

Context ContextWithRemoteSpanContext(const Context& ctx, const SpanContext& sc) {
  return ctx.WithValue(RemoteKey(), sc);
}

std::shared_ptr<TracerProvider> NewNoopTracerProvider() { return std::make_shared<NoopProvider>(); }

std::shared_ptr<Span> NewNonRecordingSpan(SpanContext sc) {
  return std::make_shared<NonRecordingSpan>(std::move(sc));
}

}  // namespace tv::tracing
