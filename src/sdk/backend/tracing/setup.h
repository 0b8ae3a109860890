// Tracing set-up from the environment at start, and its shutdown at exit.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "sdk/backend/tracing/sdk.h"

namespace tv::tracing {

// Read once at start from TV_INSTANCE_OTLP_* (tracing is on only with a non-empty address).
struct TracingConfig {
  std::string address;
  std::string propagation;
  std::string sampler_type;
  double sampler_param = 1.0;
  std::string sampler_remote_url;
  std::string sampler_remote_service_name;

  bool IsEnabled() const { return !address.empty(); }
};

// Reads the configuration from the environment. An unparsable (or unset) sampler parameter is
// logged at Warn and taken as 1.0. For the "remote" sampler the service name is the plugin ID
// from the stored build information ("tavolin-plugin" when unavailable or empty).
TracingConfig TracingConfigFromEnv();

// The root-span rule for a sampler type and parameter, wrapped parent-based. Errors:
// "invalid Param for const SamplerType - must be 0 or 1: %f", "invalid SamplerType type: %s".
Result<std::shared_ptr<Sampler>> NewSampler(const TracingConfig& cfg);

struct SetupOptions {
  // Extra resource attributes, after service.name and service.version.
  Attributes custom_attributes;
  // Attributes added to every span from its starting context (e.g. the tenant ID).
  std::function<Attributes(const Context&)> span_start_attributes;
  // Batch schedule delay; 0 keeps the default (OTEL_BSP_SCHEDULE_DELAY in ms when set, else 5s).
  std::chrono::milliseconds schedule_delay{0};
};

// Installs the process-wide provider, propagator and default tracer name (the plugin ID).
// With tracing off: a no-op provider and the W3C trace-context propagator, never an error.
// Errors: "new trace provider: %w", "new propagator format: %w".
Error SetupTracer(const std::string& plugin_id, const TracingConfig& cfg,
                  const SetupOptions& opts = {});

// Shuts a real installed provider down (flushing pending spans) within 5 seconds, logging
// "Closing tracing" and, on failure, "error while shutting down tracer". No-op otherwise.
void CloseTracing();

}  // namespace tv::tracing
