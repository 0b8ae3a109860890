#include "frame_table.h"

#include <algorithm>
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
};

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

}  // namespace

Result<std::string> FrameJSONToTable(std::string_view frame_json) {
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
    if (auto meta = json::Field(so, "meta")) absl::StrAppend(&out, "meta: ", json::Minify(*meta), "\n");
    if (auto fields = json::Field(so, "fields")) {
      array fa;
      if (fields->get_array().get(fa)) return Errorf("frame: schema.fields is not an array");
      for (element f : fa) {
        object fo;
        if (f.get_object().get(fo)) return Errorf("frame: a field is not an object");
        Column c;
        if (auto n = json::Field(fo, "name")) c.header = Scalar(*n);
        if (auto t = json::Field(fo, "type")) c.type = Scalar(*t);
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
    if (cols.empty()) {  // data without schema: numbered columns
      for (size_t i = 0; i < per_field.size(); ++i) cols.push_back({absl::StrCat("#", i), "", {}});
    }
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
      std::vector<int64_t> ns(cells.size(), 0);
      if (nanos && nanos->is_array()) {
        element fn;
        if (!nanos->at(i).get(fn) && fn.is_array()) {
          size_t r = 0;
          for (element n : array(fn)) {
            int64_t x = 0;
            if (r < ns.size() && !n.get_int64().get(x)) ns[r] = x;
            ++r;
          }
        }
      }
      for (size_t r = 0; r < cells.size(); ++r) {
        text[r] = cols[i].type == "time" && !cells[r].is_null() ? TimeCell(cells[r], ns[r])
                                                                 : Scalar(cells[r]);
      }
      if (entities && entities->is_array()) {
        element fe;
        object eo;
        if (!entities->at(i).get(fe) && !fe.get_object().get(eo)) {
          for (auto [kind, rows] : eo) {
            std::string word = kind == "Inf" ? "+Inf" : kind == "NegInf" ? "-Inf" : "NaN";
            if (!rows.is_array()) continue;
            for (element row : array(rows)) {
              int64_t r = -1;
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

  size_t rows = 0;
  for (const auto& c : cols) rows = std::max(rows, c.cells.size());
  std::vector<size_t> width;
  for (const auto& c : cols) {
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
  absl::StrAppend(&out, "(", rows, rows == 1 ? " row" : " rows", ")\n");
  return out;
}

}  // namespace tv::host
