// The server span of every incoming gRPC call: named by the full method
// ("pluginv2.Data/QueryData"), of kind server, continuing a trace carried in the call's metadata
// (read with the installed propagator). The call's metadata is then rewritten to carry the server
// span's context, so that the handler's own spans (the middleware span) become its children.
#pragma once

#include <grpcpp/support/server_interceptor.h>

#include <memory>

namespace tv::grpcplugin {

// Does nothing for calls made while no recording tracer provider is installed.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>
NewServerTracingInterceptorFactory();

}  // namespace tv::grpcplugin
