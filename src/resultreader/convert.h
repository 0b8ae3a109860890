// Decoding of Athena's value texts: integers, floats, booleans and times (column_kind.h says
// which column reads which).
//
// A TextDecoder keeps the process's local zone (taken once, at creation) and the zones it has
// loaded, so it belongs to one reader and is not safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "core/error.h"
#include "sdk/data/field_type.h"
#include "sql/value.h"

namespace tv::resultreader {

namespace internal {
struct Parsed;
}  // namespace internal

// The decoders of the value texts (column_kind.h says which kind uses which):
//   integers: base-10 with an optional sign, to the width of out ("strconv.ParseInt: parsing %q:
//     invalid syntax" / "value out of range");
//   floats: decimal text, "NaN", "Inf" and "Infinity" (any letter case, the infinities with an
//     optional sign), rounded to the width of out ("strconv.ParseFloat: ...");
//   booleans: exactly "true" or "false", else "unknown value `%s` for boolean".
Error ParseInteger(std::string_view s, int64_t* out);
Error ParseInteger(std::string_view s, int32_t* out);
Error ParseInteger(std::string_view s, int16_t* out);
Error ParseInteger(std::string_view s, int8_t* out);
Error ParseFloating(std::string_view s, double* out);
Error ParseFloating(std::string_view s, float* out);
Error ParseBoolean(std::string_view s, bool* out);
// The decoder of time texts, with the zones it has loaded.
class TextDecoder {
 public:
  // local: the zone of time texts that carry none.
  explicit TextDecoder(absl::TimeZone local);

  // Reads a time text: a date (2024-05-01), a time of day with milliseconds (13:45:30.250), or a
  // date and time of day with nine, six or three fraction digits, in that order of preference,
  // optionally followed by a blank and a zone name of the IANA database ("UTC" always works).
  // Without a zone name the text is read in the local zone. A time of day falls on 1 January of
  // year 0. Errors: "cannot load timezone %q: %v", or the parse error of the last layout.
  Error ParseTime(std::string_view text, sql::Time* out);

  // A text value as it enters a frame: itself when it is valid UTF-8, else a copy (valid until
  // the next call) with U+FFFD for each byte that starts no valid sequence, so that every
  // encoding of the frame shows the same text.
  std::string_view ValidText(std::string_view text);

 private:
  // A zone by name, with a number that identifies it within this converter (0 is the local
  // zone).
  Error LoadZone(std::string_view name, absl::TimeZone* out, uint32_t* id);
  // The instant of a parsed civil time in a zone.
  absl::Time Instant(const internal::Parsed& p, const absl::TimeZone& zone, uint32_t zone_id);

  // Midnights of recently seen days: most values of a result fall on a few days.
  struct DayCache {
    bool valid = false;
    bool flat = false;  // no offset change within the day
    uint32_t zone_id = 0;
    int64_t day = 0;    // year, month and day packed
    int64_t start = 0;  // Unix seconds of midnight
  };
  DayCache days_[64];
  std::string repaired_;  // the last text ValidText repaired

  absl::TimeZone local_;
  // Zones loaded so far, most recent first; bounded so that a result full of distinct names
  // cannot grow it.
  struct NamedZone {
    std::string name;
    absl::TimeZone zone;
    uint32_t id;
  };
  std::vector<NamedZone> zones_;
  uint32_t next_zone_id_ = 1;
};

// Loads a zone by name from the IANA time-zone database (TZDIR or /usr/share/zoneinfo). "" and
// "UTC" give UTC, "Local" the process's local zone. Names that could leave the database folder
// (absolute, with "..", or with control characters) are refused with "invalid location name";
// names that are no file of the database give "unknown time zone %s".
Error LoadLocation(std::string_view name, absl::TimeZone* out);

}  // namespace tv::resultreader
