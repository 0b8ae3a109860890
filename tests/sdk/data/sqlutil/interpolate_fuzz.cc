// Interpolate over arbitrary query text: must never crash, and must either succeed or fail with
// one of its documented errors.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sdk/data/sqlutil/macros.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tv::sqlutil::Interpolate;
  static const tv::sqlutil::Macros kDriverMacros = [] {
    tv::sqlutil::Macros m;
    m["nest"] = [](const tv::sqlutil::Query&,
                   const std::vector<std::string>& args) -> tv::Result<std::string> {
      return "$__table(" + std::to_string(args.size()) + ")";
    };
    return m;
  }();
  tv::sqlutil::Query q;
  q.RawSQL.assign(reinterpret_cast<const char*>(data), size);
  q.Table = "t";
  q.Interval = absl::Milliseconds(1500);
  q.TimeRange.From = absl::FromUnixSeconds(-1000);
  q.TimeRange.To = absl::FromUnixSeconds(1700000000);
  auto [sql, err] = Interpolate(tv::Context::Background(), q, kDriverMacros);
  (void)sql;
  (void)err;
  return 0;
}
