// One HTTP/1.1 server for the process's own small endpoints (the profiler's) and the local
// services beside it, on cpp-httplib's request handling.
//
// Connections. Each connection is served on a thread of its own, so that a long answer (a CPU
// profile, a large object) or an idle keep-alive connection never holds up another; the accepting
// thread only accepts. At most `max_connections` are served at once, idle keep-alive connections
// included. A connection beyond them is answered "503 Service Unavailable" with the refusal's body
// and "Connection: close", from a thread of its own that never waits for the peer to take the
// answer; it then reads and drops what the client still sends (up to the head and body limits,
// for at most `linger`) before it closes, so that a client still sending its request reads the
// answer instead of a reset.
//
// Requests. The head (request line and header fields) may take at most `max_head_bytes` (else
// 413); a body is framed by a Content-Length of at most `max_body_bytes` (else 413), never by a
// transfer coding (400). Each wait for data lasts at most `read_timeout`, and a request must
// arrive in full, head and body, within `request_timeout` of its first byte (for a connection's
// first request: of the connection's acceptance), else it is answered 408. An idle connection
// waits at most `idle_timeout` for its next request and serves at most `max_requests` (1: one
// request per connection). Each wait to write the answer lasts at most `write_timeout`; the
// handler's own time is not limited. A request the server cannot take (malformed, over a limit,
// late) is answered by the server itself with a one-line text, without the handler, and its
// connection closed. A connection is closed by half-closing it and then reading what the client
// still sends, as a refusal is.
//
// Handlers. The handler receives every request (GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS) as
// cpp-httplib's Request, with its body read; it fills the Response (status, headers, and a body or
// a content provider). A Range header is the handler's to serve: the server neither slices an
// answer by it nor refuses one it cannot read. A long handler waits through its Exchange, which
// tells it when its client has gone or the server stops.
//
// Stop (also on destruction) stops accepting, wakes the running handlers' waits, ends the idle
// connections and the requests still arriving, lets the running handlers finish and their answers
// be written, and returns once every thread of the server has ended.
//
// Thread safety: the handler is called concurrently from the connection threads. Stop() may be
// called from any thread but a handler's.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"

namespace tv::httpserver {

using Millis = std::chrono::milliseconds;

struct Limits {
  size_t max_connections = 32;
  size_t max_head_bytes = 16 * 1024;
  size_t max_body_bytes = 1024 * 1024;
  Millis read_timeout{5000};
  Millis request_timeout{10000};
  Millis write_timeout{10000};
  Millis idle_timeout{5000};
  size_t max_requests = 100;
  Millis linger{1000};
};

// What a handler learns about its request's connection while it runs. Made by the server for
// each request; valid during the handler's call.
class Exchange {
 public:
  enum class End { kElapsed, kClientGone, kStopping };

  Exchange(int sock, int stop_fd) : sock_(sock), stop_fd_(stop_fd) {}

  // Waits for timeout; earlier when the client closes its side of the connection (also a
  // half-close after its request) or breaks it, or the server stops.
  End Wait(Millis timeout) const;
  // Whether the client has gone or the server stops, without waiting.
  bool Done() const { return Wait(Millis(0)) != End::kElapsed; }

 private:
  int sock_;
  int stop_fd_;
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&, Exchange&)>;

struct Options {
  // A numeric address to listen on; port 0 picks a free port.
  std::string host = "127.0.0.1";
  int port = 0;
  Limits limits;
  // The body of the 503 answer to a connection beyond max_connections, and its type.
  std::string refusal_type = "text/plain; charset=utf-8";
  std::string refusal_body = "too many connections\n";
  // Sends answers without waiting to fill a packet (for an answer's head and body written apart).
  bool tcp_nodelay = false;
  Handler handler;
  // Called from the accepting thread when accepting fails for good; the server then accepts no
  // more connections.
  std::function<void(const Error&)> on_error;
  // Called from the accepting thread when the server starts refusing connections after it last
  // served one, with the number of connections open.
  std::function<void(size_t open)> on_refusing;
};

class Server {
 public:
  // Binds options.host:options.port and serves from background threads. Errors: "listen tcp
  // HOST:PORT: TEXT" (the address, socket, bind or listen failure).
  static Result<std::unique_ptr<Server>> Start(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port listened on.
  int port() const;
  // See above. Later calls do nothing.
  void Stop();

  struct State;

 private:
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tv::httpserver
