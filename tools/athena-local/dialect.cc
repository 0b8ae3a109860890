#include "tools/athena-local/dialect.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "tools/athena-local/strings.h"

namespace tv::athenalocal {
namespace {

constexpr int64_t kMsPerDay = 86400000;
// Time values are carried as text with four-digit years.
constexpr int64_t kMinMs = -62167219200000;  // 0000-01-01 00:00:00.000
constexpr int64_t kMaxMs = 253402300799999;  // 9999-12-31 23:59:59.999

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day, hour, minute, second, milli;
};

Civil CivilFromMs(int64_t ms) {
  int64_t days = ms >= 0 ? ms / kMsPerDay : -((-ms + kMsPerDay - 1) / kMsPerDay);
  int64_t rest = ms - days * kMsPerDay;
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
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

int64_t MsFromCivil(const Civil& c) {
  return DaysFromCivil(c.year, c.month, c.day) * kMsPerDay + c.hour * 3600000LL +
         c.minute * 60000LL + c.second * 1000LL + c.milli;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int DaysInMonth(int64_t y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}
bool ValidCivil(const Civil& c) {
  return c.year >= 0 && c.year <= 9999 && c.month >= 1 && c.month <= 12 && c.day >= 1 &&
         c.day <= DaysInMonth(c.year, c.month) && c.hour >= 0 && c.hour < 24 && c.minute >= 0 &&
         c.minute < 60 && c.second >= 0 && c.second < 60;
}

void Put2(std::string* out, int v) {
  out->push_back(static_cast<char>('0' + v / 10));
  out->push_back(static_cast<char>('0' + v % 10));
}
void Put3(std::string* out, int v) {
  out->push_back(static_cast<char>('0' + v / 100));
  Put2(out, v % 100);
}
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

// ---- date pattern fields shared by parse_datetime (Joda letters) and date_parse (% codes) ----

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

Result<std::vector<Field>> JodaFields(std::string_view p) {
  std::vector<Field> out;
  for (size_t i = 0; i < p.size();) {
    char c = p[i];
    if (c == '\'') {
      size_t j = p.find('\'', i + 1);
      if (j == std::string_view::npos) return Error::New("unterminated quote in pattern");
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
        out.push_back({n == 2 ? F::kYear2 : F::kYear4, n == 2 ? 2 : 4});
        break;
      case 'M':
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

Result<std::vector<Field>> MySQLFields(std::string_view p) {
  std::vector<Field> out;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '%') {
      out.push_back({F::kLiteral, 0, std::string(1, p[i])});
      continue;
    }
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

std::optional<int64_t> ParseFields(std::string_view s, const std::vector<Field>& fields) {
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
        if (!MatchName(s, &i, kDayNames, 7, f.kind == F::kDayAbbr, &idx)) return std::nullopt;
        break;
    }
  }
  if (i != s.size()) return std::nullopt;
  if (hour12 >= 0) c.hour = hour12 % 12 + (pm == 1 ? 12 : 0);
  if (c.year > 9999) return std::nullopt;
  if (day_of_year > 0) {
    if (day_of_year > (IsLeap(c.year) ? 366 : 365)) return std::nullopt;
    int64_t ms = DaysFromCivil(c.year, 1, 1) * kMsPerDay + (day_of_year - 1) * kMsPerDay;
    Civil d = CivilFromMs(ms);
    c.month = d.month;
    c.day = d.day;
  }
  if (!ValidCivil(c)) return std::nullopt;
  return MsFromCivil(c);
}

std::string FormatFields(int64_t ms, const std::vector<Field>& fields) {
  Civil c = CivilFromMs(ms);
  std::string out;
  auto pad = [&](int64_t v, int width) {
    std::string d = Cat(v);
    if (static_cast<int>(d.size()) < width) out.append(width - d.size(), '0');
    out += d;
  };
  int64_t days = (ms >= 0 ? ms / kMsPerDay : -((-ms + kMsPerDay - 1) / kMsPerDay));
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
        pad(days - DaysFromCivil(c.year, 1, 1) + 1, f.width >= 3 ? 3 : 1);
        break;
      case F::kHour24:
        pad(c.hour, f.width >= 2 ? 2 : 1);
        break;
      case F::kHour12:
        pad(c.hour % 12 == 0 ? 12 : c.hour % 12, f.width >= 2 ? 2 : 1);
        break;
      case F::kMinute:
        pad(c.minute, f.width >= 2 ? 2 : 1);
        break;
      case F::kSecond:
        pad(c.second, f.width >= 2 ? 2 : 1);
        break;
      case F::kFraction: {
        std::string frac = Cat(c.milli + 1000).substr(1);
        int w = f.width <= 0 ? 3 : f.width;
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

}  // namespace

std::optional<int64_t> ParseTimestamp(std::string_view s) {
  Civil c{0, 0, 0, 0, 0, 0, 0};
  size_t i = 0;
  int y = 0;
  if (!Digits(s, &i, 4, &y) || i >= s.size() || s[i++] != '-' || !Digits(s, &i, 2, &c.month) ||
      i >= s.size() || s[i++] != '-' || !Digits(s, &i, 2, &c.day)) {
    return std::nullopt;
  }
  c.year = y;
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
          if (n < 3) ms = ms * 10 + (s[i] - '0');
          ++n;
          ++i;
        }
        if (n == 0 || n > 9) return std::nullopt;
        for (int k = n; k < 3; ++k) ms *= 10;
        c.milli = ms;
      }
    }
  }
  std::string_view rest = s.substr(i);
  if (!rest.empty() && rest != "Z" && rest != " UTC") return std::nullopt;
  if (!ValidCivil(c)) return std::nullopt;
  return MsFromCivil(c);
}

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

bool IsCanonicalDate(std::string_view s) {
  static constexpr std::string_view kShape = "dddd-dd-dd";
  if (s.size() != kShape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool digit = absl::ascii_isdigit(static_cast<unsigned char>(s[i]));
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return false;
  }
  return true;
}

bool IsCanonicalTimestamp(std::string_view s) {
  static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd.ddd";
  if (s.size() != kShape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool digit = absl::ascii_isdigit(static_cast<unsigned char>(s[i]));
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Rewriting

namespace {

enum class Tok { kSpace, kComment, kString, kIdent, kQuoted, kNumber, kPunct, kExpr };
struct Token {
  Tok kind;
  std::string text;
};

bool Sig(const Token& t) { return t.kind != Tok::kSpace && t.kind != Tok::kComment; }

Error SyntaxError(std::string_view what) { return Error::New(Cat("SYNTAX_ERROR: ", what)); }

Result<std::vector<Token>> Tokenize(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t j = i + 1;
    Tok kind;
    if (absl::ascii_isspace(c)) {
      while (j < s.size() && absl::ascii_isspace(static_cast<unsigned char>(s[j]))) ++j;
      kind = Tok::kSpace;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      j = s.find('\n', i);
      j = j == std::string_view::npos ? s.size() : j;
      kind = Tok::kComment;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      j = s.find("*/", i + 2);
      if (j == std::string_view::npos) return SyntaxError("unterminated comment");
      j += 2;
      kind = Tok::kComment;
    } else if (c == '\'' || c == '"' || c == '`') {
      for (;;) {
        if (j >= s.size()) {
          return SyntaxError(c == '\'' ? "unterminated string literal"
                                       : "unterminated quoted identifier");
        }
        if (static_cast<unsigned char>(s[j]) == c) {
          if (j + 1 < s.size() && static_cast<unsigned char>(s[j + 1]) == c) {
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        ++j;
      }
      kind = c == '\'' ? Tok::kString : Tok::kQuoted;
    } else if (absl::ascii_isdigit(c) || (c == '.' && j < s.size() &&
                                          absl::ascii_isdigit(static_cast<unsigned char>(s[j])))) {
      while (j < s.size() &&
             (absl::ascii_isalnum(static_cast<unsigned char>(s[j])) || s[j] == '.' ||
              ((s[j] == '+' || s[j] == '-') && (s[j - 1] == 'e' || s[j - 1] == 'E')))) {
        ++j;
      }
      kind = Tok::kNumber;
    } else if (absl::ascii_isalpha(c) || c == '_' || c >= 0x80) {
      while (j < s.size() &&
             (absl::ascii_isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_' || s[j] == '$' ||
              static_cast<unsigned char>(s[j]) >= 0x80)) {
        ++j;
      }
      kind = Tok::kIdent;
    } else {
      kind = Tok::kPunct;
    }
    out.push_back({kind, std::string(s.substr(i, j - i))});
    i = j;
  }
  return out;
}

std::string Unquote(std::string_view lit) {
  std::string out;
  for (size_t i = 1; i + 1 < lit.size(); ++i) {
    out.push_back(lit[i]);
    if (lit[i] == '\'' && lit[i + 1] == '\'') ++i;
  }
  return out;
}

std::string QuoteLiteral(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  out.push_back('\'');
  return out;
}

bool IsWord(const Token& t, std::string_view w) { return t.kind == Tok::kIdent && IEq(t.text, w); }
bool IsPunct(const Token& t, char c) {
  return t.kind == Tok::kPunct && t.text.size() == 1 && t.text[0] == c;
}

size_t NextSig(const std::vector<Token>& t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (Sig(t[i])) return i;
  }
  return t.size();
}
// The previous significant token, or npos.
size_t PrevSig(const std::vector<Token>& t, size_t i) {
  while (i > 0) {
    --i;
    if (Sig(t[i])) return i;
  }
  return std::string::npos;
}

size_t MatchingClose(const std::vector<Token>& t, size_t open) {
  int depth = 0;
  for (size_t i = open; i < t.size(); ++i) {
    if (IsPunct(t[i], '(')) ++depth;
    if (IsPunct(t[i], ')') && --depth == 0) return i;
  }
  return t.size();
}

size_t MatchingOpen(const std::vector<Token>& t, size_t close) {
  int depth = 0;
  for (size_t i = close + 1; i-- > 0;) {
    if (IsPunct(t[i], ')')) ++depth;
    if (IsPunct(t[i], '(') && --depth == 0) return i;
  }
  return std::string::npos;
}

bool IsKeyword(const Token& t) {
  static const char* const kWords[] = {"and",    "or",   "not",    "between", "in",    "where",
                                       "select", "when", "then",   "else",    "on",    "by",
                                       "as",     "from", "having", "join",    "case",  "exists",
                                       "is",     "like", "over",   "using",   "values"};
  if (t.kind != Tok::kIdent) return false;
  for (const char* w : kWords) {
    if (IEq(t.text, w)) return true;
  }
  return false;
}

// The cast target for CAST(... AS type): the replacement function, "" to keep SQLite's own CAST,
// or an error for types that cannot be represented.
Result<std::string> CastFunction(std::string_view type, bool try_cast) {
  std::string t = Lower(type);
  if (size_t p = t.find('('); p != std::string::npos) t.resize(p);
  std::string prefix = try_cast ? "__try_cast_" : "__cast_";
  if (t == "varchar" || t == "char" || t == "string")
    return std::string(try_cast ? "__try_cast_varchar" : "");
  if (t == "bigint" || t == "integer" || t == "int" || t == "smallint" || t == "tinyint") {
    return prefix + "bigint";
  }
  if (t == "double" || t == "real" || t == "float" || t == "decimal") return prefix + "double";
  if (t == "timestamp" || t == "date" || t == "boolean") return prefix + t;
  return Error::New(Cat("NOT_SUPPORTED: CAST to ", type, " is not supported"));
}

struct IntervalUnit {
  const char* name;
  int64_t months;
  int64_t ms;
};
constexpr IntervalUnit kUnits[] = {{"year", 12, 0},       {"month", 1, 0},
                                   {"day", 0, kMsPerDay}, {"hour", 0, 3600000},
                                   {"minute", 0, 60000},  {"second", 0, 1000}};

}  // namespace

Result<std::string> Rewrite(std::string_view sql) {
  auto toks = Tokenize(sql);
  if (!toks.ok()) return toks.error();
  std::vector<Token>& in = *toks;

  // Pass 1: typed literals, casts, the catalog qualifier and current_timestamp.
  std::vector<Token> t;
  std::vector<bool> drop(in.size(), false);
  for (size_t i = 0; i < in.size(); ++i) {
    if (drop[i]) continue;
    const Token& tok = in[i];
    size_t n = NextSig(in, i);
    bool next_is_string = n < in.size() && in[n].kind == Tok::kString;
    if ((IsWord(tok, "timestamp") || IsWord(tok, "date")) && next_is_string) {
      std::string v = Unquote(in[n].text);
      auto ms = ParseTimestamp(v);
      bool is_date = IsWord(tok, "date");
      if (!ms || (is_date && v.size() != 10)) {
        return Error::New(Cat("INVALID_LITERAL: '", v, "' is not a valid ",
                              is_date ? "date" : "timestamp", " literal"));
      }
      std::string lit;
      if (is_date) {
        AppendDate(*ms, &lit);
      } else {
        AppendTimestamp(*ms, &lit);
      }
      t.push_back({Tok::kString, QuoteLiteral(lit)});
      i = n;
      continue;
    }
    if ((IsWord(tok, "current_timestamp") || IsWord(tok, "localtimestamp")) &&
        !(n < in.size() && IsPunct(in[n], '('))) {
      t.push_back({Tok::kExpr, "now()"});
      continue;
    }
    if ((IsWord(tok, "awsdatacatalog") ||
         (tok.kind == Tok::kQuoted &&
          IEq(tok.text.substr(1, tok.text.size() - 2), "awsdatacatalog"))) &&
        n < in.size() && IsPunct(in[n], '.')) {
      i = n;
      continue;
    }
    if ((IsWord(tok, "cast") || IsWord(tok, "try_cast")) && n < in.size() && IsPunct(in[n], '(')) {
      size_t close = MatchingClose(in, n);
      if (close == in.size()) return SyntaxError("unbalanced parentheses in CAST");
      // The last AS at the top level of the parentheses.
      size_t as = std::string::npos;
      int depth = 0;
      for (size_t k = n + 1; k < close; ++k) {
        if (IsPunct(in[k], '(')) ++depth;
        if (IsPunct(in[k], ')')) --depth;
        if (depth == 0 && IsWord(in[k], "as")) as = k;
      }
      if (as == std::string::npos) return SyntaxError("CAST without AS");
      std::string type;
      for (size_t k = as + 1; k < close; ++k) {
        if (Sig(in[k])) type += in[k].text;
      }
      auto fn = CastFunction(type, IsWord(tok, "try_cast"));
      if (!fn.ok()) return fn.error();
      if (fn->empty()) {
        t.push_back({Tok::kIdent, "CAST"});
        continue;
      }
      t.push_back({Tok::kIdent, *fn});
      for (size_t k = PrevSig(in, as) + 1; k < close; ++k) drop[k] = true;
      continue;
    }
    if (IsWord(tok, "vacuum") || IsWord(tok, "attach") || IsWord(tok, "detach")) {
      if (PrevSig(in, i) == std::string::npos || IsPunct(in[PrevSig(in, i)], ';')) {
        return Error::New(Cat("NOT_SUPPORTED: ", Upper(tok.text), " is not supported"));
      }
    }
    t.push_back(tok);
  }

  // Pass 2: `operand ± INTERVAL 'n' unit` becomes __interval_add(operand, months, ms).
  for (size_t i = 0; i < t.size(); ++i) {
    if (!IsWord(t[i], "interval")) continue;
    auto unsupported = [](std::string_view why) {
      return Error::New(
          Cat("NOT_SUPPORTED: INTERVAL is supported as `expression + INTERVAL 'n' unit` or "
              "`expression - INTERVAL 'n' unit` (",
              why, ")"));
    };
    size_t v = NextSig(t, i);
    size_t u = v < t.size() ? NextSig(t, v) : t.size();
    if (v >= t.size() || t[v].kind != Tok::kString || u >= t.size()) {
      return unsupported("an interval needs a quoted amount and a unit");
    }
    const IntervalUnit* unit = nullptr;
    for (const auto& cand : kUnits) {
      if (IsWord(t[u], cand.name)) unit = &cand;
    }
    if (!unit) return unsupported(Cat("unknown unit ", t[u].text));
    double amount = 0;
    std::string amount_text = Unquote(t[v].text);
    if (!absl::SimpleAtod(amount_text, &amount) || !std::isfinite(amount) ||
        std::fabs(amount) > 1e9 || (unit->months && amount != std::floor(amount))) {
      return unsupported(Cat("bad amount '", amount_text, "'"));
    }
    size_t op = PrevSig(t, i);
    if (op == std::string::npos || !(IsPunct(t[op], '+') || IsPunct(t[op], '-'))) {
      return unsupported("no + or - before INTERVAL");
    }
    double sign = IsPunct(t[op], '-') ? -1 : 1;
    size_t end = PrevSig(t, op);
    if (end == std::string::npos) return unsupported("no left operand");
    size_t start = end;
    if (IsPunct(t[end], ')')) {
      start = MatchingOpen(t, end);
      if (start == std::string::npos) return SyntaxError("unbalanced parentheses");
      size_t fn = PrevSig(t, start);
      if (fn != std::string::npos && t[fn].kind == Tok::kIdent && !IsKeyword(t[fn])) start = fn;
    } else if (t[end].kind == Tok::kIdent || t[end].kind == Tok::kQuoted ||
               t[end].kind == Tok::kString || t[end].kind == Tok::kExpr ||
               t[end].kind == Tok::kNumber) {
      for (;;) {
        size_t dot = PrevSig(t, start);
        if (dot == std::string::npos || !IsPunct(t[dot], '.')) break;
        size_t q = PrevSig(t, dot);
        if (q == std::string::npos || !(t[q].kind == Tok::kIdent || t[q].kind == Tok::kQuoted))
          break;
        start = q;
      }
    } else {
      return unsupported("the left operand is not a column, literal or function call");
    }
    size_t before = PrevSig(t, start);
    if (before != std::string::npos && t[before].kind == Tok::kPunct &&
        std::strchr("*/%+-|", t[before].text[0]) != nullptr) {
      return unsupported("put the left operand in parentheses");
    }
    std::string operand;
    for (size_t k = start; k <= end; ++k) operand += t[k].text;
    double ms = sign * amount * static_cast<double>(unit->ms);
    int64_t months = static_cast<int64_t>(sign * amount) * unit->months;
    Token expr{Tok::kExpr, Cat("__interval_add(", operand, ",", months, ",",
                               static_cast<int64_t>(std::llround(ms)), ")")};
    t.erase(t.begin() + static_cast<std::ptrdiff_t>(start) + 1,
            t.begin() + static_cast<std::ptrdiff_t>(u) + 1);
    t[start] = std::move(expr);
    i = start;
  }

  std::string out;
  out.reserve(sql.size() + 32);
  for (const Token& tok : t) out += tok.text;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Boolean result columns

namespace {

// A significant token and whether it directly follows the previous one (no space between), so
// that "<" "=" reads as "<=" but "<" "=" with a space between does not.
struct SigToken {
  const Token* tok;
  bool glued;
};

bool IsWordIn(const Token& t, std::initializer_list<std::string_view> words) {
  if (t.kind != Tok::kIdent) return false;
  for (std::string_view w : words) {
    if (IEq(t.text, w)) return true;
  }
  return false;
}

// Parentheses and CASE ... END nest; other tokens do not.
int Nesting(const Token& t) {
  if (IsPunct(t, '(') || IsWord(t, "case")) return 1;
  if (IsPunct(t, ')') || IsWord(t, "end")) return -1;
  return 0;
}

// The index of the token that closes the one at open, or e.
size_t Closing(const std::vector<SigToken>& s, size_t open, size_t e) {
  int depth = 0;
  for (size_t i = open; i < e; ++i) {
    depth += Nesting(*s[i].tok);
    if (depth == 0) return i;
  }
  return e;
}

// Whether the operator SQLite reads at s[i] (punctuation) compares; *len is the number of tokens
// it spans. SQLite reads the longest operator: "<<" shifts, "->" extracts JSON.
bool ComparisonAt(const std::vector<SigToken>& s, size_t i, size_t e, size_t* len) {
  std::string op;
  for (size_t k = i; k < e && k < i + 3; ++k) {
    if (s[k].tok->kind != Tok::kPunct || (k > i && !s[k].glued)) break;
    op += s[k].tok->text;
  }
  static constexpr std::string_view kLong[] = {"->>", "->", "<=", "<>", "<<",
                                               ">=",  ">>", "==", "!=", "||"};
  std::string_view read = std::string_view(op).substr(0, 1);
  for (std::string_view o : kLong) {
    if (std::string_view(op).starts_with(o)) {
      read = o;
      break;
    }
  }
  *len = read.size();
  for (std::string_view c : {"=", "==", "!=", "<>", "<", "<=", ">", ">="}) {
    if (read == c) return true;
  }
  return false;
}

// The parts of [b, e) between the top-level occurrences of word; the AND of a BETWEEN does not
// split.
std::vector<std::pair<size_t, size_t>> SplitTop(const std::vector<SigToken>& s, size_t b, size_t e,
                                                std::string_view word) {
  std::vector<std::pair<size_t, size_t>> parts;
  int depth = 0, between = 0;
  size_t start = b;
  for (size_t i = b; i < e; ++i) {
    const Token& t = *s[i].tok;
    depth += Nesting(t);
    if (depth != 0) continue;
    if (IsWord(t, "between")) {
      ++between;
    } else if (IsWord(t, word)) {
      if (word == "and" && between > 0) {
        --between;
        continue;
      }
      parts.emplace_back(start, i);
      start = i + 1;
    }
  }
  parts.emplace_back(start, e);
  return parts;
}

// Whether the expression [b, e) is boolean. Comparisons bind more loosely than every operator but
// NOT, AND and OR, so once those are split off, a comparison operator at the top level makes the
// whole expression a comparison. depth bounds the recursion.
bool IsBooleanExpr(const std::vector<SigToken>& s, size_t b, size_t e, int depth) {
  if (b >= e || depth <= 0) return false;
  const Token& first = *s[b].tok;
  if (IsPunct(first, '(') && Closing(s, b, e) == e - 1) {
    if (IsWordIn(*s[b + 1].tok, {"select", "with", "values"})) return false;  // a subquery
    return IsBooleanExpr(s, b + 1, e - 1, depth - 1);
  }
  for (std::string_view word : {"or", "and"}) {
    auto parts = SplitTop(s, b, e, word);
    if (parts.size() > 1) {
      for (const auto& [pb, pe] : parts) {
        if (!IsBooleanExpr(s, pb, pe, depth - 1)) return false;
      }
      return true;
    }
  }
  if (IsWord(first, "not")) return IsBooleanExpr(s, b + 1, e, depth - 1);
  if (e - b == 1) return IsWordIn(first, {"true", "false"});
  if (IsWordIn(first, {"exists", "__cast_boolean", "__try_cast_boolean"}) &&
      IsPunct(*s[b + 1].tok, '(') && Closing(s, b + 1, e) == e - 1) {
    return true;
  }
  int level = 0;
  for (size_t i = b; i < e;) {
    const Token& t = *s[i].tok;
    int n = Nesting(t);
    level += n;
    if (level == 0 && n == 0) {
      if (IsWordIn(
              t, {"is", "in", "like", "glob", "regexp", "match", "between", "isnull", "notnull"}) ||
          (IsWord(t, "not") && i + 1 < e && IsWord(*s[i + 1].tok, "null"))) {
        return true;
      }
      if (t.kind == Tok::kPunct) {
        size_t len = 1;
        if (ComparisonAt(s, i, e, &len)) return true;
        i += len;
        continue;
      }
    }
    ++i;
  }
  return false;
}

// The end of a result item's expression: before "AS alias" or a bare alias.
size_t ExpressionEnd(const std::vector<SigToken>& s, size_t b, size_t e) {
  int depth = 0;
  for (size_t i = b; i < e; ++i) {
    depth += Nesting(*s[i].tok);
    if (depth == 0 && IsWord(*s[i].tok, "as")) return i;
  }
  if (e - b < 2) return e;
  const Token& last = *s[e - 1].tok;
  const Token& prev = *s[e - 2].tok;
  bool alias = last.kind == Tok::kQuoted || last.kind == Tok::kString ||
               (last.kind == Tok::kIdent &&
                !IsWordIn(last, {"null", "true", "false", "isnull", "notnull", "end"}));
  bool after_operand =
      prev.kind == Tok::kNumber || prev.kind == Tok::kString || prev.kind == Tok::kQuoted ||
      IsPunct(prev, ')') ||
      (prev.kind == Tok::kIdent &&
       !IsWordIn(prev, {"and",    "or",    "not",     "is",       "in",      "like", "glob",
                        "regexp", "match", "between", "escape",   "collate", "case", "when",
                        "then",   "else",  "exists",  "distinct", "select",  "all"}));
  return alias && after_operand ? e - 1 : e;
}

bool IsStarItem(const std::vector<SigToken>& s, size_t b, size_t e) {
  return e > b && IsPunct(*s[e - 1].tok, '*') && (e - b == 1 || IsPunct(*s[e - 2].tok, '.'));
}

}  // namespace

std::vector<bool> BooleanColumns(std::string_view sql, int ncols) {
  std::vector<bool> out(static_cast<size_t>(std::max(ncols, 0)), false);
  auto toks = Tokenize(sql);
  if (!toks.ok() || out.empty()) return out;
  std::vector<SigToken> s;
  bool glued = false;
  for (const Token& t : *toks) {
    if (Sig(t)) s.push_back({&t, glued});
    glued = Sig(t);
  }
  // The outermost SELECT is the first at the top level (a WITH clause holds its queries in
  // parentheses).
  size_t i = 0;
  for (int depth = 0; i < s.size(); ++i) {
    if (depth == 0 && IsWord(*s[i].tok, "select")) break;
    depth += Nesting(*s[i].tok);
  }
  if (i == s.size()) return out;
  ++i;
  if (i < s.size() && IsWordIn(*s[i].tok, {"distinct", "all"})) ++i;
  std::vector<std::pair<size_t, size_t>> items;
  size_t start = i;
  for (int depth = 0; i <= s.size(); ++i) {
    if (i == s.size()) {
      if (depth != 0) return out;
      items.emplace_back(start, i);
      break;
    }
    const Token& t = *s[i].tok;
    if (depth == 0 && (IsPunct(t, ',') || IsPunct(t, ';') ||
                       IsWordIn(t, {"from", "where", "group", "having", "window", "order", "limit",
                                    "union", "intersect", "except"}))) {
      items.emplace_back(start, i);
      if (!IsPunct(t, ',')) break;
      start = i + 1;
      continue;
    }
    depth += Nesting(t);
    if (depth < 0) return out;
  }
  // Items before the first "*" are the first columns, items after the last one the last columns.
  size_t first_star = items.size(), last_star = items.size();
  for (size_t k = 0; k < items.size(); ++k) {
    if (IsStarItem(s, items[k].first, items[k].second)) {
      if (first_star == items.size()) first_star = k;
      last_star = k;
    }
  }
  size_t n = out.size();
  size_t tail = first_star == items.size() ? 0 : items.size() - last_star - 1;
  if (first_star == items.size() ? items.size() != n : first_star + tail > n) return out;
  constexpr int kMaxDepth = 64;
  for (size_t k = 0; k < first_star; ++k) {
    auto [b, e] = items[k];
    out[k] = IsBooleanExpr(s, b, ExpressionEnd(s, b, e), kMaxDepth);
  }
  for (size_t k = items.size() - tail; k < items.size(); ++k) {
    auto [b, e] = items[k];
    out[n - (items.size() - k)] = IsBooleanExpr(s, b, ExpressionEnd(s, b, e), kMaxDepth);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Functions

namespace {

struct Clock {
  int64_t now_ms;
};

void Fail(sqlite3_context* ctx, std::string_view fn, std::string_view why) {
  std::string msg = Cat("INVALID_FUNCTION_ARGUMENT: ", fn, ": ", why);
  sqlite3_result_error(ctx, msg.data(), static_cast<int>(msg.size()));
}

std::string_view Text(sqlite3_value* v) {
  const unsigned char* p = sqlite3_value_text(v);
  return p ? std::string_view(reinterpret_cast<const char*>(p),
                              static_cast<size_t>(sqlite3_value_bytes(v)))
           : std::string_view();
}

void ResultText(sqlite3_context* ctx, const std::string& s) {
  sqlite3_result_text(ctx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}
void ResultTimestamp(sqlite3_context* ctx, int64_t ms) { ResultText(ctx, FormatTimestamp(ms)); }

// Reads a timestamp argument (text in a timestamp or date form). Reports the error itself.
std::optional<int64_t> TimeArg(sqlite3_context* ctx, sqlite3_value* v, std::string_view fn) {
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
  int t = sqlite3_value_numeric_type(argv[0]);
  if (t != SQLITE_INTEGER && t != SQLITE_FLOAT)
    return Fail(ctx, "from_unixtime", "expects a number");
  double s = sqlite3_value_double(argv[0]);
  if (!std::isfinite(s) || std::fabs(s) > 2.5e11) return Fail(ctx, "from_unixtime", "out of range");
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
    return (day - (((day + 3) % 7) + 7) % 7) * kMsPerDay;
  }
  Civil c = CivilFromMs(ms);
  c.hour = c.minute = c.second = c.milli = 0;
  c.day = 1;
  if (u == "month") return MsFromCivil(c);
  if (u == "quarter") {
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
  if (IsCanonicalDate(Text(argv[1]))) {
    AppendDate(*r, &out);
  } else {
    AppendTimestamp(*r, &out);
  }
  ResultText(ctx, out);
}

// ms (years 0000 to 9999) plus a number of months, the day kept within the month; nothing when
// the result leaves those years.
std::optional<int64_t> AddMonths(int64_t ms, int64_t months) {
  if (months < -12 * 10000 || months > 12 * 10000) return std::nullopt;
  Civil c = CivilFromMs(ms);
  int64_t m = c.year * 12 + (c.month - 1) + months;
  c.year = m >= 0 ? m / 12 : -((-m + 11) / 12);
  c.month = static_cast<int>(m - c.year * 12) + 1;
  c.day = std::min(c.day, DaysInMonth(c.year, c.month));
  int64_t r = MsFromCivil(c);
  if (r < kMinMs || r > kMaxMs) return std::nullopt;
  return r;
}

// Milliseconds and months of one unit for date_add and date_diff.
bool UnitSize(std::string_view unit, int64_t* ms, int64_t* months) {
  std::string u = Lower(unit);
  *ms = 0;
  *months = 0;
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

void ResultLike(sqlite3_context* ctx, sqlite3_value* like, int64_t ms) {
  std::string out;
  if (IsCanonicalDate(Text(like))) {
    AppendDate(ms, &out);
  } else {
    AppendTimestamp(ms, &out);
  }
  ResultText(ctx, out);
}

void IntervalAdd(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (AnyNull(argc, argv)) return sqlite3_result_null(ctx);
  auto ms = TimeArg(ctx, argv[0], "interval arithmetic");
  if (!ms) return;
  auto shifted = AddMonths(*ms, sqlite3_value_int64(argv[1]));
  int64_t r = 0;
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
  if (n > 1000000000 || n < -1000000000) return Fail(ctx, "date_add", "amount out of range");
  auto ms = TimeArg(ctx, argv[2], "date_add");
  if (!ms) return;
  auto shifted = AddMonths(*ms, n * unit_months);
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
  if (unit_ms) return sqlite3_result_int64(ctx, (*b - *a) / unit_ms);
  Civil ca = CivilFromMs(*a), cb = CivilFromMs(*b);
  int64_t months = (cb.year - ca.year) * 12 + (cb.month - ca.month);
  // A month counts only once its day and time of day are reached.
  auto at = AddMonths(*a, months);
  if (months > 0 && at && *at > *b) --months;
  if (months < 0 && at && *at < *b) ++months;
  sqlite3_result_int64(ctx, months / unit_months);
}

template <bool kJoda>
void ParseDatetime(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const char* fn = kJoda ? "parse_datetime" : "date_parse";
  if (AnyNull(argc, argv)) return sqlite3_result_null(ctx);
  auto fields = kJoda ? JodaFields(Text(argv[1])) : MySQLFields(Text(argv[1]));
  if (!fields.ok()) return Fail(ctx, fn, fields.error().Text());
  auto ms = ParseFields(Text(argv[0]), *fields);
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
  auto fields = kJoda ? JodaFields(Text(argv[1])) : MySQLFields(Text(argv[1]));
  if (!fields.ok()) return Fail(ctx, fn, fields.error().Text());
  ResultText(ctx, FormatFields(*ms, *fields));
}

enum class Part { kYear, kQuarter, kMonth, kDay, kHour, kMinute, kSecond, kDow, kDoy };
template <Part kPart>
void Extract(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (AnyNull(argc, argv)) return sqlite3_result_null(ctx);
  auto ms = TimeArg(ctx, argv[0], "extract");
  if (!ms) return;
  Civil c = CivilFromMs(*ms);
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
      v = ((days % 7) + 7 + 3) % 7 + 1;
      break;
    case Part::kDoy:
      v = days - DaysFromCivil(c.year, 1, 1) + 1;
      break;
  }
  sqlite3_result_int64(ctx, v);
}

// CAST replacements: a value that cannot be converted is an error (CAST) or NULL (TRY_CAST).
enum class CastTo { kTimestamp, kDate, kBoolean, kBigint, kDouble, kVarchar };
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
      auto ms = type == SQLITE_TEXT ? ParseTimestamp(Text(v)) : std::nullopt;
      if (!ms) return fail(kTo == CastTo::kDate ? "date" : "timestamp");
      std::string out;
      if (kTo == CastTo::kDate) {
        AppendDate(*ms - ((*ms % kMsPerDay) + kMsPerDay) % kMsPerDay, &out);
      } else {
        AppendTimestamp(*ms, &out);
      }
      return ResultText(ctx, out);
    }
    case CastTo::kBoolean: {
      if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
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
        double d = std::round(sqlite3_value_double(v));
        if (!(std::fabs(d) < 9.2e18)) return fail("bigint");
        return sqlite3_result_int64(ctx, static_cast<int64_t>(d));
      }
      int64_t i;
      if (!absl::SimpleAtoi(A(Trim(Text(v))), &i)) return fail("bigint");
      return sqlite3_result_int64(ctx, i);
    }
    case CastTo::kDouble: {
      if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
        return sqlite3_result_double(ctx, sqlite3_value_double(v));
      }
      double d;
      if (!absl::SimpleAtod(A(Trim(Text(v))), &d)) return fail("double");
      return sqlite3_result_double(ctx, d);
    }
    case CastTo::kVarchar:
      return ResultText(ctx, std::string(Text(v)));
  }
}

struct FunctionDef {
  const char* name;
  int nargs;
  void (*fn)(sqlite3_context*, int, sqlite3_value**);
  bool deterministic;
};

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
