/*
 * Turns a plugin's handlers into gRPC services and starts the process in one of three modes.
 * ServeManage puts the default middlewares ahead of the caller's, then picks the standalone
 * server, the dummy locator or the normal Serve path. Both server paths get their services from
 * GRPCServeOpts, where one middleware chain wraps the whole handler set and the adapters share the
 * result.
 */
#include "sdk/backend/serve/serve.h"

#include "sdk/backend/adapters/adapters.h"
#include "sdk/backend/grpcplugin/metrics_interceptor.h"
#include "sdk/backend/grpcplugin/server.h"
#include "sdk/backend/grpcplugin/tracing_interceptor.h"
#include "sdk/backend/middleware.h"
#include "sdk/backend/serve/default_middlewares.h"
#include "sdk/backend/standalone/standalone.h"
#include "sdk/backend/tracing/setup.h"
#include "sdk/log/log.h"
#include "sdk/metrics/registry.h"

namespace tv::backend {

Result<ServiceSet> GRPCServeOpts(const ServeOpts& opts) {
  auto handlers = std::make_shared<Handlers>();
  handlers->QueryDataHandler = opts.QueryDataHandler;
  handlers->QueryChunkedDataHandler = opts.QueryChunkedDataHandler;
  handlers->CheckHealthHandler = opts.CheckHealthHandler;
  handlers->CallResourceHandler = opts.CallResourceHandler;
  handlers->StreamHandler = opts.StreamHandler;
  handlers->AdmissionHandler = opts.AdmissionHandler;
  // ConversionHandler wins when both are set; QueryConversionHandler is only the fallback.
  handlers->ConversionHandler = opts.ConversionHandler ? opts.ConversionHandler
                                                       : opts.QueryConversionHandler;
  auto chain = HandlerFromMiddlewares(handlers, opts.HandlerMiddlewares);
  if (!chain.ok()) return Wrap(chain.error(), "failed to create handler with middlewares");
  std::shared_ptr<Handler> wrapped = *chain;

  ServiceSet set;
  auto gather = [] { return metrics::GatherText(metrics::DefaultRegistry()); };
  // Diagnostics is registered even without a health handler, so metrics can still be gathered. The
  // conditions here and below test opts, not wrapped, because the chain exists whichever handlers
  // are set.
  set.services.emplace_back(
      "diagnostics", std::make_shared<DiagnosticsAdapter>(
                         opts.CheckHealthHandler ? wrapped : nullptr, gather));
  if (opts.CallResourceHandler) {
    set.services.emplace_back("resource", std::make_shared<ResourceAdapter>(wrapped));
  }
  if (opts.QueryDataHandler) {
    set.services.emplace_back("data", std::make_shared<DataAdapter>(wrapped));
  }
  if (opts.StreamHandler) {
    set.services.emplace_back("stream", std::make_shared<StreamAdapter>(wrapped));
  }
  // The map iterates by name, so extras follow the built-in services in sorted order.
  for (const auto& [name, svc] : opts.ExtraPlugins) set.services.emplace_back(name, svc);
  return set;
}

std::vector<HandlerMiddleware> DefaultHandlerMiddlewares() {
  return {TenantIDMiddleware(),       ContextualLoggerMiddleware(), TracingMiddleware(),
          MetricsMiddleware(),        LoggerMiddleware(),           ForwardHeadersMiddleware(),
          ForwardAlertMiddleware(),   HTTPCaptureMiddleware(),      ErrorSourceMiddleware()};
}

Error Serve(const ServeOpts& opts) {
  auto set = GRPCServeOpts(opts);
  if (!set.ok()) return set.error();
  grpcplugin::ServerConfig cfg;
  cfg.services = std::move(set->services);
  cfg.max_receive_msg_size = opts.GRPCSettings.MaxReceiveMsgSize;
  cfg.max_send_msg_size = opts.GRPCSettings.MaxSendMsgSize;
  cfg.interceptors = DefaultServerInterceptors();
  return grpcplugin::ServePlugin(std::move(cfg));
}

// Returns a function rather than a list because the factories are held by unique_ptr and can't be
// copied; each call builds a fresh set for one server.
std::function<grpcplugin_InterceptorFactories()> DefaultServerInterceptors() {
  return [] {
    grpcplugin::InterceptorFactories f;
    f.push_back(grpcplugin::NewServerTracingInterceptorFactory());
    f.push_back(grpcplugin::NewServerMetricsInterceptorFactory());
    return f;
  };
}

Error ServeManage(const std::string& plugin_id, ServeOpts opts) {
  std::vector<HandlerMiddleware> chain = DefaultHandlerMiddlewares();
  // Position decides nesting: with nine defaults and two of the caller's, the caller's first is
  // tenth and runs inside all the defaults.
  chain.insert(chain.end(), opts.HandlerMiddlewares.begin(), opts.HandlerMiddlewares.end());
  opts.HandlerMiddlewares = std::move(chain);

  Error err;
  // Server mode is tested first, so a process with both the flag and the address variable set
  // becomes the server, not a client of itself.
  if (auto server = standalone::ServerModeEnabled(plugin_id); server.enabled) {
    err = GracefulStandaloneServe(server.address, server.dir, opts);
  } else if (auto client = standalone::ClientModeEnabled(plugin_id); client.enabled) {
    log::DefaultLogger()->Debug("Running dummy plugin locator", "addr", client.address, "pid",
                                std::to_string(client.pid));
    // This call loops without end, so the code after the branches is reached only from the two
    // serving modes.
    standalone::RunDummyPluginLocator(client.address);
  } else {
    err = Serve(opts);
  }
  tracing::CloseTracing();
  return err;
}

}  // namespace tv::backend
