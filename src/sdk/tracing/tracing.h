// The tracing interface: tracers, spans with attributes, status and recorded errors, a
// process-wide provider (a no-op until a real one is installed) and trace-context propagation.
//
// Spans are shared between the code that starts them and the Context that carries them; all
// operations are safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace tv::tracing {

struct SpanContext {
  std::array<uint8_t, 16> trace_id{};
  std::array<uint8_t, 8> span_id{};
  uint8_t flags = 0;  // bit 0: sampled
  bool remote = false;
  std::string trace_state;

  bool IsValid() const;
  bool IsSampled() const { return (flags & 1) != 0; }
  std::string TraceIDHex() const;
  std::string SpanIDHex() const;
};

using AttributeValue = std::variant<std::string, int64_t, double, bool>;
using Attributes = std::vector<std::pair<std::string, AttributeValue>>;

enum class SpanKind { kInternal, kServer, kClient, kProducer, kConsumer };

class Span {
 public:
  virtual ~Span() = default;
  virtual void SetAttribute(std::string key, AttributeValue value) = 0;
  // Marks the span failed with a description.
  virtual void SetStatusError(std::string description) = 0;
  virtual void RecordError(const Error& err) = 0;
  virtual void End() = 0;
  virtual const SpanContext& GetSpanContext() const = 0;
  virtual bool IsRecording() const = 0;
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  // Starts a span as a child of the span (or remote span context) carried by ctx and returns a
  // context carrying the new span.
  virtual std::pair<Context, std::shared_ptr<Span>> Start(const Context& ctx,
                                                           std::string_view name, SpanKind kind,
                                                           Attributes attrs) = 0;
};

class TracerProvider {
 public:
  virtual ~TracerProvider() = default;
  virtual std::shared_ptr<Tracer> GetTracer(std::string_view name) = 0;
  // Flushes and stops; a no-op provider returns at once.
  virtual Error Shutdown(const Context& ctx) = 0;
  // False for the no-op provider.
  virtual bool IsReal() const { return false; }
};

// Reads and writes trace context in a string carrier (header or metadata names in lower case).
using Carrier = std::map<std::string, std::vector<std::string>>;
class Propagator {
 public:
  virtual ~Propagator() = default;
  virtual Context Extract(const Context& ctx, const Carrier& carrier) const = 0;
  virtual void Inject(const Context& ctx, Carrier* carrier) const = 0;
};

// W3C trace context ("traceparent", "tracestate").
std::shared_ptr<Propagator> NewTraceContextPropagator();

// The process-wide provider and propagator. Until replaced: a no-op provider (spans carry their
// parent's span context and record nothing) and the W3C trace-context propagator.
std::shared_ptr<TracerProvider> GetTracerProvider();
void SetTracerProvider(std::shared_ptr<TracerProvider> p);
std::shared_ptr<Propagator> GetPropagator();
void SetPropagator(std::shared_ptr<Propagator> p);

// The tracer named by the plugin ID, from the current provider.
std::shared_ptr<Tracer> DefaultTracer();
void SetDefaultTracerName(std::string name);

// The span context carried by ctx: the current span's, or a remote one extracted from a carrier.
SpanContext SpanContextFromContext(const Context& ctx);
Context ContextWithSpan(const Context& ctx, std::shared_ptr<Span> span);
Context ContextWithRemoteSpanContext(const Context& ctx, const SpanContext& sc);

// A no-op provider.
std::shared_ptr<TracerProvider> NewNoopTracerProvider();
// A span that records nothing and carries sc for propagation (unsampled and no-op spans).
std::shared_ptr<Span> NewNonRecordingSpan(SpanContext sc);

}  // namespace tv::tracing
