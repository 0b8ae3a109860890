/*
 * Turns duration text into absl::Duration values and returns failures as errors. ParseDuration
 * hands the text to ReadInterval, which yields either a calendar count or the result of
 * ParseStandardDuration; a calendar count is then multiplied by a fixed unit length. The standard
 * parser sums number-and-unit pairs as unsigned nanoseconds and applies the sign last.
 */
#include "core/duration.h"

#include <charconv>
#include <limits>

#include "core/text.h"

namespace tv {
namespace {

// Magnitudes are kept unsigned up to 2^63, one more than the largest int64_t, so that the most
// negative duration can be read before its sign is applied.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |min int64|

Error InvalidDuration(std::string_view orig) {
  return Errorf("time: invalid duration %s", Quote(orig));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits into *x; false on overflow past 2^63.
bool LeadingInt(std::string_view* s, uint64_t* x) {
  size_t i = 0;
  uint64_t v = 0;
  for (; i < s->size() && IsDigit((*s)[i]); ++i) {
    // Checked before multiplying so that v * 10 plus a digit cannot wrap uint64_t; the check after
    // it then rejects 9223372036854775809 while 9223372036854775808 still passes.
    if (v > kMaxMagnitude / 10) return false;
    v = v * 10 + static_cast<uint64_t>((*s)[i] - '0');
    if (v > kMaxMagnitude) return false;
  }
  *x = v;
  s->remove_prefix(i);
  return true;
}

// Consumes leading digits as a fraction: digits that no longer fit are dropped.
void LeadingFraction(std::string_view* s, uint64_t* x, double* scale) {
  size_t i = 0;
  uint64_t v = 0;
  double sc = 1;
  bool overflow = false;
  for (; i < s->size() && IsDigit((*s)[i]); ++i) {
    // Surplus digits are still stepped over, so that the unit is found after them, but v and sc
    // stay as they are.
    if (overflow) continue;
    if (v > (uint64_t{1} << 63) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = v * 10 + static_cast<uint64_t>((*s)[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    v = y;
    sc *= 10;
  }
  *x = v;
  *scale = sc;
  s->remove_prefix(i);
}

// Zero means an unknown unit, which the caller must test before dividing by the result. Case
// matters: m is a minute here, while M is a calendar unit in ReadInterval.
uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return uint64_t{60} * 1000000000;
  if (u == "h") return uint64_t{3600} * 1000000000;
  return 0;
}

}  // namespace

// Writes one of the two outputs, and neither on error, so callers pass an empty *calendar and test
// it afterwards. A signed count such as -2d goes to the standard syntax and fails there as an
// unknown unit.
Error ReadInterval(std::string_view text, std::optional<CountUnit>* calendar,
                   absl::Duration* standard) {
  if (text.empty()) return Error::New("empty input");
  char last = text.back();
  std::string_view digits = text.substr(0, text.size() - 1);
  bool all_digits = true;
  for (char c : digits) all_digits = all_digits && IsDigit(c);
  if ((last == 'd' || last == 'w' || last == 'M' || last == 'y') && all_digits) {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || ec == std::errc::invalid_argument) {
      return Errorf("strconv.Atoi: parsing %s: invalid syntax", Quote(digits));
    }
    if (ec == std::errc::result_out_of_range) {
      return Errorf("strconv.Atoi: parsing %s: value out of range", Quote(digits));
    }
    *calendar = CountUnit{n, last};
    return Error();
  }
  Result<absl::Duration> d = ParseStandardDuration(text);
  if (!d.ok()) return d.error();
  *standard = *d;
  return Error();
}

bool InDurationRange(absl::Duration d) {
  return d >= absl::Nanoseconds(std::numeric_limits<int64_t>::min()) &&
         d <= absl::Nanoseconds(std::numeric_limits<int64_t>::max());
}

Result<absl::Duration> ParseStandardDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, signed or not; 5 alone fails below with a
  // missing unit.
  if (s == "0") return absl::ZeroDuration();
  if (s.empty()) return InvalidDuration(orig);
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return InvalidDuration(orig);
    uint64_t v = 0, f = 0;
    double scale = 1;
    size_t before = s.size();
    if (!LeadingInt(&s, &v)) return InvalidDuration(orig);
    bool pre = before != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      LeadingFraction(&s, &f, &scale);
      post = at != s.size();
    }
    if (!pre && !post) return InvalidDuration(orig);
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return Errorf("time: missing unit in duration %s", Quote(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitNanos(u);
    if (unit == 0) {
      return Errorf("time: unknown unit %s in duration %s", Quote(u), Quote(orig));
    }
    if (v > kMaxMagnitude / unit) return InvalidDuration(orig);
    v *= unit;
    if (f > 0) {
      // For 1.5s, v is 1000000000, f is 5 and scale is 10, so this adds 5 * (1000000000 / 10) =
      // 500000000. The cast drops any part below one nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return InvalidDuration(orig);
    }
    total += v;
    if (total > kMaxMagnitude) return InvalidDuration(orig);
  }
  if (neg) {
    // Negating 2^63 as int64_t would overflow, so the minimum is returned directly.
    if (total == kMaxMagnitude) return absl::Nanoseconds(std::numeric_limits<int64_t>::min());
    return absl::Nanoseconds(-static_cast<int64_t>(total));
  }
  if (total > kMaxMagnitude - 1) return InvalidDuration(orig);
  return absl::Nanoseconds(static_cast<int64_t>(total));
}

Result<absl::Duration> ParseDuration(std::string_view text) {
  std::optional<CountUnit> cal;
  absl::Duration d;
  if (Error err = ReadInterval(text, &cal, &d)) return err;
  if (!cal) return d;
  absl::Duration unit;
  switch (cal->unit) {
    case 'd':
      unit = absl::Hours(24);
      break;
    case 'w':
      unit = absl::Hours(168);
      break;
    case 'M':
      unit = absl::Seconds(2629800);
      break;
    default:
      unit = absl::Seconds(31557600);
      break;
  }
  // Huge counts saturate to an infinite duration, which the range check turns into an error:
  // 106751d fits, 106752d does not.
  absl::Duration out = unit * cal->count;
  if (!InDurationRange(out)) return Errorf("time: duration out of range %s", Quote(text));
  return out;
}

}  // namespace tv
