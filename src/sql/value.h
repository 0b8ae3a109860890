// Values that cross the SQL access layer: what drivers deliver, the bind arguments they receive,
// the scan types they report for their columns, and the typed destinations rows are scanned into.
//
// All types here are plain values without internal locking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/error.h"
#include "core/values.h"

namespace tv::sql {

using Time = ::tv::Time;

// Raw bytes delivered by a driver (as opposed to text).
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// One value as a driver delivers it: NULL (monostate), a number of a given width, text, bytes, a
// boolean or a point in time with its zone.
using Value = std::variant<std::monostate, bool, int8_t, int16_t, int32_t, int64_t, uint8_t,
                           uint16_t, uint32_t, uint64_t, float, double, std::string, Bytes, Time>;

// The kind name of a value for messages: "<nil>", "bool", "int8", ..., "string", "[]uint8",
// "time.Time".
std::string_view ValueTypeName(const Value& v);
// Default text form of a value: numbers as %v, text and bytes raw, times in RFC 3339 with
// nanoseconds, "<nil>" for NULL.
std::string ValueText(const Value& v);

// A bind argument. An empty name makes it positional; ordinal is its 1-based position.
struct NamedArg {
  std::string name;
  int ordinal = 0;
  Value value;
};
inline NamedArg Named(std::string name, Value value) {
  return NamedArg{std::move(name), 0, std::move(value)};
}

// The nullable scan wrappers: a value plus a validity flag. An invalid wrapper holds the zero
// value.
struct NullString {
  std::string String;
  bool Valid = false;
};
struct NullInt64 {
  int64_t Int64 = 0;
  bool Valid = false;
};
struct NullInt32 {
  int32_t Int32 = 0;
  bool Valid = false;
};
struct NullInt16 {
  int16_t Int16 = 0;
  bool Valid = false;
};
struct NullByte {
  uint8_t Byte = 0;
  bool Valid = false;
};
struct NullFloat64 {
  double Float64 = 0;
  bool Valid = false;
};
struct NullBool {
  bool Bool = false;
  bool Valid = false;
};
struct NullTime {
  ::tv::Time Time;
  bool Valid = false;
};

// The kinds in which a column can be scanned. kNone means the driver reported no scan type.
// The element kinds match the frame layer's plain element kinds; kAny takes whatever the driver
// delivers, kBytes takes raw bytes.
enum class ScanType : uint8_t {
  kNone = 0,
  kAny,
  kBytes,
  kNullString,
  kNullInt64,
  kNullInt32,
  kNullInt16,
  kNullByte,
  kNullFloat64,
  kNullBool,
  kNullTime,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kFloat32,
  kFloat64,
  kString,
  kBool,
  kTime,
  kJSON,
  kEnum,
};

// "none", "any", "bytes", "NullString", ..., "int8", ..., "string", "bool", "time", "json",
// "enum".
std::string_view ScanTypeName(ScanType t);
// True for the eight nullable wrappers.
constexpr bool IsNullWrapper(ScanType t) {
  return t >= ScanType::kNullString && t <= ScanType::kNullTime;
}

// A scan destination: one alternative per scan type (kNone has none), in ScanType order starting
// at kAny. A destination is made once per column and reused for every row.
using ScanValue =
    std::variant<Value, Bytes, NullString, NullInt64, NullInt32, NullInt16, NullByte, NullFloat64,
                 NullBool, NullTime, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t,
                 uint64_t, float, double, std::string, bool, Time, RawJSON, EnumItemIndex>;

// The destination alternative of a scan type (kNone: the any-value alternative), and back.
constexpr size_t ScanIndex(ScanType t) {
  return t == ScanType::kNone ? 0 : static_cast<size_t>(t) - 1;
}
template <ScanType T>
using ScanAlternative = std::variant_alternative_t<ScanIndex(T), ScanValue>;
static_assert(std::variant_size_v<ScanValue> == static_cast<size_t>(ScanType::kEnum));
static_assert(std::is_same_v<ScanAlternative<ScanType::kAny>, Value> &&
                  std::is_same_v<ScanAlternative<ScanType::kBytes>, Bytes> &&
                  std::is_same_v<ScanAlternative<ScanType::kNullString>, NullString> &&
                  std::is_same_v<ScanAlternative<ScanType::kNullInt64>, NullInt64> &&
                  std::is_same_v<ScanAlternative<ScanType::kNullInt32>, NullInt32> &&
                  std::is_same_v<ScanAlternative<ScanType::kNullInt16>, NullInt16> &&
                  std::is_same_v<ScanAlternative<ScanType::kNullByte>, NullByte> &&
                  std::is_same_v<ScanAlternative<ScanType::kNullFloat64>, NullFloat64> &&
                  std::is_same_v<ScanAlternative<ScanType::kNullBool>, NullBool> &&
                  std::is_same_v<ScanAlternative<ScanType::kNullTime>, NullTime> &&
                  std::is_same_v<ScanAlternative<ScanType::kInt8>, int8_t> &&
                  std::is_same_v<ScanAlternative<ScanType::kInt16>, int16_t> &&
                  std::is_same_v<ScanAlternative<ScanType::kInt32>, int32_t> &&
                  std::is_same_v<ScanAlternative<ScanType::kInt64>, int64_t> &&
                  std::is_same_v<ScanAlternative<ScanType::kUint8>, uint8_t> &&
                  std::is_same_v<ScanAlternative<ScanType::kUint16>, uint16_t> &&
                  std::is_same_v<ScanAlternative<ScanType::kUint32>, uint32_t> &&
                  std::is_same_v<ScanAlternative<ScanType::kUint64>, uint64_t> &&
                  std::is_same_v<ScanAlternative<ScanType::kFloat32>, float> &&
                  std::is_same_v<ScanAlternative<ScanType::kFloat64>, double> &&
                  std::is_same_v<ScanAlternative<ScanType::kString>, std::string> &&
                  std::is_same_v<ScanAlternative<ScanType::kBool>, bool> &&
                  std::is_same_v<ScanAlternative<ScanType::kTime>, Time> &&
                  std::is_same_v<ScanAlternative<ScanType::kJSON>, RawJSON> &&
                  std::is_same_v<ScanAlternative<ScanType::kEnum>, EnumItemIndex>,
              "ScanValue's alternatives follow ScanType from kAny");

// A fresh destination of the given scan type; kNone gives an any-value destination.
ScanValue MakeScanValue(ScanType t);
// The scan type of a destination.
inline ScanType ScanTypeOf(const ScanValue& v) { return static_cast<ScanType>(v.index() + 1); }

// Converts a driver value into the destination's current kind.
//
// Nullable wrappers: NULL leaves the wrapper invalid. Otherwise: NullString takes text and bytes
// unchanged and numbers, booleans and times in their text form; the integer wrappers take any
// integer that fits (smaller widths widen exactly) and decimal text; NullByte takes integers
// 0..255; NullFloat64 takes a float64 unchanged, a float32 through its shortest decimal text (so
// the float32 nearest 0.1 becomes 0.1), integers and decimal text; NullBool takes booleans, 0/1
// and boolean text; NullTime takes a time with its zone. Plain element kinds follow the same
// rules and refuse NULL. The any-value kind takes every value; bytes take bytes and text.
//
// A value the destination cannot take gives an error naming both kinds; the destination is then
// unspecified until the next successful scan.
Error ConvertAssign(const Value& src, ScanValue* dst);

// The shortest decimal text of a float32, read back as a float64.
double Float32ToFloat64(float f);

}  // namespace tv::sql
