/*
 * Builds the tracing pipeline from environment settings and tears it down again.
 * TracingConfigFromEnv() gathers the values, and SetupTracer() turns them into a root sampler, a
 * propagator, an exporter with resource attributes and a batch processor, then installs the
 * provider and propagator for the whole process. An empty address switches all of that to a no-op
 * provider. CloseTracing() works on whichever provider is installed at that moment, so it belongs
 * after the last span has ended.
 */
#include "sdk/backend/tracing/setup.h"

#include <cstdio>
#include <cstdlib>

#include "absl/strings/numbers.h"
#include "core/text.h"
#include "sdk/backend/tracing/otlp_exporter.h"
#include "sdk/backend/tracing/propagators.h"
#include "sdk/backend/tracing/remote_sampler.h"
#include "sdk/backend/tracing/sdk.h"
#include "sdk/buildinfo/buildinfo.h"
#include "sdk/log/log.h"

namespace tv::tracing {

namespace {

// Unset and empty variables look the same to callers.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

constexpr auto kRemotePollInterval = std::chrono::minutes(1);

std::string ParseFloatError(const std::string& text) {
  return "parsing " + Quote(text) + ": not a floating-point number";
}

}  // namespace

TracingConfig TracingConfigFromEnv() {
  TracingConfig cfg;
  cfg.address = Env("TV_INSTANCE_OTLP_ADDRESS");
  // With tracing off the other fields keep their defaults, and a missing sampler parameter causes
  // no warning.
  if (cfg.address.empty()) return cfg;
  auto logger = log::DefaultLogger();
  cfg.propagation = Env("TV_INSTANCE_OTLP_PROPAGATION");
  cfg.sampler_type = Env("TV_INSTANCE_OTLP_SAMPLER_TYPE");
  cfg.sampler_remote_url = Env("TV_INSTANCE_OTLP_SAMPLER_REMOTE_URL");
  std::string param = Env("TV_INSTANCE_OTLP_SAMPLER_PARAM");
  double v;
  // An unset parameter arrives as empty text, fails to parse and so takes the warning path too.
  if (absl::SimpleAtod(param, &v)) {
    cfg.sampler_param = v;
  } else {
    logger->Warn("Could not parse sampler param to float, defaulting to 1.0", "samplerParam", param,
                 "error", ParseFloatError(param));
    cfg.sampler_param = 1.0;
  }
  if (cfg.sampler_type == "remote") {
    auto info = buildinfo::GetBuildInfo();
    if (!info.ok()) {
      logger->Warn("Could not get build info for remote sampler service name", "error",
                   info.error());
      cfg.sampler_remote_service_name = "tavolin-plugin";
    } else {
      cfg.sampler_remote_service_name = info->PluginID.empty() ? "tavolin-plugin" : info->PluginID;
    }
  }
  return cfg;
}

namespace {

Result<std::shared_ptr<Sampler>> NewRootSampler(const TracingConfig& cfg) {
  std::shared_ptr<Sampler> root;
  const std::string& t = cfg.sampler_type;
  // An empty type counts as "const". Together with the default parameter of 1.0, setting only the
  // address samples every root span.
  if (t == "const" || t.empty()) {
    if (cfg.sampler_param >= 1) {
      root = AlwaysSample();
    } else if (cfg.sampler_param <= 0) {
      root = NeverSample();
    } else {
      // Reached for values strictly between 0 and 1, such as 0.5, and for NaN, which fails both
      // comparisons above.
      char buf[128];
      std::snprintf(buf, sizeof buf, "invalid Param for const SamplerType - must be 0 or 1: %f",
                    cfg.sampler_param);
      return Error::New(buf);
    }
  } else if (t == "probabilistic") {
    // No range check is needed: 0.25 samples about a quarter of the traces, 1 or more samples all
    // and 0 or less none.
    root = TraceIDRatioBased(cfg.sampler_param);
  } else if (t == "rateLimiting") {
    // Here the parameter is a number of root traces per second, not a fraction.
    root = std::make_shared<RateLimitingSampler>(cfg.sampler_param);
  } else if (t == "remote") {
    root = std::make_shared<RemoteSampler>(cfg.sampler_remote_url, cfg.sampler_remote_service_name,
                                           cfg.sampler_param, kRemotePollInterval);
  } else {
    return Errorf("invalid SamplerType type: %s", t);
  }
  return root;
}

}  // namespace

Result<std::shared_ptr<Sampler>> NewSampler(const TracingConfig& cfg) {
  auto root = NewRootSampler(cfg);
  if (!root.ok()) return root.error();
  return ParentBased(*root);
}

namespace {

// Custom attributes go between the service and runtime entries and are appended without a
// duplicate check, so a custom "service.name" would appear beside the built-in one.
Attributes ResourceAttributes(const std::string& plugin_id, const Attributes& custom) {
  Attributes attrs;
  attrs.emplace_back("service.name", plugin_id);
  std::string version;
  auto info = buildinfo::GetBuildInfo();
  if (!info.ok()) {
    log::DefaultLogger()->Debug("Failed to get build info", "error", info.error());
  } else {
    version = info->Version;
  }
  // The environment is consulted both when build information is unavailable and when it holds no
  // version. If that is empty too, service.version is still sent, with an empty value.
  if (version.empty()) version = Env("TV_PLUGIN_VERSION");
  attrs.emplace_back("service.version", version);
  attrs.insert(attrs.end(), custom.begin(), custom.end());
  attrs.emplace_back("process.runtime.name", std::string("c++"));
  attrs.emplace_back("process.runtime.version", std::string(__VERSION__));
  attrs.emplace_back("process.runtime.description", std::string("C++20, GCC ") + __VERSION__);
  attrs.emplace_back("telemetry.sdk.name", std::string("tavolin-tracing"));
  attrs.emplace_back("telemetry.sdk.language", std::string("cpp"));
  attrs.emplace_back("telemetry.sdk.version", std::string("1.0.0"));
  return attrs;
}

// A positive option wins over the environment. Text that is not an integer, zero and negative
// numbers in the variable all fall through to 5000 ms.
std::chrono::milliseconds ScheduleDelay(const SetupOptions& opts) {
  if (opts.schedule_delay.count() > 0) return opts.schedule_delay;
  int64_t ms;
  if (absl::SimpleAtoi(Env("OTEL_BSP_SCHEDULE_DELAY"), &ms) && ms > 0) {
    return std::chrono::milliseconds(ms);
  }
  return std::chrono::milliseconds(5000);
}

}  // namespace

Error SetupTracer(const std::string& plugin_id, const TracingConfig& cfg,
                  const SetupOptions& opts) {
  SetDefaultTracerName(plugin_id);
  if (!cfg.IsEnabled()) {
    SetTracerProvider(NewNoopTracerProvider());
    SetPropagator(NewTraceContextPropagator());
    return Error();
  }
  // The sampler and propagator, the two steps that can fail, come before the processor, whose
  // constructor starts a thread. An error thus leaves the installed provider and propagator as
  // they were, though the default tracer name has already changed.
  auto root = NewRootSampler(cfg);
  if (!root.ok()) return Wrap(root.error(), "new trace provider");
  auto propagator = PropagatorFromText(cfg.propagation);
  if (!propagator.ok()) return Wrap(propagator.error(), "new propagator format");

  BatchOptions bo;
  bo.schedule_delay = ScheduleDelay(opts);
  auto processor = std::make_shared<BatchSpanProcessor>(
      NewOTLPGRPCExporter(cfg.address, ResourceAttributes(plugin_id, opts.custom_attributes)), bo);
  ProviderOptions po;
  po.sampler = ParentBased(*root);
  po.processor = processor;
  po.start_attributes = opts.span_start_attributes;
  // The cast works on the unwrapped root, since the parent-based wrapper would hide the remote
  // sampler's type. The lambda shares ownership, so the sampler still exists when the provider's
  // shutdown calls Stop().
  if (auto remote = std::dynamic_pointer_cast<RemoteSampler>(*root)) {
    po.on_shutdown = [remote] { remote->Stop(); };
  }
  auto provider = std::make_shared<SdkTracerProvider>(std::move(po));
  SetTracerProvider(provider);
  SetPropagator(*propagator);

  auto logger = log::DefaultLogger();
  logger->Info("Tracing enabled");
  logger->Debug("Tracing configuration", "propagation", cfg.propagation, "samplerType",
                cfg.sampler_type, "samplerParam", cfg.sampler_param, "samplerRemoteURL",
                cfg.sampler_remote_url, "samplerRemoteServiceName",
                cfg.sampler_remote_service_name);
  return Error();
}

void CloseTracing() {
  auto provider = GetTracerProvider();
  // The no-op provider has nothing to flush, so a disabled set-up closes without logging.
  if (!provider->IsReal()) return;
  auto logger = log::DefaultLogger();
  logger->Debug("Closing tracing");
  // One deadline covers both the final flush and the exporter's shutdown, so time spent on the
  // first is lost to the second.
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(5));
  if (Error err = provider->Shutdown(ctx)) {
    logger->Error("error while shutting down tracer", "error", err);
  }
  cancel();
}

}  // namespace tv::tracing
