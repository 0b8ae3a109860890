// The host handshake and the gRPC server that carries the plugin's services together with the
// process framework's own (health, reflection, broker, controller, stdio).
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tv::grpcplugin {

using InterceptorFactories =
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>>;

struct ServerConfig {
  // Capability name and service, in registration order ("diagnostics", "resource", ...).
  std::vector<std::pair<std::string, std::shared_ptr<grpc::Service>>> services;
  int max_receive_msg_size = 0;  // 0 or negative: 16 MiB
  int max_send_msg_size = 0;     // positive: applied; otherwise the gRPC default
  // Called once per server to create the interceptors (metrics first, then the others).
  std::function<InterceptorFactories()> interceptors;
};

// Chooses gRPC's poller; to be called before gRPC is first used (a GRPC_POLL_STRATEGY of the
// caller's own is kept). gRPC's TCP layer covers a write that has to wait for the peer with a
// backup poller on its default executor, which polls in rounds of 10 s. Under the default epoll
// poller only one thread at a time watches the descriptors, and once the host's connection is
// gone nothing wakes that round; the end of the gRPC library (the release of its last reference)
// joins the executor, so a process that had sent a large answer lingered up to 10 s after serving
// ended. The "poll" poller watches each covered connection in the backup poller's own poll, and
// the connection's close ends the round at once.
void ConfigureGRPC();

// Performs the host handshake and serves until the controller's Shutdown or a listener failure.
// A missing magic cookie ends the process with exit code 1 after the fixed message; a failure to
// create the internal pipes ends it with "Error preparing plugin: ..." and exit code 1. A socket
// that cannot be created is logged ("plugin init error") and returns without error.
Error ServePlugin(ServerConfig cfg);

// Parses the host's PLUGIN_PROTOCOL_VERSIONS list; entries that are not integers are reported
// through warn ("server sent invalid plugin version %q") and skipped. Returns the versions.
std::vector<int> ParseProtocolVersions(const std::string& list,
                                       const std::function<void(const std::string&)>& warn);

// The handshake line: "1|2|unix|<path>|grpc|<cert>" plus "|true" when multiplexing was asked for.
std::string HandshakeLine(int app_version, const std::string& socket_path,
                          const std::string& cert_der, bool multiplex);

}  // namespace tv::grpcplugin
