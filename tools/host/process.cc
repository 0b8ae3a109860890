/*
 * Starts a plugin as a child process, connects to it over gRPC and ends it again; Run does the
 * simpler job of running a program to its exit. Child owns the process and its two output pipes: a
 * reader thread collects the output, and callers wait on it through WaitFor. PluginProcess::Start
 * reads the handshake line from that output, opens a channel to the announced address and makes
 * the stubs. Shutdown asks the plugin to exit and kills it if it does not, while Kill ends it at
 * once.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>

#include "absl/strings/str_cat.h"
#include "core/text.h"
#include "grpcpp/generic/generic_stub.h"

extern char** environ;

namespace tv::host {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kStderrTail = 4000;

// Keeps error messages short but retains the end of the text: of 5000 bytes the last 4000 remain,
// after "...".
std::string Tail(const std::string& s) {
  if (s.size() <= kStderrTail) return s;
  return "..." + s.substr(s.size() - kStderrTail);
}

void SetEnv(std::vector<std::string>& env, const std::string& key,
            const std::optional<std::string>& value) {
  // The "=" belongs to the prefix so that setting PATH does not remove an entry such as PATH_X=1.
  // Without a value the variable is only removed.
  std::string prefix = key + "=";
  for (auto it = env.begin(); it != env.end(); ++it) {
    if (it->compare(0, prefix.size(), prefix) == 0) {
      env.erase(it);
      break;
    }
  }
  if (value) env.push_back(prefix + *value);
}

std::vector<std::string> BuildEnv(const ProcessOptions& opts, const std::string& client_cert) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  SetEnv(env, "tavolin_plugin_type", "datasource");
  SetEnv(env, "PLUGIN_PROTOCOL_VERSIONS", opts.protocol_versions);
  if (!opts.socket_dir.empty()) SetEnv(env, "PLUGIN_UNIX_SOCKET_DIR", opts.socket_dir);
  if (!client_cert.empty()) SetEnv(env, "PLUGIN_CLIENT_CERT", client_cert);
  // Applied last, so the caller's entries can replace or remove both inherited variables and those
  // set above.
  for (const auto& [k, v] : opts.env) SetEnv(env, k, v);
  return env;
}

int DecodeWaitStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // Follows the shell's convention: a child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

// A spawned child with both output pipes drained by one reader thread.
class Child {
 public:
  static Result<std::unique_ptr<Child>> Spawn(const std::string& exe,
                                              const std::vector<std::string>& args,
                                              const std::vector<std::string>& env) {
    int out[2], err[2];
    // Close-on-exec keeps these descriptors out of programs that other threads start meanwhile. A
    // copy of a write end held elsewhere would keep the reader from seeing end of file.
    if (pipe2(out, O_CLOEXEC) != 0) return Errorf("creating pipe: %s", std::strerror(errno));
    if (pipe2(err, O_CLOEXEC) != 0) {
      // Saved first because close may change errno.
      int e = errno;
      close(out[0]);
      close(out[1]);
      return Errorf("creating pipe: %s", std::strerror(e));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The copies on 1 and 2 do not inherit close-on-exec and so survive the exec. The close from 3
    // upwards has to come after these two steps, as it also closes the pipe ends they copy from.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);

    // The arrays only borrow the strings of exe, args and env, which have to stay unchanged until
    // posix_spawnp returns. Both arrays end with a null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    // A name without a slash is searched for in PATH. Failure is reported as the returned error
    // number, not through errno, hence strerror(rc) below.
    int rc = posix_spawnp(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent has to give up its write ends, or the pipes would never reach end of file when
    // the child exits.
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
      close(out[0]);
      close(err[0]);
      return Errorf("starting %s: %s", Quote(exe), std::strerror(rc));
    }
    auto c = std::unique_ptr<Child>(new Child(pid, out[0], err[0]));
    // Started only once the object is complete and on the heap; the thread uses its address until
    // the destructor joins it.
    c->reader_ = std::thread([p = c.get()] { p->ReadLoop(); });
    return c;
  }

  ~Child() {
    // The child is ended first, then the reader. stop_ is needed because a process started by the
    // child may still hold the pipes open, so that end of file never comes. The descriptors are
    // closed after the join, when the reader can no longer use them.
    Kill();
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
  }

  pid_t pid() const { return pid_; }

  // Calls pred(stdout, stderr, output_closed) under the lock until it is true or the time is up.
  template <typename Pred>
  bool WaitFor(Pred pred, Millis timeout) const {
    // pred runs with mu_ held, so it must not call Out() or Err(), which lock the same mutex. It
    // is tested before the first wait too, so output that has already arrived counts.
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(out_, err_, out_eof_ && err_eof_); });
  }

  std::string Out() const {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
  }
  std::string Err() const {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }

  std::optional<int> Poll() {
    // A child's status can be collected only once, and its pid may be reused afterwards. The
    // result is therefore kept in exit_code_, and waitpid is not called again once it is set.
    std::lock_guard<std::mutex> lock(wait_mu_);
    if (!exit_code_) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) exit_code_ = DecodeWaitStatus(st);
    }
    return exit_code_;
  }

  Result<int> Wait(Millis timeout) {
    auto end = Clock::now() + timeout;
    for (;;) {
      // Checked before the deadline, so a timeout of zero still reports a child that has ended.
      if (auto code = Poll()) return *code;
      if (Clock::now() >= end) return Errorf("process %d still running", static_cast<int>(pid_));
      std::this_thread::sleep_for(Millis(2));
    }
  }

  void Kill() {
    if (Poll()) return;
    ::kill(pid_, SIGKILL);
    std::lock_guard<std::mutex> lock(wait_mu_);
    // Tested again under the lock, since another thread's Poll may have collected the status in
    // the meantime. Otherwise waitpid blocks until the signal has taken effect, so no zombie is
    // left.
    if (!exit_code_) {
      int st = 0;
      if (waitpid(pid_, &st, 0) == pid_) exit_code_ = DecodeWaitStatus(st);
    }
  }

  // Waits a little for the pipes to reach end of file (after the child ended).
  void DrainOutput(Millis timeout) const {
    // The result is ignored: when the time runs out, callers go on with the output collected so
    // far.
    WaitFor([](const std::string&, const std::string&, bool closed) { return closed; }, timeout);
  }

 private:
  Child(pid_t pid, int out_fd, int err_fd) : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {}

  void ReadLoop() {
    char buf[65536];
    while (!stop_) {
      pollfd fds[2];
      int n = 0;
      if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
      if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
      if (n == 0) break;
      // The limit of 100 ms bounds how long the destructor waits for the loop to notice stop_. A
      // timeout or an interrupted call just starts the next round.
      int rc = poll(fds, n, 100);
      if (rc < 0 && errno != EINTR) break;
      if (rc <= 0) continue;
      for (int i = 0; i < n; ++i) {
        // Tests for any event, not only POLLIN, because the end of a pipe may be reported as
        // POLLHUP alone; the read below then returns 0.
        if (fds[i].revents == 0) continue;
        ssize_t got = read(fds[i].fd, buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        std::lock_guard<std::mutex> lock(mu_);
        // Worked out before the descriptor is set to -1, as the choice of buffer and flag depends
        // on it.
        bool is_out = fds[i].fd == out_fd_;
        // End of file and a lasting read error are treated alike: this pipe is finished and the
        // other is still read.
        if (got <= 0) {
          close(fds[i].fd);
          (is_out ? out_fd_ : err_fd_) = -1;
          (is_out ? out_eof_ : err_eof_) = true;
        } else {
          (is_out ? out_ : err_).append(buf, static_cast<size_t>(got));
        }
        cv_.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    // Also set when the loop ended through stop_ or a failed poll, so that waiters for closed
    // output do not sit out their whole timeout.
    out_eof_ = err_eof_ = true;
    cv_.notify_all();
  }

  const pid_t pid_;
  int out_fd_;  // owned by the reader thread while it runs
  int err_fd_;
  std::atomic<bool> stop_{false};
  std::thread reader_;

  // Guards the collected output and the two end-of-file flags; cv_ is notified after each change
  // to them.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // Hold the whole output since the start, as nothing is ever removed. PluginProcess relies on
  // this when it skips the handshake line by its offset.
  std::string out_, err_;
  bool out_eof_ = false, err_eof_ = false;

  // Guards exit_code_ and is separate from mu_, so the reader can go on draining the pipes while
  // Kill blocks in waitpid.
  std::mutex wait_mu_;
  std::optional<int> exit_code_;
};

Result<RunResult> Run(const ProcessOptions& opts, Millis timeout) {
  auto child = Child::Spawn(opts.executable, opts.args, BuildEnv(opts, ""));
  if (!child.ok()) return child.error();
  Child& c = **child;
  // A non-zero exit code is a normal result here; only a failed start or a timeout gives an error.
  auto code = c.Wait(timeout);
  if (!code.ok()) {
    c.Kill();
    return Errorf("%s did not exit within %s; stderr: %s", Quote(opts.executable),
                  tv::FormatDuration(absl::FromChrono(timeout)), Tail(c.Err()));
  }
  // The exit can be seen before the reader has taken the last bytes out of the pipes.
  c.DrainOutput(Millis(2000));
  return RunResult{*code, c.Out(), c.Err()};
}

grpc::Status RawUnaryCall(const std::shared_ptr<grpc::Channel>& channel,
                          const std::string& method, std::string_view request,
                          std::string* response, Millis timeout) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  grpc::Slice slice(request.data(), request.size());
  grpc::ByteBuffer req(&slice, 1);
  grpc::ByteBuffer resp;
  // Turns the callback call into a blocking one. The callback and the call refer to locals of this
  // function, which is sound because get() returns only after the callback has set the status.
  std::promise<grpc::Status> done;
  stub.UnaryCall(&ctx, method, grpc::StubOptions(), &req, &resp,
                 [&done](grpc::Status s) { done.set_value(std::move(s)); });
  grpc::Status status = done.get_future().get();
  // On a failed call *response keeps its old content.
  if (status.ok() && response != nullptr) {
    response->clear();
    std::vector<grpc::Slice> slices;
    if (resp.Dump(&slices).ok()) {
      for (const auto& s : slices) response->append(reinterpret_cast<const char*>(s.begin()),
                                                    s.size());
    }
  }
  return status;
}

Result<ServingStatus> HealthCheck(const std::shared_ptr<grpc::Channel>& channel,
                                  std::string_view service, Millis timeout) {
  // grpc.health.v1.HealthCheckRequest { string service = 1; }
  if (service.size() > 127) return Errorf("service name too long");
  std::string req;
  // Writes the message by hand: 0x0a is field 1 as a length-delimited value, then one length byte,
  // then the text, so "abc" becomes 0a 03 61 62 63. The limit of 127 keeps the length in a single
  // byte. An empty name is left out.
  if (!service.empty()) {
    req.push_back(0x0a);
    req.push_back(static_cast<char>(service.size()));
    req.append(service);
  }
  std::string resp;
  grpc::Status st = RawUnaryCall(channel, "/grpc.health.v1.Health/Check", req, &resp, timeout);
  if (!st.ok()) {
    return Errorf("health check: rpc error: code = %d desc = %s", static_cast<int>(st.error_code()),
                  st.error_message());
  }
  // HealthCheckResponse { ServingStatus status = 1; } (a varint; absent means UNKNOWN)
  int status = 0;
  size_t i = 0;
  while (i < resp.size()) {
    auto tag = static_cast<unsigned char>(resp[i++]);
    // The low three bits are the wire type, and only varints (0) are read. The bytes 08 01 give
    // field 1 with the value 1, which is SERVING.
    if ((tag & 7) != 0) return Errorf("health check: unexpected response encoding");
    uint64_t v = 0;
    int shift = 0;
    // Each byte carries seven bits, lowest first, and its top bit says that another follows: ac 02
    // is 0x2c + (2 << 7) = 300. The bound on shift stops after ten bytes.
    while (i < resp.size() && shift < 64) {
      auto b = static_cast<unsigned char>(resp[i++]);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      shift += 7;
      if ((b & 0x80) == 0) break;
    }
    if ((tag >> 3) == 1) status = static_cast<int>(v);
  }
  return static_cast<ServingStatus>(status);
}

PluginProcess::~PluginProcess() {
  // Stubs and channels go first so that no call is in flight while the child is killed.
  stdio_.reset();
  controller_.reset();
  stream_.reset();
  resource_.reset();
  diagnostics_.reset();
  data_.reset();
  channel_.reset();
  // child_ is empty when Start failed before or during the spawn. Kill is called here, not left to
  // the Child destructor, because it also removes the socket file.
  if (child_) Kill();
  child_.reset();
}

Result<std::unique_ptr<PluginProcess>> PluginProcess::Start(const ProcessOptions& opts) {
  std::unique_ptr<PluginProcess> p(new PluginProcess());
  if (opts.tls) {
    auto kp = GenerateSelfSigned();
    if (!kp.ok()) return Wrap(kp.error(), "generating the host's client certificate");
    p->client_ = std::move(kp).value();
  }
  // The certificate has to exist before the spawn, as the plugin receives it through its
  // environment. Without TLS it is empty and not passed on.
  std::vector<std::string> env = BuildEnv(opts, p->client_.cert_pem);
  auto spawned_at = Clock::now();
  auto child = Child::Spawn(opts.executable, opts.args, env);
  if (!child.ok()) return child.error();
  p->child_ = std::move(child).value();
  Child& c = *p->child_;

  bool got_line = c.WaitFor(
      [](const std::string& out, const std::string&, bool closed) {
        // Closed output ends the wait too, so a plugin that dies early is reported at once and not
        // after the full timeout.
        return closed || out.find('\n') != std::string::npos;
      },
      opts.handshake_timeout);
  p->startup_time_ = Clock::now() - spawned_at;
  std::string out = c.Out();
  size_t nl = out.find('\n');
  // Three cases are told apart: the time ran out, the plugin exited, or it closed its output but
  // runs on.
  if (nl == std::string::npos) {
    std::string why;
    if (!got_line) {
      why = absl::StrCat("no handshake line within ",
                         tv::FormatDuration(absl::FromChrono(opts.handshake_timeout)));
    } else if (auto code = c.Wait(Millis(2000)); code.ok()) {
      why = absl::StrCat("plugin exited before the handshake with exit code ", *code);
    } else {
      why = "plugin closed its standard output before the handshake";
    }
    // Killed before its output is read, so that the message contains the last of what it wrote to
    // standard error.
    c.Kill();
    c.DrainOutput(Millis(500));
    return Errorf("%s; stdout: %s; stderr: %s", why, Quote(out), Tail(c.Err()));
  }
  auto hs = ParseHandshake(std::string_view(out).substr(0, nl + 1), opts.allow_standalone);
  if (!hs.ok()) {
    c.Kill();
    return Errorf("%s; stderr: %s", hs.error().Text(), Tail(c.Err()));
  }
  p->handshake_ = std::move(hs).value();
  // With the newline at index 40 the offset is 41, and Stdout() starts with the byte after the
  // handshake line.
  p->stdout_offset_ = nl + 1;
  // True when the two sides disagree in either direction: TLS wanted but no certificate announced,
  // or a certificate announced but no TLS wanted.
  if (opts.tls != !p->handshake_.server_cert_pem.empty()) {
    c.Kill();
    return Error::New(opts.tls ? "TLS was requested but the plugin announced no server certificate"
                               : "the plugin announced a server certificate although no TLS was "
                                 "requested");
  }

  p->channel_ = p->NewChannel(p->client_.cert_pem.empty() ? std::nullopt
                                                           : std::optional<KeyPair>(p->client_));
  // A channel otherwise connects on first use. Forcing it here turns an unreachable address into a
  // start error that carries the plugin's standard error.
  if (!p->channel_->WaitForConnected(std::chrono::system_clock::now() + opts.connect_timeout)) {
    c.Kill();
    return Errorf("connecting to the plugin at %s failed; stderr: %s",
                  Quote(p->handshake_.address), Tail(c.Err()));
  }
  p->data_ = pluginv2::Data::NewStub(p->channel_);
  p->diagnostics_ = pluginv2::Diagnostics::NewStub(p->channel_);
  p->resource_ = pluginv2::Resource::NewStub(p->channel_);
  p->stream_ = pluginv2::Stream::NewStub(p->channel_);
  p->controller_ = plugin::GRPCController::NewStub(p->channel_);
  p->stdio_ = plugin::GRPCStdio::NewStub(p->channel_);
  return p;
}

pid_t PluginProcess::pid() const { return child_->pid(); }

std::shared_ptr<grpc::Channel> PluginProcess::NewChannel(
    const std::optional<KeyPair>& identity) const {
  grpc::ChannelArguments args;
  // -1 lifts gRPC's limits on message size.
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  // A fresh connection per channel, so that tests of the transport are not served by a
  // connection another channel already holds.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (handshake_.server_cert_pem.empty()) {
    creds = grpc::InsecureChannelCredentials();
  } else {
    grpc::SslCredentialsOptions ssl;
    // The announced certificate is the only root, so the connection succeeds only with a server
    // that proves itself by it. Without an identity no client certificate is presented.
    ssl.pem_root_certs = handshake_.server_cert_pem;
    if (identity) {
      ssl.pem_private_key = identity->key_pem;
      ssl.pem_cert_chain = identity->cert_pem;
    }
    creds = grpc::SslCredentials(ssl);
    // The target is a socket path or an IP address, so the certificate's name is checked against
    // "localhost" instead.
    args.SetSslTargetNameOverride("localhost");
  }
  if (handshake_.network == "tcp") {
    std::string target = handshake_.address;
    if (!target.empty() && target[0] == ':') target = "127.0.0.1" + target;
    return grpc::CreateCustomChannel(target, creds, args);
  }
  return grpc::CreateCustomChannel("unix:" + handshake_.address, creds, args);
}

Result<ServingStatus> PluginProcess::HealthCheck(std::string_view service) {
  return tv::host::HealthCheck(channel_, service);
}

std::string PluginProcess::Stderr() const { return child_->Err(); }

bool PluginProcess::WaitForStderr(std::string_view needle, Millis timeout) const {
  return child_->WaitFor(
      [needle](const std::string&, const std::string& err, bool) {
        // Searches all of standard error since the start, so text written before the call counts.
        // The closed flag is ignored: after the plugin has ended, missing text still takes the
        // full timeout.
        return err.find(needle) != std::string::npos;
      },
      timeout);
}

std::string PluginProcess::Stdout() const {
  std::string out = child_->Out();
  return out.size() > stdout_offset_ ? out.substr(stdout_offset_) : std::string();
}

std::optional<int> PluginProcess::ExitCode() { return child_->Poll(); }

Result<int> PluginProcess::Wait(Millis timeout) { return child_->Wait(timeout); }

Result<int> PluginProcess::Shutdown(Millis timeout) {
  if (auto code = child_->Poll()) return *code;
  if (handshake_.network == "tcp") {
    // A standalone client-mode stand-in only idles; the server it points at lives on.
    Kill();
    return 0;
  }
  grpc::ClientContext ctx;
  // Bounds the call alone. The wait for the exit below counts its own timeout from when the call
  // returns, so both together may take about twice as long.
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  plugin::Empty req, resp;
  // The server may stop before the answer leaves, so the call's own status says little; the
  // exit of the process is what counts.
  (void)controller_->Shutdown(&ctx, req, &resp);
  // While the server drains it sends a GOAWAY and waits for our answer, which only comes while
  // something polls the connection: watch the channel state until the process has ended.
  auto end = Clock::now() + timeout;
  Result<int> code = Errorf("not exited");
  for (;;) {
    if (auto c = child_->Poll()) {
      code = *c;
      break;
    }
    if (Clock::now() >= end) break;
    // GetState(false) reads the state without starting a new connection. The wait of at most 5 ms
    // lets the loop look for the exit again soon.
    channel_->WaitForStateChange(channel_->GetState(false),
                                 std::chrono::system_clock::now() + Millis(5));
  }
  if (!code.ok()) {
    child_->Kill();
    return Errorf("plugin did not exit within %s after shutdown; killed",
                  tv::FormatDuration(absl::FromChrono(timeout)));
  }
  child_->DrainOutput(Millis(1000));
  return *code;
}

void PluginProcess::Kill() {
  // Has to be read before the kill, after which the plugin always counts as ended.
  bool was_running = !child_->Poll().has_value();
  child_->Kill();
  // A killed plugin cannot remove its socket file; the host does it.
  struct stat st {};
  // lstat does not follow links, so the path is removed only if it is itself a socket; a link or
  // an ordinary file in its place stays.
  if (was_running && handshake_.network == "unix" && !handshake_.address.empty() && lstat(handshake_.address.c_str(), &st) == 0 &&
      S_ISSOCK(st.st_mode)) {
    unlink(handshake_.address.c_str());
  }
}

}  // namespace tv::host
