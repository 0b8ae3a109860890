// Small text helpers over std::string_view (abseil's string_view is a separate type here).
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "core/text.h"

namespace tv::athenalocal {

// Converts any argument that can become a std::string_view into abseil's own view, which is the
// type StrCat and StrAppend take here. Other values, such as numbers, pass through by reference
// without a copy.
template <typename T>
decltype(auto) CatArg(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return AbslView(std::string_view(v));
  } else {
    return (v);
  }
}
template <typename... T>
std::string Cat(const T&... v) {
  return absl::StrCat(CatArg(v)...);
}
template <typename... T>
void Append(std::string* out, const T&... v) {
  absl::StrAppend(out, CatArg(v)...);
}

// Equal sizes are checked first, so the index stays inside b. Only ASCII letters fold; all other
// bytes, including those of UTF-8 sequences, must match exactly.
inline bool IEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (absl::ascii_tolower(static_cast<unsigned char>(a[i])) !=
        absl::ascii_tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}
inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = absl::ascii_tolower(static_cast<unsigned char>(c));
  return out;
}
inline std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = absl::ascii_toupper(static_cast<unsigned char>(c));
  return out;
}
// An empty part counts as contained in every string, including an empty one.
inline bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}
// On a mismatch *s is left as it was, so a caller can try several prefixes in turn.
inline bool ConsumePrefix(std::string_view* s, std::string_view prefix) {
  if (!s->starts_with(prefix)) return false;
  s->remove_prefix(prefix.size());
  return true;
}

}  // namespace tv::athenalocal
