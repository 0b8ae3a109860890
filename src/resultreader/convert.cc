#include "resultreader/convert.h"

#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/text.h"

namespace tv::resultreader {
namespace internal {

// A civil time read from a time text.
struct Parsed {
  int64_t year = 0;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
};

}  // namespace internal

namespace {

// ---- numbers ----

Error SyntaxError(const char* fn, std::string_view s) {
  return Error::New(absl::StrCat(fn, ": parsing ", Quote(s), ": invalid syntax"));
}
Error RangeError(const char* fn, std::string_view s) {
  return Error::New(absl::StrCat(fn, ": parsing ", Quote(s), ": value out of range"));
}

// Base-10 integer with an optional sign, to the range of T.
template <typename T>
Error ParseInt(std::string_view s, T* out) {
  constexpr const char* kFn = "strconv.ParseInt";
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return SyntaxError(kFn, s);
  if (s.size() - i <= 18) {
    // Up to 18 digits cannot overflow 64 bits: one pass, then the range of T.
    int64_t v = 0;
    for (; i < s.size(); ++i) {
      unsigned d = static_cast<unsigned char>(s[i]) - '0';
      if (d > 9) return SyntaxError(kFn, s);
      v = v * 10 + d;
    }
    if (neg) v = -v;
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
      return RangeError(kFn, s);
    }
    *out = static_cast<T>(v);
    return Error();
  }
  const uint64_t limit = neg ? static_cast<uint64_t>(std::numeric_limits<T>::max()) + 1
                             : static_cast<uint64_t>(std::numeric_limits<T>::max());
  uint64_t v = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    unsigned d = static_cast<unsigned char>(s[i]) - '0';
    if (d > 9) return SyntaxError(kFn, s);
    if (!overflow) {
      if (v > (limit - d) / 10) {
        overflow = true;
      } else {
        v = v * 10 + d;
      }
    }
  }
  if (overflow) return RangeError(kFn, s);
  *out = neg ? static_cast<T>(0 - v) : static_cast<T>(v);
  return Error();
}

// The text as absl's own view type (which is not std::string_view in every build of absl).

// s equals the lower-case word in any letter case.
bool EqualFold(std::string_view s, std::string_view word) {
  if (s.size() != word.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (absl::ascii_tolower(static_cast<unsigned char>(s[i])) != word[i]) return false;
  }
  return true;
}

// Decimal floating-point text rounded to T; NaN and the infinities by name in any letter case.
template <typename T>
Error ParseFloat(std::string_view s, T* out) {
  // The function name is part of the fixed error text a panel shows for a malformed number
  // ("strconv.ParseFloat: parsing \"x\": invalid syntax").
  constexpr const char* kFn = "strconv.ParseFloat";
  if (s.empty()) return SyntaxError(kFn, s);
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (EqualFold(body, "inf") || EqualFold(body, "infinity")) {
    *out = neg ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
    return Error();
  }
  if (body.size() == s.size() && EqualFold(body, "nan")) {
    *out = std::numeric_limits<T>::quiet_NaN();
    return Error();
  }
  if constexpr (std::is_same_v<T, double>) {
    // Digits, a point and digits, at most 15 digits in all: the digits as an integer and the
    // power of ten are both exact doubles, so one division gives the correctly rounded value.
    static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const size_t point = body.find('.');
    if (point != std::string_view::npos && point > 0 && point + 1 < body.size() &&
        body.size() <= 16) {
      int64_t m = 0;
      bool digits = true;
      for (size_t i = 0; i < body.size() && digits; ++i) {
        if (i == point) continue;
        const unsigned d = static_cast<unsigned char>(body[i]) - '0';
        digits = d <= 9;
        m = m * 10 + d;
      }
      if (digits) {
        const double v = static_cast<double>(m) / kPow10[body.size() - 1 - point];
        *out = neg ? -v : v;
        return Error();
      }
    }
  }
  // Only digits, one point and an exponent: from_chars alone would also take "nan(...)" and
  // hexadecimal forms.
  if (body.empty() ||
      !(absl::ascii_isdigit(static_cast<unsigned char>(body[0])) || body[0] == '.')) {
    return SyntaxError(kFn, s);
  }
  T v{};
  auto [p, ec] =
      std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (p != body.data() + body.size()) return SyntaxError(kFn, s);
  if (ec == std::errc::invalid_argument) return SyntaxError(kFn, s);
  if (ec == std::errc::result_out_of_range) {
    // Overflow is an error; a value too small for T reads as the nearest representable value
    // (zero or a subnormal), as the C library rounds it.
    std::string z(body);
    errno = 0;
    long double ld = std::strtold(z.c_str(), nullptr);
    if (std::isinf(ld) || std::fabs(ld) > static_cast<long double>(std::numeric_limits<T>::max())) {
      return RangeError(kFn, s);
    }
    v = static_cast<T>(ld);
  }
  *out = neg ? -v : v;
  return Error();
}

// ---- times ----

struct Layout {
  const char* name;
  bool date;
  bool clock;
  int frac;  // fraction digits after the point (clock layouts)
};

constexpr Layout kLayouts[] = {
    {"2006-01-02", true, false, 0},
    {"15:04:05.000", false, true, 3},
    {"2006-01-02 15:04:05.000000000", true, true, 9},
    {"2006-01-02 15:04:05.000000", true, true, 6},
    {"2006-01-02 15:04:05.000", true, true, 3},
};

constexpr const char* kFracNames[] = {"", "", "", ".000", "", "", ".000000", "", "", ".000000000"};

// Nanoseconds per unit of the last of n fraction digits.
constexpr int64_t kScale[] = {1000000000, 100000000, 10000000, 1000000, 100000,
                              10000,      1000,      100,      10,      1};

using internal::Parsed;

// Why a layout did not match: an element that does not fit the text at an offset, text left
// over, or a field out of its range.
struct Mismatch {
  enum Kind { kElement, kExtra, kRange } kind = kElement;
  const char* element = "";
  size_t at = 0;
};

inline bool Digits(std::string_view s, size_t at, size_t n, int64_t* v) {
  if (at + n > s.size()) return false;
  int64_t x = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned d = static_cast<unsigned char>(s[at + i]) - '0';
    if (d > 9) return false;
    x = x * 10 + d;
  }
  *v = x;
  return true;
}

int DaysIn(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[month - 1];
}

bool Match(const Layout& l, std::string_view s, Parsed* p, Mismatch* m) {
  size_t at = 0;
  int64_t v;
  auto fail = [&](const char* element) {
    m->kind = Mismatch::kElement;
    m->element = element;
    m->at = at;
    return false;
  };
  auto range = [&](const char* what) {
    m->kind = Mismatch::kRange;
    m->element = what;
    return false;
  };
  auto literal = [&](char c, const char* name) {
    if (at >= s.size() || s[at] != c) return fail(name);
    ++at;
    return true;
  };
  if (l.date) {
    if (!Digits(s, at, 4, &v)) return fail("2006");
    p->year = v;
    at += 4;
    if (!literal('-', "-")) return false;
    if (!Digits(s, at, 2, &v)) return fail("01");
    if (v < 1 || v > 12) return range("month");
    p->month = static_cast<int>(v);
    at += 2;
    if (!literal('-', "-")) return false;
    if (!Digits(s, at, 2, &v)) return fail("02");
    if (v < 1 || v > 31) return range("day");
    p->day = static_cast<int>(v);
    at += 2;
  } else {
    p->year = 0;
    p->month = 1;
    p->day = 1;
  }
  if (l.date && l.clock && !literal(' ', " ")) return false;
  if (l.clock) {
    if (!Digits(s, at, 2, &v)) return fail("15");
    if (v > 23) return range("hour");
    p->hour = static_cast<int>(v);
    at += 2;
    if (!literal(':', ":")) return false;
    if (!Digits(s, at, 2, &v)) return fail("04");
    if (v > 59) return range("minute");
    p->minute = static_cast<int>(v);
    at += 2;
    if (!literal(':', ":")) return false;
    if (!Digits(s, at, 2, &v)) return fail("05");
    if (v > 59) return range("second");
    p->second = static_cast<int>(v);
    at += 2;
    const char* frac_name = kFracNames[l.frac];
    if (at >= s.size() || s[at] != '.' || !Digits(s, at + 1, l.frac, &v)) return fail(frac_name);
    p->nanos = v * kScale[l.frac];
    at += 1 + l.frac;
  } else {
    p->hour = p->minute = p->second = 0;
    p->nanos = 0;
  }
  if (at != s.size()) {
    m->kind = Mismatch::kExtra;
    m->at = at;
    return false;
  }
  if (l.date && p->day > DaysIn(p->year, p->month)) return range("day");
  return true;
}

inline bool Two(std::string_view s, size_t at, int* v) {
  unsigned a = static_cast<unsigned char>(s[at]) - '0';
  unsigned b = static_cast<unsigned char>(s[at + 1]) - '0';
  if (a > 9 || b > 9) return false;
  *v = static_cast<int>(a * 10 + b);
  return true;
}

// One pass over the shapes of the layouts: a date; a time of day with three fraction digits; a
// date and a time of day with nine, six or three. The shapes exclude each other, so a text that
// fits one fits exactly that layout. False for any other text (the layouts, tried in order, then
// give the error).
bool FastMatch(std::string_view s, Parsed* p) {
  const size_t n = s.size();
  size_t at = 0;
  bool date = false;
  p->year = 0;
  p->month = p->day = 1;
  p->hour = p->minute = p->second = 0;
  p->nanos = 0;
  if (n >= 10 && s[4] == '-' && s[7] == '-') {
    int64_t y;
    if (!Digits(s, 0, 4, &y) || !Two(s, 5, &p->month) || !Two(s, 8, &p->day)) return false;
    if (p->month < 1 || p->month > 12 || p->day < 1 || p->day > DaysIn(y, p->month)) return false;
    p->year = y;
    if (n == 10) return true;
    if (s[10] != ' ') return false;
    date = true;
    at = 11;
  }
  if (n < at + 10 || s[at + 2] != ':' || s[at + 5] != ':' || s[at + 8] != '.') return false;
  if (!Two(s, at, &p->hour) || !Two(s, at + 3, &p->minute) || !Two(s, at + 6, &p->second)) {
    return false;
  }
  if (p->hour > 23 || p->minute > 59 || p->second > 59) return false;
  const size_t frac = n - (at + 9);
  if (date ? (frac != 9 && frac != 6 && frac != 3) : frac != 3) return false;
  int64_t f;
  if (!Digits(s, at + 9, frac, &f)) return false;
  p->nanos = f * kScale[frac];
  return true;
}

Error MismatchError(const Layout& l, std::string_view s, const Mismatch& m) {
  switch (m.kind) {
    case Mismatch::kElement:
      return Error::New(absl::StrCat("parsing time ", Quote(s), " as ", Quote(l.name),
                                     ": cannot parse ", Quote(s.substr(m.at)), " as ",
                                     Quote(m.element)));
    case Mismatch::kExtra:
      return Error::New(
          absl::StrCat("parsing time ", Quote(s), ": extra text: ", Quote(s.substr(m.at))));
    case Mismatch::kRange:
      return Error::New(absl::StrCat("parsing time ", Quote(s), ": ", m.element, " out of range"));
  }
  return Error::New("parsing time " + Quote(s));
}

// Names that could leave the database folder are refused: absolute ones, ones with "..", and
// ones with control characters. Every other name is looked up as a file in the folder.
bool ValidZoneName(std::string_view name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\' ||
      name.find("..") != std::string_view::npos) {
    return false;
  }
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

constexpr size_t kMaxCachedZones = 8;

}  // namespace

Error LoadLocation(std::string_view name, absl::TimeZone* out) {
  if (name.empty() || name == "UTC") {
    *out = absl::UTCTimeZone();
    return Error();
  }
  if (name == "Local") {
    *out = absl::LocalTimeZone();
    return Error();
  }
  if (!ValidZoneName(name)) return Error::New("invalid location name");
  // Only names present in the database are handed to the loader, which remembers every name it
  // was asked for.
  const char* dir = std::getenv("TZDIR");
  std::string path = absl::StrCat(dir && *dir ? dir : "/usr/share/zoneinfo", "/", AbslView(name));
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      !absl::LoadTimeZone(std::string(name), out)) {
    return Error::New(absl::StrCat("unknown time zone ", AbslView(name)));
  }
  return Error();
}

TextDecoder::TextDecoder(absl::TimeZone local) : local_(local) {}

Error TextDecoder::LoadZone(std::string_view name, absl::TimeZone* out, uint32_t* id) {
  for (size_t i = 0; i < zones_.size(); ++i) {
    if (zones_[i].name == name) {
      if (i != 0) std::swap(zones_[i], zones_[0]);
      *out = zones_[0].zone;
      *id = zones_[0].id;
      return Error();
    }
  }
  absl::TimeZone tz;
  if (Error err = LoadLocation(name, &tz)) {
    return Error::New(absl::StrCat("cannot load timezone ", Quote(name), ": ", err.Text()));
  }
  if (zones_.size() >= kMaxCachedZones) zones_.pop_back();
  zones_.insert(zones_.begin(), NamedZone{std::string(name), tz, next_zone_id_++});
  *out = tz;
  *id = zones_[0].id;
  return Error();
}

absl::Time TextDecoder::Instant(const Parsed& p, const absl::TimeZone& zone, uint32_t zone_id) {
  const int64_t key = (p.year << 9) | (p.month << 5) | p.day;
  DayCache& c =
      days_[static_cast<uint64_t>(p.year * 372 + p.month * 31 + p.day) % std::size(days_)];
  if (!c.valid || c.day != key || c.zone_id != zone_id) {
    // A day whose midnight is unique and that has no offset change before the next midnight
    // maps every time of day by adding to its midnight.
    const absl::CivilSecond midnight(p.year, p.month, p.day);
    const absl::TimeZone::TimeInfo info = zone.At(midnight);
    c.valid = true;
    c.day = key;
    c.zone_id = zone_id;
    c.start = absl::ToUnixSeconds(info.pre);
    c.flat = info.kind == absl::TimeZone::TimeInfo::UNIQUE;
    absl::TimeZone::CivilTransition tr;
    if (c.flat && zone.NextTransition(info.pre, &tr)) {
      c.flat = tr.from >= midnight + 86400;
    }
  }
  if (!c.flat) {
    absl::CivilSecond cs(p.year, p.month, p.day, p.hour, p.minute, p.second);
    return absl::FromCivil(cs, zone) + absl::Nanoseconds(p.nanos);
  }
  timespec ts;
  ts.tv_sec = c.start + int64_t{p.hour} * 3600 + p.minute * 60 + p.second;
  ts.tv_nsec = static_cast<long>(p.nanos);  // NOLINT: the timespec member type
  return absl::TimeFromTimespec(ts);
}

Error TextDecoder::ParseTime(std::string_view text, sql::Time* out) {
  Parsed p;
  // A text of one of the shapes carries no zone: its only blank is followed by a digit.
  if (FastMatch(text, &p)) {
    out->instant = Instant(p, local_, 0);
    out->zone = local_;
    return Error();
  }
  const absl::TimeZone* zone = &local_;
  absl::TimeZone named;
  uint32_t zone_id = 0;
  std::string_view value = text;
  size_t sp = text.rfind(' ');
  // A zone name follows the last blank when the text has one and the piece after it does not
  // start with a digit (a trailing blank carries no zone).
  if (sp != std::string_view::npos && sp + 1 < text.size() &&
      !absl::ascii_isdigit(static_cast<unsigned char>(text[sp + 1]))) {
    if (Error err = LoadZone(text.substr(sp + 1), &named, &zone_id)) return err;
    zone = &named;
    value = text.substr(0, sp);
  }
  bool ok = value.size() != text.size() && FastMatch(value, &p);
  Mismatch m;
  for (size_t i = 0; !ok && i < std::size(kLayouts); ++i) ok = Match(kLayouts[i], value, &p, &m);
  if (!ok) return MismatchError(kLayouts[std::size(kLayouts) - 1], value, m);
  out->instant = Instant(p, *zone, zone_id);
  out->zone = *zone;
  return Error();
}

std::string_view TextDecoder::ValidText(std::string_view text) {
  // Most texts are ASCII: eight bytes at a time until one has its high bit set.
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  if (i == text.size() || IsValidUTF8(text.substr(i))) return text;
  repaired_.assign(text.data(), i);
  AppendValidUTF8(text.substr(i), &repaired_);
  return repaired_;
}

Error ParseInteger(std::string_view s, int64_t* out) { return ParseInt(s, out); }
Error ParseInteger(std::string_view s, int32_t* out) { return ParseInt(s, out); }
Error ParseInteger(std::string_view s, int16_t* out) { return ParseInt(s, out); }
Error ParseInteger(std::string_view s, int8_t* out) { return ParseInt(s, out); }
Error ParseFloating(std::string_view s, double* out) { return ParseFloat(s, out); }
Error ParseFloating(std::string_view s, float* out) { return ParseFloat(s, out); }

Error ParseBoolean(std::string_view s, bool* out) {
  if (s == "true") {
    *out = true;
  } else if (s == "false") {
    *out = false;
  } else {
    return Error::New(absl::StrCat("unknown value `", AbslView(s), "` for boolean"));
  }
  return Error();
}

}  // namespace tv::resultreader
