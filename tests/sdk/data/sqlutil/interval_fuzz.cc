// ParseDuration, ParseInterval and FormatInterval over arbitrary text: never crash; a parsed
// duration always fits a signed 64-bit count of nanoseconds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "sdk/data/sqlutil/macros.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const absl::Duration lo = absl::Nanoseconds(std::numeric_limits<int64_t>::min());
  const absl::Duration hi = absl::Nanoseconds(std::numeric_limits<int64_t>::max());
  for (auto parse : {&tv::sqlutil::ParseDuration, &tv::sqlutil::ParseInterval}) {
    auto d = parse(text);
    if (d.ok()) {
      if (*d < lo || *d > hi) std::abort();
      (void)tv::sqlutil::FormatInterval(*d);
    }
  }
  return 0;
}
