// Outgoing HTTP request/response model and client middlewares, including the contextual
// middlewares that a call's Context carries (header and alert forwarding, HTTP capture) and that
// clients built from the options apply to every request made with that Context.
//
// Bodies: a response body is a stream read in pieces (Body::Read), so that middlewares can wrap
// it (byte counting, size limit, capture) without holding the whole body in memory. The body of a
// response from the transport drives the transfer as it is read; it must be closed (or
// destroyed) by the code that received the response, which returns the connection to the pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http_header.h"

namespace tv::httpclient {

// A readable stream of bytes. Not safe for concurrent use.
class Body {
 public:
  virtual ~Body() = default;
  // Reads up to n bytes into buf: the count read (at least 1), 0 at the end, or an error (which
  // repeats on later reads).
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Releases the body; later reads return the end. Safe to call more than once.
  virtual void Close() {}
};

// A body over an in-memory text.
std::shared_ptr<Body> StringBody(std::string s);
// Reads body to its end; does not close it. size_hint: the bytes expected (a announced
// Content-Length), reserved at once so that a large body is not copied as it grows.
Result<std::string> ReadAll(Body& body, size_t size_hint = 0);

struct Request {
  Context ctx = Context::Background();
  std::string method = "GET";
  std::string url{};
  // When set, sent as the Host header instead of the URL's host.
  std::string host{};
  HttpHeader header{};
  std::string body{};
};

struct Response {
  int status = 0;
  std::string status_text{};  // e.g. "200 OK"
  std::string proto = "HTTP/1.1";
  HttpHeader header{};
  // The Content-Length announced by the server, -1 when unknown.
  int64_t content_length = -1;
  // Never null for a response returned by a round tripper (an empty body at least).
  std::shared_ptr<Body> body = StringBody("");

  // Reads the whole body and closes it.
  Result<std::string> ReadBody();
};

// Sends a request and returns its response (or a transport error). The request may be changed
// by the middlewares on its way down.
using RoundTripper = std::function<Result<std::shared_ptr<Response>>(Request& req)>;

struct Options;  // options.h

// A named (or unnamed, with an empty name) wrapper around the next round tripper. A middleware
// gives either create (when it needs no options) or create_with_options.
struct Middleware {
  std::string name{};
  std::function<RoundTripper(RoundTripper next)> create{};
  std::function<RoundTripper(const Options& opts, RoundTripper next)> create_with_options{};

  const std::string& MiddlewareName() const { return name; }
  RoundTripper CreateMiddleware(const Options& opts, RoundTripper next) const;
};

// Appends middlewares to those already carried by ctx.
Context WithContextualMiddleware(const Context& ctx, std::vector<Middleware> mws);
std::vector<Middleware> ContextualMiddlewareFromContext(const Context& ctx);
inline std::vector<Middleware> ContextualMiddleware(const Context& ctx) {
  return ContextualMiddlewareFromContext(ctx);
}

// Applies mws around final, the first element outermost, with default options.
RoundTripper Chain(const std::vector<Middleware>& mws, RoundTripper final);
RoundTripper Chain(const Options& opts, const std::vector<Middleware>& mws, RoundTripper final);

}  // namespace tv::httpclient
