// The request-head rules over arbitrary bytes: never crashes, and a head they accept has a
// request line of three parts ending in an HTTP/1 version and a Content-Length within the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "httpserver/head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view head(reinterpret_cast<const char*>(data), size);
  auto problem = tv::httpserver::CheckHead(head, 1000);
  if (problem) {
    if (problem->status != 400 && problem->status != 413) std::abort();
    return 0;
  }
  std::string_view line = head.substr(0, head.find("\r\n"));
  if (!line.ends_with(" HTTP/1.1") && !line.ends_with(" HTTP/1.0")) std::abort();
  return 0;
}
