/*
 * Gives a SQLite connection the date, time, rounding and cast functions that Athena queries use,
 * driven by the kFunctions table that RegisterFunctions walks. SQLite holds timestamps and dates
 * as text here, so a function parses its argument to milliseconds since 1970 in UTC, computes on
 * that number or on its Civil fields, and writes text back. Every function that takes arguments
 * gives NULL as soon as one of them is NULL. Helpers such as TimeArg report their own error on the
 * context, and the caller then just returns.
 */
#include "tools/athena-local/sqlite_functions.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "tools/athena-local/civil_time.h"
#include "tools/athena-local/strings.h"

namespace tv::athenalocal {
namespace {

// The time is fixed when the functions are registered, so each call of now() on that connection
// gives the same instant, however long the statement runs.
struct Clock {
  int64_t now_ms;
};

// Sets the error as the function's result but does not leave the caller, which must return without
// setting another result. SQLite copies the message, so the local string may go.
void Fail(sqlite3_context* ctx, std::string_view fn, std::string_view why) {
  std::string msg = Cat("INVALID_FUNCTION_ARGUMENT: ", fn, ": ", why);
  sqlite3_result_error(ctx, msg.data(), static_cast<int>(msg.size()));
}

// The view points into memory SQLite owns and holds only while the value is neither converted nor
// released. sqlite3_value_text must come before sqlite3_value_bytes, since it may convert the
// value and so change its length. NULL gives an empty view.
std::string_view Text(sqlite3_value* v) {
  const unsigned char* p = sqlite3_value_text(v);
  return p ? std::string_view(reinterpret_cast<const char*>(p),
                              static_cast<size_t>(sqlite3_value_bytes(v)))
           : std::string_view();
}

void ResultText(sqlite3_context* ctx, const std::string& s) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns, which is needed because
  // s is often a temporary.
  sqlite3_result_text(ctx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}
void ResultTimestamp(sqlite3_context* ctx, int64_t ms) { ResultText(ctx, FormatTimestamp(ms)); }

// Reads a timestamp argument (text in a timestamp or date form). Reports the error itself.
std::optional<int64_t> TimeArg(sqlite3_context* ctx, sqlite3_value* v, std::string_view fn) {
  // The type is tested before the text is read, because SQLite would turn a number into text and
  // the message would then speak of a malformed timestamp.
  if (sqlite3_value_type(v) != SQLITE_TEXT) {
    Fail(ctx, fn, "expects a timestamp or date");
    return std::nullopt;
  }
  auto ms = ParseTimestamp(Text(v));
  if (!ms) Fail(ctx, fn, Cat("'", Text(v), "' is not a timestamp"));
  return ms;
}

bool AnyNull(int argc, sqlite3_value** argv) {
  for (int i = 0; i < argc; ++i) {
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) return true;
  }
  return false;
}

void Now(sqlite3_context* ctx, int, sqlite3_value**) {
  ResultTimestamp(ctx, static_cast<Clock*>(sqlite3_user_data(ctx))->now_ms);
}

void FromUnixtime(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (AnyNull(argc, argv)) return sqlite3_result_null(ctx);
  // The numeric type also accepts text that looks like a number, so '1500' works like 1500.
  int t = sqlite3_value_numeric_type(argv[0]);
  if (t != SQLITE_INTEGER && t != SQLITE_FLOAT)
    return Fail(ctx, "from_unixtime", "expects a number");
  double s = sqlite3_value_double(argv[0]);
  // The bound keeps the milliseconds near 2.5e14, far inside int64_t, so the cast below is
  // defined.
  if (!std::isfinite(s) || std::fabs(s) > 2.5e11) return Fail(ctx, "from_unixtime", "out of range");
  // Rounds to the nearest millisecond with halves going up: 0.0625 s is 62.5 ms and becomes 63,
  // while -0.0625 s becomes -62.
  ResultTimestamp(ctx, static_cast<int64_t>(std::floor(s * 1000 + 0.5)));
}

void ToUnixtime(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (AnyNull(argc, argv)) return sqlite3_result_null(ctx);
  auto ms = TimeArg(ctx, argv[0], "to_unixtime");
  if (ms) sqlite3_result_double(ctx, static_cast<double>(*ms) / 1000.0);
}

template <bool kCeil>
void Round(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (AnyNull(argc, argv)) return sqlite3_result_null(ctx);
  switch (sqlite3_value_numeric_type(argv[0])) {
    case SQLITE_INTEGER:
      // An integer is already whole and is returned as one; going through double would lose digits
      // above 2^53.
      return sqlite3_result_int64(ctx, sqlite3_value_int64(argv[0]));
    case SQLITE_FLOAT: {
      double d = sqlite3_value_double(argv[0]);
      return sqlite3_result_double(ctx, kCeil ? std::ceil(d) : std::floor(d));
    }
    default:
      return Fail(ctx, kCeil ? "ceil" : "floor", "expects a number");
  }
}

// The start of the unit containing ms.
std::optional<int64_t> Truncate(std::string_view unit, int64_t ms) {
  std::string u = Lower(unit);
  // The remainder of a negative number is negative in C++, so times before 1970 need one more step
  // down: for ms = -1 and step = 1000, r is -1 and the result is -1000, not 0.
  auto floor_to = [&](int64_t step) {
    int64_t r = ms % step;
    return r < 0 ? ms - r - step : ms - r;
  };
  if (u == "millisecond") return ms;
  if (u == "second") return floor_to(1000);
  if (u == "minute") return floor_to(60000);
  if (u == "hour") return floor_to(3600000);
  if (u == "day") return floor_to(kMsPerDay);
  if (u == "week") {
    // Weeks start on Monday; 1970-01-01 was a Thursday.
    int64_t day = floor_to(kMsPerDay) / kMsPerDay;
    // Day 0, a Thursday, gives (0 + 3) % 7 = 3 and goes back three days to Monday, 1969-12-29. The
    // added 7 keeps the offset within 0 to 6 for days before 1970.
    return (day - (((day + 3) % 7) + 7) % 7) * kMsPerDay;
  }
  Civil c = CivilFromMs(ms);
  c.hour = c.minute = c.second = c.milli = 0;
  // Months and longer units vary in length, so they are cut on the calendar fields. Setting the
  // day to 1 first means that changing the month below cannot produce a day the month lacks.
  // Unknown units also come through here and end in nullopt.
  c.day = 1;
  if (u == "month") return MsFromCivil(c);
  if (u == "quarter") {
    // Integer division finds the quarter's first month: August gives 7 / 3 * 3 + 1 = 7, July.
    c.month = (c.month - 1) / 3 * 3 + 1;
    return MsFromCivil(c);
  }
  if (u == "year") {
    c.month = 1;
    return MsFromCivil(c);
  }
  return std::nullopt;
}

void DateTrunc(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (AnyNull(argc, argv)) return sqlite3_result_null(ctx);
  auto ms = TimeArg(ctx, argv[1], "date_trunc");
  if (!ms) return;
  auto r = Truncate(Text(argv[0]), *ms);
  if (!r) return Fail(ctx, "date_trunc", Cat("unit '", Text(argv[0]), "' is not known"));
  std::string out;
  // The result has the form of the input: a date gives a date, whatever the unit.
  if (IsCanonicalDate(Text(argv[1]))) {
    AppendDate(*r, &out);
  } else {
    AppendTimestamp(*r, &out);
  }
  ResultText(ctx, out);
}

// Milliseconds and months of one unit for date_add and date_diff.
bool UnitSize(std::string_view unit, int64_t* ms, int64_t* months) {
  std::string u = Lower(unit);
  *ms = 0;
  *months = 0;
  // A known unit sets exactly one of the two sizes and leaves the other 0. DateDiff relies on
  // this: it divides by the milliseconds if they are not 0 and otherwise by the months.
  if (u == "millisecond")
    *ms = 1;
  else if (u == "second")
    *ms = 1000;
  else if (u == "minute")
    *ms = 60000;
  else if (u == "hour")
    *ms = 3600000;
  else if (u == "day")
    *ms = kMsPerDay;
  else if (u == "week")
    *ms = 7 * kMsPerDay;
  else if (u == "month")
    *months = 1;
  else if (u == "quarter")
    *months = 3;
  else if (u == "year")
    *months = 12;
  else
    return false;
  return true;
}

// The text of like alone decides between date and timestamp, unlike IntervalAdd, which also looks
// at the time of day of the result.
void ResultLike(sqlite3_context* ctx, sqlite3_value* like, int64_t ms) {
  std::string out;
  if (IsCanonicalDate(Text(like))) {
    AppendDate(ms, &out);
  } else {
    AppendTimestamp(ms, &out);
  }
  ResultText(ctx, out);
}

// argv[1] is the interval's months and argv[2] its milliseconds. The months are added first, and
// since months differ in length, swapping the two steps could change the result.
void IntervalAdd(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (AnyNull(argc, argv)) return sqlite3_result_null(ctx);
  auto ms = TimeArg(ctx, argv[0], "interval arithmetic");
  if (!ms) return;
  auto shifted = AddMonths(*ms, sqlite3_value_int64(argv[1]));
  int64_t r = 0;
  // The checked addition comes before the range test, because the milliseconds come straight from
  // SQL and a wrapped sum could fall within the range.
  if (!shifted || __builtin_add_overflow(*shifted, sqlite3_value_int64(argv[2]), &r) ||
      r < kMinMs || r > kMaxMs) {
    return Fail(ctx, "interval arithmetic", "the result is out of range");
  }
  // A date plus whole days stays a date; anything finer makes it a timestamp.
  if (IsCanonicalDate(Text(argv[0])) && r % kMsPerDay == 0) {
    std::string out;
    AppendDate(r, &out);
    return ResultText(ctx, out);
  }
  ResultTimestamp(ctx, r);
}

void DateAdd(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (AnyNull(argc, argv)) return sqlite3_result_null(ctx);
  int64_t unit_ms, unit_months;
  if (!UnitSize(Text(argv[0]), &unit_ms, &unit_months)) {
    return Fail(ctx, "date_add", Cat("unit '", Text(argv[0]), "' is not known"));
  }
  if (sqlite3_value_numeric_type(argv[1]) != SQLITE_INTEGER) {
    return Fail(ctx, "date_add", "the amount must be an integer");
  }
  int64_t n = sqlite3_value_int64(argv[1]);
  // Keeps the products below from overflowing: a billion weeks is about 6.05e17 ms, well under the
  // int64_t limit of about 9.2e18.
  if (n > 1000000000 || n < -1000000000) return Fail(ctx, "date_add", "amount out of range");
  auto ms = TimeArg(ctx, argv[2], "date_add");
  if (!ms) return;
  auto shifted = AddMonths(*ms, n * unit_months);
  // One of the two products is 0, as a unit has either months or milliseconds.
  int64_t r = shifted ? *shifted + n * unit_ms : 0;
  if (!shifted || r < kMinMs || r > kMaxMs)
    return Fail(ctx, "date_add", "the result is out of range");
  ResultLike(ctx, argv[2], r);
}

void DateDiff(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (AnyNull(argc, argv)) return sqlite3_result_null(ctx);
  int64_t unit_ms, unit_months;
  if (!UnitSize(Text(argv[0]), &unit_ms, &unit_months)) {
    return Fail(ctx, "date_diff", Cat("unit '", Text(argv[0]), "' is not known"));
  }
  auto a = TimeArg(ctx, argv[1], "date_diff");
  if (!a) return;
  auto b = TimeArg(ctx, argv[2], "date_diff");
  if (!b) return;
  // Counts complete units from the first time to the second, cut toward zero: 47 hours are 1 day,
  // and -47 hours are -1.
  if (unit_ms) return sqlite3_result_int64(ctx, (*b - *a) / unit_ms);
  Civil ca = CivilFromMs(*a), cb = CivilFromMs(*b);
  int64_t months = (cb.year - ca.year) * 12 + (cb.month - ca.month);
  // A month counts only once its day and time of day are reached.
  auto at = AddMonths(*a, months);
  // From 15 January to 10 March the fields differ by 2, but 15 January plus 2 months is 15 March,
  // past the end, so 1 month counts. The next line mirrors this backwards: 10 March to 15 January
  // starts at -2 and becomes -1.
  if (months > 0 && at && *at > *b) --months;
  if (months < 0 && at && *at < *b) ++months;
  // Quarters and years are whole groups of the months counted, so 14 months make 1 year.
  sqlite3_result_int64(ctx, months / unit_months);
}

// kJoda picks both the pattern syntax and the name used in errors, so one body serves two SQL
// functions. The pattern is compiled anew on each call, and a text that does not match it is an
// error, not NULL.
template <bool kJoda>
void ParseDatetime(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const char* fn = kJoda ? "parse_datetime" : "date_parse";
  if (AnyNull(argc, argv)) return sqlite3_result_null(ctx);
  auto pattern = DatePattern::Compile(
      Text(argv[1]), kJoda ? DatePattern::Syntax::kJoda : DatePattern::Syntax::kMySQL);
  if (!pattern.ok()) return Fail(ctx, fn, pattern.error().Text());
  auto ms = pattern->Parse(Text(argv[0]));
  if (!ms) {
    return Fail(ctx, fn,
                Cat("invalid format: '", Text(argv[0]), "' does not match '", Text(argv[1]), "'"));
  }
  ResultTimestamp(ctx, *ms);
}

template <bool kJoda>
void FormatDatetime(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const char* fn = kJoda ? "format_datetime" : "date_format";
  if (AnyNull(argc, argv)) return sqlite3_result_null(ctx);
  auto ms = TimeArg(ctx, argv[0], fn);
  if (!ms) return;
  // The time is read before the pattern is compiled, so when both are bad the error is about the
  // time.
  auto pattern = DatePattern::Compile(
      Text(argv[1]), kJoda ? DatePattern::Syntax::kJoda : DatePattern::Syntax::kMySQL);
  if (!pattern.ok()) return Fail(ctx, fn, pattern.error().Text());
  ResultText(ctx, pattern->Format(*ms));
}

enum class Part { kYear, kQuarter, kMonth, kDay, kHour, kMinute, kSecond, kDow, kDoy };
// The part is a template argument because SQLite takes a plain function pointer: each SQL name
// gets an instantiation of its own and needs no user data to tell which field it returns.
template <Part kPart>
void Extract(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (AnyNull(argc, argv)) return sqlite3_result_null(ctx);
  auto ms = TimeArg(ctx, argv[0], "extract");
  if (!ms) return;
  Civil c = CivilFromMs(*ms);
  // Truncate rounds down, so a time before 1970 belongs to the day it falls in. "day" is a unit it
  // knows, so value() has a value.
  int64_t days = Truncate("day", *ms).value() / kMsPerDay;
  int64_t v = 0;
  switch (kPart) {
    case Part::kYear:
      v = c.year;
      break;
    case Part::kQuarter:
      v = (c.month - 1) / 3 + 1;
      break;
    case Part::kMonth:
      v = c.month;
      break;
    case Part::kDay:
      v = c.day;
      break;
    case Part::kHour:
      v = c.hour;
      break;
    case Part::kMinute:
      v = c.minute;
      break;
    case Part::kSecond:
      v = c.second;
      break;
    case Part::kDow:
      // Monday is 1 and Sunday 7. Day 0 gives (0 + 7 + 3) % 7 + 1 = 4, Thursday; day -1 gives 3,
      // Wednesday.
      v = ((days % 7) + 7 + 3) % 7 + 1;
      break;
    case Part::kDoy:
      // The distance from 1 January of the same year, plus 1 so that 1 January itself is day 1.
      v = days - DaysFromCivil(c.year, 1, 1) + 1;
      break;
  }
  sqlite3_result_int64(ctx, v);
}

// CAST replacements: a value that cannot be converted is an error (CAST) or NULL (TRY_CAST).
enum class CastTo { kTimestamp, kDate, kBoolean, kBigint, kDouble, kVarchar };
// kTry changes only what a failed conversion gives, in the fail lambda; the rules for what
// converts are the same for both forms.
template <CastTo kTo, bool kTry>
void Cast(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (AnyNull(argc, argv)) return sqlite3_result_null(ctx);
  sqlite3_value* v = argv[0];
  int type = sqlite3_value_type(v);
  auto fail = [&](const char* to) {
    if (kTry) return sqlite3_result_null(ctx);
    std::string msg = Cat("INVALID_CAST_ARGUMENT: Value cannot be cast to ", to, ": ", Text(v));
    sqlite3_result_error(ctx, msg.data(), static_cast<int>(msg.size()));
  };
  switch (kTo) {
    case CastTo::kTimestamp:
    case CastTo::kDate: {
      // Only text can become a date or timestamp; a number fails rather than being read as a count
      // of seconds.
      auto ms = type == SQLITE_TEXT ? ParseTimestamp(Text(v)) : std::nullopt;
      if (!ms) return fail(kTo == CastTo::kDate ? "date" : "timestamp");
      std::string out;
      if (kTo == CastTo::kDate) {
        // Takes off the time of day, with the remainder brought to zero or above first: one
        // millisecond before 1970 goes back to the midnight that began 1969-12-31.
        AppendDate(*ms - ((*ms % kMsPerDay) + kMsPerDay) % kMsPerDay, &out);
      } else {
        AppendTimestamp(*ms, &out);
      }
      return ResultText(ctx, out);
    }
    case CastTo::kBoolean: {
      if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
        // Booleans are the integers 0 and 1 in SQLite; any number other than 0 counts as true.
        return sqlite3_result_int(ctx, sqlite3_value_double(v) != 0);
      }
      std::string s = Lower(Text(v));
      if (s == "true") return sqlite3_result_int(ctx, 1);
      if (s == "false") return sqlite3_result_int(ctx, 0);
      return fail("boolean");
    }
    case CastTo::kBigint: {
      if (type == SQLITE_INTEGER) return sqlite3_result_int64(ctx, sqlite3_value_int64(v));
      if (type == SQLITE_FLOAT) {
        // Halves round away from zero, so 2.5 becomes 3 and -2.5 becomes -3.
        double d = std::round(sqlite3_value_double(v));
        // Converting a double outside the int64_t range is undefined, and the limit lies just
        // inside it. The negated form also refuses NaN, for which every comparison is false.
        if (!(std::fabs(d) < 9.2e18)) return fail("bigint");
        return sqlite3_result_int64(ctx, static_cast<int64_t>(d));
      }
      int64_t i;
      // The whole text must be an integer: ' 42 ' gives 42, but '12.5' fails instead of being
      // rounded as the number 12.5 would be.
      if (!absl::SimpleAtoi(absl::StripAsciiWhitespace(AbslView(Text(v))), &i))
        return fail("bigint");
      return sqlite3_result_int64(ctx, i);
    }
    case CastTo::kDouble: {
      if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
        return sqlite3_result_double(ctx, sqlite3_value_double(v));
      }
      double d;
      if (!absl::SimpleAtod(absl::StripAsciiWhitespace(AbslView(Text(v))), &d))
        return fail("double");
      return sqlite3_result_double(ctx, d);
    }
    case CastTo::kVarchar:
      // Cannot fail, as SQLite renders a number as text when Text asks for it.
      return ResultText(ctx, std::string(Text(v)));
  }
}

struct FunctionDef {
  const char* name;
  int nargs;
  void (*fn)(sqlite3_context*, int, sqlite3_value**);
  bool deterministic;
};

// SQLite enforces the argument counts given here, which is why the functions index argv without
// checking argc. A deterministic function may be evaluated once for constant arguments. The
// from_iso8601 functions share Cast, so their errors carry its INVALID_CAST_ARGUMENT text. "now"
// stands first so that the clock has an owner from the first registration on.
const FunctionDef kFunctions[] = {
    {"now", 0, Now, false},
    {"from_unixtime", 1, FromUnixtime, true},
    {"to_unixtime", 1, ToUnixtime, true},
    {"floor", 1, Round<false>, true},
    {"ceil", 1, Round<true>, true},
    {"ceiling", 1, Round<true>, true},
    {"date_trunc", 2, DateTrunc, true},
    {"date_add", 3, DateAdd, true},
    {"date_diff", 3, DateDiff, true},
    {"parse_datetime", 2, ParseDatetime<true>, true},
    {"date_parse", 2, ParseDatetime<false>, true},
    {"format_datetime", 2, FormatDatetime<true>, true},
    {"date_format", 2, FormatDatetime<false>, true},
    {"from_iso8601_timestamp", 1, Cast<CastTo::kTimestamp, false>, true},
    {"from_iso8601_date", 1, Cast<CastTo::kDate, false>, true},
    {"year", 1, Extract<Part::kYear>, true},
    {"quarter", 1, Extract<Part::kQuarter>, true},
    {"month", 1, Extract<Part::kMonth>, true},
    {"day", 1, Extract<Part::kDay>, true},
    {"day_of_month", 1, Extract<Part::kDay>, true},
    {"hour", 1, Extract<Part::kHour>, true},
    {"minute", 1, Extract<Part::kMinute>, true},
    {"second", 1, Extract<Part::kSecond>, true},
    {"day_of_week", 1, Extract<Part::kDow>, true},
    {"dow", 1, Extract<Part::kDow>, true},
    {"day_of_year", 1, Extract<Part::kDoy>, true},
    {"doy", 1, Extract<Part::kDoy>, true},
    {"__interval_add", 3, IntervalAdd, true},
    {"__cast_timestamp", 1, Cast<CastTo::kTimestamp, false>, true},
    {"__cast_date", 1, Cast<CastTo::kDate, false>, true},
    {"__cast_boolean", 1, Cast<CastTo::kBoolean, false>, true},
    {"__cast_bigint", 1, Cast<CastTo::kBigint, false>, true},
    {"__cast_double", 1, Cast<CastTo::kDouble, false>, true},
    {"__try_cast_timestamp", 1, Cast<CastTo::kTimestamp, true>, true},
    {"__try_cast_date", 1, Cast<CastTo::kDate, true>, true},
    {"__try_cast_boolean", 1, Cast<CastTo::kBoolean, true>, true},
    {"__try_cast_bigint", 1, Cast<CastTo::kBigint, true>, true},
    {"__try_cast_double", 1, Cast<CastTo::kDouble, true>, true},
    {"__try_cast_varchar", 1, Cast<CastTo::kVarchar, true>, true},
};

void DeleteClock(void* p) { delete static_cast<Clock*>(p); }

}  // namespace

// Stops at the first failure and leaves the functions registered before it in place. All of them
// receive the clock as user data, but only Now reads it.
Error RegisterFunctions(sqlite3* db, int64_t now_ms) {
  auto* clock = new Clock{now_ms};
  for (const FunctionDef& f : kFunctions) {
    int flags = SQLITE_UTF8 | (f.deterministic ? SQLITE_DETERMINISTIC : 0);
    // The clock is owned by the "now" registration and freed with the connection.
    int rc = sqlite3_create_function_v2(db, f.name, f.nargs, flags, clock, f.fn, nullptr, nullptr,
                                        f.fn == Now ? DeleteClock : nullptr);
    if (rc != SQLITE_OK) {
      return Error::New(Cat("register function ", f.name, ": ", sqlite3_errmsg(db)));
    }
  }
  return Error();
}

}  // namespace tv::athenalocal
