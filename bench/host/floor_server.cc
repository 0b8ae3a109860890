// The smallest process that speaks the plugin handshake: a gRPC server on a Unix socket with the
// standard health service ("plugin" SERVING) and the process controller, which prints its
// handshake line once it serves. It is the floor against which plugin start-up is measured, and
// a stand-in plugin for the host library's own tests.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "grpcpp/grpcpp.h"
#include "grpcpp/health_check_service_interface.h"
#include "plugin.grpc.pb.h"

namespace {

class Controller final : public plugin::GRPCController::Service {
 public:
  grpc::Status Shutdown(grpc::ServerContext*, const plugin::Empty*, plugin::Empty*) override {
    std::thread([this] {
      server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
    }).detach();
    return grpc::Status::OK;
  }
  grpc::Server* server = nullptr;
};

}  // namespace

int main() {
  const char* dir = std::getenv("PLUGIN_UNIX_SOCKET_DIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/floorXXXXXX";
  int fd = mkstemp(path.data());
  if (fd < 0) {
    std::perror("mkstemp");
    return 1;
  }
  close(fd);
  unlink(path.c_str());

  grpc::EnableDefaultHealthCheckService(true);
  Controller controller;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + path, grpc::InsecureServerCredentials());
  builder.RegisterService(&controller);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "cannot serve on %s\n", path.c_str());
    return 1;
  }
  controller.server = server.get();
  server->GetHealthCheckService()->SetServingStatus("plugin", true);
  std::printf("1|2|unix|%s|grpc|\n", path.c_str());
  std::fflush(stdout);
  server->Wait();
  unlink(path.c_str());
  return 0;
}
