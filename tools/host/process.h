// Starting a plugin executable the way the dashboard server does, and talking to it.
//
// PluginProcess spawns the executable (no shell) with the parent's environment plus the magic
// cookie and the process-framework variables, reads and checks the handshake line, and opens a
// gRPC channel to the announced Unix socket, over automatic mutual TLS when asked. The child's
// standard error (JSON log lines) is collected in memory for callers to search.
//
// Thread safety: after Start() returns, the stubs, channels, Stderr(), WaitForStderr(), ExitCode()
// and HealthCheck() may be used from several threads. Shutdown(), Kill() and the destructor must
// not race each other. The destructor always leaves no child behind: a process still running is
// killed and reaped, and its socket file removed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend.grpc.pb.h"
#include "core/error.h"
#include "grpcpp/grpcpp.h"
#include "handshake.h"
#include "plugin.grpc.pb.h"

namespace tv::host {

using Millis = std::chrono::milliseconds;

// How to start a plugin. The environment is the parent's, then the host's variables
// (tavolin_plugin_type=datasource, PLUGIN_PROTOCOL_VERSIONS, PLUGIN_UNIX_SOCKET_DIR,
// PLUGIN_CLIENT_CERT), then `env` in order: a value sets a variable, std::nullopt removes it.
struct ProcessOptions {
  std::string executable;                 // a path, or a name looked up in PATH
  std::vector<std::string> args;          // arguments after the program name
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::string protocol_versions = "2";    // PLUGIN_PROTOCOL_VERSIONS
  std::string socket_dir;                 // PLUGIN_UNIX_SOCKET_DIR when non-empty
  bool tls = false;                       // automatic mutual TLS (PLUGIN_CLIENT_CERT)
  // Accept the TCP handshake of a plugin in standalone client mode: the channel then goes to the
  // standalone server it names (":port" means this machine's IPv4 loopback), and Shutdown() ends the stand-in
  // process with SIGKILL (it has no controller) and reports exit code 0.
  bool allow_standalone = false;
  Millis handshake_timeout{15000};
  Millis connect_timeout{10000};          // for the first connection after the handshake
};

// The outcome of a process run to its end.
struct RunResult {
  int exit_code = 0;  // the exit status, or 128 + signal number when killed by a signal
  std::string stdout_text;
  std::string stderr_text;
};

// Runs the executable with the host environment of `opts` (no handshake expected) until it exits
// and returns what it printed. A process still running after `timeout` is killed and an error is
// returned.
Result<RunResult> Run(const ProcessOptions& opts, Millis timeout = Millis(30000));

// One gRPC health status as the standard health service encodes it (SERVING = 1).
enum class ServingStatus { kUnknown = 0, kServing = 1, kNotServing = 2, kServiceUnknown = 3 };

// A unary call with raw request and response bytes, on any channel. For calls the typed stubs
// cannot express (malformed messages, the health service).
grpc::Status RawUnaryCall(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                          std::string_view request, std::string* response,
                          Millis timeout = Millis(10000));

// Calls grpc.health.v1.Health/Check for `service` on `channel`.
Result<ServingStatus> HealthCheck(const std::shared_ptr<grpc::Channel>& channel, std::string_view service,
                                  Millis timeout = Millis(10000));

class Child;  // the spawned process and its output readers

class PluginProcess {
 public:
  // Starts the plugin and completes the handshake. Errors name the failing step; when the child
  // ended or spoke nonsense, the error carries the tail of its standard error.
  static Result<std::unique_ptr<PluginProcess>> Start(const ProcessOptions& opts);

  ~PluginProcess();
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  pid_t pid() const;
  const Handshake& handshake() const { return handshake_; }
  // Time from spawning the child to reading its handshake line.
  std::chrono::nanoseconds startup_time() const { return startup_time_; }
  // The client certificate and key given to the plugin (empty without TLS).
  const KeyPair& client_identity() const { return client_; }

  // The channel opened at start and stubs on it.
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  pluginv2::Data::Stub& Data() { return *data_; }
  pluginv2::Diagnostics::Stub& Diagnostics() { return *diagnostics_; }
  pluginv2::Resource::Stub& Resource() { return *resource_; }
  pluginv2::Stream::Stub& Stream() { return *stream_; }
  plugin::GRPCController::Stub& Controller() { return *controller_; }
  plugin::GRPCStdio::Stub& Stdio() { return *stdio_; }

  // Opens another channel to the same socket. With TLS in use, `identity` is the client
  // certificate to present (std::nullopt presents none); the server certificate from the
  // handshake is the only trusted root.
  std::shared_ptr<grpc::Channel> NewChannel(const std::optional<KeyPair>& identity) const;

  // Health of `service` on the main channel.
  Result<ServingStatus> HealthCheck(std::string_view service = "plugin");

  // What the child wrote to standard error so far, and a wait for a piece of text in it.
  std::string Stderr() const;
  bool WaitForStderr(std::string_view needle, Millis timeout) const;
  // Bytes the child wrote to its original standard output after the handshake line.
  std::string Stdout() const;

  // The exit code once the child has ended (see RunResult::exit_code), without blocking.
  std::optional<int> ExitCode();
  // Waits up to `timeout` for the child to end.
  Result<int> Wait(Millis timeout);

  // Asks the plugin to stop through the controller and waits for it to exit; a plugin that has
  // not exited after `timeout` is killed and an error returned. Returns the exit code.
  Result<int> Shutdown(Millis timeout = Millis(10000));

  // Sends SIGKILL (when still running), reaps the child and removes the socket file it leaves.
  void Kill();

 private:
  PluginProcess() = default;

  std::unique_ptr<Child> child_;
  Handshake handshake_;
  size_t stdout_offset_ = 0;
  std::chrono::nanoseconds startup_time_{0};
  KeyPair client_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pluginv2::Data::Stub> data_;
  std::unique_ptr<pluginv2::Diagnostics::Stub> diagnostics_;
  std::unique_ptr<pluginv2::Resource::Stub> resource_;
  std::unique_ptr<pluginv2::Stream::Stub> stream_;
  std::unique_ptr<plugin::GRPCController::Stub> controller_;
  std::unique_ptr<plugin::GRPCStdio::Stub> stdio_;
};

}  // namespace tv::host
