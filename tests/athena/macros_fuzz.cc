// The raw-time format conversion and the Athena macros over arbitrary text: never crash; a
// format without any pattern letter prints unchanged; the output stays within a fixed factor
// of the format's length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "athena/macros/macros.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first byte picks the instant (and its sub-second part); the rest is the format.
  int64_t seed = size > 0 ? data[0] : 0;
  absl::Time t =
      absl::FromUnixSeconds(seed * 86400 * 53 - 2000000000) + absl::Milliseconds(seed * 7 % 1000);
  std::string_view format = size > 0 ? text.substr(1) : text;

  std::string out = tv::athena::FormatRawTime(t, format);
  if (format.find_first_of("dHhmsySaMZzE") == std::string_view::npos && out != format) {
    std::abort();
  }
  // The longest field text (a month or weekday name) stands for at least one character.
  if (out.size() > format.size() * 9 + 16) std::abort();

  tv::sqlutil::Query q;
  q.RawSQL.assign(text);
  q.TimeRange.From = t;
  q.TimeRange.To = t + absl::Hours(1);
  q.Interval = absl::Seconds(10);
  auto [sql, err] =
      tv::sqlutil::Interpolate(tv::Context::Background(), q, tv::athena::AthenaMacros());
  (void)sql;
  (void)err;
  return 0;
}
