/*
 * Turns the macros of an Athena query into SQL text. Build fills a table from macro name to a
 * function that takes the query and the macro's arguments and returns SQL text or an error;
 * AthenaMacros builds it once and hands out the same table. AlignedMacros wraps such a table so
 * that its functions see a time range widened by AlignTimeRange. The raw time macros print the
 * range's ends through FormatRawTime, which rewrites the format by the ordered table kReplacements
 * and then prints the fields it found.
 */
#include "athena/macros/macros.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/text.h"
#include "sdk/errorsource/errorsource.h"

namespace tv::athena {
namespace {

using Args = std::vector<std::string>;

// "<message>: unexpected number of arguments", recognisable as the engine's sentinel and
// counted as the query author's fault.
Error ArgumentError(std::string message) {
  const Error& sentinel = sqlutil::ErrorBadArgumentCount();
  return backend::DownstreamError(
      Error::WithCauses(absl::StrCat(message, ": ", sentinel.Text()), {sentinel}));
}

// The sign is written apart from the digits because a width of four would count it: year -5 gives
// "-0005", not "-005".
std::string FourDigitYear(int64_t year) {
  return year < 0 ? absl::StrFormat("-%04d", -year) : absl::StrFormat("%04d", year);
}

// 2024-05-01 13:45:30
std::string DateTimeText(absl::Time t, absl::TimeZone zone) {
  absl::CivilSecond c = absl::ToCivilSecond(t, zone);
  return absl::StrFormat("%s-%02d-%02d %02d:%02d:%02d", FourDigitYear(c.year()), c.month(), c.day(),
                         c.hour(), c.minute(), c.second());
}

// 2024-05-01
std::string DateText(absl::Time t, absl::TimeZone zone) {
  absl::CivilDay c = absl::ToCivilDay(t, zone);
  return absl::StrFormat("%s-%02d-%02d", FourDigitYear(c.year()), c.month(), c.day());
}

// The interval argument in seconds, printed in the shortest form that reads back the same.
Result<std::string> IntervalSeconds(const std::string& arg) {
  // Quotes are stripped from both ends, so '5m' and 5m read the same. An argument that is empty or
  // holds only quotes reaches ParseInterval as empty text, and the error message repeats the
  // argument as it was given.
  size_t b = arg.find_first_not_of('\'');
  std::string_view trimmed;
  if (b != std::string::npos) {
    size_t e = arg.find_last_not_of('\'');
    trimmed = std::string_view(arg).substr(b, e - b + 1);
  }
  Result<absl::Duration> d = sqlutil::ParseInterval(trimmed);
  if (!d.ok()) return Wrapf(d.error(), "error parsing interval %s", arg);
  // Whole seconds plus the fraction, as two exact parts.
  int64_t ns = absl::ToInt64Nanoseconds(*d);
  // A double holds integers exactly only up to 2^53, which is about 104 days in nanoseconds, so
  // the count is split before it is converted. 1500000000 ns becomes 1 + 0.5 = 1.5.
  double seconds =
      static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  return FormatFloat(seconds);
}

// The two group macros differ only in how the column becomes Unix seconds.
template <bool kToUnixTime>
Result<std::string> Group(const sqlutil::Query&, const Args& args) {
  if (args.size() < 2) {
    return ArgumentError("macro $__timeGroup needs time column and interval");
  }
  Result<std::string> seconds = IntervalSeconds(args[1]);
  if (!seconds.ok()) return seconds.error();
  // The format counts only when there are exactly three arguments; otherwise the column goes in as
  // it stands.
  std::string column = args.size() == 3 ? parseTime(args[0], args[2]) : args[0];
  if (kToUnixTime) column = absl::StrCat("TO_UNIXTIME(", column, ")");
  // Rounds down to the start of the interval: with a column t and 300 seconds, the Unix time
  // variant gives FROM_UNIXTIME(FLOOR(TO_UNIXTIME(t)/300)*300).
  return absl::StrCat("FROM_UNIXTIME(FLOOR(", column, "/", *seconds, ")*", *seconds, ")");
}

// An empty argument falls back to the default format as a missing one does, since an empty format
// would print nothing.
Result<std::string> RawTime(absl::Time t, const Args& args) {
  std::string_view format = kDefaultTimeFormat;
  if (args.size() == 1 && !args[0].empty()) format = args[0];
  return FormatRawTime(t, format);
}

sqlutil::Macros Build() {
  sqlutil::Macros m;
  m["timeFilter"] = [](const sqlutil::Query& q, const Args& args) -> Result<std::string> {
    if (args.empty()) return ArgumentError("expected at least one argument");
    // Without a format the column stays bare, whereas the parseTime macro below falls back to the
    // default format and so puts TIMESTAMP before it.
    std::string_view format = args.size() >= 2 ? std::string_view(args[1]) : std::string_view();
    // The range is printed in the zone it was received in: the process's local zone.
    absl::TimeZone local = absl::LocalTimeZone();
    return absl::StrFormat("%s BETWEEN TIMESTAMP '%s' AND TIMESTAMP '%s'",
                           parseTime(args[0], format), DateTimeText(q.TimeRange.From, local),
                           DateTimeText(q.TimeRange.To, local));
  };
  // Printed in UTC, unlike the bounds of timeFilter. Arguments are ignored, so no number of them
  // is an error.
  m["timeFrom"] = [](const sqlutil::Query& q, const Args&) -> Result<std::string> {
    return absl::StrCat("TIMESTAMP '", DateTimeText(q.TimeRange.From, absl::UTCTimeZone()), "'");
  };
  m["timeTo"] = [](const sqlutil::Query& q, const Args&) -> Result<std::string> {
    return absl::StrCat("TIMESTAMP '", DateTimeText(q.TimeRange.To, absl::UTCTimeZone()), "'");
  };
  m["dateFilter"] = [](const sqlutil::Query& q, const Args& args) -> Result<std::string> {
    if (args.size() != 1) {
      return ArgumentError(absl::StrCat("expected 1 argument, received ", args.size()));
    }
    // Both bounds are whole UTC days and BETWEEN includes them: a range from 2024-05-01 23:00 to
    // 2024-05-02 01:00 UTC selects both days in full.
    return absl::StrFormat("%s BETWEEN date '%s' AND date '%s'", args[0],
                           DateText(q.TimeRange.From, absl::UTCTimeZone()),
                           DateText(q.TimeRange.To, absl::UTCTimeZone()));
  };
  m["unixEpochFilter"] = [](const sqlutil::Query& q, const Args& args) -> Result<std::string> {
    if (args.size() != 1) return ArgumentError("expected one argument");
    // The bounds are whole seconds rounded down, so the column has to hold Unix seconds, not
    // milliseconds.
    return absl::StrFormat("%s BETWEEN %d AND %d", args[0], absl::ToUnixSeconds(q.TimeRange.From),
                           absl::ToUnixSeconds(q.TimeRange.To));
  };
  m["parseTime"] = [](const sqlutil::Query&, const Args& args) -> Result<std::string> {
    if (args.empty()) return ArgumentError("expected at least one argument");
    return parseTime(args[0], args.size() == 2 ? std::string_view(args[1]) : kDefaultTimeFormat);
  };
  m["rawTimeFrom"] = [](const sqlutil::Query& q, const Args& args) -> Result<std::string> {
    return RawTime(q.TimeRange.From, args);
  };
  m["rawTimeTo"] = [](const sqlutil::Query& q, const Args& args) -> Result<std::string> {
    return RawTime(q.TimeRange.To, args);
  };
  m["timeGroup"] = Group<true>;
  m["unixEpochGroup"] = Group<false>;
  return m;
}

// ---- Raw time formats ----

enum class Field {
  kDayPadSpace,
  kDay2,
  kDay,
  kHour24,
  kHour12Pad,
  kHour12,
  kMinute2,
  kMinute,
  kSecond2,
  kSecond,
  kYear4,
  kYear2,
  // Milliseconds are printed only right after '.' or ','; elsewhere the field is the fixed text
  // "000".
  kMillis,
  kAmPmLower,
  kAmPmUpper,
  kMonthName,
  kMonthShort,
  kMonth2,
  kMonth,
  kOffsetHHMM,
  kOffsetHH,
  kOffsetColon,
  kOffsetCompact,
  kZoneName,
  kWeekdayName,
  kWeekdayShort,
};

// One replacement: the pattern token, the text that stands for its field while later
// replacements look at the format (later tokens can match inside it: the M of "PM"), and the
// field printed for it.
struct Replacement {
  std::string_view token;
  std::string_view stand_in;
  Field field;
};

constexpr std::array<Replacement, 27> kReplacements = {{
    {"ddd", "_2", Field::kDayPadSpace},
    {"dd", "02", Field::kDay2},
    {"d", "2", Field::kDay},
    {"HH", "15", Field::kHour24},
    {"hh", "03", Field::kHour12Pad},
    {"h", "3", Field::kHour12},
    {"mm", "04", Field::kMinute2},
    {"m", "4", Field::kMinute},
    {"ss", "05", Field::kSecond2},
    {"s", "5", Field::kSecond},
    {"yyyy", "2006", Field::kYear4},
    {"yy", "06", Field::kYear2},
    {"y", "06", Field::kYear2},
    {"SSS", "000", Field::kMillis},
    {"a", "pm", Field::kAmPmLower},
    {"aa", "PM", Field::kAmPmUpper},
    {"MMMM", "January", Field::kMonthName},
    {"MMM", "Jan", Field::kMonthShort},
    {"MM", "01", Field::kMonth2},
    {"M", "1", Field::kMonth},
    {"ZZ", "-0700", Field::kOffsetHHMM},
    {"Z", "-07", Field::kOffsetHH},
    {"zz:zz", "Z07:00", Field::kOffsetColon},
    {"zzzz", "Z0700", Field::kOffsetCompact},
    {"z", "MST", Field::kZoneName},
    {"EEEE", "Monday", Field::kWeekdayName},
    {"E", "Mon", Field::kWeekdayShort},
}};

constexpr std::array<std::string_view, 12> kMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
// Monday comes first, matching the numbers WeekdayIndex returns. The short names are the first
// three letters, here and in kMonths.
constexpr std::array<std::string_view, 7> kWeekdays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

// Maps by name, so the index into kWeekdays doesn't depend on the numeric values of absl::Weekday.
int WeekdayIndex(absl::Weekday d) {
  switch (d) {
    case absl::Weekday::monday:
      return 0;
    case absl::Weekday::tuesday:
      return 1;
    case absl::Weekday::wednesday:
      return 2;
    case absl::Weekday::thursday:
      return 3;
    case absl::Weekday::friday:
      return 4;
    case absl::Weekday::saturday:
      return 5;
    case absl::Weekday::sunday:
      return 6;
  }
  return 0;
}

// Takes the sign before dividing, so that -1800 seconds gives "-00:30" and doesn't lose its minus
// with the zero hour. 19800 seconds is 330 minutes: "+05:30" with the colon, "+0530" without it,
// "+05" without minutes. Odd seconds are dropped.
std::string Offset(int seconds, bool colon, bool with_minutes) {
  char sign = seconds < 0 ? '-' : '+';
  int m = std::abs(seconds) / 60;
  if (!with_minutes) return absl::StrFormat("%c%02d", sign, m / 60);
  return absl::StrFormat("%c%02d%s%02d", sign, m / 60, colon ? ":" : "", m % 60);
}

// Prints one field of the instant in info. before is the character ahead of the field in the
// rewritten format, or '\0' at its start; only kMillis looks at it.
void AppendField(std::string& out, Field field, const absl::TimeZone::CivilInfo& info,
                 char before) {
  const absl::CivilSecond& c = info.cs;
  // Hours 0 and 12 both show as 12, and 13 shows as 1.
  int hour12 = c.hour() % 12 == 0 ? 12 : c.hour() % 12;
  switch (field) {
    case Field::kDayPadSpace:
      absl::StrAppendFormat(&out, "%2d", c.day());
      break;
    case Field::kDay2:
      absl::StrAppendFormat(&out, "%02d", c.day());
      break;
    case Field::kDay:
      absl::StrAppend(&out, c.day());
      break;
    case Field::kHour24:
      absl::StrAppendFormat(&out, "%02d", c.hour());
      break;
    case Field::kHour12Pad:
      absl::StrAppendFormat(&out, "%02d", hour12);
      break;
    case Field::kHour12:
      absl::StrAppend(&out, hour12);
      break;
    case Field::kMinute2:
      absl::StrAppendFormat(&out, "%02d", c.minute());
      break;
    case Field::kMinute:
      absl::StrAppend(&out, c.minute());
      break;
    case Field::kSecond2:
      absl::StrAppendFormat(&out, "%02d", c.second());
      break;
    case Field::kSecond:
      absl::StrAppend(&out, c.second());
      break;
    case Field::kYear4:
      out += FourDigitYear(c.year());
      break;
    case Field::kYear2:
      // The remainder of a negative year is negative in C++, so 100 is added and the remainder
      // taken again: -5 gives 95, 2024 gives 24.
      absl::StrAppendFormat(&out, "%02d", ((c.year() % 100) + 100) % 100);
      break;
    case Field::kMillis:
      if (before == '.' || before == ',') {
        absl::StrAppendFormat(&out, "%03d", absl::ToInt64Milliseconds(info.subsecond));
      } else {
        out += "000";
      }
      break;
    case Field::kAmPmLower:
      out += c.hour() < 12 ? "am" : "pm";
      break;
    case Field::kAmPmUpper:
      out += c.hour() < 12 ? "AM" : "PM";
      break;
    case Field::kMonthName:
      out += kMonths[c.month() - 1];
      break;
    case Field::kMonthShort:
      out += kMonths[c.month() - 1].substr(0, 3);
      break;
    case Field::kMonth2:
      absl::StrAppendFormat(&out, "%02d", c.month());
      break;
    case Field::kMonth:
      absl::StrAppend(&out, c.month());
      break;
    case Field::kOffsetHHMM:
      out += Offset(info.offset, false, true);
      break;
    case Field::kOffsetHH:
      out += Offset(info.offset, false, false);
      break;
    case Field::kOffsetColon:
      // A zero offset prints as "Z" in this form and the next; the two forms above print +0000 and
      // +00.
      out += info.offset == 0 ? "Z" : Offset(info.offset, true, true);
      break;
    case Field::kOffsetCompact:
      out += info.offset == 0 ? "Z" : Offset(info.offset, false, true);
      break;
    case Field::kZoneName:
      out += info.zone_abbr;
      break;
    case Field::kWeekdayName:
      out += kWeekdays[WeekdayIndex(absl::GetWeekday(c))];
      break;
    case Field::kWeekdayShort:
      out += kWeekdays[WeekdayIndex(absl::GetWeekday(c))].substr(0, 3);
      break;
  }
}

}  // namespace

// Gives the SQL expression that reads column as a time: the bare column for an empty format, a
// TIMESTAMP prefix for the default one, else a parse_datetime call. The format is inserted as it
// stands, so it has to bring its own SQL quotes.
std::string parseTime(std::string_view column, std::string_view format) {
  if (format.empty()) return std::string(column);
  std::string out;
  if (format == kDefaultTimeFormat) {
    out.append("TIMESTAMP ").append(column);
    return out;
  }
  out.append("parse_datetime(").append(column).append(",").append(format).append(")");
  return out;
}

// Built on the first call, which C++ guarantees happens once even with several threads. The table
// is never deleted, so references to it stay valid while the process shuts down.
const sqlutil::Macros& AthenaMacros() {
  static const sqlutil::Macros* macros = new sqlutil::Macros(Build());
  return *macros;
}

std::string FormatRawTime(absl::Time t, std::string_view format, absl::TimeZone zone) {
  // The format as the replacements leave it: each character remembers the field it stands in
  // for (-1: literal text). A replacement that takes characters of an earlier field breaks
  // that field, whose remaining characters then print as they stand.
  struct Cell {
    char c;
    int field;
  };
  std::vector<Cell> cells;
  cells.reserve(format.size());
  for (char c : format) cells.push_back({c, -1});
  std::vector<Field> fields;
  std::string text;
  // Each token is replaced at most once, at its first match. "yyyy-MM-dd" becomes "yyyy-MM-02",
  // then "2006-MM-02", then "2006-01-02", with three fields recorded in that order; 1 May 2024
  // then prints as 2024-05-01.
  for (const Replacement& r : kReplacements) {
    text.clear();
    for (const Cell& cell : cells) text.push_back(cell.c);
    size_t pos = text.find(r.token);
    if (pos == std::string::npos) continue;
    size_t end = pos + r.token.size();
    for (size_t i = pos; i < end; ++i) {
      int broken = cells[i].field;
      if (broken < 0) continue;
      // The whole field is cleared, not just the characters taken; a remaining character that kept
      // its id would still print the full value.
      for (Cell& cell : cells) {
        if (cell.field == broken) cell.field = -1;
      }
    }
    // The id is the index into fields. Entries of broken fields stay there, so earlier ids remain
    // valid.
    const int id = static_cast<int>(fields.size());
    fields.push_back(r.field);
    std::vector<Cell> stand_in;
    for (char c : r.stand_in) stand_in.push_back({c, id});
    cells.erase(cells.begin() + static_cast<ptrdiff_t>(pos),
                cells.begin() + static_cast<ptrdiff_t>(end));
    cells.insert(cells.begin() + static_cast<ptrdiff_t>(pos), stand_in.begin(), stand_in.end());
  }

  const absl::TimeZone::CivilInfo info = zone.At(t);
  std::string out;
  out.reserve(cells.size() + 16);
  for (size_t i = 0; i < cells.size();) {
    if (cells[i].field < 0) {
      out.push_back(cells[i].c);
      ++i;
      continue;
    }
    // Taken from the rewritten format, not from the output: in "ss.SSS" it is the '.', which makes
    // the milliseconds print.
    char before = i > 0 ? cells[i - 1].c : '\0';
    // All cells with this id are skipped after one print. Each replacement has its own id, so
    // neighbouring fields stay apart.
    int id = cells[i].field;
    AppendField(out, fields[static_cast<size_t>(id)], info, before);
    while (i < cells.size() && cells[i].field == id) ++i;
  }
  return out;
}

// Widens the range to multiples of alignment counted from the Unix epoch, never narrowing it: with
// five minutes, 10:02 to 10:07 becomes 10:00 to 10:10. A zero or negative alignment leaves it
// unchanged.
backend::TimeRange AlignTimeRange(const backend::TimeRange& range, absl::Duration alignment) {
  if (alignment <= absl::ZeroDuration()) return range;
  backend::TimeRange out = range;
  // Floor rounds towards the past even before 1970, where truncation would move the start later:
  // -90 s with a one-minute alignment gives -120 s.
  const absl::Duration from = absl::Floor(range.From - absl::UnixEpoch(), alignment);
  out.From = absl::UnixEpoch() + from;
  const absl::Duration to = range.To - absl::UnixEpoch();
  const absl::Duration to_down = absl::Floor(to, alignment);
  // An end already on a multiple stays put; adding a step without the test would push 10:10 to
  // 10:15.
  out.To = absl::UnixEpoch() + (to_down == to ? to : to_down + alignment);
  return out;
}

sqlutil::Macros AlignedMacros(const sqlutil::Macros& macros, absl::Duration alignment) {
  if (alignment <= absl::ZeroDuration()) return macros;
  sqlutil::Macros out;
  for (const auto& [name, f] : macros) {
    // The function is copied into the wrapper, so the new table doesn't depend on the lifetime of
    // macros.
    out[name] = [f = f, alignment](const sqlutil::Query& q, const std::vector<std::string>& args) {
      // Works on a copy, so the caller's query keeps its exact range.
      sqlutil::Query aligned = q;
      aligned.TimeRange = AlignTimeRange(q.TimeRange, alignment);
      return f(aligned, args);
    };
  }
  return out;
}

}  // namespace tv::athena
