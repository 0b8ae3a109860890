/*
 * Converts millisecond timestamps counted from 1970-01-01 to and from calendar fields,
 * fixed-format text and text described by a date pattern. Everything passes through Civil: parsers
 * fill one, check it with ValidCivil and turn it into milliseconds, while formatters split the
 * milliseconds first and then print the fields. Both pattern syntaxes compile to the same field
 * list, so DatePattern::Parse and DatePattern::Format need not know which one was used. No time
 * zone offset is applied anywhere.
 */
#include "tools/athena-local/civil_time.h"

#include <algorithm>

#include "absl/strings/ascii.h"
#include "tools/athena-local/strings.h"

namespace tv::athenalocal {

// Counts days from 1970-01-01 in the Gregorian calendar, in eras of 400 years, which always have
// 146097 days. For 1970-01-01 the shifted year is 1969, so era is 4, yoe 369, doy 306 and doe
// 135080; 4 * 146097 + 135080 - 719468 gives 0.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // January and February count as months 10 and 11 of the previous year, so the leap day falls at
  // the end of the shifted year and cannot move the months before it.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are moved down by 399 first to get the
  // floor; yoe then stays in 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of MsFromCivil, also for times before 1970.
Civil CivilFromMs(int64_t ms) {
  // Rounds down rather than toward zero, so that rest is never negative. For ms = -1 days is -1
  // and rest is 86399999, which gives 1969-12-31 23:59:59.999.
  int64_t days = ms >= 0 ? ms / kMsPerDay : -((-ms + kMsPerDay - 1) / kMsPerDay);
  int64_t rest = ms - days * kMsPerDay;
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The corrections take out the leap days counted in doe, so that dividing by 365 gives the year
  // of the era even on the last day of a leap year.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March = 0, so 0..9 are March to December and 10..11 are January and
  // February, which belong to the next calendar year.
  const int64_t mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2);
  c.hour = static_cast<int>(rest / 3600000);
  c.minute = static_cast<int>(rest / 60000 % 60);
  c.second = static_cast<int>(rest / 1000 % 60);
  c.milli = static_cast<int>(rest % 1000);
  return c;
}

// Does not check the fields; parsers call ValidCivil first.
int64_t MsFromCivil(const Civil& c) {
  return DaysFromCivil(c.year, c.month, c.day) * kMsPerDay + c.hour * 3600000LL +
         c.minute * 60000LL + c.second * 1000LL + c.milli;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// m must be 1..12, since it indexes the table directly.
int DaysInMonth(int64_t y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Keeps the time of day and cuts the day to the length of the target month: 2024-01-31 plus 1
// month is 2024-02-29. Returns nothing when the shift exceeds 120000 months either way or the
// result leaves kMinMs..kMaxMs.
std::optional<int64_t> AddMonths(int64_t ms, int64_t months) {
  // Bounding the shift first keeps the month sum below from overflowing.
  if (months < -12 * 10000 || months > 12 * 10000) return std::nullopt;
  Civil c = CivilFromMs(ms);
  int64_t m = c.year * 12 + (c.month - 1) + months;
  // Floor division again, so the month stays in 1..12 for negative totals: m = -1 gives year -1
  // and month 12.
  c.year = m >= 0 ? m / 12 : -((-m + 11) / 12);
  c.month = static_cast<int>(m - c.year * 12) + 1;
  c.day = std::min(c.day, DaysInMonth(c.year, c.month));
  int64_t r = MsFromCivil(c);
  if (r < kMinMs || r > kMaxMs) return std::nullopt;
  return r;
}

namespace {

// The month test must stay ahead of DaysInMonth, which would otherwise index outside its table.
// Milliseconds are not checked here; the parsers produce at most three digits for them.
bool ValidCivil(const Civil& c) {
  return c.year >= 0 && c.year <= 9999 && c.month >= 1 && c.month <= 12 && c.day >= 1 &&
         c.day <= DaysInMonth(c.year, c.month) && c.hour >= 0 && c.hour < 24 && c.minute >= 0 &&
         c.minute < 60 && c.second >= 0 && c.second < 60;
}

// v must be 0..99; a larger value would give a character that is not a digit.
void Put2(std::string* out, int v) {
  out->push_back(static_cast<char>('0' + v / 10));
  out->push_back(static_cast<char>('0' + v % 10));
}
void Put3(std::string* out, int v) {
  out->push_back(static_cast<char>('0' + v / 100));
  Put2(out, v % 100);
}
// Pads to four digits within 0..9999, so year 33 becomes 0033; other years go to Append without
// padding.
void PutYear(std::string* out, int64_t y) {
  if (y >= 0 && y <= 9999) {
    Put2(out, static_cast<int>(y / 100));
    Put2(out, static_cast<int>(y % 100));
  } else {
    Append(out, y);
  }
}

// Reads exactly n digits at s[*i].
bool Digits(std::string_view s, size_t* i, int n, int* v) {
  // On failure both *i and *v keep their old values.
  if (*i + n > s.size()) return false;
  int r = 0;
  for (int k = 0; k < n; ++k) {
    char c = s[*i + k];
    if (c < '0' || c > '9') return false;
    r = r * 10 + (c - '0');
  }
  *i += n;
  *v = r;
  return true;
}

const char* const kMonthNames[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};
const char* const kDayNames[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                 "Friday", "Saturday", "Sunday"};

// Tries the names in order at s[*i] and moves *i past the match; on failure *i is unchanged. With
// abbr only the first three letters are compared and consumed. *i must not exceed s.size(), or the
// unsigned subtraction would wrap.
bool MatchName(std::string_view s, size_t* i, const char* const* names, int count, bool abbr,
               int* index) {
  for (int k = 0; k < count; ++k) {
    std::string_view name = names[k];
    if (abbr) name = name.substr(0, 3);
    if (s.size() - *i >= name.size() && IEq(s.substr(*i, name.size()), name)) {
      *i += name.size();
      *index = k;
      return true;
    }
  }
  return false;
}

// Reads 1..max digits (at least min).
bool Number(std::string_view s, size_t* i, int min, int max, int64_t* v, int* count = nullptr) {
  // Takes as many digits as it can up to max. When fewer than min are found, *i has still moved
  // past them, so callers must give up on failure. count reports the digits read, which a fraction
  // needs because "5" and "005" have the same value.
  int64_t r = 0;
  int n = 0;
  while (n < max && *i < s.size() && absl::ascii_isdigit(static_cast<unsigned char>(s[*i]))) {
    r = r * 10 + (s[*i] - '0');
    ++*i;
    ++n;
  }
  if (n < min) return false;
  *v = r;
  if (count) *count = n;
  return true;
}

}  // namespace

// Accepts a date alone or with HH:MM, HH:MM:SS or a fraction of 1 to 9 digits, then optionally "Z"
// or " UTC". Anything else left over makes the parse fail.
std::optional<int64_t> ParseTimestamp(std::string_view s) {
  Civil c{0, 0, 0, 0, 0, 0, 0};
  size_t i = 0;
  int y = 0;
  if (!Digits(s, &i, 4, &y) || i >= s.size() || s[i++] != '-' || !Digits(s, &i, 2, &c.month) ||
      i >= s.size() || s[i++] != '-' || !Digits(s, &i, 2, &c.day)) {
    return std::nullopt;
  }
  c.year = y;
  // The separator counts as the start of a time only when a digit follows, so that "2024-01-01
  // UTC" reaches the suffix check below.
  if (i < s.size() && (s[i] == ' ' || s[i] == 'T') && i + 1 < s.size() &&
      absl::ascii_isdigit(static_cast<unsigned char>(s[i + 1]))) {
    ++i;
    if (!Digits(s, &i, 2, &c.hour) || i >= s.size() || s[i++] != ':' ||
        !Digits(s, &i, 2, &c.minute)) {
      return std::nullopt;
    }
    if (i < s.size() && s[i] == ':') {
      ++i;
      if (!Digits(s, &i, 2, &c.second)) return std::nullopt;
      if (i < s.size() && s[i] == '.') {
        ++i;
        int n = 0;
        int ms = 0;
        while (i < s.size() && absl::ascii_isdigit(static_cast<unsigned char>(s[i]))) {
          // Digits after the third are counted but dropped, so .123999 becomes 123 ms without
          // rounding.
          if (n < 3) ms = ms * 10 + (s[i] - '0');
          ++n;
          ++i;
        }
        if (n == 0 || n > 9) return std::nullopt;
        // Scales short fractions up to milliseconds: ".5" reads as 5 and becomes 500.
        for (int k = n; k < 3; ++k) ms *= 10;
        c.milli = ms;
      }
    }
  }
  std::string_view rest = s.substr(i);
  if (!rest.empty() && rest != "Z" && rest != " UTC") return std::nullopt;
  // The digit readers check only the form; a date such as 2023-02-29 is rejected here.
  if (!ValidCivil(c)) return std::nullopt;
  return MsFromCivil(c);
}

// Within years 0..9999 the output has the shape that IsCanonicalTimestamp accepts.
void AppendTimestamp(int64_t ms, std::string* out) {
  Civil c = CivilFromMs(ms);
  PutYear(out, c.year);
  out->push_back('-');
  Put2(out, c.month);
  out->push_back('-');
  Put2(out, c.day);
  out->push_back(' ');
  Put2(out, c.hour);
  out->push_back(':');
  Put2(out, c.minute);
  out->push_back(':');
  Put2(out, c.second);
  out->push_back('.');
  Put3(out, c.milli);
}

void AppendDate(int64_t ms, std::string* out) {
  Civil c = CivilFromMs(ms);
  PutYear(out, c.year);
  out->push_back('-');
  Put2(out, c.month);
  out->push_back('-');
  Put2(out, c.day);
}

std::string FormatTimestamp(int64_t ms) {
  std::string s;
  AppendTimestamp(ms, &s);
  return s;
}

// Checks the shape only, where d stands for a digit; "2024-99-99" passes.
bool IsCanonicalDate(std::string_view s) {
  static constexpr std::string_view kShape = "dddd-dd-dd";
  if (s.size() != kShape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool digit = absl::ascii_isdigit(static_cast<unsigned char>(s[i]));
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return false;
  }
  return true;
}

// Like IsCanonicalDate, tests no ranges. A "T" separator or a fraction without exactly three
// digits fails.
bool IsCanonicalTimestamp(std::string_view s) {
  static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd.ddd";
  if (s.size() != kShape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool digit = absl::ascii_isdigit(static_cast<unsigned char>(s[i]));
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return false;
  }
  return true;
}
// ---- date patterns: the fields shared by the Joda letters and the % codes ----

Result<DatePattern> DatePattern::Compile(std::string_view pattern, Syntax syntax) {
  // Syntax errors surface here, so a compiled pattern holds only fields that Parse and Format
  // handle.
  auto fields = syntax == Syntax::kJoda ? JodaFields(pattern) : MySQLFields(pattern);
  if (!fields.ok()) return fields.error();
  DatePattern p;
  p.fields_ = std::move(fields).value();
  return p;
}

// Turns each run of one letter into a field, with the run length choosing its form or width.
// Quoted text and characters that are not letters become literals.
Result<std::vector<DatePattern::Field>> DatePattern::JodaFields(std::string_view p) {
  std::vector<Field> out;
  for (size_t i = 0; i < p.size();) {
    char c = p[i];
    if (c == '\'') {
      size_t j = p.find('\'', i + 1);
      if (j == std::string_view::npos) return Error::New("unterminated quote in pattern");
      // An empty pair of quotes stands for one quote character; otherwise the text between the
      // quotes is taken as is.
      out.push_back({F::kLiteral, 0, j == i + 1 ? "'" : std::string(p.substr(i + 1, j - i - 1))});
      i = j + 1;
      continue;
    }
    if (!absl::ascii_isalpha(static_cast<unsigned char>(c))) {
      out.push_back({F::kLiteral, 0, std::string(1, c)});
      ++i;
      continue;
    }
    size_t j = i;
    while (j < p.size() && p[j] == c) ++j;
    int n = static_cast<int>(j - i);
    i = j;
    switch (c) {
      case 'y':
      case 'Y':
      case 'x':
        // Only a run of two means a two-digit year; "y" and "yyyy" both give the four-digit field.
        out.push_back({n == 2 ? F::kYear2 : F::kYear4, n == 2 ? 2 : 4});
        break;
      case 'M':
        // "MMMM" is the full name, "MMM" its first three letters, and "M" or "MM" the number.
        out.push_back({n >= 4 ? F::kMonthName : n == 3 ? F::kMonthAbbr : F::kMonth, n});
        break;
      case 'd':
        out.push_back({F::kDay, n});
        break;
      case 'D':
        out.push_back({F::kDayOfYear, n});
        break;
      case 'H':
        out.push_back({F::kHour24, n});
        break;
      case 'h':
        out.push_back({F::kHour12, n});
        break;
      case 'm':
        out.push_back({F::kMinute, n});
        break;
      case 's':
        out.push_back({F::kSecond, n});
        break;
      case 'S':
        out.push_back({F::kFraction, n});
        break;
      case 'a':
        out.push_back({F::kAmPm, 0});
        break;
      case 'E':
        out.push_back({n >= 4 ? F::kDayName : F::kDayAbbr, 0});
        break;
      default:
        return Error::New(Cat("pattern letter '", std::string(1, c), "' is not supported"));
    }
  }
  return out;
}

// Each % code maps to one field, except %T, which expands to five. Width 1 marks the forms that
// Format prints without a leading zero, such as %c and %e.
Result<std::vector<DatePattern::Field>> DatePattern::MySQLFields(std::string_view p) {
  std::vector<Field> out;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') {
      out.push_back({F::kLiteral, 0, std::string(1, p[i])});
      continue;
    }
    // Steps onto the code letter; a lone % at the end has none and is an error.
    if (++i == p.size()) return Error::New("pattern ends with %");
    switch (p[i]) {
      case 'Y':
        out.push_back({F::kYear4, 4});
        break;
      case 'y':
        out.push_back({F::kYear2, 2});
        break;
      case 'm':
        out.push_back({F::kMonth, 2});
        break;
      case 'c':
        out.push_back({F::kMonth, 1});
        break;
      case 'M':
        out.push_back({F::kMonthName, 0});
        break;
      case 'b':
        out.push_back({F::kMonthAbbr, 0});
        break;
      case 'd':
        out.push_back({F::kDay, 2});
        break;
      case 'e':
        out.push_back({F::kDay, 1});
        break;
      case 'j':
        out.push_back({F::kDayOfYear, 3});
        break;
      case 'H':
        out.push_back({F::kHour24, 2});
        break;
      case 'k':
        out.push_back({F::kHour24, 1});
        break;
      case 'h':
      case 'I':
        out.push_back({F::kHour12, 2});
        break;
      case 'l':
        out.push_back({F::kHour12, 1});
        break;
      case 'i':
        out.push_back({F::kMinute, 2});
        break;
      case 's':
      case 'S':
        out.push_back({F::kSecond, 2});
        break;
      case 'f':
        out.push_back({F::kFraction, 6});
        break;
      case 'p':
        out.push_back({F::kAmPm, 0});
        break;
      case 'W':
        out.push_back({F::kDayName, 0});
        break;
      case 'a':
        out.push_back({F::kDayAbbr, 0});
        break;
      case 'T':
        out.push_back({F::kHour24, 2});
        out.push_back({F::kLiteral, 0, ":"});
        out.push_back({F::kMinute, 2});
        out.push_back({F::kLiteral, 0, ":"});
        out.push_back({F::kSecond, 2});
        break;
      case '%':
        out.push_back({F::kLiteral, 0, "%"});
        break;
      default:
        return Error::New(Cat("format specifier %", std::string(1, p[i]), " is not supported"));
    }
  }
  return out;
}

// Walks the fields and the text together and returns nothing at the first mismatch. Fields missing
// from the pattern keep the defaults of 1970-01-01 00:00, so "HH:mm" on "10:30" gives 10:30 on
// that day.
std::optional<int64_t> DatePattern::Parse(std::string_view s) const {
  const std::vector<Field>& fields = fields_;
  Civil c{1970, 1, 1, 0, 0, 0, 0};
  int pm = -1;
  int hour12 = -1;
  int day_of_year = -1;
  size_t i = 0;
  for (size_t k = 0; k < fields.size(); ++k) {
    const Field& f = fields[k];
    int64_t v = 0;
    int idx = 0;
    // A numeric field directly followed by another numeric field reads only its width.
    bool fixed = k + 1 < fields.size() && fields[k + 1].kind != F::kLiteral &&
                 fields[k + 1].kind != F::kAmPm;
    // With "yyyyMMdd" and "20240115" the year must stop after 4 digits; unbounded, it could take
    // up to 9 and swallow the month and day.
    auto num = [&](int width, int max) {
      return Number(s, &i, 1, fixed && width > 0 ? width : max, &v);
    };
    switch (f.kind) {
      case F::kLiteral:
        if (s.substr(i, f.literal.size()) != f.literal) return std::nullopt;
        i += f.literal.size();
        break;
      case F::kYear4:
        if (!num(4, 9)) return std::nullopt;
        c.year = v;
        break;
      case F::kYear2:
        if (!Number(s, &i, 2, 2, &v)) return std::nullopt;
        // Two-digit years pivot at 70: 69 is 2069 and 70 is 1970.
        c.year = v < 70 ? 2000 + v : 1900 + v;
        break;
      case F::kMonth:
        if (!num(2, 2)) return std::nullopt;
        c.month = static_cast<int>(v);
        break;
      case F::kMonthName:
      case F::kMonthAbbr:
        if (!MatchName(s, &i, kMonthNames, 12, f.kind == F::kMonthAbbr, &idx)) return std::nullopt;
        c.month = idx + 1;
        break;
      case F::kDay:
        if (!num(2, 2)) return std::nullopt;
        c.day = static_cast<int>(v);
        break;
      case F::kDayOfYear:
        if (!num(3, 3)) return std::nullopt;
        day_of_year = static_cast<int>(v);
        break;
      case F::kHour24:
        if (!num(2, 2)) return std::nullopt;
        c.hour = static_cast<int>(v);
        break;
      case F::kHour12:
        if (!num(2, 2) || v < 1 || v > 12) return std::nullopt;
        // Held back until the loop ends, because the AM/PM marker may stand before or after the
        // hour.
        hour12 = static_cast<int>(v);
        break;
      case F::kMinute:
        if (!num(2, 2)) return std::nullopt;
        c.minute = static_cast<int>(v);
        break;
      case F::kSecond:
        if (!num(2, 2)) return std::nullopt;
        c.second = static_cast<int>(v);
        break;
      case F::kFraction: {
        int n = 0;
        if (!Number(s, &i, 1, fixed ? f.width : 9, &v, &n)) return std::nullopt;
        // Brings the value to milliseconds by its digit count: 123456 with n = 6 is cut to 123,
        // and 5 with n = 1 grows to 500.
        while (n > 3) {
          v /= 10;
          --n;
        }
        while (n < 3) {
          v *= 10;
          ++n;
        }
        c.milli = static_cast<int>(v);
        break;
      }
      case F::kAmPm:
        if (s.size() - i >= 2 && IEq(s.substr(i, 2), "am")) {
          pm = 0;
        } else if (s.size() - i >= 2 && IEq(s.substr(i, 2), "pm")) {
          pm = 1;
        } else {
          return std::nullopt;
        }
        i += 2;
        break;
      case F::kDayName:
      case F::kDayAbbr:
        // The weekday must be a known name, but it has no effect on the result.
        if (!MatchName(s, &i, kDayNames, 7, f.kind == F::kDayAbbr, &idx)) return std::nullopt;
        break;
    }
  }
  // Text left after the last field fails the parse.
  if (i != s.size()) return std::nullopt;
  // Hour 12 wraps to 0 before the PM offset, so 12 AM is 0, 12 PM is 12 and 3 PM is 15. Without a
  // marker the hour counts as AM.
  if (hour12 >= 0) c.hour = hour12 % 12 + (pm == 1 ? 12 : 0);
  // Years can have up to 9 digits, so this must precede the day-of-year arithmetic, where the
  // milliseconds could overflow.
  if (c.year > 9999) return std::nullopt;
  if (day_of_year > 0) {
    if (day_of_year > (IsLeap(c.year) ? 366 : 365)) return std::nullopt;
    // Day of year replaces any parsed month and day: day 60 is February 29 in 2024 but March 1 in
    // 2023.
    int64_t ms = DaysFromCivil(c.year, 1, 1) * kMsPerDay + (day_of_year - 1) * kMsPerDay;
    Civil d = CivilFromMs(ms);
    c.month = d.month;
    c.day = d.day;
  }
  if (!ValidCivil(c)) return std::nullopt;
  return MsFromCivil(c);
}

std::string DatePattern::Format(int64_t ms) const {
  const std::vector<Field>& fields = fields_;
  Civil c = CivilFromMs(ms);
  std::string out;
  // Pads with zeros to at least width and never cuts longer values.
  auto pad = [&](int64_t v, int width) {
    std::string d = Cat(v);
    if (static_cast<int>(d.size()) < width) out.append(width - d.size(), '0');
    out += d;
  };
  int64_t days = (ms >= 0 ? ms / kMsPerDay : -((-ms + kMsPerDay - 1) / kMsPerDay));
  // Index 0 is Monday, so day 0 must give 3. Adding 7 keeps the remainder positive before 1970:
  // day -1 gives (-1 + 7 + 3) % 7 = 2, Wednesday.
  int weekday = static_cast<int>(((days % 7) + 7 + 3) % 7);  // 1970-01-01 was a Thursday
  for (const Field& f : fields) {
    switch (f.kind) {
      case F::kLiteral:
        out += f.literal;
        break;
      case F::kYear4:
        pad(c.year, 4);
        break;
      case F::kYear2:
        pad(c.year % 100, 2);
        break;
      case F::kMonth:
        pad(c.month, f.width >= 2 ? 2 : 1);
        break;
      case F::kMonthName:
        out += kMonthNames[c.month - 1];
        break;
      case F::kMonthAbbr:
        out += std::string_view(kMonthNames[c.month - 1]).substr(0, 3);
        break;
      case F::kDay:
        pad(c.day, f.width >= 2 ? 2 : 1);
        break;
      case F::kDayOfYear:
        // Day of year counts from 1, hence the + 1 on the distance from January 1.
        pad(days - DaysFromCivil(c.year, 1, 1) + 1, f.width >= 3 ? 3 : 1);
        break;
      case F::kHour24:
        pad(c.hour, f.width >= 2 ? 2 : 1);
        break;
      case F::kHour12:
        // Midnight and noon both print as 12, and hour 13 prints as 1.
        pad(c.hour % 12 == 0 ? 12 : c.hour % 12, f.width >= 2 ? 2 : 1);
        break;
      case F::kMinute:
        pad(c.minute, f.width >= 2 ? 2 : 1);
        break;
      case F::kSecond:
        pad(c.second, f.width >= 2 ? 2 : 1);
        break;
      case F::kFraction: {
        // Adding 1000 and dropping the first digit keeps the leading zeros: 7 becomes 1007 and
        // then "007".
        std::string frac = Cat(c.milli + 1000).substr(1);
        int w = f.width <= 0 ? 3 : f.width;
        // Shorter widths cut without rounding, and longer ones append zeros because only
        // milliseconds are stored: width 6 prints 7 ms as "007000".
        if (w <= 3) {
          out += frac.substr(0, w);
        } else {
          out += frac;
          out.append(w - 3, '0');
        }
        break;
      }
      case F::kAmPm:
        out += c.hour < 12 ? "AM" : "PM";
        break;
      case F::kDayName:
        out += kDayNames[weekday];
        break;
      case F::kDayAbbr:
        out += std::string_view(kDayNames[weekday]).substr(0, 3);
        break;
    }
  }
  return out;
}

}  // namespace tv::athenalocal
