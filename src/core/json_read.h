// Helpers for reading JSON with simdjson's DOM.
//
// Objects from the host and the query editor are decoded with keys matched without regard to
// letter case, an exact match preferred; unknown keys are ignored by simply never being looked up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "simdjson.h"

namespace tv::json {

// Parses bytes into a document owned by parser. The error text is simdjson's description.
Result<simdjson::dom::element> Parse(simdjson::dom::parser& parser, std::string_view bytes);

// The member named name: the exact key when present, else the first key equal to name without
// regard to ASCII letter case.
std::optional<simdjson::dom::element> Field(simdjson::dom::object obj, std::string_view name);

// The JSON type of an element as a word: "object", "array", "string", "number", "bool", "null".
const char* TypeName(simdjson::dom::element e);

// Compact JSON text of an element (for keeping raw sub-documents).
std::string Minify(simdjson::dom::element e);

}  // namespace tv::json
