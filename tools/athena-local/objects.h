// The S3 side of athena-local: a finished query's result read as the CSV object at its output
// location, with GetObject and HeadObject (Service::HandleObject), and the pieces of S3's protocol
// they need.
//
// Threads: the functions are pure and safe for concurrent use.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "absl/time/time.h"
#include "tools/athena-local/service.h"

namespace tv::athenalocal {

// What a Range header asks of an object of size bytes.
struct RangeRequest {
  enum Kind {
    kWhole,          // no header, or one S3 ignores: another unit, several ranges, no range
    kPart,           // bytes first..last, both within the object
    kUnsatisfiable,  // starts at or beyond the end, or a suffix of no bytes
  };
  Kind kind = kWhole;
  uint64_t first = 0;
  uint64_t last = 0;
};
// header is the Range header's value ("" when absent): "bytes=A-B", "bytes=A-" or "bytes=-N". An
// end beyond the object is cut to its last byte, a suffix longer than the object is all of it.
RangeRequest ParseRange(std::string_view header, uint64_t size);

// S3's XML error answer: <Error><Code>code</Code><Message>message</Message>, then the extra
// elements given as name and text pairs, and <RequestId>. Texts are escaped for XML, and bytes
// that are not UTF-8 become U+FFFD.
HttpResponse S3Error(
    int status, std::string_view code, std::string_view message, std::string_view request_id,
    std::initializer_list<std::pair<std::string_view, std::string_view>> extra = {});

// An HTTP date ("Wed, 16 Dec 2026 10:58:07 GMT"), as Last-Modified is written.
std::string HttpDate(absl::Time t);

}  // namespace tv::athenalocal
