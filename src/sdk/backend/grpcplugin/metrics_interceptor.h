// The gRPC server metrics interceptor: started, handled (with the status code), messages
// received and sent, and the handling-time histogram, labelled by call type, service and method.
#pragma once

#include <memory>

#include <grpcpp/support/server_interceptor.h>

namespace tv::grpcplugin {

// Registers the five grpc_server_* metrics in the process-wide registry (once) and returns a
// factory that counts every call of the server it is installed on.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>
NewServerMetricsInterceptorFactory();

// The text of a status code as the metrics label carries it ("OK", "Unknown", ...).
const char* GrpcCodeName(int code);

}  // namespace tv::grpcplugin
