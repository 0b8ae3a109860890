#include "httpserver/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/http_header.h"
#include "core/text.h"
#include "httpserver/head.h"
#include "httpserver/refuser.h"
#include "httpserver/stream.h"

namespace tv::httpserver {
namespace {

constexpr const char* kPlainText = "text/plain; charset=utf-8";

// An answer the server gives itself, after which it closes the connection.
std::string PlainAnswer(int status, std::string_view type, std::string_view body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  out += HTTPStatusText(status);
  out += "\r\nContent-Type: ";
  out += type;
  out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

// cpp-httplib's request handling (parsing, routing to the one handler, writing the answer),
// driven by the connection threads instead of its own listener.
class Engine : public httplib::Server {
 public:
  using httplib::Server::process_request;
  // Content providers write while this holds a socket: the library's own sign that the server
  // runs.
  void set_running(int fd) { svr_sock_ = fd; }
};

struct Connection {
  Connection(int sock, int stop_fd, const Limits& limits)
      : sock(sock), stream(sock, stop_fd, limits), exchange(sock, stop_fd) {}
  const int sock;
  Stream stream;
  Exchange exchange;
  // Of the request being served: whether the handler was called, and whether the connection ends
  // after the answer.
  bool handled = false;
  bool close_after = false;
  std::thread thread;
  bool done = false;  // guarded by State::mu
};

// The connection the calling thread serves.
thread_local Connection* t_connection = nullptr;

}  // namespace

Exchange::End Exchange::Wait(Millis timeout) const {
  switch (Await(sock_, POLLRDHUP, stop_fd_, Clock::now() + timeout)) {
    case Ready::kReady:
      return End::kClientGone;
    case Ready::kStopping:
      return End::kStopping;
    case Ready::kTimeout:
      break;
  }
  return End::kElapsed;
}

struct Server::State {
  Options options;
  int listen_fd = -1;
  int stop_fd = -1;  // an eventfd, readable once the server stops
  int port = 0;
  Engine engine;
  std::unique_ptr<Refuser> refuser;
  std::thread acceptor;

  std::mutex stop_mu;  // one Stop at a time
  bool stopped = false;
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::list<std::unique_ptr<Connection>> connections;
  size_t open = 0;        // connections being served
  bool refusing = false;  // the last connection was refused

  ~State() {
    engine.set_running(INVALID_SOCKET);
    if (listen_fd >= 0) ::close(listen_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  void Dispatch(const httplib::Request& req, httplib::Response& res) {
    Connection* c = t_connection;
    c->handled = true;
    c->stream.set_deadline(std::nullopt);  // the request has arrived in full
    options.handler(req, res, c->exchange);
  }

  // Called for every answer of status 400 and above before it is written.
  httplib::Server::HandlerResponse OnError(const httplib::Request& req, httplib::Response& res) {
    Connection* c = t_connection;
    if (c->handled) return httplib::Server::HandlerResponse::Unhandled;
    // A Range header the library cannot read: the handler serves the request as it would
    // without one (the request is the server's own object).
    if (res.status == 416 && (req.method == "GET" || req.method == "HEAD")) {
      const_cast<httplib::Request&>(req).ranges.clear();
      res.status = 200;
      Dispatch(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    // The server's own refusal (a request it could not read or route): the connection ends.
    if (c->stream.timed_out()) res.status = 408;
    c->close_after = true;
    res.set_header("Connection", "close");
    res.set_content(std::string(HTTPStatusText(res.status)) + "\n", kPlainText);
    return httplib::Server::HandlerResponse::Handled;
  }

  void Serve(Connection& c, Clock::time_point accepted) {
    t_connection = &c;
    const Limits& limits = options.limits;
    for (size_t n = 0; n < limits.max_requests; ++n) {
      Clock::time_point first_byte = accepted;
      if (n > 0) {
        if (stopping || !c.stream.WaitForRequest(limits.idle_timeout)) break;
        first_byte = Clock::now();
      }
      c.stream.set_deadline(first_byte + limits.request_timeout);
      std::optional<HeadProblem> problem;
      switch (c.stream.ReadHead(limits.max_head_bytes)) {
        case Stream::Head::kComplete:
          problem = CheckHead(c.stream.head(), limits.max_body_bytes);
          break;
        case Stream::Head::kTooLarge:
          problem = HeadProblem{
              413, "request head larger than " + std::to_string(limits.max_head_bytes) + " bytes"};
          break;
        case Stream::Head::kTimedOut:
          problem = HeadProblem{408, "request not complete in time"};
          break;
        case Stream::Head::kIncomplete:
          problem = HeadProblem{400, "incomplete request"};
          break;
        case Stream::Head::kNothing:
        case Stream::Head::kStopping:
          break;
      }
      if (problem) {
        c.stream.WriteAll(PlainAnswer(problem->status, kPlainText, problem->text + "\n"));
        break;
      }
      if (c.stream.head().empty()) break;  // nothing came, or the server stops
      c.handled = false;
      c.close_after = false;
      const bool last = n + 1 == limits.max_requests || stopping;
      bool closed = false;
      // The handlers serve a Range themselves: the library slices no answer by it.
      bool ok = engine.process_request(c.stream, last, closed,
                                       [](httplib::Request& req) { req.ranges.clear(); });
      if (!ok || closed || c.close_after || last) break;
    }
    LingeringClose(c.sock, stop_fd, limits.max_head_bytes + limits.max_body_bytes, limits.linger);
    t_connection = nullptr;
    std::lock_guard lock(mu);
    c.done = true;
    --open;
  }

  // Joins the threads of the connections that have ended.
  void Reap() {
    std::list<std::unique_ptr<Connection>> ended;
    {
      std::lock_guard lock(mu);
      for (auto it = connections.begin(); it != connections.end();) {
        auto next = std::next(it);
        if ((*it)->done) ended.splice(ended.end(), connections, it);
        it = next;
      }
    }
    for (auto& c : ended) c->thread.join();
  }

  // Serves the accepted connection fd on a thread of its own, or hands it to the refuser.
  void Admit(int fd) {
    if (options.tcp_nodelay) {
      int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    }
    const auto accepted = Clock::now();
    std::unique_lock lock(mu);
    if (open < options.limits.max_connections) {
      auto c = std::make_unique<Connection>(fd, stop_fd, options.limits);
      Connection* raw = c.get();
      try {
        raw->thread = std::thread([this, raw, accepted] { Serve(*raw, accepted); });
        ++open;
        refusing = false;
        connections.push_back(std::move(c));
        return;
      } catch (const std::system_error&) {
        // No thread to be had: refused like a connection over the limit.
      }
    }
    const bool first = !refusing;
    refusing = true;
    const size_t now_open = open;
    lock.unlock();
    if (first && options.on_refusing) options.on_refusing(now_open);
    refuser->Refuse(fd);
  }

  void Fail(const char* what, int err) {
    if (options.on_error)
      options.on_error(Errorf("HTTP server stopped: %s: %s", what, ErrnoText(err)));
  }

  void Accept() {
    for (;;) {
      pollfd p[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail("poll", errno);
      if (p[1].revents != 0) return;
      Reap();
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        if (err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO) continue;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // Out of descriptors or memory for the moment: tried again shortly.
          pollfd s{stop_fd, POLLIN, 0};
          ::poll(&s, 1, 100);
          continue;
        }
        return Fail("accept", err);
      }
      Admit(fd);
    }
  }
};

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() { Stop(); }

int Server::port() const { return state_->port; }

Result<std::unique_ptr<Server>> Server::Start(Options options) {
  const std::string& host = options.host;
  const int port = options.port;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* ai = nullptr;
  if (int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &ai); rc != 0) {
    return Errorf("listen tcp %s:%d: %s", host, port, gai_strerror(rc));
  }
  auto state = std::make_unique<State>();
  int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int err = errno;
    freeaddrinfo(ai);
    return Errorf("listen tcp %s:%d: socket: %s", host, port, ErrnoText(err));
  }
  state->listen_fd = fd;
  // Address reuse only: a port held by another process must fail to bind, not be shared.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  int rc = ::bind(fd, ai->ai_addr, ai->ai_addrlen);
  int err = errno;
  freeaddrinfo(ai);
  if (rc != 0) return Errorf("listen tcp %s:%d: bind: %s", host, port, ErrnoText(err));
  // As long a queue as the system allows: many clients connecting at once are not kept waiting.
  if (::listen(fd, SOMAXCONN) != 0) {
    return Errorf("listen tcp %s:%d: listen: %s", host, port, ErrnoText(errno));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return Errorf("listen tcp %s:%d: getsockname: %s", host, port, ErrnoText(errno));
  }
  state->port = bound.ss_family == AF_INET6
                    ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                    : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  state->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (state->stop_fd < 0) {
    return Errorf("listen tcp %s:%d: eventfd: %s", host, port, ErrnoText(errno));
  }

  const Limits& limits = options.limits;
  state->refuser =
      std::make_unique<Refuser>(PlainAnswer(503, options.refusal_type, options.refusal_body),
                                limits.max_head_bytes + limits.max_body_bytes, limits.linger);
  Engine& engine = state->engine;
  engine.set_keep_alive_max_count(limits.max_requests);
  engine.set_keep_alive_timeout(
      std::chrono::duration_cast<std::chrono::seconds>(limits.idle_timeout).count());
  engine.set_payload_max_length(limits.max_body_bytes);
  State* raw = state.get();
  // Every path of every method: the handler routes.
  const std::string all = "[\\s\\S]*";
  auto dispatch = [raw](const httplib::Request& req, httplib::Response& res) {
    raw->Dispatch(req, res);
  };
  engine.Get(all, dispatch);
  engine.Post(all, dispatch);
  engine.Put(all, dispatch);
  engine.Patch(all, dispatch);
  engine.Delete(all, dispatch);
  engine.Options(all, dispatch);
  engine.set_error_handler(httplib::Server::HandlerWithResponse(
      [raw](const httplib::Request& req, httplib::Response& res) {
        return raw->OnError(req, res);
      }));
  engine.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content("internal server error\n", kPlainText);
      });
  engine.set_running(fd);
  state->options = std::move(options);
  state->acceptor = std::thread([raw] { raw->Accept(); });
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

void Server::Stop() {
  State& s = *state_;
  std::lock_guard stop_lock(s.stop_mu);
  if (s.stopped) return;
  s.stopped = true;
  s.stopping = true;
  ::eventfd_write(s.stop_fd, 1);
  if (s.acceptor.joinable()) s.acceptor.join();
  std::list<std::unique_ptr<Connection>> all;
  {
    std::lock_guard lock(s.mu);
    all.swap(s.connections);
  }
  for (auto& c : all) c->thread.join();
  s.refuser->Stop();
  s.engine.set_running(INVALID_SOCKET);
  ::close(s.listen_fd);
  s.listen_fd = -1;
}

}  // namespace tv::httpserver
