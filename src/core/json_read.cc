#include "core/json_read.h"

#include "absl/strings/match.h"

namespace tv::json {

Result<simdjson::dom::element> Parse(simdjson::dom::parser& parser, std::string_view bytes) {
  simdjson::dom::element doc;
  auto err = parser.parse(bytes.data(), bytes.size()).get(doc);
  if (err) return Error::New(simdjson::error_message(err));
  return doc;
}

std::optional<simdjson::dom::element> Field(simdjson::dom::object obj, std::string_view name) {
  std::optional<simdjson::dom::element> folded;
  for (auto kv : obj) {
    if (kv.key == name) return kv.value;
    if (!folded && kv.key.size() == name.size() &&
        absl::EqualsIgnoreCase(absl::string_view(kv.key.data(), kv.key.size()),
                               absl::string_view(name.data(), name.size()))) {
      folded = kv.value;
    }
  }
  return folded;
}

const char* TypeName(simdjson::dom::element e) {
  switch (e.type()) {
    case simdjson::dom::element_type::ARRAY: return "array";
    case simdjson::dom::element_type::OBJECT: return "object";
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64:
    case simdjson::dom::element_type::DOUBLE: return "number";
    case simdjson::dom::element_type::STRING: return "string";
    case simdjson::dom::element_type::BOOL: return "bool";
    case simdjson::dom::element_type::NULL_VALUE: return "null";
  }
  return "unknown";
}

std::string Minify(simdjson::dom::element e) { return simdjson::minify(e); }

}  // namespace tv::json
