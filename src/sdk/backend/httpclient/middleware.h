// Outgoing HTTP request/response model and client middlewares, including the contextual
// middlewares that a call's Context carries (header and alert forwarding, HTTP capture) and that
// clients built from the options apply to every request made with that Context.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http_header.h"

namespace tv::httpclient {

struct Request {
  Context ctx = Context::Background();
  std::string method = "GET";
  std::string url;
  HttpHeader header;
  std::string body;
};

struct Response {
  int status = 0;
  std::string status_text;  // e.g. "200 OK"
  std::string proto = "HTTP/1.1";
  HttpHeader header;
  std::string body;
};

// Sends a request and returns its response.
using RoundTripper = std::function<Result<std::shared_ptr<Response>>(Request& req)>;

// A named wrapper around the next round tripper.
struct Middleware {
  std::string name;
  std::function<RoundTripper(RoundTripper next)> create;
};

// Appends middlewares to those already carried by ctx.
Context WithContextualMiddleware(const Context& ctx, std::vector<Middleware> mws);
std::vector<Middleware> ContextualMiddleware(const Context& ctx);

// Applies mws around final, the first element outermost.
RoundTripper Chain(const std::vector<Middleware>& mws, RoundTripper final);

}  // namespace tv::httpclient
