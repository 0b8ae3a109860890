// Internal helpers shared by the JSON writers and readers of this folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json_writer.h"
#include "simdjson.h"

namespace tv::data::internal {

// Appends a float64 in the JSON number form of the frame encodings: shortest round-trip digits,
// plain decimal for 1e-6 <= |v| < 1e21, else exponent form ("1e-7", "1e+21"). v must be finite.
void AppendFloat64(std::string* out, double v);
// The same for float32 with the shortest float32 digits.
void AppendFloat32(std::string* out, float v);

// The ConfFloat64 text: shortest round-trip digits, exponent form ("1e-05", "1e+21") only for
// decimal exponents below -4 or from 21 up; "null" for NaN and infinities.
std::string ConfFloat64Text(double v);

// An error unless s is one complete JSON value.
Error CheckRawJSON(std::string_view s);
// Writes s as one raw JSON value after checking it.
Error WriteRaw(JsonWriter& w, std::string_view s);
// Writes a finite float64, or returns the error of a value JSON cannot carry.
Error WriteFiniteFloat(JsonWriter& w, double v);

// Readers for members of host-written objects: a JSON null leaves the target unchanged; a value
// of another JSON type is an error naming the key.
Error ReadString(simdjson::dom::element e, std::string_view key, std::string* out);
Error ReadBool(simdjson::dom::element e, std::string_view key, bool* out);
Error ReadDouble(simdjson::dom::element e, std::string_view key, double* out);
Error ReadInt64(simdjson::dom::element e, std::string_view key, int64_t* out);
Error ReadStringList(simdjson::dom::element e, std::string_view key, std::vector<std::string>* out);

// "cannot read <key>: expected <what>, got <json type>".
Error TypeError(simdjson::dom::element e, std::string_view key, std::string_view what);

}  // namespace tv::data::internal
