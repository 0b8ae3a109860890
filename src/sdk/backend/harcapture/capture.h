// The HTTP capture buffer: records outgoing HTTP exchanges and writes them as a HAR 1.2 document.
//
// Bodies are captured up to a per-body limit (64 MiB) and the retained texts of all entries up to
// a total limit (256 MiB); beyond it entries keep their metadata without texts. Request and
// response bodies still reach their receivers whole. Values of sensitive headers, cookies and
// query parameters are written as "REDACTED".
//
// Ownership: create it with std::make_shared; the client middleware holds it weakly and passes
// exchanges through unrecorded once it is gone.
//
// Thread safety: appends and ToHARString are serialised by the buffer's lock; several exchanges
// of one call may be captured concurrently.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "sdk/backend/harcapture/recorder.h"
#include "sdk/backend/httpclient/middleware.h"

namespace tv::harcapture {

inline constexpr size_t kMaxBodyBytes = 64u << 20;    // 67108864
inline constexpr size_t kMaxTotalBytes = 256u << 20;  // 268435456

// A captured body: at most the per-body limit; truncated when the body was longer or its reading
// failed.
struct CapturedBody {
  std::string bytes;
  bool truncated = false;
  bool present = false;  // the message had a body
};

// The length of s once written as a JSON string (quotes included) by the host's JSON writer:
// 2 for the quotes; 2 for \b \t \n \f \r \" and backslash; 6 for other control characters and for
// "&", "<", ">", U+2028, U+2029 and U+FFFD; 1 for other ASCII; the UTF-8 length otherwise.
size_t JSONEscapedLen(std::string_view s);

// Redaction rules (names compared in lower case).
bool IsSensitiveHeader(std::string_view name);
bool IsSensitiveQueryParam(std::string_view name);
// The URL with the values of sensitive query parameters replaced by "REDACTED" and its password
// by "xxxxx".
std::string RedactURL(const std::string& url);

class Capture final : public Recorder, public std::enable_shared_from_this<Capture> {
 public:
  explicit Capture(size_t max_body = kMaxBodyBytes, size_t max_total = kMaxTotalBytes);

  // The request body as captured. The request itself is left unchanged (its body is in memory,
  // so the server receives all of it).
  CapturedBody DrainRequestBody(const httpclient::Request& req) const;
  // Reads at most the per-body limit (plus one byte) of the response body and gives the response
  // a body that replays those bytes and then continues with the unread rest (or repeats the read
  // error).
  CapturedBody DrainResponseBody(httpclient::Response* resp) const;
  // Appends one exchange; resp is null when the exchange failed with err.
  void AddEntry(const httpclient::Request& req, const CapturedBody& req_body,
                const httpclient::Response* resp, const CapturedBody& resp_body, const Error& err,
                absl::Time start, absl::Duration elapsed);

  size_t Len() const override;
  Result<std::string> ToHARString() const override;
  httpclient::Middleware ClientMiddleware() override;
  // The retained payload size so far.
  size_t RetainedBytes() const;

 private:
  struct Entry;
  size_t max_body_;
  size_t max_total_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const Entry>> entries_;
  size_t retained_ = 0;
};

}  // namespace tv::harcapture
