// The element kinds a column can hold and the dynamically typed value that crosses the vector
// interface.
//
// `Value` is a tagged union over "no value" and the 30 element kinds (15 plain kinds and their
// optional twins). The alternatives are ordered so that a value's index equals the FieldType of
// a column of that kind: index 2k-1 is a plain kind, index 2k its optional twin, index 0 is
// "no value".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "absl/time/time.h"

namespace tv::data {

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

// X(type, Name) for the 15 element kinds in FieldType order.
#define TV_DATA_ELEMENT_KINDS(X) \
  X(int8_t, Int8)                \
  X(int16_t, Int16)              \
  X(int32_t, Int32)              \
  X(int64_t, Int64)              \
  X(uint8_t, Uint8)              \
  X(uint16_t, Uint16)            \
  X(uint32_t, Uint32)            \
  X(uint64_t, Uint64)            \
  X(float, Float32)              \
  X(double, Float64)             \
  X(std::string, String)         \
  X(bool, Bool)                  \
  X(::tv::data::Time, Time)      \
  X(::tv::data::RawJSON, JSON)   \
  X(::tv::data::EnumItemIndex, Enum)

#define TV_DATA_VALUE_ALT(T, Name) , T, std::optional<T>
using Value = std::variant<std::monostate TV_DATA_ELEMENT_KINDS(TV_DATA_VALUE_ALT)>;
#undef TV_DATA_VALUE_ALT

// Text form of a value for diagnostics: "null" for an absent value or a null optional.
std::string ValueString(const Value& v);

}  // namespace tv::data
