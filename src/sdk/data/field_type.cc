/*
 * Converts column element types to names and back, and pairs each plain type with its nullable
 * twin. One table, indexed by the enum value, serves both the formatting and the parsing
 * functions. Pairing rests on parity: odd values are plain, the next even value is nullable. The
 * pairing functions throw for a value outside the enum's range, while ItemTypeString returns a
 * placeholder text.
 */
#include "sdk/data/field_type.h"

#include <array>

#include "absl/strings/str_cat.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "sdk/data/panic.h"

namespace tv::data {

void Panic(const std::string& message) { throw ProgrammingError(message); }

namespace {

// Entry i names the enum member whose value is i, so the order here must follow the enum. Entry 0
// is the text for values outside 1..30.
constexpr std::array<std::string_view, kFieldTypeCount + 1> kItemTypes = {
    "invalid/unsupported type",
    "int8",        "*int8",        "int16",     "*int16",     "int32",
    "*int32",      "int64",        "*int64",    "uint8",      "*uint8",
    "uint16",      "*uint16",      "uint32",    "*uint32",    "uint64",
    "*uint64",     "float32",      "*float32",  "float64",    "*float64",
    "string",      "*string",      "bool",      "*bool",      "time.Time",
    "*time.Time",  "json.RawMessage", "*json.RawMessage", "enum", "*enum",
};

void CheckType(FieldType t) {
  if (!IsValid(t)) Panic(absl::StrCat("unsupported vector ptype: ", static_cast<int>(t)));
}

}  // namespace

FieldType NullableType(FieldType t) {
  CheckType(t);
  // Int64 is 7 and becomes 8; 8 is already even and stays 8.
  return static_cast<FieldType>(t % 2 == 1 ? t + 1 : t);
}

FieldType NonNullableType(FieldType t) {
  CheckType(t);
  return static_cast<FieldType>(t % 2 == 0 ? t - 1 : t);
}

bool Nullable(FieldType t) { return NullableType(t) == t; }

std::string_view ItemTypeString(FieldType t) {
  if (!IsValid(t)) return kItemTypes[0];
  return kItemTypes[t];
}

const char* TypeFamily(FieldType t) {
  if (Numeric(t)) return "number";
  // FieldTypeUnknown gets this far and makes NonNullableType throw, so it never yields "other".
  switch (NonNullableType(t)) {
    case FieldTypeString: return "string";
    case FieldTypeBool: return "boolean";
    case FieldTypeTime: return "time";
    case FieldTypeEnum: return "enum";
    default: return "other";
  }
}

std::string ToString(FieldType t) {
  if (t == FieldTypeUnknown) return "invalid/unsupported";
  return "[]" + std::string(ItemTypeString(t));
}

FieldType FieldTypeFromItemTypeString(std::string_view s, bool* found) {
  *found = true;
  // Starts at 1 so that the placeholder text in entry 0 is not accepted as a type name.
  for (int i = 1; i <= kFieldTypeCount; ++i) {
    if (kItemTypes[i] == s) return static_cast<FieldType>(i);
  }
  // The aliases name plain types; a nullable type is reached only through its "*" name.
  if (s == "int") return FieldTypeInt64;
  if (s == "float" || s == "double") return FieldTypeFloat64;
  if (s == "boolean") return FieldTypeBool;
  if (s == "time") return FieldTypeTime;
  if (s == "json") return FieldTypeJSON;
  *found = false;
  return FieldTypeNullableString;
}

std::string FieldTypeToJSON(FieldType t) {
  std::string out;
  JsonWriter::AppendQuoted(&out, ItemTypeString(t));
  return out;
}

Result<FieldType> FieldTypeFromJSON(std::string_view json) {
  simdjson::dom::parser parser;
  auto doc = json::Parse(parser, json);
  if (!doc.ok()) return doc.error();
  std::string_view s;
  if (doc->get_string().get(s) != simdjson::SUCCESS) {
    return Errorf("field type must be a JSON string, not %s",
                  json::TypeName(*doc));
  }
  bool found;
  FieldType t = FieldTypeFromItemTypeString(s, &found);
  if (!found) return Errorf("unknown field type: %s", s);
  return t;
}

}  // namespace tv::data
