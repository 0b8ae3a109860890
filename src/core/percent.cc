#include "core/percent.h"

#include "core/text.h"

namespace tv {

std::optional<std::string> PercentDecode(std::string_view s, PercentForm form) {
  const bool query = form == PercentForm::kQuery;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%') {
      int hi = -1, lo = -1;
      if (i + 2 < s.size() && (hi = HexDigitValue(s[i + 1])) >= 0 &&
          (lo = HexDigitValue(s[i + 2])) >= 0) {
        out.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
        continue;
      }
      if (!query) return std::nullopt;
    } else if (query && s[i] == '+') {
      out.push_back(' ');
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace tv
