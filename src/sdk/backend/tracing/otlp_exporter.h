// Span export over the OpenTelemetry protocol (OTLP) on gRPC, without transport security.
#pragma once

#include <memory>
#include <string>

#include "sdk/backend/tracing/sdk.h"

namespace tv::tracing {

// Sends batches to "/opentelemetry.proto.collector.trace.v1.TraceService/Export" at address
// (host:port). resource holds the resource attributes sent with every batch. The channel
// connects lazily; an unreachable collector makes Export fail (its error is kept by the batch
// processor), never the caller. Safe for concurrent use.
std::shared_ptr<SpanExporter> NewOTLPGRPCExporter(const std::string& address, Attributes resource);

}  // namespace tv::tracing
