// Percent-decoding (%XX escapes) of URL parts, in the two forms the system reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tv {

enum class PercentForm {
  // A query-string component: "+" is a blank; a malformed escape is kept as written.
  kQuery,
  // A URL's user information: "+" stays; a malformed escape (a "%" not followed by two hex
  // digits) makes the whole text invalid (std::nullopt).
  kStrict,
};

std::optional<std::string> PercentDecode(std::string_view s, PercentForm form);

}  // namespace tv
