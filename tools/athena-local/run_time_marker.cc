/*
 * Scans the SQL text once from left to right, stepping over quoted stretches and handing each
 * comment's inner text to InComment. The first marker settles the answer: a readable duration or
 * an error ends the scan, and later comments are not looked at.
 */
#include "tools/athena-local/run_time_marker.h"

#include <string>

#include "absl/strings/ascii.h"
#include "tools/athena-local/strings.h"

namespace tv::athenalocal {
namespace {

// The marker's duration in one comment's text, if the comment holds the marker.
Result<std::optional<absl::Duration>> InComment(std::string_view comment) {
  // Finds the first marker in the comment, wherever it stands; a second one in the same comment is
  // ignored.
  size_t at = comment.find(kMinRunTimeMarker);
  if (at == std::string_view::npos) return std::optional<absl::Duration>();
  std::string_view rest = comment.substr(at + kMinRunTimeMarker.size());
  size_t end = 0;
  while (end < rest.size() && !absl::ascii_isspace(static_cast<unsigned char>(rest[end])) &&
         rest.substr(end, 2) != "*/") {
    ++end;
  }
  std::string_view text = rest.substr(0, end);
  absl::Duration d;
  // Negative and infinite durations parse too, so the range is checked as well: -5s and 2h fail, 0
  // and 1h pass, and an empty text fails to parse.
  if (!absl::ParseDuration(std::string(text), &d) || d < absl::ZeroDuration() ||
      d > kMaxMinRunTime) {
    return Error::New(Cat("the marker ", kMinRunTimeMarker, text,
                          " needs a duration such as 500ms or 20s (at most 1h)"));
  }
  return std::optional<absl::Duration>(d);
}

}  // namespace

Result<std::optional<absl::Duration>> MinRunTimeMarker(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      // A quoted literal or name; a doubled quote stands for itself and continues it.
      size_t j = i + 1;
      while (j < sql.size()) {
        if (sql[j] == c) {
          if (j + 1 < sql.size() && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          break;
        }
        ++j;
      }
      // Without a closing quote j is already sql.size(), so this ends the loop.
      i = j + 1;
      continue;
    }
    std::string_view comment;
    if (sql.substr(i, 2) == "--") {
      size_t end = sql.find('\n', i);
      if (end == std::string_view::npos) end = sql.size();
      comment = sql.substr(i + 2, end - i - 2);
      i = end;
    } else if (sql.substr(i, 2) == "/*") {
      size_t end = sql.find("*/", i + 2);
      if (end == std::string_view::npos) end = sql.size();
      comment = sql.substr(i + 2, end - i - 2);
      i = end + 2;
    } else {
      ++i;
      continue;
    }
    auto found = InComment(comment);
    if (!found.ok() || found->has_value()) return found;
  }
  return std::optional<absl::Duration>();
}

}  // namespace tv::athenalocal
