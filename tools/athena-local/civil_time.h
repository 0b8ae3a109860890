// Civil time for athena-local: the proleptic Gregorian calendar in UTC, timestamps as
// milliseconds since the Unix epoch, their text forms, and the date patterns of parse_datetime
// and format_datetime (Joda letters) and of date_parse and date_format (% codes).
//
// Timestamps are carried through SQLite as text in Athena's own form "YYYY-MM-DD HH:MM:SS.fff"
// (UTC, zone-less), dates as "YYYY-MM-DD": both compare correctly as text. Time values are kept to
// four-digit years (0000 to 9999, kMinMs to kMaxMs).
//
// Errors: text that does not hold a time gives no value (std::nullopt); a pattern that cannot be
// read is an Error whose text names the offending letter or code.
//
// Threads: everything here is a pure function of its arguments (a DatePattern is immutable once
// compiled) and safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tv::athenalocal {

inline constexpr int64_t kMsPerDay = 86400000;
inline constexpr int64_t kMinMs = -62167219200000;  // 0000-01-01 00:00:00.000
inline constexpr int64_t kMaxMs = 253402300799999;  // 9999-12-31 23:59:59.999

// A moment broken into its calendar fields (month and day from 1).
struct Civil {
  int64_t year;
  int month, day, hour, minute, second, milli;
};

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d);
Civil CivilFromMs(int64_t ms);
int64_t MsFromCivil(const Civil& c);
bool IsLeap(int64_t y);
int DaysInMonth(int64_t y, int m);

// ms (years 0000 to 9999) plus a number of months, the day kept within the month; nothing when
// the result leaves those years.
std::optional<int64_t> AddMonths(int64_t ms, int64_t months);

// Milliseconds since the Unix epoch (UTC) of a timestamp text: YYYY-MM-DD, optionally followed by
// a space or T and HH:MM, HH:MM:SS or HH:MM:SS.f (1 to 9 fraction digits, truncated to
// milliseconds), optionally followed by Z or " UTC".
std::optional<int64_t> ParseTimestamp(std::string_view s);
// Appends "YYYY-MM-DD HH:MM:SS.fff".
void AppendTimestamp(int64_t ms, std::string* out);
// Appends "YYYY-MM-DD".
void AppendDate(int64_t ms, std::string* out);
std::string FormatTimestamp(int64_t ms);
// True for exactly "YYYY-MM-DD HH:MM:SS.fff" / "YYYY-MM-DD" (the forms athena-local produces).
bool IsCanonicalTimestamp(std::string_view s);
bool IsCanonicalDate(std::string_view s);

// A date pattern read once and then used to parse or format times.
class DatePattern {
 public:
  enum class Syntax {
    kJoda,   // parse_datetime, format_datetime: "yyyy-MM-dd HH:mm:ss", 'quoted' literals
    kMySQL,  // date_parse, date_format: "%Y-%m-%d %H:%i:%s"
  };
  static Result<DatePattern> Compile(std::string_view pattern, Syntax syntax);

  // The time that s spells in this pattern (all of s), or nothing.
  std::optional<int64_t> Parse(std::string_view s) const;
  std::string Format(int64_t ms) const;

 private:
  enum class F {
    kLiteral,
    kYear4,
    kYear2,
    kMonth,
    kMonthName,
    kMonthAbbr,
    kDay,
    kHour24,
    kHour12,
    kMinute,
    kSecond,
    kFraction,
    kAmPm,
    kDayName,
    kDayAbbr,
    kDayOfYear,
  };
  struct Field {
    Field(F k, int w, std::string lit = {}) : kind(k), width(w), literal(std::move(lit)) {}
    F kind;
    int width;  // digits when printing with padding; 0 = no padding
    std::string literal;
  };
  static Result<std::vector<Field>> JodaFields(std::string_view p);
  static Result<std::vector<Field>> MySQLFields(std::string_view p);

  std::vector<Field> fields_;
};

}  // namespace tv::athenalocal
