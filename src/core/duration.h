// Duration texts: the standard syntax (1h30m, 1.5s, -2ms, 0) and the calendar counts
// "<digits>d|w|M|y". Plain functions; errors are values without an error source.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "absl/time/time.h"
#include "core/error.h"

namespace tv {

// The standard duration syntax alone. Errors: "time: invalid duration %q", "time: missing unit in
// duration %q", "time: unknown unit %q in duration %q".
Result<absl::Duration> ParseStandardDuration(std::string_view text);

// A calendar count: "<digits>" and one of the units d, w, M, y.
struct CountUnit {
  int64_t count = 0;
  char unit = 0;
};

// The first step of reading a duration or an interval: "<digits><d|w|M|y>" gives *calendar;
// anything else is read in the standard syntax into *standard. Errors: "empty input", the number
// parser's ("strconv.Atoi: parsing %q: ..."), the standard syntax's.
Error ReadInterval(std::string_view text, std::optional<CountUnit>* calendar,
                   absl::Duration* standard);

// True when d fits a signed 64-bit count of nanoseconds.
bool InDurationRange(absl::Duration d);

// A duration text with fixed calendar lengths (d = 24h, w = 168h, M = 30.4375d, y = 365.25d).
// Errors: those of ReadInterval, or "time: duration out of range %q".
Result<absl::Duration> ParseDuration(std::string_view text);

}  // namespace tv
