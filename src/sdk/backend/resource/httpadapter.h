// Serves resource calls through an HTTP handler such as a route table.
//
// The adapter turns a CallResourceRequest into an HTTP request and gives the handler a response
// writer whose flushes become resource response messages. A writer belongs to one call.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http_header.h"
#include "sdk/backend/backend.h"

namespace tv::backend::resource {

struct HttpRequest {
  Context ctx = Context::Background();
  std::string method;
  std::string target;     // path plus "?" and the raw query when there is one
  std::string path;
  std::string raw_query;
  HttpHeader header;      // every header as received
  std::optional<std::string> body;

  // The first value of a query parameter (decoded), or empty.
  std::string QueryValue(std::string_view name) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual HttpHeader& Header() = 0;
  // Takes effect only the first time.
  virtual void WriteHeader(int code) = 0;
  virtual void Write(std::string_view bytes) = 0;
  virtual void Flush() = 0;
};

using HttpHandler = std::function<void(ResponseWriter& w, const HttpRequest& r)>;

// Decoded query parameters in order of appearance ("+" is a space, %XX escapes decoded).
Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view raw);

// The MIME type of content by the standard sniffing rules over its first 512 bytes.
std::string DetectContentType(std::string_view data);

// Exact-path route table; unknown paths answer 404 "404 page not found".
class ServeMux {
 public:
  void HandleFunc(std::string path, HttpHandler h);
  void ServeHTTP(ResponseWriter& w, const HttpRequest& r) const;
  HttpHandler AsHandler() const;

 private:
  std::map<std::string, HttpHandler> routes_;
};

// A CallResourceHandler serving every call through h.
std::shared_ptr<CallResourceHandler> NewHTTPAdapter(HttpHandler h);

// Runs one call through h (exposed for handlers that embed the adapter).
Error ServeResource(const HttpHandler& h, const Context& ctx, const CallResourceRequest& req,
                    const CallResourceResponseSender& sender);

}  // namespace tv::backend::resource
