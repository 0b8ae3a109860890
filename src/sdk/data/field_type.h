// FieldType: the closed set of column element types, with their names and predicates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/error.h"
#include "sdk/data/value.h"

namespace tv::data {

// Odd members hold plain values, the following even member is the nullable twin. 0 is no type.
enum FieldType : uint8_t {
  FieldTypeUnknown = 0,
  FieldTypeInt8 = 1,
  FieldTypeNullableInt8 = 2,
  FieldTypeInt16 = 3,
  FieldTypeNullableInt16 = 4,
  FieldTypeInt32 = 5,
  FieldTypeNullableInt32 = 6,
  FieldTypeInt64 = 7,
  FieldTypeNullableInt64 = 8,
  FieldTypeUint8 = 9,
  FieldTypeNullableUint8 = 10,
  FieldTypeUint16 = 11,
  FieldTypeNullableUint16 = 12,
  FieldTypeUint32 = 13,
  FieldTypeNullableUint32 = 14,
  FieldTypeUint64 = 15,
  FieldTypeNullableUint64 = 16,
  FieldTypeFloat32 = 17,
  FieldTypeNullableFloat32 = 18,
  FieldTypeFloat64 = 19,
  FieldTypeNullableFloat64 = 20,
  FieldTypeString = 21,
  FieldTypeNullableString = 22,
  FieldTypeBool = 23,
  FieldTypeNullableBool = 24,
  FieldTypeTime = 25,
  FieldTypeNullableTime = 26,
  FieldTypeJSON = 27,
  FieldTypeNullableJSON = 28,
  FieldTypeEnum = 29,
  FieldTypeNullableEnum = 30,
};

inline constexpr int kFieldTypeCount = 30;

// True for 1..30.
constexpr bool IsValid(FieldType t) { return t >= 1 && t <= kFieldTypeCount; }

// The nullable (even) / plain (odd) member of t's pair. Throws ProgrammingError
// "unsupported vector ptype: %+v" for a value outside 1..30.
FieldType NullableType(FieldType t);
FieldType NonNullableType(FieldType t);
// t == NullableType(t); throws like NullableType for invalid values.
bool Nullable(FieldType t);
constexpr bool Numeric(FieldType t) { return t >= 1 && t <= 20; }
constexpr bool IsTime(FieldType t) { return t == FieldTypeTime || t == FieldTypeNullableTime; }
constexpr bool IsJSON(FieldType t) { return t == FieldTypeJSON || t == FieldTypeNullableJSON; }

// "int8", "*int8", ... "*enum"; "invalid/unsupported type" outside 1..30.
std::string_view ItemTypeString(FieldType t);
// "[]" + ItemTypeString; "invalid/unsupported" for 0.
std::string ToString(FieldType t);
// The JavaScript-side type family the host uses for a field: "number", "string", "boolean",
// "time", "enum" or "other".
const char* TypeFamily(FieldType t);

// The type named by an item type string or one of the aliases "int", "float", "double",
// "boolean", "time", "json" (case-sensitive). Unknown text gives FieldTypeNullableString and
// found = false.
FieldType FieldTypeFromItemTypeString(std::string_view s, bool* found);

// JSON form: the item type string in double quotes.
std::string FieldTypeToJSON(FieldType t);
// Reads the JSON form (a JSON string). Errors: "unknown field type: %s", or a JSON error.
Result<FieldType> FieldTypeFromJSON(std::string_view json);

// The field type of one dynamic value: its variant index (0 for "no value").
inline FieldType FieldTypeFor(const Value& v) { return static_cast<FieldType>(v.index()); }

// Static mapping of an element kind (plain T or std::optional<T>) to its field type; 0 for any
// other type.
template <typename T>
constexpr FieldType FieldTypeOf() {
  using Value = ::tv::data::Value;
  constexpr size_t n = std::variant_size_v<Value>;
  FieldType out = FieldTypeUnknown;
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((std::is_same_v<T, std::variant_alternative_t<I, Value>> && I > 0
          ? (out = static_cast<FieldType>(I), 0)
          : 0),
     ...);
  }(std::make_index_sequence<n>{});
  return out;
}

// True when a sequence of element kind T can back a field through ValidFieldType: the plain and
// optional kinds of types 1..28 (enum sequences are accepted by NewField only).
template <typename T>
constexpr bool ValidFieldType() {
  FieldType t = FieldTypeOf<T>();
  return t >= 1 && t <= 28;
}
// The same test on a field type value.
constexpr bool ValidFieldType(FieldType t) { return t >= 1 && t <= 28; }

}  // namespace tv::data
