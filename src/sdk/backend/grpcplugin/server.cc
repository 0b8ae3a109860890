/*
 * Runs the plugin process from handshake to exit. ServePlugin checks the environment, prepares the
 * output pipes and a socket path, starts the gRPC server, and only then prints the handshake line
 * that tells the host where to connect. It then blocks on a StopSignal, fired by the controller's
 * Shutdown call or by the thread that reads SIGINT and SIGTERM from a pipe. Stopping goes in a
 * fixed order: running calls are told to stop, the broker streams are cancelled, the output stream
 * is closed, and last the server is shut down and the socket file removed.
 */
#include "sdk/backend/grpcplugin/server.h"

#include <grp.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "absl/strings/numbers.h"
#include "core/base64.h"
#include "core/fd_io.h"
#include "core/text.h"
#include "plugin.grpc.pb.h"
#include "sdk/backend/adapters/adapters.h"
#include "sdk/backend/grpcplugin/signal_pipe.h"
#include "sdk/backend/grpcplugin/stdio.h"
#include "sdk/backend/grpcplugin/tls.h"
#include "sdk/backend/stop.h"
#include "sdk/log/log.h"

namespace tv::grpcplugin {

namespace {

constexpr int kCoreProtocolVersion = 1;
constexpr int kAppProtocolVersion = 2;
constexpr int kDefaultMaxReceive = 16 * 1024 * 1024;
// How long the server waits for cancelled calls to answer before gRPC cuts them off.
constexpr std::chrono::milliseconds kShutdownGrace{800};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Signals the serve loop to stop; shared by the controller and listener failures.
class StopSignal {
 public:
  void Fire() {
    std::lock_guard<std::mutex> l(mu_);
    // The flag stays set, so a Fire that comes before Wait is not lost and further ones change
    // nothing.
    fired_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return fired_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

class ControllerService final : public plugin::GRPCController::Service {
 public:
  explicit ControllerService(StopSignal* stop) : stop_(stop) {}
  grpc::Status Shutdown(grpc::ServerContext*, const plugin::Empty*, plugin::Empty*) override {
    // Only wakes the serve loop; the shutdown itself runs on the thread in ServePlugin, since a
    // handler that waited for the server to end would wait for itself.
    stop_->Fire();
    return grpc::Status::OK;
  }

 private:
  StopSignal* stop_;
};

// This plugin brokers no extra services: knocks are answered with an error. The host keeps one
// stream open for the whole life of the plugin; CancelAll ends the open ones when serving stops.
class BrokerService final : public plugin::GRPCBroker::Service {
 public:
  grpc::Status StartStream(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<plugin::ConnInfo, plugin::ConnInfo>* stream) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      // Checked under the same lock as the insertion: a stream that starts during CancelAll is
      // either in open_ and gets cancelled, or sees stopped_ and ends here.
      if (stopped_) return grpc::Status(grpc::StatusCode::CANCELLED, "the plugin is stopping");
      open_.insert(ctx);
    }
    plugin::ConnInfo in;
    // Read returns false once the host closes its side or CancelAll cancels the context, which
    // ends the loop.
    while (stream->Read(&in)) {
      if (!in.has_knock() || !in.knock().knock()) continue;
      plugin::ConnInfo out;
      out.set_service_id(in.service_id());
      out.mutable_knock()->set_knock(true);
      out.mutable_knock()->set_ack(false);
      out.mutable_knock()->set_error("no brokered services are offered");
      if (!stream->Write(out)) break;
    }
    // The context belongs to gRPC and is gone after the return, so it must leave open_ first, or
    // CancelAll would touch a dead pointer.
    std::lock_guard<std::mutex> l(mu_);
    open_.erase(ctx);
    return grpc::Status::OK;
  }

  void CancelAll() {
    std::lock_guard<std::mutex> l(mu_);
    stopped_ = true;
    for (grpc::ServerContext* ctx : open_) ctx->TryCancel();
  }

 private:
  std::mutex mu_;
  std::set<grpc::ServerContext*> open_;
  bool stopped_ = false;
};

// SIGTERM and SIGINT stop serving: a watcher thread reads the signal pipe. Destroying the
// watcher puts the previous handlers back and joins it.
class SignalWatcher {
 public:
  explicit SignalWatcher(StopSignal* stop) {
    // With no pipe there is no thread, and the destructor finds nothing to join.
    if (!pipe_.ok()) return;
    // A host may start the plugin with these signals blocked; this thread takes them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    thread_ = std::thread([this, stop] {
      while (true) {
        pollfd p{pipe_.read_fd(), POLLIN, 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
        char b;
        ssize_t n = read(pipe_.read_fd(), &b, 1);
        // The read end is non-blocking, so an interrupted poll or an empty pipe leads back to
        // poll.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // A 0 byte comes from Wake in the destructor and ends the thread; signal numbers are never
        // 0.
        if (n <= 0 || b == 0) return;
        log::DefaultLogger()->Debug("Plugin stopping", "signal",
                                    b == SIGINT ? "SIGINT" : "SIGTERM");
        stop->Fire();
      }
    });
  }
  ~SignalWatcher() {
    if (!thread_.joinable()) return;
    pipe_.Wake();
    thread_.join();
  }
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  SignalPipe pipe_;
  std::thread thread_;
};

Result<std::string> NewSocketPath() {
  std::string dir = Env("PLUGIN_UNIX_SOCKET_DIR");
  if (dir.empty()) dir = Env("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  std::string tmpl = dir + "/pluginXXXXXX";
  // mkstemp fills in the X characters in place and creates the file, which yields an unused name.
  // The file is removed again because a socket cannot be bound to a path that exists.
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return Errorf("create temporary socket file: %s", std::strerror(errno));
  close(fd);
  unlink(tmpl.c_str());
  return tmpl;
}

// Needs the socket file to exist, so it runs after the server has started. The value is looked up
// as a group name first and read as a number only when the lookup finds nothing; with the variable
// unset nothing changes.
Error ApplySocketGroup(const std::string& path) {
  std::string group = Env("PLUGIN_UNIX_SOCKET_GROUP");
  if (group.empty()) return Error();
  gid_t gid;
  if (struct group* g = getgrnam(group.c_str())) {
    gid = g->gr_gid;
  } else {
    uint32_t n;
    if (!absl::SimpleAtoi(group, &n)) return Errorf("unknown group %s", Quote(group));
    gid = n;
  }
  if (chown(path.c_str(), static_cast<uid_t>(-1), gid) != 0) {
    return Errorf("chown %s: %s", path, std::strerror(errno));
  }
  // Connecting to a Unix socket needs write permission, hence read and write for the group.
  if (chmod(path.c_str(), 0660) != 0) return Errorf("chmod %s: %s", path, std::strerror(errno));
  return Error();
}

}  // namespace

std::vector<int> ParseProtocolVersions(const std::string& list,
                                       const std::function<void(const std::string&)>& warn) {
  std::vector<int> out;
  if (list.empty()) return out;
  size_t start = 0;
  // The bound is inclusive so that an empty entry after a trailing comma is still reported. For
  // "2,x,3" the entries start at 0, 2 and 4; "x" goes to warn and the result is {2, 3}.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string entry =
        list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    int v;
    if (absl::SimpleAtoi(entry, &v)) {
      out.push_back(v);
    } else {
      warn("server sent invalid plugin version " + Quote(entry));
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string HandshakeLine(int app_version, const std::string& socket_path,
                          const std::string& cert_der, bool multiplex) {
  std::string line = std::to_string(kCoreProtocolVersion) + "|" + std::to_string(app_version) +
                     "|unix|" + socket_path + "|grpc|" + Base64Encode(cert_der, false);
  if (multiplex) line += "|true";
  return line;
}

void ConfigureGRPC() { setenv("GRPC_POLL_STRATEGY", "poll", /*overwrite=*/0); }

Error ServePlugin(ServerConfig cfg) {
  auto logger = log::DefaultLogger();
  if (Env("tavolin_plugin_type") != "datasource") {
    WriteAll(2,
             "This binary is a plugin. These are not meant to be executed directly.\n"
             "Please execute the program that consumes these plugins, which will\n"
             "load any plugins automatically\n");
    std::exit(1);
  }

  // Only version 2 is offered; the host's list is read to report malformed entries.
  ParseProtocolVersions(Env("PLUGIN_PROTOCOL_VERSIONS"),
                        [](const std::string& msg) { WriteAll(2, msg + "\n"); });
  const int app_version = kAppProtocolVersion;

  // Declared before the stdio service and the server, so that it is destroyed after them; the
  // service holds a pointer to it.
  StdioPipes pipes;
  if (Error err = pipes.Create()) {
    WriteAll(2, "Error preparing plugin: " + err.Text() + "\n");
    std::exit(1);
  }

  auto path = NewSocketPath();
  if (!path.ok()) {
    logger->Error("plugin init error", "error", path.error());
    return Error();
  }

  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  std::string cert_der;
  std::string client_cert = Env("PLUGIN_CLIENT_CERT");
  if (!client_cert.empty()) {
    if (!IsParsableCertificate(client_cert)) {
      logger->Error("client cert provided but failed to parse", "cert", client_cert);
    } else {
      auto server_cert = GenerateSelfSigned("localhost");
      if (!server_cert.ok()) {
        logger->Error("plugin init error", "error", server_cert.error());
        return Error();
      }
      grpc::SslServerCredentialsOptions opts(
          GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
      // The host's certificate is the only root, so a client must present one that verifies
      // against it. The server's own certificate is generated for this run and reaches the host in
      // the handshake line.
      opts.pem_root_certs = client_cert;
      opts.pem_key_cert_pairs.push_back({server_cert->key_pem, server_cert->cert_pem});
      creds = grpc::SslServerCredentials(opts);
      cert_der = server_cert->cert_der;
    }
  }

  StopSignal stop;
  ControllerService controller(&stop);
  BrokerService broker;
  StdioService stdio(&pipes);

  // Both calls set process-wide options that a builder picks up, so they come before the server is
  // built.
  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  if (cfg.max_send_msg_size > 0) builder.SetMaxSendMessageSize(cfg.max_send_msg_size);
  builder.SetMaxReceiveMessageSize(cfg.max_receive_msg_size > 0 ? cfg.max_receive_msg_size
                                                                : kDefaultMaxReceive);
  if (cfg.interceptors) builder.experimental().SetInterceptorCreators(cfg.interceptors());
  builder.AddListeningPort("unix:" + *path, creds);
  std::vector<std::string> names;
  for (auto& [name, svc] : cfg.services) {
    // The builder keeps raw pointers; cfg shares ownership of the services and outlives the
    // server.
    builder.RegisterService(svc.get());
    names.push_back(name);
  }
  builder.RegisterService(&controller);
  builder.RegisterService(&broker);
  builder.RegisterService(&stdio);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    logger->Error("plugin init error", "error", "failed to listen on unix:" + *path);
    return Error();
  }
  server->GetHealthCheckService()->SetServingStatus("plugin", true);
  if (Error err = ApplySocketGroup(*path)) {
    logger->Error("plugin init error", "error", err);
    server->Shutdown();
    unlink(path->c_str());
    return Error();
  }

  logger->Debug("Serving plugin", "plugins", names);
  std::string multiplex = Env("PLUGIN_MULTIPLEX_GRPC");
  // Printed only when the server already listens, as the host may connect at once, and before
  // Redirect, after which descriptor 1 leads into a pipe instead of to the host.
  WriteAll(1, HandshakeLine(app_version, *path, cert_der, !multiplex.empty()) + "\n");
  pipes.Redirect();
  // Declared last, so it is destroyed first and its thread is joined while stop still exists.
  SignalWatcher signals(&stop);

  stop.Wait();
  // Calls in flight are cancelled rather than waited for: each ends at once and stops what it
  // started on the service (backend::kStopGrace), and the host reads that it was cancelled.
  backend::ProcessStopper().Fire();
  // Without this an open broker stream would use up the whole grace period in Shutdown.
  broker.CancelAll();
  // Lets the stdio stream send what is queued and end.
  pipes.Close();
  server->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
  server->Wait();
  unlink(path->c_str());
  logger->Debug("Plugin server exited");
  return Error();
}

}  // namespace tv::grpcplugin
