/*
 * Renders a data frame's JSON as a text table. FrameJSONToTable makes one Column per schema field,
 * turns each value array into cell texts, overwrites the cells that the entities name, and only
 * then measures widths and prints. ReadableMeta writes the metadata lines, with StatValue and
 * SignificantDigits shaping the numbers. The simdjson getters used throughout return an error code
 * that is true on failure, so "if (x.get(y))" is the failure branch.
 */
#include "frame_table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "core/json_read.h"
#include "core/text.h"

namespace tv::host {

namespace {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;

struct Column {
  std::string header;
  std::string type;
  std::vector<std::string> cells;
  // Set from the schema's typeInfo; columns made without a schema keep false, so their numbers are
  // never shortened.
  bool is_float = false;
};

// A string appears without its JSON quotes; every other value is its compact JSON, so a null shows
// as "null".
std::string Scalar(element v) {
  std::string_view s;
  if (!v.get_string().get(s)) return std::string(s);
  return json::Minify(v);
}

std::string TimeCell(element v, int64_t nanos) {
  int64_t ms = 0;
  if (v.get_int64().get(ms)) return Scalar(v);
  absl::Time t = absl::FromUnixMillis(ms) + absl::Nanoseconds(nanos);
  return FormatRFC3339Nano(t, absl::UTCTimeZone());
}

// A float in at most digits significant digits, as printf's %g writes it.
std::string FloatCell(element v, int digits) {
  double d = 0;
  if (v.get_double().get(d)) return Scalar(v);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*g", digits, d);
  return buf;
}

// A missing typeInfo, or one of another shape, leaves the name empty, and the field then counts as
// not floating-point.
bool IsFloatField(object field) {
  std::string_view frame;
  if (auto info = json::Field(field, "typeInfo")) {
    object io;
    if (!info->get_object().get(io)) {
      if (auto f = json::Field(io, "frame"); f && f->get_string().get(frame)) frame = "";
    }
  }
  return frame == "float64" || frame == "float32";
}

// v in three significant digits without the zeros that end a fraction ("2", "1.5", "10.5").
std::string Short(double v) {
  std::string s = SignificantDigits(v, 3);
  // Zeros are cut only behind a decimal point; without this test "100" would shrink to "1". For 2
  // the text "2.00" becomes "2." and then "2".
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

// A statistic's value in its unit.
std::string StatValue(double v, std::string_view unit) {
  if (unit == "bytes" || unit == "decbytes") {
    static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB", "PB"};
    if (std::fabs(v) < 1000) return absl::StrCat(Short(v), " B");
    double x = v;
    size_t i = 0;
    // Each further division moves one unit up: 12345678 becomes 12345.678 kB, then 12.345678 MB,
    // shown as "12.3 MB". The bound on i keeps the index inside kUnits, so very large values stay
    // in PB.
    for (x /= 1000; std::fabs(x) >= 1000 && i + 1 < std::size(kUnits); ++i) x /= 1000;
    return absl::StrCat(Short(x), " ", kUnits[i]);
  }
  if (unit == "ms" || unit == "s") {
    // Both units go through milliseconds so that one threshold serves them: 0.25 s shows as "250
    // ms", and 1520 ms as "1.52 s".
    const double ms = unit == "s" ? v * 1000 : v;
    if (std::fabs(ms) < 1000) return absl::StrCat(Short(ms), " ms");
    return absl::StrCat(Short(ms / 1000), " s");
  }
  if (unit == "currencyUSD")
    return absl::StrCat(v < 0 ? "-$" : "$", SignificantDigits(std::fabs(v), 4));
  if (unit == "bool_yes_no") return v != 0 ? "yes" : "no";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return unit.empty() || unit == "none" ? std::string(buf)
                                        : absl::StrCat(buf, " ", std::string(unit));
}

}  // namespace

// Finds the decimal exponent of v and derives from it how many places to print. For
// 4.76837158203125e-05 and 4 digits the exponent is -5, so 4 - 1 + 5 = 8 places give "0.00004768".
// Digits before the point are never dropped: 12345 with 3 digits stays "12345".
std::string SignificantDigits(double v, int digits) {
  // Infinities, NaN and zero must leave before the logarithm, whose result for them could not be
  // converted to an int.
  if (!std::isfinite(v)) return FormatFloat(v);
  if (v == 0) return "0";
  digits = std::max(digits, 1);
  const int exponent = static_cast<int>(std::floor(std::log10(std::fabs(v))));
  int decimals = std::max(0, digits - 1 - exponent);
  // Leaves room for the largest double, which has 309 digits before the point.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  // Rounding up may add a digit in front (9.9996 -> 10.000): drop one behind.
  const double rounded = std::fabs(std::strtod(buf, nullptr));
  // Formats v itself again rather than cutting the text: with 4 digits, 9.9996 first gives
  // "10.000" at three places, then "10.00" at two.
  if (decimals > 0 && rounded >= std::pow(10.0, exponent + 1)) {
    std::snprintf(buf, sizeof buf, "%.*f", decimals - 1, v);
  }
  return buf;
}

std::string ReadableMeta(object meta) {
  std::string out;
  auto line = [&](std::string_view name, std::string_view value) {
    absl::StrAppend(&out, "  ", std::string(name), ": ", std::string(value), "\n");
  };
  if (auto q = json::Field(meta, "executedQueryString")) line("executed query", Scalar(*q));
  object custom;
  auto c = json::Field(meta, "custom");
  // custom is filled only when this is true. A custom member of another shape is printed whole by
  // the last loop instead.
  const bool custom_object = c && !c->get_object().get(custom);
  if (custom_object) {
    if (auto id = json::Field(custom, "queryID")) line("query ID", Scalar(*id));
    if (auto st = json::Field(custom, "status")) line("status", Scalar(*st));
  }
  if (auto stats = json::Field(meta, "stats"); stats && stats->is_array()) {
    for (element st : array(*stats)) {
      object so;
      if (st.get_object().get(so)) continue;
      std::string name = "statistic";
      std::string unit;
      if (auto n = json::Field(so, "displayName")) name = Scalar(*n);
      if (auto u = json::Field(so, "unit")) unit = Scalar(*u);
      double v = 0;
      auto value = json::Field(so, "value");
      // A missing value prints "null", and one that is not a number prints as sent, so the
      // statistic still gets its line.
      if (!value || value->get_double().get(v)) {
        line(name, value ? Scalar(*value) : "null");
      } else {
        line(name, StatValue(v, unit));
      }
    }
  }
  if (auto notices = json::Field(meta, "notices"); notices && notices->is_array()) {
    for (element n : array(*notices)) {
      object no;
      if (n.get_object().get(no)) continue;
      std::string severity = "info";
      if (auto sv = json::Field(no, "severity")) severity = Scalar(*sv);
      auto text = json::Field(no, "text");
      line(severity, text ? Scalar(*text) : "");
    }
  }
  std::string type;
  if (auto t = json::Field(meta, "type")) type = Scalar(*t);
  if (auto tv = json::Field(meta, "typeVersion"); tv && tv->is_array()) {
    const std::string version = json::Minify(*tv);
    // The comparison is with minified JSON, hence no blank after the comma. Version [0,0] is left
    // out; any other follows the type, or stands alone when there is no type.
    if (version != "[0,0]") absl::StrAppend(&type, type.empty() ? "" : " ", "version ", version);
  }
  if (!type.empty()) line("type", type);
  // Prints the members not dealt with above, so an unfamiliar metadata member still shows up.
  for (auto [key, value] : meta) {
    if (key == "executedQueryString" || key == "stats" || key == "notices" || key == "type" ||
        key == "typeVersion") {
      continue;
    }
    if (key == "custom" && custom_object) {
      for (auto [ckey, cvalue] : custom) {
        if (ckey == "queryID" || ckey == "status") continue;
        line("custom " + std::string(ckey), json::Minify(cvalue));
      }
      continue;
    }
    line(key, json::Minify(value));
  }
  return out;
}

Result<std::string> FrameJSONToTable(std::string_view frame_json, const TableOptions& opts) {
  // Owns the memory that the parsed elements point into, so it must live until all cells have been
  // copied into strings.
  simdjson::dom::parser parser;
  auto doc = json::Parse(parser, frame_json);
  if (!doc.ok()) return Wrap(doc.error(), "frame is not valid JSON");
  object root;
  if (doc->get_object().get(root)) return Errorf("frame: want a JSON object");

  std::string out = "frame";
  std::vector<Column> cols;
  if (auto schema = json::Field(root, "schema")) {
    object so;
    if (schema->get_object().get(so)) return Errorf("frame: schema is not an object");
    if (auto name = json::Field(so, "name")) absl::StrAppend(&out, " ", Quote(Scalar(*name)));
    if (auto ref = json::Field(so, "refId")) absl::StrAppend(&out, " refId=", Scalar(*ref));
    out += "\n";
    if (auto meta = json::Field(so, "meta")) {
      object mo;
      // Metadata that is not an object cannot be split into lines and falls back to the JSON form,
      // even when the readable form was asked for.
      if (opts.readable_meta && !meta->get_object().get(mo)) {
        out += ReadableMeta(mo);
      } else {
        absl::StrAppend(&out, "meta: ", json::Minify(*meta), "\n");
      }
    }
    if (auto fields = json::Field(so, "fields")) {
      array fa;
      if (fields->get_array().get(fa)) return Errorf("frame: schema.fields is not an array");
      for (element f : fa) {
        object fo;
        if (f.get_object().get(fo)) return Errorf("frame: a field is not an object");
        Column c;
        c.is_float = IsFloatField(fo);
        if (auto n = json::Field(fo, "name")) c.header = Scalar(*n);
        if (auto t = json::Field(fo, "type")) c.type = Scalar(*t);
        // The "?" goes only into the header; c.type stays empty, so the cells are not taken for
        // times.
        c.header += " (" + (c.type.empty() ? std::string("?") : c.type) + ")";
        if (auto labels = json::Field(fo, "labels")) c.header += " " + json::Minify(*labels);
        cols.push_back(std::move(c));
      }
    }
  } else {
    out += "\n";
  }

  if (auto data = json::Field(root, "data")) {
    object dobj;
    if (data->get_object().get(dobj)) return Errorf("frame: data is not an object");
    array values;
    if (auto v = json::Field(dobj, "values"); !v || v->get_array().get(values)) {
      return Errorf("frame: data.values is missing or not an array");
    }
    std::vector<array> per_field;
    for (element col : values) {
      array a;
      if (col.get_array().get(a)) return Errorf("frame: data.values holds a non-array");
      per_field.push_back(a);
    }
    // The columns are named "#0", "#1" and so on. Their type is empty, so times stay plain
    // millisecond numbers.
    if (cols.empty()) {  // data without schema: numbered columns
      for (size_t i = 0; i < per_field.size(); ++i)
        cols.push_back({absl::StrCat("#", i), "", {}, false});
    }
    // The loop below uses one index for both lists, so their lengths must agree.
    if (per_field.size() != cols.size()) {
      return Errorf("frame: %d value arrays for %d fields", static_cast<int>(per_field.size()),
                    static_cast<int>(cols.size()));
    }
    auto entities = json::Field(dobj, "entities");
    auto nanos = json::Field(dobj, "nanos");
    for (size_t i = 0; i < cols.size(); ++i) {
      std::vector<element> cells;
      for (element v : per_field[i]) cells.push_back(v);
      std::vector<std::string> text(cells.size());
      // Starts at zero, so rows without a nanosecond entry keep their plain millisecond time.
      std::vector<int64_t> ns(cells.size(), 0);
      if (nanos && nanos->is_array()) {
        element fn;
        if (!nanos->at(i).get(fn) && fn.is_array()) {
          size_t r = 0;
          for (element n : array(fn)) {
            int64_t x = 0;
            if (r < ns.size() && !n.get_int64().get(x)) ns[r] = x;
            // Counts entries that are not integers too, so the later ones stay matched to their
            // rows.
            ++r;
          }
        }
      }
      for (size_t r = 0; r < cells.size(); ++r) {
        if (cols[i].type == "time" && !cells[r].is_null()) {
          text[r] = TimeCell(cells[r], ns[r]);
        } else if (cols[i].is_float && opts.digits > 0 && !cells[r].is_null()) {
          text[r] = FloatCell(cells[r], opts.digits);
        } else {
          text[r] = Scalar(cells[r]);
        }
      }
      // Must run after the cells are filled, because it replaces their text: JSON numbers cannot
      // express NaN or infinities. An entry {"Inf":[2]} puts "+Inf" into the third row.
      if (entities && entities->is_array()) {
        element fe;
        object eo;
        if (!entities->at(i).get(fe) && !fe.get_object().get(eo)) {
          for (auto [kind, rows] : eo) {
            std::string word = kind == "Inf" ? "+Inf" : kind == "NegInf" ? "-Inf" : "NaN";
            if (!rows.is_array()) continue;
            for (element row : array(rows)) {
              int64_t r = -1;
              // Row numbers that are negative or past the column's end are ignored, which keeps
              // the write inside text.
              if (!row.get_int64().get(r) && r >= 0 && static_cast<size_t>(r) < text.size()) {
                text[r] = word;
              }
            }
          }
        }
      }
      cols[i].cells = std::move(text);
    }
  }

  // Columns may differ in length. The longest sets the row count, and shorter ones get blank
  // cells.
  size_t rows = 0;
  for (const auto& c : cols) rows = std::max(rows, c.cells.size());
  std::vector<size_t> width;
  for (const auto& c : cols) {
    // Covers the header and every cell, so the unsigned subtraction that pads a line cannot wrap
    // around.
    size_t w = c.header.size();
    for (const auto& cell : c.cells) w = std::max(w, cell.size());
    width.push_back(w);
  }
  auto line = [&](auto cell_of) {
    std::string l;
    for (size_t i = 0; i < cols.size(); ++i) {
      std::string cell = cell_of(i);
      l += i == 0 ? "| " : " | ";
      l += cell;
      l.append(width[i] - cell.size(), ' ');
    }
    if (!cols.empty()) l += " |";
    return l + "\n";
  };
  if (!cols.empty()) {
    out += line([&](size_t i) { return cols[i].header; });
    out += line([&](size_t i) { return std::string(width[i], '-'); });
    for (size_t r = 0; r < rows; ++r) {
      out += line([&](size_t i) { return r < cols[i].cells.size() ? cols[i].cells[r] : ""; });
    }
  }
  // The count is printed even when there are no columns, as "(0 rows)".
  absl::StrAppend(&out, "(", rows, rows == 1 ? " row" : " rows", ")\n");
  return out;
}

}  // namespace tv::host
