/*
 * Walks the head as a view, line by line, and returns the first problem met, or nullopt when none
 * is found. The Content-Length picked up on the way is compared with the body limit only after
 * every field has passed. So a malformed field behind an oversized length gives 400, not 413.
 */
#include "httpserver/head.h"

#include <cstdint>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "core/http_header.h"
#include "core/text.h"

namespace tv::httpserver {
namespace {

// The cast matters where char is signed: bytes from 0x80 up would be negative and count as below
// 0x20.
bool IsControl(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

bool ValidRequestLine(std::string_view line) {
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return false;
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!IsHTTPToken(method) || (version != "HTTP/1.1" && version != "HTTP/1.0")) return false;
  if (target.empty() || (target[0] != '/' && target != "*")) return false;
  for (char c : target) {
    if (IsControl(c)) return false;
  }
  return true;
}

}  // namespace

std::optional<HeadProblem> CheckHead(std::string_view head, size_t max_body_bytes) {
  // Without the blank line's CRLF, the loop over the fields ends on an empty view instead of
  // meeting a field with no colon.
  if (head.ends_with("\r\n\r\n")) head.remove_suffix(2);
  size_t eol = head.find("\r\n");
  if (eol == std::string_view::npos || !ValidRequestLine(head.substr(0, eol))) {
    return HeadProblem{400, "malformed request line"};
  }
  std::string_view fields = head.substr(eol + 2);
  std::optional<std::string_view> length;
  while (!fields.empty()) {
    size_t end = fields.find("\r\n");
    std::string_view field = fields.substr(0, end);
    fields = end == std::string_view::npos ? std::string_view() : fields.substr(end + 2);
    size_t colon = field.find(':');
    if (colon == std::string_view::npos || !IsHTTPToken(field.substr(0, colon))) {
      return HeadProblem{400, "malformed header field"};
    }
    std::string_view name = field.substr(0, colon);
    std::string_view value = field.substr(colon + 1);
    for (char c : value) {
      // A CR or LF standing alone in a value is caught here, since only the pair ends a line.
      if (IsControl(c) && c != '\t') return HeadProblem{400, "malformed header field"};
    }
    value = StdView(absl::StripAsciiWhitespace(AbslView(value)));
    if (absl::EqualsIgnoreCase(AbslView(name), "transfer-encoding")) {
      return HeadProblem{400, "request bodies must be sent with a Content-Length"};
    }
    if (absl::EqualsIgnoreCase(AbslView(name), "content-length")) {
      // Repeats are compared as text: 5 and 5 pass, 5 and 05 do not.
      if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos ||
          (length && *length != value)) {
        return HeadProblem{400, "malformed Content-Length"};
      }
      length = value;
    }
  }
  if (length) {
    std::string_view digits = *length;
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    uint64_t n = 0;
    // Any 19 digits fit in a uint64_t, so the sum cannot wrap. Leading zeros are already gone:
    // 0005 counts as one digit.
    bool over = digits.size() > 19;
    for (char c : digits) {
      if (over) break;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (over || n > max_body_bytes) {
      return HeadProblem{413,
                         "request body larger than " + std::to_string(max_body_bytes) + " bytes"};
    }
  }
  return std::nullopt;
}

}  // namespace tv::httpserver
