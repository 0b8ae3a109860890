// The rules a request head must meet before its request is handled.
//
// A head is the request line and the header fields, each line ended by CRLF, up to and with the
// blank line. The rules: a request line "METHOD SP TARGET SP HTTP/1.x" with a token method, an
// origin-form target (starting with '/', or "*") and no control characters; header fields
// "name: value" with a token name and no control characters but tabs in the value (no folded
// lines); a body framed by a Content-Length alone (every Content-Length the same digits, at most
// the body limit), never by a transfer coding.
//
// Thread safety: plain functions of their arguments.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tv::httpserver {

// Why a head is refused: the status to answer (400, or 413 for a body over the limit) and a
// one-line text that says what is wrong ("malformed request line", "malformed header field",
// "malformed Content-Length", "request bodies must be sent with a Content-Length", "request body
// larger than N bytes").
struct HeadProblem {
  int status = 400;
  std::string text;
};

// Checks a complete head, up to and with its blank line, against the rules above.
std::optional<HeadProblem> CheckHead(std::string_view head, size_t max_body_bytes);

}  // namespace tv::httpserver
