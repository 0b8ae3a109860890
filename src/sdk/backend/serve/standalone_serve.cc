// GracefulStandaloneServe: the standalone debug server (declared in serve.h).
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "sdk/backend/grpcplugin/signal_pipe.h"
#include "sdk/backend/serve/serve.h"
#include "sdk/backend/standalone/standalone.h"
#include "sdk/log/log.h"

namespace tv::backend {

namespace {

constexpr int kDefaultMaxReceive = 16 * 1024 * 1024;

std::string ListenTarget(const std::string& address) {
  if (!address.empty() && address[0] == ':') return "127.0.0.1" + address;
  return address;
}

}  // namespace

Error GracefulStandaloneServe(const std::string& address, const std::string& dir,
                              const ServeOpts& opts) {
  if (address.empty()) return Error::New("standalone address must be specified");
  if (dir.empty()) return Error::New("directory must be specified");
  auto logger = log::DefaultLogger();
  // Other copies are stopped before the files exist and the files are written once the server
  // listens: a client copy that finds the files can always reach the server and is never taken
  // for a stale copy by this start.
  standalone::StopOtherCopies(dir);

  auto set = GRPCServeOpts(opts);
  if (!set.ok()) return set.error();

  grpc::ServerBuilder builder;
  if (opts.GRPCSettings.MaxSendMsgSize > 0) {
    builder.SetMaxSendMessageSize(opts.GRPCSettings.MaxSendMsgSize);
  }
  builder.SetMaxReceiveMessageSize(opts.GRPCSettings.MaxReceiveMsgSize > 0
                                       ? opts.GRPCSettings.MaxReceiveMsgSize
                                       : kDefaultMaxReceive);
  builder.experimental().SetInterceptorCreators(DefaultServerInterceptors()());
  std::vector<std::string> capabilities;
  for (auto& [name, svc] : set->services) {
    if (!svc) {
      logger->Warn("Skipping extra plugin that does not implement GRPCPlugin", "plugin", name);
      continue;
    }
    builder.RegisterService(svc.get());
    capabilities.push_back(name == "resource" ? "resources" : name);
  }
  logger->Debug("Standalone plugin server", "capabilities", capabilities);

  int port = 0;
  builder.AddListeningPort(ListenTarget(address), grpc::InsecureServerCredentials(), &port);
  grpcplugin::SignalPipe signals;
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) return Errorf("listen tcp %s: cannot listen on the address", address);

  logger->Info("Creating standalone address and pid files", "dir", dir);
  if (Error err = standalone::WriteFiles(dir, address, getpid())) {
    server->Shutdown(std::chrono::system_clock::now());
    return err;
  }
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      log::DefaultLogger()->Info("Cleaning up standalone address and pid files");
      standalone::RemoveFiles(dir);
      standalone::StopOtherCopies(dir);
    }
  } cleanup{dir};

  std::mutex mu;
  std::condition_variable cv;
  bool serving_ended = false;
  std::thread serve([&] {
    server->Wait();
    std::lock_guard<std::mutex> l(mu);
    serving_ended = true;
    cv.notify_all();
  });
  bool signalled = false;
  if (signals.ok()) {
    // The signal pipe is polled so that the watcher also notices the end of serving.
    while (true) {
      char b;
      if (read(signals.read_fd(), &b, 1) == 1) {
        signalled = true;
        break;
      }
      std::unique_lock<std::mutex> l(mu);
      if (cv.wait_for(l, std::chrono::milliseconds(50), [&] { return serving_ended; })) break;
    }
  }
  if (signalled) server->Shutdown(std::chrono::system_clock::now());
  serve.join();
  logger->Debug("Plugin server exited");
  return Error();
}

}  // namespace tv::backend
