// The plain values that frames and the SQL access layer share: a point in time with its zone, raw
// JSON text and an index into an enum's texts.
#pragma once

#include <cstdint>
#include <string>

#include "absl/time/time.h"

namespace tv {

// A point in time with nanosecond precision and the zone it was produced in. Two times are equal
// when they denote the same instant, whatever their zones. The zero value is the Unix epoch in
// UTC.
struct Time {
  absl::Time instant;
  absl::TimeZone zone = absl::UTCTimeZone();

  Time() = default;
  Time(absl::Time t) : instant(t) {}  // NOLINT: a plain instant is a time in UTC
  Time(absl::Time t, absl::TimeZone z) : instant(t), zone(z) {}
  friend bool operator==(const Time& a, const Time& b) { return a.instant == b.instant; }
};

// Raw JSON text (bytes), carried unchanged. The zero value is the empty text.
struct RawJSON {
  std::string bytes;
  friend bool operator==(const RawJSON& a, const RawJSON& b) = default;
};

// An index into the texts of a field's enum configuration.
enum class EnumItemIndex : uint16_t {};

}  // namespace tv
