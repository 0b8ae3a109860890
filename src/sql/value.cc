/*
 * Converts values delivered by a driver into the typed destinations of a scan and renders them as
 * text. ConvertAssign first tries a shortcut for matching kinds, then visits the destination and
 * calls the To... helper for its type. The helpers read the source through IntegerOf and TextOf,
 * so integer widths, strings and byte values share one path, and they report failures through
 * ConvertError (right kind, bad content) or Unsupported (wrong kind or NULL). Nothing here keeps
 * state between calls.
 */
#include "sql/value.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/text.h"

namespace tv::sql {
namespace {

// Joins lambdas into one visitor for std::visit. Overload resolution prefers a lambda with the
// exact parameter type to a generic one, so an auto lambda takes what the others leave.
template <typename... F>
struct Overload : F... {
  using F::operator()...;
};
template <typename... F>
Overload(F...) -> Overload<F...>;

// Indexed by the numeric value of ScanType, so a new scan type needs its name at the matching
// position.
constexpr std::string_view kScanTypeNames[] = {
    "none",     "any",         "bytes",    "NullString", "NullInt64", "NullInt32", "NullInt16",
    "NullByte", "NullFloat64", "NullBool", "NullTime",   "int8",      "int16",     "int32",
    "int64",    "uint8",       "uint16",   "uint32",     "uint64",    "float32",   "float64",
    "string",   "bool",        "time",     "json",       "enum"};

bool IsNull(const Value& v) { return std::holds_alternative<std::monostate>(v); }

// The integer held by v, when v is an integer.
std::optional<__int128> IntegerOf(const Value& v) {
  // 128 bits hold the full ranges of int64_t and uint64_t, so later range checks need no separate
  // signed and unsigned cases. bool is an integral type in C++ and has to be excluded explicitly.
  return std::visit(
      [](const auto& x) -> std::optional<__int128> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
          return static_cast<__int128>(x);
        } else {
          return std::nullopt;
        }
      },
      v);
}

// The pointer refers into v and must not outlive it. Null means v is not text; empty text gives a
// pointer to an empty string.
const std::string* TextOf(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return s;
  if (const auto* b = std::get_if<Bytes>(&v)) return &b->data;
  return nullptr;
}

Error ConvertError(const Value& src, ScanType dst, std::string_view why) {
  return Errorf("converting driver value type %s (%s) to a %s: %s", ValueTypeName(src),
                Quote(ValueText(src)), ScanTypeName(dst), why);
}
Error Unsupported(const Value& src, ScanType dst) {
  if (IsNull(src)) return Errorf("converting NULL to %s is unsupported", ScanTypeName(dst));
  return Errorf("unsupported Scan, storing driver value type %s into type %s", ValueTypeName(src),
                ScanTypeName(dst));
}

// Widens an integer or decimal text to 128 bits and then checks it against the range of I, so out
// is written on success alone: 300 or "-1" for a uint8_t gives "value out of range".
template <typename I>
Error ToInt(const Value& src, I* out, ScanType dst) {
  __int128 v;
  if (auto i = IntegerOf(src)) {
    v = *i;
  } else if (const std::string* s = TextOf(src)) {
    std::string_view t = *s;
    bool neg = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
      neg = t[0] == '-';
      t.remove_prefix(1);
    }
    // The magnitude is parsed without its sign so that both extremes fit: "-9223372036854775808"
    // gives u = 2^63 and v = -2^63, the lowest int64_t. A second sign, as in "--5", is refused by
    // from_chars.
    uint64_t u = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), u);
    // Tested before the range error, so trailing characters count as invalid syntax even after too
    // many digits. "1e3" fails because parsing stops at the e.
    if (t.empty() || ec == std::errc::invalid_argument || p != t.data() + t.size()) {
      return ConvertError(src, dst, "invalid syntax");
    }
    if (ec == std::errc::result_out_of_range) return ConvertError(src, dst, "value out of range");
    v = neg ? -static_cast<__int128>(u) : static_cast<__int128>(u);
  } else {
    return Unsupported(src, dst);
  }
  if (v < static_cast<__int128>(std::numeric_limits<I>::min()) ||
      v > static_cast<__int128>(std::numeric_limits<I>::max())) {
    return ConvertError(src, dst, "value out of range");
  }
  *out = static_cast<I>(v);
  return Error();
}

// Integers beyond 2^53 may be rounded on the way: 9007199254740993 becomes 9007199254740992.
Error ToFloat64(const Value& src, double* out, ScanType dst) {
  if (const auto* d = std::get_if<double>(&src)) {
    *out = *d;
  } else if (const auto* f = std::get_if<float>(&src)) {
    *out = Float32ToFloat64(*f);
  } else if (auto i = IntegerOf(src)) {
    *out = static_cast<double>(*i);
  } else if (const std::string* s = TextOf(src)) {
    // from_chars stores its result before the leftover check, so "1.5x" returns an error with out
    // already set to 1.5. Callers have to go by the returned error.
    auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), *out);
    if (s->empty() || ec != std::errc() || p != s->data() + s->size()) {
      return ConvertError(src, dst, "invalid syntax");
    }
  } else {
    return Unsupported(src, dst);
  }
  return Error();
}

Error ToBool(const Value& src, bool* out, ScanType dst) {
  if (const auto* b = std::get_if<bool>(&src)) {
    *out = *b;
    return Error();
  }
  if (auto i = IntegerOf(src)) {
    // Other integers are refused instead of counting as true, so 2 is an error.
    if (*i != 0 && *i != 1) return ConvertError(src, dst, "invalid syntax");
    *out = *i == 1;
    return Error();
  }
  if (const std::string* s = TextOf(src)) {
    // Matched exactly: "tRUE", "yes" or text with surrounding spaces is refused.
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
    static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
    for (auto t : kTrue) {
      if (*s == t) return (*out = true, Error());
    }
    for (auto t : kFalse) {
      if (*s == t) return (*out = false, Error());
    }
    return ConvertError(src, dst, "invalid syntax");
  }
  return Unsupported(src, dst);
}

Error ToText(const Value& src, std::string* out, ScanType dst) {
  // Refused before ValueText could turn NULL into the ordinary-looking text "<nil>".
  if (IsNull(src)) return Unsupported(src, dst);
  if (const std::string* s = TextOf(src)) {
    out->assign(*s);
  } else {
    *out = ValueText(src);
  }
  return Error();
}

Error ToTime(const Value& src, Time* out, ScanType dst) {
  if (const auto* t = std::get_if<Time>(&src)) {
    *out = *t;
    return Error();
  }
  // Text that holds a date is not parsed; it ends here like NULL or a number.
  return Unsupported(src, dst);
}

}  // namespace

std::string_view ScanTypeName(ScanType t) {
  size_t i = static_cast<size_t>(t);
  return i < std::size(kScanTypeNames) ? kScanTypeNames[i] : "invalid";
}

std::string_view ValueTypeName(const Value& v) {
  // Listed in the order of Value's alternatives, because index() picks the name.
  static constexpr std::string_view kNames[] = {
      "<nil>",  "bool",   "int8",    "int16",   "int32",  "int64",   "uint8",    "uint16",
      "uint32", "uint64", "float32", "float64", "string", "[]uint8", "time.Time"};
  return kNames[v.index()];
}

std::string ValueText(const Value& v) {
  return std::visit(Overload{
                        [](std::monostate) -> std::string { return "<nil>"; },
                        [](bool b) -> std::string { return b ? "true" : "false"; },
                        [](float f) { return FormatFloat(Float32ToFloat64(f)); },
                        [](double d) { return FormatFloat(d); },
                        [](const std::string& s) { return s; },
                        [](const Bytes& b) { return b.data; },
                        [](const Time& t) { return FormatRFC3339Nano(t.instant, t.zone); },
                        [](auto i) { return absl::StrCat(i); },
                    },
                    v);
}

// Goes through the shortest decimal text that identifies the float, so 0.1f becomes 0.1; a plain
// cast would give 0.10000000149011612. Infinity and NaN are cast directly.
double Float32ToFloat64(float f) {
  if (!std::isfinite(f)) return static_cast<double>(f);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), f);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

namespace {

// Builds a table with one function per ScanValue alternative. in_place_index needs a compile-time
// index, so the table is what lets MakeScanValue choose an alternative at run time.
template <size_t... I>
constexpr auto ScanValueMakers(std::index_sequence<I...>) {
  return std::array<ScanValue (*)(), sizeof...(I)>{
      +[]() { return ScanValue(std::in_place_index<I>); }...};
}
constexpr auto kScanValueMakers =
    ScanValueMakers(std::make_index_sequence<std::variant_size_v<ScanValue>>());

}  // namespace

ScanValue MakeScanValue(ScanType t) {
  const size_t i = ScanIndex(t);
  // An index beyond the table falls back to a default ScanValue, which holds the first
  // alternative.
  return i < kScanValueMakers.size() ? kScanValueMakers[i]() : ScanValue();
}

// Stores src in whichever alternative dst already holds; that alternative decides the conversion
// and does not change. The shortcuts give the same result as the visitor further down, and other
// combinations, NULL included, break out to it.
Error ConvertAssign(const Value& src, ScanValue* dst) {
  // The common case first: a nullable wrapper given a value of exactly its member's kind.
  switch (ScanTypeOf(*dst)) {
    case ScanType::kNullString:
      if (const auto* s = std::get_if<std::string>(&src)) {
        auto& w = *std::get_if<NullString>(dst);
        w.String.assign(*s);
        w.Valid = true;
        return Error();
      }
      break;
    case ScanType::kNullInt64:
      if (const auto* i = std::get_if<int64_t>(&src)) {
        *std::get_if<NullInt64>(dst) = NullInt64{*i, true};
        return Error();
      }
      break;
    case ScanType::kNullFloat64:
      if (const auto* d = std::get_if<double>(&src)) {
        *std::get_if<NullFloat64>(dst) = NullFloat64{*d, true};
        return Error();
      }
      break;
    case ScanType::kNullBool:
      if (const auto* b = std::get_if<bool>(&src)) {
        *std::get_if<NullBool>(dst) = NullBool{*b, true};
        return Error();
      }
      break;
    case ScanType::kNullTime:
      if (const auto* t = std::get_if<Time>(&src)) {
        auto& w = *std::get_if<NullTime>(dst);
        w.Time = *t;
        w.Valid = true;
        return Error();
      }
      break;
    default:
      break;
  }
  const ScanType st = ScanTypeOf(*dst);
  const bool null = IsNull(src);
  // Nullable wrappers: NULL makes them invalid; otherwise the value goes into their member.
  auto wrap = [&](auto& w, auto& member, auto&& convert) -> Error {
    if (null) {
      // The whole wrapper is reset, so no value from an earlier row remains behind the invalid
      // flag.
      w = std::decay_t<decltype(w)>{};
      return Error();
    }
    Error err = convert(member);
    // dst may be reused from row to row, so a failed conversion has to clear a Valid left over
    // from the row before.
    w.Valid = !err;
    return err;
  };
  return std::visit(
      Overload{
          [&](Value& v) {
            v = src;
            return Error();
          },
          [&](Bytes& b) {
            // NULL and empty bytes look the same afterwards; a Value or a nullable wrapper keeps
            // them apart.
            if (null) return (b.data.clear(), Error());
            if (const std::string* s = TextOf(src)) return (b.data.assign(*s), Error());
            return Unsupported(src, st);
          },
          [&](NullString& w) {
            return wrap(w, w.String, [&](std::string& m) { return ToText(src, &m, st); });
          },
          [&](NullInt64& w) {
            return wrap(w, w.Int64, [&](int64_t& m) { return ToInt(src, &m, st); });
          },
          [&](NullInt32& w) {
            return wrap(w, w.Int32, [&](int32_t& m) { return ToInt(src, &m, st); });
          },
          [&](NullInt16& w) {
            return wrap(w, w.Int16, [&](int16_t& m) { return ToInt(src, &m, st); });
          },
          [&](NullByte& w) {
            return wrap(w, w.Byte, [&](uint8_t& m) { return ToInt(src, &m, st); });
          },
          [&](NullFloat64& w) {
            return wrap(w, w.Float64, [&](double& m) { return ToFloat64(src, &m, st); });
          },
          [&](NullBool& w) {
            return wrap(w, w.Bool, [&](bool& m) { return ToBool(src, &m, st); });
          },
          [&](NullTime& w) {
            return wrap(w, w.Time, [&](Time& m) { return ToTime(src, &m, st); });
          },
          [&](std::string& s) { return ToText(src, &s, st); },
          [&](bool& b) { return null ? Unsupported(src, st) : ToBool(src, &b, st); },
          [&](Time& t) { return ToTime(src, &t, st); },
          [&](double& d) { return null ? Unsupported(src, st) : ToFloat64(src, &d, st); },
          [&](float& f) -> Error {
            if (null) return Unsupported(src, st);
            // A float is copied bit for bit, without the detour through double.
            if (const auto* x = std::get_if<float>(&src)) return (f = *x, Error());
            double d = 0;
            if (Error err = ToFloat64(src, &d, st)) return err;
            // Casting a finite double beyond float's range is undefined behaviour, so 1e39 is
            // refused (the largest float is about 3.4e38). Infinity and NaN pass.
            if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) {
              return ConvertError(src, st, "value out of range");
            }
            f = static_cast<float>(d);
            return Error();
          },
          [&](RawJSON& j) {
            if (const std::string* s = TextOf(src)) return (j.bytes.assign(*s), Error());
            return Unsupported(src, st);
          },
          [&](EnumItemIndex& e) -> Error {
            // Read as uint16_t so that ToInt does the range check: 65535 fits, 65536 is refused.
            uint16_t v = 0;
            if (null) return Unsupported(src, st);
            if (Error err = ToInt(src, &v, st)) return err;
            e = static_cast<EnumItemIndex>(v);
            return Error();
          },
          [&](auto& i) -> Error {  // the plain integer kinds
            if (null) return Unsupported(src, st);
            // The type of i sets the range that ToInt enforces, so -1 fails for the unsigned
            // kinds.
            return ToInt(src, &i, st);
          },
      },
      *dst);
}

}  // namespace tv::sql
