// Interval and duration parsing and formatting.
#include <charconv>
#include <cstdint>
#include <limits>

#include "absl/strings/str_cat.h"
#include "absl/time/civil_time.h"
#include "absl/time/clock.h"
#include "core/duration.h"
#include "core/text.h"
#include "sdk/data/sqlutil/macros.h"
#include "sdk/errorsource/errorsource.h"

namespace tv::sqlutil {

// Only the error is rewrapped; a parsed value passes through as it is. The leading :: selects the
// core's function, since an unqualified call here would recurse into this one.
Result<absl::Duration> ParseDuration(std::string_view text) {
  Result<absl::Duration> d = ::tv::ParseDuration(text);
  if (!d.ok()) return backend::DownstreamError(d.error());
  return d;
}

Result<absl::Duration> ParseIntervalAt(std::string_view text, absl::Time now, absl::TimeZone zone) {
  std::optional<CountUnit> cal;
  absl::Duration d;
  if (Error err = ReadInterval(text, &cal, &d)) return backend::DownstreamError(err);
  // ReadInterval leaves cal empty for a plain duration such as 1h30m, which is already complete in
  // d and depends on neither now nor zone.
  if (!cal) return d;
  // Counts beyond about 300 years cannot give a duration in range; refusing them early also
  // keeps the calendar arithmetic far from its limits.
  constexpr int64_t kMaxDays = 300 * 366;
  // The bounds work out at 15685 weeks, 3600 months or 300 years. They are coarse: 300y passes
  // here and is refused by InDurationRange below, because signed 64-bit nanoseconds hold only
  // about 292 years.
  int64_t limit = cal->unit == 'd'   ? kMaxDays
                  : cal->unit == 'w' ? kMaxDays / 7
                  : cal->unit == 'M' ? 300 * 12
                                     : 300;
  if (cal->count > limit) {
    return backend::DownstreamError(Errorf("time: duration out of range %s", Quote(text)));
  }
  const absl::TimeZone::CivilInfo ci = zone.At(now);
  const absl::CivilSecond c = ci.cs;
  int64_t days = cal->unit == 'd' ? cal->count : cal->unit == 'w' ? 7 * cal->count : 0;
  int64_t months = cal->unit == 'M' ? cal->count : 0;
  int64_t years = cal->unit == 'y' ? cal->count : 0;
  // Civil fields are normalised like a calendar date: 31 January plus one month is 3 March (2
  // March in leap years).
  absl::CivilSecond then(c.year() + years, c.month() + months, c.day() + days, c.hour(), c.minute(),
                         c.second());
  // A civil second carries no fraction, so the fraction of now is added back; without it the
  // distance would come out short by that much. The distance follows the zone's clock, so 1d
  // across a daylight saving change can be 23 or 25 hours.
  absl::Time t = absl::FromCivil(then, zone) + ci.subsecond;
  absl::Duration out = t - now;
  if (!InDurationRange(out)) {
    return backend::DownstreamError(Errorf("time: duration out of range %s", Quote(text)));
  }
  return out;
}

Result<absl::Duration> ParseInterval(std::string_view text) {
  return ParseIntervalAt(text, absl::Now(), absl::LocalTimeZone());
}

// The units are tried from the largest down and the remainder is dropped, so 36h gives "1d" and
// 90s gives "1m".
std::string FormatInterval(absl::Duration d) {
  const absl::Duration year = absl::Hours(24 * 365);
  if (d >= year) return absl::StrCat(absl::IDivDuration(d, year, &d), "y");
  if (d >= absl::Hours(24)) return absl::StrCat(absl::IDivDuration(d, absl::Hours(24), &d), "d");
  if (d >= absl::Hours(1)) return absl::StrCat(absl::IDivDuration(d, absl::Hours(1), &d), "h");
  if (d >= absl::Minutes(1)) return absl::StrCat(absl::IDivDuration(d, absl::Minutes(1), &d), "m");
  if (d >= absl::Seconds(1)) return absl::StrCat(absl::IDivDuration(d, absl::Seconds(1), &d), "s");
  if (d < absl::Milliseconds(1)) return "1ms";
  return absl::StrCat(absl::IDivDuration(d, absl::Milliseconds(1), &d), "ms");
}

}  // namespace tv::sqlutil
