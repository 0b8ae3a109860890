#include "tools/athena-local/objects.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "absl/strings/numbers.h"
#include "absl/time/civil_time.h"
#include "absl/time/clock.h"
#include "aws/sigv4/signer.h"
#include "core/percent.h"
#include "tools/athena-local/strings.h"

namespace tv::athenalocal {
namespace {

constexpr std::string_view kGetObject = "GetObject";
constexpr std::string_view kHeadObject = "HeadObject";

// Appends s escaped for XML text; bytes that are not UTF-8, and control characters XML cannot
// hold, become U+FFFD.
void AppendXmlText(std::string* out, std::string_view s) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  // Read as unsigned because plain char may be signed, and then bytes from 0x80 up would compare
  // as negative and pass for ASCII.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '&':
          out->append("&amp;");
          break;
        case '<':
          out->append("&lt;");
          break;
        case '>':
          out->append("&gt;");
          break;
        case '"':
          out->append("&quot;");
          break;
        case '\'':
          out->append("&apos;");
          break;
        default:
          if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            out->append(kReplacement);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // len stays 0 unless a complete, permitted sequence starts at i. r holds the decoded code
    // point where the lead byte alone cannot settle validity.
    size_t len = 0;
    uint32_t r = 0;
    // Tests the bound before the byte, so a sequence cut off by the end of s fails without a read
    // past it.
    auto cont = [&](size_t k) { return i + k < s.size() && (p[i + k] & 0xC0) == 0x80; };
    // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so starting at 0xC2 makes every
    // two-byte sequence valid without decoding it.
    if (c >= 0xC2 && c <= 0xDF && cont(1)) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
      r = ((c & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
      // Refuses overlong forms, surrogates and the two noncharacters XML excludes. For E2 82 AC, r
      // is 0x2000 + 0x80 + 0x2C = 0x20AC, which is accepted.
      if (r >= 0x800 && !(r >= 0xD800 && r <= 0xDFFF) && r != 0xFFFE && r != 0xFFFF) len = 3;
    } else if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
      r = ((c & 0x07u) << 18) | ((p[i + 1] & 0x3Fu) << 12) | ((p[i + 2] & 0x3Fu) << 6) |
          (p[i + 3] & 0x3Fu);
      // The lead byte is not enough here: F0 80 80 80 would be overlong, and F4 90 80 80 lies
      // beyond 0x10FFFF.
      if (r >= 0x10000 && r <= 0x10FFFF) len = 4;
    }
    // Skips one byte, not the length the lead promised, so good text after a broken lead survives:
    // E2 41 becomes U+FFFD followed by "A".
    if (len == 0) {
      out->append(kReplacement);
      ++i;
      continue;
    }
    out->append(s.substr(i, len));
    i += len;
  }
}

// S3's answer to a signature that does not hold.
HttpResponse S3AuthError(const AuthFailure& f, std::string_view request_id) {
  constexpr std::string_view kMalformed = "The authorization header is malformed; ";
  switch (f.fault) {
    case AuthFault::kMissing:
      return S3Error(403, "AccessDenied", "Access Denied", request_id);
    case AuthFault::kUnknownKey:
      return S3Error(403, "InvalidAccessKeyId",
                     "The AWS Access Key Id you provided does not exist in our records.",
                     request_id);
    case AuthFault::kToken:
      return S3Error(400, "InvalidToken", "The provided token is malformed or otherwise invalid.",
                     request_id);
    case AuthFault::kExpired:
      return S3Error(403, "RequestTimeTooSkewed",
                     "The difference between the request time and the current time is too large.",
                     request_id);
    case AuthFault::kMismatch:
      return S3Error(403, "SignatureDoesNotMatch",
                     "The request signature we calculated does not match the signature you "
                     "provided. Check your key and signing method.",
                     request_id);
    case AuthFault::kWrongService:
      return S3Error(400, "AuthorizationHeaderMalformed",
                     Cat(kMalformed, "incorrect service. This endpoint belongs to \"s3\"."),
                     request_id);
    case AuthFault::kDateMismatch:
      return S3Error(
          400, "AuthorizationHeaderMalformed",
          Cat(kMalformed, "Invalid credential date. Date is not the same as X-Amz-Date."),
          request_id);
    // These faults explain themselves in f.message, which the return after the switch appends to
    // the common prefix.
    case AuthFault::kIncomplete:
    case AuthFault::kHostUnsigned:
      break;
  }
  return S3Error(400, "AuthorizationHeaderMalformed", Cat(kMalformed, f.message), request_id);
}

// A decimal number of at most 19 digits (larger ones are taken as the largest value: no object
// is that large).
std::optional<uint64_t> Digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t v = 0;
  // Only digits are left, so the parse can fail only by overflow. Taking the maximum keeps
  // "bytes=0-" followed by thirty nines a range to the end of the object, not an ignored header.
  if (!absl::SimpleAtoi(AbslView(s), &v)) return UINT64_MAX;
  return v;
}

}  // namespace

// Compares exactly, case included, with the two names HandleObject passes to the quotas and
// records in the response.
bool IsObjectOperation(std::string_view operation) {
  return operation == kGetObject || operation == kHeadObject;
}

// Syntax is judged before size, so only a well-formed range can be unsatisfiable. For 100 bytes,
// "bytes=90-200" gives 90..99, "bytes=-30" gives 70..99, and "bytes=100-" is unsatisfiable.
RangeRequest ParseRange(std::string_view header, uint64_t size) {
  RangeRequest whole;
  std::string_view ranges = header;
  if (!ConsumePrefix(&ranges, "bytes=")) return whole;
  size_t dash = ranges.find('-');
  if (dash == std::string_view::npos || ranges.find(',') != std::string_view::npos) return whole;
  std::optional<uint64_t> a = Digits(ranges.substr(0, dash));
  std::optional<uint64_t> b = Digits(ranges.substr(dash + 1));
  // Digits returns nullopt for an empty side and for a malformed one; these flags tell them apart,
  // so "bytes=5-" is a range while "bytes=5x-" is ignored.
  bool a_given = dash > 0, b_given = dash + 1 < ranges.size();
  if ((a_given && !a) || (b_given && !b) || (!a_given && !b_given)) return whole;
  // A reversed range counts as malformed, so it yields the whole object even when both ends lie
  // beyond it.
  if (a && b && *b < *a) return whole;
  RangeRequest r;
  r.kind = RangeRequest::kUnsatisfiable;
  // No byte of an empty object can be asked for. Returning here also keeps size - 1 below from
  // wrapping around.
  if (size == 0) return r;
  if (!a) {  // the last *b bytes
    if (*b == 0) return r;
    r.first = *b >= size ? 0 : size - *b;
  } else {
    if (*a >= size) return r;
    r.first = *a;
  }
  // b is an end position only when a is given too. In a suffix it is a length, already used for
  // first, so the part runs to the last byte.
  r.last = b && a ? std::min(*b, size - 1) : size - 1;
  r.kind = RangeRequest::kPart;
  return r;
}

HttpResponse S3Error(int status, std::string_view code, std::string_view message,
                     std::string_view request_id,
                     std::initializer_list<std::pair<std::string_view, std::string_view>> extra) {
  HttpResponse r;
  r.status = status;
  r.content_type = "application/xml";
  r.error_type = std::string(code);
  std::string& x = r.body;
  x = R"(<?xml version="1.0" encoding="UTF-8"?><Error><Code>)";
  AppendXmlText(&x, code);
  x += "</Code><Message>";
  AppendXmlText(&x, message);
  x += "</Message>";
  for (const auto& [name, text] : extra) {
    // Element names are written unescaped, unlike the texts, so callers must pass valid XML names.
    Append(&x, "<", name, ">");
    AppendXmlText(&x, text);
    Append(&x, "</", name, ">");
  }
  x += "<RequestId>";
  AppendXmlText(&x, request_id);
  x += "</RequestId></Error>";
  return r;
}

std::string HttpDate(absl::Time t) {
  static constexpr const char* kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  absl::CivilSecond s = absl::ToCivilSecond(t, absl::UTCTimeZone());
  int day = static_cast<int>(absl::GetWeekday(absl::CivilDay(s)));  // Monday is 0
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[day], s.day(),
                kMonths[s.month() - 1], static_cast<int>(s.year()), s.hour(), s.minute(),
                s.second());
  return buf;
}

HttpResponse Service::HandleObject(const HttpRequest& req) {
  const std::string_view op = req.method == "HEAD" ? kHeadObject : kGetObject;
  const std::string& id = req.request_id;
  // The checks run in a lambda so that each early return still passes through the lines below it,
  // which add the operation and the request ID.
  HttpResponse out = [&]() -> HttpResponse {
    std::optional<std::string> path = PercentDecode(req.path, PercentForm::kStrict);
    if (!path || !path->starts_with('/')) {
      return S3Error(400, "InvalidURI", "Couldn't parse the specified URI.", id);
    }
    if (!req.HasHeader("Authorization")) return S3Error(403, "AccessDenied", "Access Denied", id);
    if (!req.HasHeader("X-Amz-Content-Sha256")) {
      return S3Error(400, "InvalidRequest",
                     "Missing required header for this request: x-amz-content-sha256", id);
    }
    const std::string payload = req.Header("X-Amz-Content-Sha256");
    // The signature is checked over the hash the client declared; the next test ties that declared
    // hash to the body received. "UNSIGNED-PAYLOAD" takes part in the signature but skips the body
    // comparison.
    if (auto bad = Verify(req, "s3", payload, *path)) return S3AuthError(*bad, id);
    if (payload != "UNSIGNED-PAYLOAD" && payload != aws::sigv4::HashHex(req.body)) {
      return S3Error(400, "XAmzContentSHA256Mismatch",
                     "The provided 'x-amz-content-sha256' header does not match what was "
                     "computed.",
                     id);
    }
    if (deny_objects_) return S3Error(403, "AccessDenied", "Access Denied", id);
    if (hang_objects_) {
      HttpResponse never(0, "");
      never.hang = true;
      never.error_type = "hang";
      return never;
    }
    if (!quotas_.empty() && !quotas_.Admit(op, absl::Now())) {
      return S3Error(503, "SlowDown", "Please reduce your request rate.", id);
    }
    // Path-style: /BUCKET/KEY.
    std::string_view rest = std::string_view(*path).substr(1);
    // For "/bucket/a/b.csv", rest is "bucket/a/b.csv" and key is "a/b.csv"; the lookup uses rest,
    // bucket included. A bare bucket has an empty key and gets NoSuchKey without asking the
    // engine.
    size_t slash = rest.find('/');
    std::string_view key = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
    std::optional<ResultObject> object;
    if (!key.empty()) object = engine_->ResultObjectAt(Cat("s3://", rest));
    if (!object) {
      return S3Error(404, "NoSuchKey", "The specified key does not exist.", id, {{"Key", key}});
    }
    const uint64_t size = object->result->CsvSize();
    const std::string range_header = req.Header("Range");
    RangeRequest range = ParseRange(range_header, size);
    if (range.kind == RangeRequest::kUnsatisfiable) {
      // Needs a name of its own: the extra elements hold string views, which must stay valid while
      // S3Error reads them.
      const std::string size_text = std::to_string(size);
      HttpResponse r = S3Error(416, "InvalidRange", "The requested range is not satisfiable", id,
                               {{"RangeRequested", range_header}, {"ActualObjectSize", size_text}});
      r.headers.emplace_back("Content-Range", Cat("bytes */", size));
      return r;
    }
    HttpResponse r;
    r.content_type = "text/csv";
    r.headers = {{"Accept-Ranges", "bytes"},
                 {"ETag", object->etag},
                 {"Last-Modified", HttpDate(object->modified)}};
    if (range.kind == RangeRequest::kPart) {
      r.status = 206;
      r.headers.emplace_back("Content-Range",
                             Cat("bytes ", range.first, "-", range.last, "/", size));
    } else if (size > 0) {
      // A whole object has first at 0, so setting last lets one length formula serve both cases:
      // 100 bytes give 99 - 0 + 1 = 100.
      range.last = size - 1;
    }
    if (size > 0) {
      r.stream_length = range.last - range.first + 1;
      // Captures its own copy of the result handle because object is gone once the lambda returns,
      // before the body is produced. Offsets count from the start of the part: with first at 100,
      // offset 50 reads CSV byte 150.
      r.stream = [result = object->result, first = range.first](uint64_t offset, uint64_t n,
                                                                std::string* body) {
        result->AppendCsv(first + offset, n, body);
      };
    }
    return r;
  }();
  out.operation = std::string(op);
  if (!id.empty()) out.headers.emplace_back("x-amz-request-id", id);
  return out;
}

}  // namespace tv::athenalocal
