/*
 * Expands $__name macros in a query's SQL text by repeated search and literal replacement.
 * Interpolate lays the caller's macros over a copy of the shared default table and makes one pass
 * per name, each pass working on the output of the one before. In a pass, a regular expression
 * finds the name, ParseMacroArgs reads the argument list behind it, and the macro's function
 * supplies the replacement. A macro that appears in an expansion is therefore expanded only if its
 * own pass is still to come or its text is replaced again in the current one.
 */
#include "sdk/data/sqlutil/macros.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "core/text.h"
#include "re2/re2.h"
#include "sdk/errorsource/errorsource.h"

namespace tv::sqlutil {
namespace {

// The expanded text may grow to this many times the query's length, and at least to the floor:
// far above any real query, far below what exhausts the plugin.
constexpr size_t kExpansionFactor = 64;
// The floor decides for queries up to 65536 bytes, where 64 times the length reaches the same
// 4194304 bytes.
constexpr size_t kMinExpansionLimit = size_t{4} << 20;

// The sentinel is attached as a cause, so callers can match the error although its text also
// carries the counts.
Error ArgCountError(size_t want, size_t got) {
  std::string text = absl::StrCat(ErrorBadArgumentCount().Text(), ": expected ", want,
                                  want == 1 ? " argument" : " arguments", ", received ", got);
  return Error::WithCauses(std::move(text), {ErrorBadArgumentCount()});
}

// RFC 3339 in UTC with whole seconds.
std::string UTCSeconds(absl::Time t) {
  // The fraction is cut off, not rounded: 0.9 seconds past a full second still prints that second.
  return absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", t, absl::UTCTimeZone());
}

// Lists the given unit and every coarser one, so rows group within their own day, month and year.
// With the arguments ts and month the result is "datepart(month, ts),datepart(year, ts)". The unit
// is compared with regard to letter case, and an unknown one expands to nothing instead of
// failing.
Result<std::string> TimeGroup(const Query&, const std::vector<std::string>& args) {
  if (args.size() != 2) return ArgCountError(2, args.size());
  static constexpr const char* kParts[] = {"minute", "hour", "day", "month", "year"};
  const std::string& unit = args[1];
  auto it =
      std::find_if(std::begin(kParts), std::end(kParts), [&](const char* p) { return unit == p; });
  if (it == std::end(kParts)) return std::string();
  std::vector<std::string> parts;
  for (; it != std::end(kParts); ++it) {
    parts.push_back(absl::StrCat("datepart(", *it, ", ", args[0], ")"));
  }
  return absl::StrJoin(parts, ",");
}

// The functions that do not look at their arguments still accept a list, and Interpolate removes
// that list together with the name.
Macros BuildDefaults() {
  Macros m;
  m["interval"] = [](const Query& q, const std::vector<std::string>&) -> Result<std::string> {
    return FormatInterval(q.Interval);
  };
  m["interval_ms"] = [](const Query& q, const std::vector<std::string>&) -> Result<std::string> {
    // Part milliseconds are dropped, so an interval below one millisecond gives 0 here, while
    // FormatInterval gives "1ms".
    return absl::StrCat(absl::ToInt64Milliseconds(q.Interval));
  };
  m["timeFilter"] = [](const Query& q, const std::vector<std::string>& a) -> Result<std::string> {
    if (a.size() != 1) return ArgCountError(1, a.size());
    return absl::StrCat(a[0], " >= '", UTCSeconds(q.TimeRange.From), "' AND ", a[0], " <= '",
                        UTCSeconds(q.TimeRange.To), "'");
  };
  m["timeFrom"] = [](const Query& q, const std::vector<std::string>& a) -> Result<std::string> {
    if (a.size() != 1) return ArgCountError(1, a.size());
    return absl::StrCat(a[0], " >= '", UTCSeconds(q.TimeRange.From), "'");
  };
  m["timeTo"] = [](const Query& q, const std::vector<std::string>& a) -> Result<std::string> {
    if (a.size() != 1) return ArgCountError(1, a.size());
    return absl::StrCat(a[0], " <= '", UTCSeconds(q.TimeRange.To), "'");
  };
  m["timeGroup"] = TimeGroup;
  m["table"] = [](const Query& q, const std::vector<std::string>&) -> Result<std::string> {
    return q.Table;
  };
  m["column"] = [](const Query& q, const std::vector<std::string>&) -> Result<std::string> {
    return q.Column;
  };
  return m;
}

}  // namespace

const Error& ErrorBadArgumentCount() {
  static const Error e = Error::New("unexpected number of arguments");
  return e;
}

const Error& ErrorParsingMacroBrackets() {
  static const Error e = Error::New("failed to parse macro arguments (missing close bracket?)");
  return e;
}

const Macros& DefaultMacros() {
  // The table is built on first use and deliberately never deleted, so the reference stays valid
  // even while other statics are destroyed at exit.
  static const Macros* m = new Macros(BuildDefaults());
  return *m;
}

// Splits at commas of the outermost level only. For "(a, f(b, c)) x" the arguments are "a" and
// "f(b, c)", and consumed is 12, just past the closing parenthesis. An empty list "()" yields one
// empty argument, not zero.
Error ParseMacroArgs(std::string_view text, std::vector<std::string>* args, size_t* consumed) {
  args->clear();
  *consumed = 0;
  if (text.empty() || text[0] != '(') return Error();
  // The delimiters are ASCII, so walking bytes finds the same positions as walking code points.
  int depth = 1;
  std::string current;
  for (size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '(') {
      ++depth;
      current.push_back(c);
    } else if (c == ')') {
      if (--depth == 0) {
        args->emplace_back(TrimSpace(current));
        *consumed = i + 1;
        return Error();
      }
      current.push_back(c);
    } else if (c == ',' && depth == 1) {
      args->emplace_back(TrimSpace(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // The arguments gathered so far are dropped, so a failed call leaves args empty and consumed at
  // 0.
  args->clear();
  return ErrorParsingMacroBrackets();
}

const Error& ErrorExpansionTooLong() {
  static const Error e = Error::New("macro expansion too long");
  return e;
}

size_t MaxExpandedLength(size_t input_length) {
  return std::max(kExpansionFactor * input_length, kMinExpansionLimit);
}

std::pair<std::string, Error> Interpolate(const Context& ctx, const Query& query,
                                          const Macros& macros) {
  Macros table = DefaultMacros();
  for (const auto& [name, fn] : macros) table[name] = fn;
  // The pointers refer to keys inside table, so no entry may be removed while names is in use. The
  // lookup table[*name] below finds an existing key and adds nothing.
  std::vector<const std::string*> names;
  for (const auto& [name, fn] : table) names.push_back(&name);
  // Longest first matters because the replacement below is literal and ignores word ends:
  // expanding $__interval first would also change the start of $__interval_ms. Names of equal
  // length keep the map's order, which makes the result repeatable.
  std::stable_sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) {
    return a->size() > b->size();
  });

  // Every expansion replaces all copies of its source text, so nested macros double the text at
  // each level: the expanded text is bounded, and the work ends with the query's context.
  const size_t limit = MaxExpandedLength(query.RawSQL.size());
  std::string sql = query.RawSQL;
  for (const std::string* name : names) {
    // The name goes into the pattern as is: drivers may name macros with pattern syntax.
    RE2::Options options;
    options.set_log_errors(false);
    RE2 re(absl::StrCat("\\$__", *name, "\\b"), options);
    if (!re.ok()) return {sql, Error::New(re.error())};
    // Matches and their arguments are taken from the text as it stands before this macro's
    // expansions; each expansion then replaces every occurrence of its source text.
    const std::string pass = sql;
    const re2::StringPiece whole(pass.data(), pass.size());
    re2::StringPiece match;
    std::vector<std::string> args;
    size_t pos = 0;
    while (pos < pass.size() && re.Match(whole, pos, pass.size(), RE2::UNANCHORED, &match, 1)) {
      // Checked before each expansion, so a cancelled query stops between two macros and returns
      // the text reached so far.
      if (Error err = ctx.Err()) return {sql, err};
      size_t start = static_cast<size_t>(match.data() - pass.data());
      size_t end = start + match.size();
      size_t consumed = 0;
      if (Error err = ParseMacroArgs(std::string_view(pass).substr(end), &args, &consumed)) {
        return {sql, err};
      }
      std::string replaced = pass.substr(start, match.size() + consumed);
      // The function sees the text with this pass's earlier expansions already applied, while its
      // arguments come from the snapshot.
      Result<std::string> expansion = table[*name](query.WithSQL(sql), args);
      if (!expansion.ok()) return {sql, expansion.error()};
      // A name with pattern syntax, such as a trailing "|", can match an empty string. Searching
      // for empty text would keep the counting loop below at the same position forever.
      if (!replaced.empty()) {
        if (expansion->size() > replaced.size()) {
          size_t copies = 0;
          for (size_t at = sql.find(replaced); at != std::string::npos;
               at = sql.find(replaced, at + replaced.size())) {
            ++copies;
          }
          // The size is computed before anything is built, so an oversized text is never
          // allocated. A text of 100 bytes with 3 copies of a 10-byte macro that expands to 30
          // bytes grows to 100 + 3 * 20 = 160.
          const size_t grown = sql.size() + copies * (expansion->size() - replaced.size());
          if (grown > limit) {
            std::string text = absl::StrCat(ErrorExpansionTooLong().Text(),
                                            ": the expanded query would exceed ", limit, " bytes");
            return {sql, backend::DownstreamError(
                             Error::WithCauses(std::move(text), {ErrorExpansionTooLong()}))};
          }
        }
        sql = absl::StrReplaceAll(sql, {{replaced, *expansion}});
      }
      // The search resumes after the name, not after the arguments, so the same macro nested in
      // its own argument list is found too. An empty match moves on by one byte, or the loop would
      // not end.
      pos = end > start ? end : end + 1;
    }
  }
  return {sql, Error()};
}

}  // namespace tv::sqlutil
