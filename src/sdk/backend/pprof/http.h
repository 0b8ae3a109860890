// A small HTTP/1.1 server for the profiler endpoints.
//
// One request per connection: every answer carries "Connection: close" and a Content-Length.
// Requests are read with bounded sizes (request line and headers, body): a malformed request is
// answered 400, an oversized one 413, a body sent with a transfer encoding other than a plain
// Content-Length 411. Each connection is served on its own thread, so that a long profile does not
// hold up the index or a symbol lookup; at most kMaxConnections are served at once, further ones
// are answered 503.
//
// Thread safety: the handler is called concurrently from the connection threads. Stop() may be
// called from any thread but the handler's.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tv::pprof::http {

inline constexpr size_t kMaxHeaderBytes = 16 * 1024;
inline constexpr size_t kMaxBodyBytes = 1024 * 1024;
inline constexpr int kMaxConnections = 32;

struct Request {
  std::string method;
  std::string target;  // as sent: path and raw query
  std::string path;
  std::string query;                                         // raw, without '?'
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // The first value of a query parameter, percent- and '+'-decoded.
  std::optional<std::string> Param(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The serialised answer: status line, headers (Content-Type, Content-Length, Connection: close,
// then res.headers) and body.
std::string Serialize(const Response& res);

// Parses the request head (up to and without the blank line): request line and header fields.
// Errors name what is wrong ("malformed request line", "malformed header field").
Result<Request> ParseHead(std::string_view head);

using Handler = std::function<void(const Request&, Response&)>;

class Server {
 public:
  // Binds host:port (a numeric address; port 0 picks a free port) and serves from a background
  // thread. on_error is called once from that thread when accepting fails for good.
  static Result<std::unique_ptr<Server>> Start(const std::string& host, int port, Handler handler,
                                               std::function<void(const Error&)> on_error);
  ~Server();

  int port() const { return port_; }
  // Stops accepting, wakes connections waiting for a request and joins every thread. Handlers
  // that are running are not interrupted: the caller wakes them first.
  void Stop();

  struct State;

 private:
  Server() = default;
  int port_ = 0;
  std::unique_ptr<State> state_;
};

}  // namespace tv::pprof::http
