/*
 * Converts between the JSON body of a data query and the Query struct. GetQuery parses the body,
 * lets Unmarshal copy the known members into a Query, and then fills in the values that travel
 * outside the JSON. The parsed elements belong to the simdjson parser, so each reader copies what
 * it keeps before the parser goes out of scope. QueryToJSON goes the other way, writing only the
 * members that Unmarshal reads.
 */
#include "sdk/data/sqlutil/query.h"

#include <limits>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "core/json_read.h"
#include "sdk/errorsource/errorsource.h"

namespace tv::sqlutil {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

Error TypeError(element e, std::string_view member, std::string_view want) {
  return Errorf("cannot unmarshal %s into Query.%s of type %s", json::TypeName(e), member, want);
}

// A JSON string member; null leaves the target unchanged.
Error ReadString(element e, std::string_view member, std::string* out) {
  if (e.is_null()) return Error();
  std::string_view s;
  if (e.get(s) != simdjson::SUCCESS) return TypeError(e, member, "string");
  out->assign(s);
  return Error();
}

// A JSON null gives no fill setting at all, whereas an empty object gives one with its default
// mode and value. Null members inside the object likewise keep their defaults.
Result<std::optional<FillMissing>> ReadFillMissing(element e) {
  if (e.is_null()) return std::optional<FillMissing>();
  simdjson::dom::object obj;
  if (e.get(obj) != simdjson::SUCCESS) return TypeError(e, "fillMode", "FillMissing");
  FillMissing fm;
  if (auto m = json::Field(obj, "Mode"); m && !m->is_null()) {
    int64_t mode = 0;
    // The range is checked before the cast, so 3000000000 is refused instead of wrapping to a
    // negative int. Whether the number is a named FillMode is not checked here.
    if (m->get(mode) != simdjson::SUCCESS || mode < std::numeric_limits<int>::min() ||
        mode > std::numeric_limits<int>::max()) {
      return TypeError(*m, "fillMode.Mode", "int");
    }
    fm.Mode = static_cast<FillMode>(mode);
  }
  if (auto v = json::Field(obj, "Value"); v && !v->is_null()) {
    double value = 0;
    // Whole numbers are accepted too, as simdjson converts an integer to double on request.
    if (v->get(value) != simdjson::SUCCESS) return TypeError(*v, "fillMode.Value", "float64");
    fm.Value = value;
  }
  return std::optional<FillMissing>(fm);
}

// Stops at the first bad member and leaves the earlier ones set in q, so the caller must discard q
// on error. Members that are absent keep the defaults of Query.
Error Unmarshal(element root, Query* q) {
  if (root.is_null()) return Error();
  simdjson::dom::object obj;
  if (root.get(obj) != simdjson::SUCCESS) {
    return Errorf("cannot unmarshal %s into a value of type Query", json::TypeName(root));
  }
  if (auto e = json::Field(obj, "rawSql")) {
    if (Error err = ReadString(*e, "rawSql", &q->RawSQL)) return err;
  }
  if (auto e = json::Field(obj, "format")) {
    // Unlike the string members, a null format is not skipped: it sets the time series format.
    Result<FormatQueryOption> f = ReadFormatQueryOption(*e);
    if (!f.ok()) return f.error();
    q->Format = *f;
  }
  // Any kind of JSON value is taken, since the text is stored unparsed for later use.
  if (auto e = json::Field(obj, "connectionArgs")) q->ConnectionArgs = json::Minify(*e);
  if (auto e = json::Field(obj, "fillMode")) {
    Result<std::optional<FillMissing>> fm = ReadFillMissing(*e);
    if (!fm.ok()) return fm.error();
    q->FillMissing = *fm;
  }
  if (auto e = json::Field(obj, "schema")) {
    if (Error err = ReadString(*e, "schema", &q->Schema)) return err;
  }
  if (auto e = json::Field(obj, "table")) {
    if (Error err = ReadString(*e, "table", &q->Table)) return err;
  }
  if (auto e = json::Field(obj, "column")) {
    if (Error err = ReadString(*e, "column", &q->Column)) return err;
  }
  return Error();
}

}  // namespace

void WriteFormatQueryOption(JsonWriter& w, FormatQueryOption f) { w.Uint(f); }

Result<FormatQueryOption> ReadFormatQueryOption(element e) {
  if (e.is_null()) return FormatOptionTimeSeries;
  uint64_t n = 0;
  // Fractional, negative and larger than 32-bit numbers fail this test and end in the type error
  // of the string branch below. So 7 reports "invalid format value: 7 (max: 4)", while 1.0 reports
  // that it cannot be read as a string.
  if (e.type() != element_type::DOUBLE && e.get(n) == simdjson::SUCCESS &&
      n <= std::numeric_limits<uint32_t>::max()) {
    if (n > FormatOptionMulti) {
      return Errorf("invalid format value: %d (max: %d)", n, static_cast<int>(FormatOptionMulti));
    }
    return static_cast<FormatQueryOption>(n);
  }
  std::string_view s;
  if (e.get(s) != simdjson::SUCCESS) {
    return Errorf("cannot unmarshal %s into a value of type string", json::TypeName(e));
  }
  // Normalising first makes " Table " equal to "table", and a string of blanks counts as empty.
  // The final error shows this normalised text, not the original spelling.
  std::string text = absl::AsciiStrToLower(absl::string_view(s.data(), s.size()));
  absl::StripAsciiWhitespace(&text);
  if (text == "timeseries" || text == "0" || text.empty()) return FormatOptionTimeSeries;
  if (text == "table" || text == "1") return FormatOptionTable;
  if (text == "logs" || text == "2") return FormatOptionLogs;
  if (text == "traces" || text == "3") return FormatOptionTrace;
  if (text == "multi" || text == "4") return FormatOptionMulti;
  return Errorf("invalid format value: %s", text);
}

Result<FormatQueryOption> FormatQueryOptionFromJSON(std::string_view bytes) {
  // The parser owns the document behind root, so it has to live until the option has been read;
  // the returned option is a plain value.
  simdjson::dom::parser parser;
  Result<element> root = json::Parse(parser, bytes);
  if (!root.ok()) return root.error();
  return ReadFormatQueryOption(*root);
}

const Error& ErrorJSON() {
  static const Error e = Error::New("error unmarshaling query JSON to the Query Model");
  return e;
}

Result<Query> GetQuery(const backend::DataQuery& dq) {
  Query q;
  simdjson::dom::parser parser;
  Error err;
  Result<element> root = json::Parse(parser, dq.JSON);
  if (!root.ok()) {
    err = root.error();
  } else {
    err = Unmarshal(*root, &q);
  }
  if (err) {
    // Both the sentinel and the underlying error become causes, so a caller can match either one.
    // The partly filled q is dropped.
    return backend::DownstreamError(
        Error::WithCauses(absl::StrCat(ErrorJSON().Text(), ": ", err.Text()), {ErrorJSON(), err}));
  }
  // These come from the request itself, so members of the same meaning inside the JSON body have
  // no effect.
  q.RefID = dq.RefID;
  q.Interval = dq.Interval;
  q.TimeRange = dq.TimeRange;
  q.MaxDataPoints = dq.MaxDataPoints;
  return q;
}

// RefID, Interval, TimeRange and MaxDataPoints are not written, so a query read back from this
// text needs them supplied by its DataQuery.
std::string QueryToJSON(const Query& q) {
  JsonWriter w;
  w.BeginObject();
  w.Key("rawSql").String(q.RawSQL);
  w.Key("format");
  WriteFormatQueryOption(w, q.Format);
  w.Key("connectionArgs");
  // The raw text is inserted unchanged and must be valid JSON. Empty text would leave the key
  // without a value, hence the explicit null.
  if (q.ConnectionArgs.empty()) {
    w.Null();
  } else {
    w.Raw(q.ConnectionArgs);
  }
  if (q.FillMissing) {
    w.Key("fillMode").BeginObject();
    w.Key("Mode").Int(q.FillMissing->Mode);
    w.Key("Value").Double(q.FillMissing->Value);
    w.EndObject();
  }
  if (!q.Schema.empty()) w.Key("schema").String(q.Schema);
  if (!q.Table.empty()) w.Key("table").String(q.Table);
  if (!q.Column.empty()) w.Key("column").String(q.Column);
  w.EndObject();
  return w.Take();
}

}  // namespace tv::sqlutil
