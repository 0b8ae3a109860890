// The fixed text forms used in messages: quoted text with escapes, default number text,
// durations (1.5ms, 2m3.5s) and times.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/time/time.h"

namespace tv {

// Double-quoted text with Go-style escapes (\", \\, \n, \t, \xNN for invalid UTF-8, \uXXXX for
// non-printable characters).
std::string Quote(std::string_view s);

// Default text form of a float64 (the %v verb): the shortest text that reads back to the same
// value, in exponent form (1e+06, 1.5e-05) when the decimal exponent is below -4 or at least 6;
// NaN, +Inf and -Inf for the non-finite values.
std::string FormatFloat(double v);
// Shortest round-trip text in the notation of a JSON number: plain decimal for 1e-6 <= |v| < 1e21,
// otherwise exponent form without a leading zero in the exponent (1e-7, 1e+21).
std::string FormatFloatJSON(double v);

// Duration text: "0s", "1.5ms", "2m3.5s", "1h0m0s", "-3µs".
std::string FormatDuration(absl::Duration d);
std::string FormatDurationNanos(int64_t nanos);

// RFC 3339 with up to nine fraction digits (trailing zeros dropped), in the time's own zone.
std::string FormatRFC3339Nano(absl::Time t, absl::TimeZone tz);

// A URL as it may be shown (in errors, logs, traces, captures): the password of its user
// information replaced by "xxxxx" ("http://user:xxxxx@host/", also without a scheme:
// "user:xxxxx@host:3128"); any other text unchanged.
std::string RedactURLPassword(std::string_view url);

// True when s is valid UTF-8.
bool IsValidUTF8(std::string_view s);
// s with each byte that starts no valid UTF-8 sequence replaced by U+FFFD, appended to *out: the
// replacement the JSON writer makes, so that a text repaired here encodes alike everywhere.
void AppendValidUTF8(std::string_view s, std::string* out);

// A text from outside (a service's message) as it may be kept in an error or a notice: at most
// max bytes of it, cut at a character boundary and marked as cut ("... [cut: N bytes in all]").
inline constexpr size_t kCutTextMax = 4096;
std::string CutText(std::string_view s, size_t max = kCutTextMax);

// The value of a hexadecimal digit (either case), or -1.
int HexDigitValue(char c);

// s without the white space at either end. White space is the ASCII white space (blank, \t, \n,
// \v, \f, \r) and the Unicode white-space characters in UTF-8 (U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000): the one definition used for every
// trimmed text, from header values to macro arguments.
std::string_view TrimSpace(std::string_view s);
// s without the ASCII white space at either end (blank, \t, \n, \v, \f, \r): for texts whose
// format knows only those (credential files, tab-separated result rows).
std::string_view TrimASCIISpace(std::string_view s);

// The same characters as the other library's view: absl's string view is its own type in this
// build, so texts cross between absl's functions and the standard library's through these.
inline absl::string_view AbslView(std::string_view s) {
  return absl::string_view(s.data(), s.size());
}
inline std::string_view StdView(absl::string_view s) {
  return std::string_view(s.data(), s.size());
}

// The text of a system error number in the usual lower-case message form ("connection refused",
// "no such file or directory", "unknown error 999").
std::string ErrnoText(int err);

// Decodes one query-string component: %XX escapes, and "+" as a blank. A malformed escape is
// kept as written.
std::string QueryUnescape(std::string_view s);

}  // namespace tv
