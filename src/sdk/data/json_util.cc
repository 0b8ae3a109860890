/*
 * Supplies the number formatting, raw JSON checks and typed element readers shared by the data
 * JSON code. Floats go through shortest-digit scientific text, which Render lays out again in
 * plain or exponent form with limits chosen by the caller. The scalar readers treat null as "leave
 * the target alone", so defaults set by the caller survive, and they report a mismatch through
 * TypeError with the key in the message.
 */
#include "sdk/data/json_util.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/json_read.h"

namespace tv::data::internal {

namespace {

// Renders shortest scientific digits (as produced by to_chars) in plain or exponent form.
// sci is "d[.ddd]e[+-]XX"; min_exp_digits pads the exponent.
void Render(std::string* out, const char* sci, size_t n, bool use_exp_below_m4,
            int exp_hi, int min_exp_digits) {
  const char* e = static_cast<const char*>(memchr(sci, 'e', n));
  size_t mlen = e - sci;
  int exp10 = 0;
  const char* es = e + 1;
  // from_chars does not accept a leading plus sign, so it is skipped; a minus is left for it to
  // parse.
  if (*es == '+') ++es;
  std::from_chars(es, sci + n, exp10);
  char digits[32];
  int nd = 0;
  bool neg = false;
  for (size_t i = 0; i < mlen; ++i) {
    if (sci[i] == '-') {
      neg = true;
    } else if (sci[i] != '.') {
      digits[nd++] = sci[i];
    }
  }
  while (nd > 1 && digits[nd - 1] == '0') --nd;
  // With exp_hi 21, 1e21 and above use an exponent. At the small end 0.00002 has exp10 -5, so it
  // stays plain under the -6 limit but takes an exponent under the -4 limit.
  bool use_exp = exp10 >= exp_hi || (use_exp_below_m4 ? exp10 < -4 : exp10 < -6);
  if (neg) out->push_back('-');
  if (use_exp) {
    out->push_back(digits[0]);
    if (nd > 1) {
      out->push_back('.');
      out->append(digits + 1, nd - 1);
    }
    out->push_back('e');
    out->push_back(exp10 < 0 ? '-' : '+');
    char eb[8];
    auto r = std::to_chars(eb, eb + sizeof eb, std::abs(exp10));
    for (int pad = static_cast<int>(r.ptr - eb); pad < min_exp_digits; ++pad) out->push_back('0');
    out->append(eb, r.ptr);
    return;
  }
  // dp is the number of digits before the decimal point. 1.5e-3 gives dp -2 and "0.0015"; 1.2e3
  // gives dp 4 and "1200"; 1.234e2 gives dp 3 and "123.4".
  int dp = exp10 + 1;
  if (dp <= 0) {
    out->append("0.");
    out->append(static_cast<size_t>(-dp), '0');
    out->append(digits, nd);
  } else if (dp >= nd) {
    out->append(digits, nd);
    out->append(static_cast<size_t>(dp - nd), '0');
  } else {
    out->append(digits, dp);
    out->push_back('.');
    out->append(digits + dp, nd - dp);
  }
}

// v must be finite, because Render searches for the 'e' that the text of NaN and infinity lacks.
template <typename F>
void AppendJSONFloat(std::string* out, F v) {
  // Handled first because the integer path below would lose the sign of negative zero.
  if (v == 0) {
    out->append(std::signbit(v) ? "-0" : "0");
    return;
  }
  // Integers below 2^53 print exactly as integers: the common case, done without the
  // shortest-digits search.
  if (sizeof(F) == 8 && std::fabs(v) < 1e15 && v == std::trunc(v)) {
    // Only doubles get here. A float keeps its own shortest digits, so 2^30 as a float prints as
    // 1073741800, not 1073741824.
    char b[24];
    auto r = std::to_chars(b, b + sizeof b, static_cast<int64_t>(v));
    out->append(b, r.ptr);
    return;
  }
  char buf[48];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  Render(out, buf, r.ptr - buf, /*use_exp_below_m4=*/false, 21, 1);
}

}  // namespace

void AppendFloat64(std::string* out, double v) { AppendJSONFloat(out, v); }
void AppendFloat32(std::string* out, float v) { AppendJSONFloat(out, v); }

// Differs from AppendFloat64 for small values, where 0.00002 gives "2e-05" instead of "0.00002",
// and in turning non-finite values into "null".
std::string ConfFloat64Text(double v) {
  if (!std::isfinite(v)) return "null";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[48];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string out;
  Render(&out, buf, r.ptr - buf, /*use_exp_below_m4=*/true, 21, 2);
  return out;
}

Error CheckRawJSON(std::string_view s) {
  simdjson::dom::parser parser;
  auto doc = json::Parse(parser, s);
  if (!doc.ok()) return Wrap(doc.error(), "invalid raw JSON value");
  return Error();
}

// Checking comes before writing, so a failure adds nothing to w.
Error WriteRaw(JsonWriter& w, std::string_view s) {
  if (Error err = CheckRawJSON(s)) return err;
  w.Raw(s);
  return Error();
}

Error WriteFiniteFloat(JsonWriter& w, double v) {
  if (!std::isfinite(v)) {
    return Errorf("json: unsupported value: %s", std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"));
  }
  w.Raw("");  // positions the separator
  // The digits bypass the writer and go straight into its buffer, so the empty Raw call has to
  // come first.
  AppendFloat64(w.buffer(), v);
  return Error();
}

Error TypeError(simdjson::dom::element e, std::string_view key, std::string_view what) {
  return Errorf("cannot read %s: expected %s, got %s", key, what, json::TypeName(e));
}

// The text is copied because the view points into memory owned by the parser.
Error ReadString(simdjson::dom::element e, std::string_view key, std::string* out) {
  if (e.is_null()) return Error();
  std::string_view s;
  if (e.get_string().get(s) != simdjson::SUCCESS) return TypeError(e, key, "string");
  out->assign(s);
  return Error();
}

Error ReadBool(simdjson::dom::element e, std::string_view key, bool* out) {
  if (e.is_null()) return Error();
  if (e.get_bool().get(*out) != simdjson::SUCCESS) return TypeError(e, key, "bool");
  return Error();
}

Error ReadDouble(simdjson::dom::element e, std::string_view key, double* out) {
  if (e.is_null()) return Error();
  if (e.get_double().get(*out) != simdjson::SUCCESS) return TypeError(e, key, "number");
  return Error();
}

// Fractional numbers and values beyond the int64 range are errors, not rounded or clamped.
Error ReadInt64(simdjson::dom::element e, std::string_view key, int64_t* out) {
  if (e.is_null()) return Error();
  if (e.get_int64().get(*out) != simdjson::SUCCESS) return TypeError(e, key, "integer");
  return Error();
}

Error ReadStringList(simdjson::dom::element e, std::string_view key,
                     std::vector<std::string>* out) {
  if (e.is_null()) return Error();
  simdjson::dom::array arr;
  if (e.get_array().get(arr) != simdjson::SUCCESS) return TypeError(e, key, "array");
  // Cleared only once e is known to be an array, so null or a wrong type keeps the old list. Null
  // items become empty strings: ["a",null] yields "a" and "".
  out->clear();
  for (simdjson::dom::element x : arr) {
    std::string s;
    if (Error err = ReadString(x, key, &s)) return err;
    out->push_back(std::move(s));
  }
  return Error();
}

}  // namespace tv::data::internal
