// Serving: the handler set and settings handed to the serving layer, the adapters built from it,
// and the serving entry points.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "sdk/backend/backend.h"
#include "sdk/backend/middleware.h"

namespace tv::backend {

using grpcplugin_InterceptorFactories =
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>>;

struct GRPCSettings {
  int MaxReceiveMsgSize = 0;
  int MaxSendMsgSize = 0;
};

struct ServeOpts {
  std::shared_ptr<backend::CheckHealthHandler> CheckHealthHandler;
  std::shared_ptr<backend::CallResourceHandler> CallResourceHandler;
  std::shared_ptr<backend::QueryDataHandler> QueryDataHandler;
  std::shared_ptr<backend::QueryChunkedDataHandler> QueryChunkedDataHandler;
  std::shared_ptr<backend::StreamHandler> StreamHandler;
  std::shared_ptr<backend::AdmissionHandler> AdmissionHandler;
  std::shared_ptr<backend::ConversionHandler> ConversionHandler;
  std::shared_ptr<backend::ConversionHandler> QueryConversionHandler;
  backend::GRPCSettings GRPCSettings;
  std::vector<HandlerMiddleware> HandlerMiddlewares;
  std::map<std::string, std::shared_ptr<grpc::Service>> ExtraPlugins;
};

// The services to register, by capability name, in registration order.
struct ServiceSet {
  std::vector<std::pair<std::string, std::shared_ptr<grpc::Service>>> services;
};

// Wraps the handlers in the middleware chain (first middleware outermost) and creates one
// adapter per configured handler kind; every adapter calls the one wrapped handler.
Result<ServiceSet> GRPCServeOpts(const ServeOpts& opts);

// The default middlewares, prepended to the program's own by ServeManage.
std::vector<HandlerMiddleware> DefaultHandlerMiddlewares();

// Runs the host handshake and the gRPC server until it is stopped.
Error Serve(const ServeOpts& opts);

// The interceptors of every plugin gRPC server, in order: the server span per call, the server
// metrics (panic recovery happens inside the adapters).
std::function<grpcplugin_InterceptorFactories()> DefaultServerInterceptors();

// The standalone debug server: writes the address and pid files into dir, stops other copies
// of the plugin, serves the adapters of opts on TCP at address (no handshake) until SIGINT or
// SIGTERM (open calls are cut off) or the end of serving, then removes the files and stops other
// copies again. An address without a host (":50051") listens on the IPv4 loopback interface only.
Error GracefulStandaloneServe(const std::string& address, const std::string& dir,
                              const ServeOpts& opts);

// The serving-level entry point: prepends the default middlewares and serves, or runs the
// standalone server mode (when the "standalone" flag is set and the plugin directory is found)
// or the client mode (when the address file or variable is present); closes tracing before it
// returns.
Error ServeManage(const std::string& plugin_id, ServeOpts opts);

}  // namespace tv::backend
