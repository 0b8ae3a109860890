// Trace-context propagators beyond W3C trace context: W3C baggage, the Jaeger header and
// composites. All are immutable and safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sdk/tracing/tracing.h"

namespace tv::tracing {

// Baggage members carried by a context ("baggage" header), in their order.
using Baggage = std::vector<std::pair<std::string, std::string>>;
Baggage BaggageFromContext(const Context& ctx);
Context ContextWithBaggage(const Context& ctx, Baggage b);

// W3C baggage: "baggage: k1=v1,k2=v2;prop". Values are kept percent-encoded as received;
// malformed members are skipped.
std::shared_ptr<Propagator> NewBaggagePropagator();
// Jaeger: "uber-trace-id: {trace-id}:{span-id}:{parent-span-id}:{flags}" (IDs in hex, shorter
// IDs left-padded with zeros; flag bit 0 sampled, bit 1 debug, which implies sampled).
std::shared_ptr<Propagator> NewJaegerPropagator();
// Extracts with every member in order (later ones see the earlier results) and injects all.
std::shared_ptr<Propagator> NewCompositePropagator(std::vector<std::shared_ptr<Propagator>> ps);

// The propagator named by a comma-separated list of "w3c" and "jaeger" (empty parts skipped):
// one part gives that propagator, several a composite in order, an empty text W3C trace context
// with W3C baggage. Another part fails with "unsupported OpenTelemetry propagator: %q".
Result<std::shared_ptr<Propagator>> PropagatorFromText(const std::string& text);

}  // namespace tv::tracing
