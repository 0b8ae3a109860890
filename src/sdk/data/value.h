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
#include "core/values.h"

namespace tv::data {

// The plain values shared with the SQL access layer (core/values.h).
using Time = ::tv::Time;
using RawJSON = ::tv::RawJSON;
using EnumItemIndex = ::tv::EnumItemIndex;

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
