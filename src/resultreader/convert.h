// Conversion of Athena's typed text values into the SQL layer's values.
//
// Athena returns every value of a result as optional text; the column's type name says how to
// read it. Integers become the width of their type, "real"/"float" 32-bit floats, "double"
// 64-bit floats, "boolean" booleans, the five time types points in time (with their zone), and
// the text-like types stay text. Any other type name is an error for every non-missing value.
//
// A Converter keeps the process's local zone (taken once, at creation) and the zones it has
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

// How a column's values are read, from its Athena type name.
enum class Kind : uint8_t {
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kFloat32,
  kFloat64,
  kBool,
  kTime,
  kText,
  kUnknown,
};

// The kind of an Athena type name (compared exactly, lower case); kUnknown for any other name.
Kind KindOf(std::string_view type);
// How a result column of this type is read: its KindOf, or kText for a type the reader does not
// know (a type the service added later, "uuid", "ipprefix"), whose text form is kept as the
// service sent it. The first column of each unknown type is logged at warn level, once per
// process. Thread-safe.
Kind ColumnKindOf(std::string_view type);

// The field a column of this kind fills when its values go straight into a frame
// (Rows::AppendRows): nullable int16 (kInt8, kInt16), int32, int64, float64 (kFloat32,
// kFloat64), bool, time or string; FieldTypeUnknown for kUnknown.
data::FieldType FieldTypeOfKind(Kind kind);

// The zero value of a kind (0, false, empty text, the zero time); null for kUnknown.
sql::Value ZeroValue(Kind kind);

// The conversions of Converter::Convert one kind at a time, for a reader that writes values
// straight into typed columns: base-10 integers to the width of out (errors as Convert's);
// decimal floats, NaN and the infinities rounded to the width of out; exactly "true" or
// "false".
Error ParseInteger(std::string_view s, int64_t* out);
Error ParseInteger(std::string_view s, int32_t* out);
Error ParseInteger(std::string_view s, int16_t* out);
Error ParseInteger(std::string_view s, int8_t* out);
Error ParseFloating(std::string_view s, double* out);
Error ParseFloating(std::string_view s, float* out);
Error ParseBoolean(std::string_view s, bool* out);
// Convert's error for a value of a column whose type the reader does not know.
Error UnknownTypeError(std::string_view type, std::string_view text);

class Converter {
 public:
  // local: the zone of time texts that carry none.
  explicit Converter(absl::TimeZone local);

  // Converts one present value of a column of the given kind and type name into *out.
  //   integers: base-10 with an optional sign, to the width of the kind;
  //   floats: decimal text, "NaN", "Inf" and "Infinity" (any letter case, the infinities with an
  //     optional sign), rounded to the width of the kind;
  //   booleans: exactly "true" or "false", else "unknown value `%s` for boolean";
  //   times: see ParseTime;
  //   kUnknown: "unknown type `%s` with value %s".
  Error Convert(Kind kind, std::string_view type, std::string_view text, sql::Value* out);

  // Reads a time text: a date (2024-05-01), a time of day with milliseconds (13:45:30.250), or a
  // date and time of day with nine, six or three fraction digits, in that order of preference,
  // optionally followed by a blank and a zone name of the IANA database ("UTC" always works).
  // Without a zone name the text is read in the local zone. A time of day falls on 1 January of
  // year 0. Errors: "cannot load timezone %q: %v", or the parse error of the last layout.
  Error ParseTime(std::string_view text, sql::Time* out);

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
