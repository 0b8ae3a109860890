/*
 * Converts frame metadata to and from JSON and sorts frame type names into families. Writing
 * appends one object to the caller's JsonWriter and reading fills a FrameMeta from an already
 * parsed element, so both can work inside a larger document; two string-based functions wrap them
 * for metadata on its own. Both directions stop at the first error, which can leave a half-written
 * object or a half-filled struct with the caller. Notice severity travels as a word, while the
 * inspect tab travels as its number.
 */
#include "sdk/data/frame_meta.h"

#include "absl/strings/str_cat.h"
#include "core/json_read.h"
#include "sdk/data/json_util.h"

namespace tv::data {

using internal::ReadString;
using internal::TypeError;
using simdjson::dom::element;

bool IsKnownType(std::string_view t) {
  return IsTimeSeries(t) || IsNumeric(t) || IsLogs(t);
}
bool IsTimeSeries(std::string_view t) {
  return t == kFrameTypeTimeSeriesWide || t == kFrameTypeTimeSeriesLong ||
         t == kFrameTypeTimeSeriesMany || t == kFrameTypeTimeSeriesMulti;
}
bool IsNumeric(std::string_view t) {
  return t == kFrameTypeNumericWide || t == kFrameTypeNumericMulti ||
         t == kFrameTypeNumericLong;
}
bool IsLogs(std::string_view t) { return t == kFrameTypeLogLines; }
// "log-lines" also gives "", so an empty result does not mean the type is unknown; IsKnownType
// answers that.
std::string_view Kind(std::string_view t) {
  if (IsTimeSeries(t)) return "timeseries";
  if (IsNumeric(t)) return "numeric";
  return "";
}

std::string FrameTypeVersion::String() const { return absl::StrCat(major, ".", minor); }

std::string_view NoticeSeverityString(NoticeSeverity s) {
  switch (s) {
    case NoticeSeverityInfo: return "info";
    case NoticeSeverityWarning: return "warning";
    case NoticeSeverityError: return "error";
  }
  return "";
}

Result<NoticeSeverity> ParseNoticeSeverity(std::string_view s) {
  if (s == "info") return NoticeSeverityInfo;
  if (s == "warning") return NoticeSeverityWarning;
  if (s == "error") return NoticeSeverityError;
  return Errorf("unrecognized notice severity %s", s);
}

std::string_view InspectTypeString(InspectType t) {
  switch (t) {
    case InspectTypeNone: return "";
    case InspectTypeMeta: return "meta";
    case InspectTypeError: return "error";
    case InspectTypeData: return "data";
    case InspectTypeStats: return "stats";
  }
  return "";
}

// After an error the writer still holds an open object, so the caller must throw its text away.
Error WriteFrameMetaJSON(JsonWriter& w, const FrameMeta& m) {
  w.BeginObject();
  if (!m.type.empty()) w.Key("type").String(m.type);
  // A zero version is written too, as [0,0], so the result is never an empty object; version 1.2
  // becomes [1,2].
  w.Key("typeVersion").BeginArray().Uint(m.type_version.major).Uint(m.type_version.minor).EndArray();
  if (!m.path.empty()) w.Key("path").String(m.path);
  if (!m.path_separator.empty()) w.Key("pathSeparator").String(m.path_separator);
  if (!m.custom.bytes.empty()) {
    w.Key("custom");
    // The bytes are checked as JSON before they are copied in, because malformed text would break
    // the whole surrounding document.
    if (Error err = internal::WriteRaw(w, m.custom.bytes)) return err;
  }
  if (!m.stats.empty()) {
    w.Key("stats").BeginArray();
    for (const QueryStat& s : m.stats) {
      if (Error err = WriteQueryStatJSON(w, s)) return err;
    }
    w.EndArray();
  }
  if (!m.notices.empty()) {
    w.Key("notices").BeginArray();
    for (const Notice& n : m.notices) {
      w.BeginObject();
      w.Key("severity").String(NoticeSeverityString(n.severity));
      w.Key("text").String(n.text);
      if (!n.link.empty()) w.Key("link").String(n.link);
      // Zero is left out, and a reader that misses the key keeps the default InspectTypeNone, so
      // nothing is lost.
      if (n.inspect != 0) w.Key("inspect").Int(n.inspect);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!m.channel.empty()) w.Key("channel").String(m.channel);
  if (!m.preferred_visualization.empty()) {
    w.Key("preferredVisualisationType").String(m.preferred_visualization);
  }
  if (!m.preferred_visualization_plugin_id.empty()) {
    w.Key("preferredVisualisationPluginId").String(m.preferred_visualization_plugin_id);
  }
  if (!m.executed_query_string.empty()) {
    w.Key("executedQueryString").String(m.executed_query_string);
  }
  if (!m.data_topic.empty()) w.Key("dataTopic").String(m.data_topic);
  if (!m.unique_row_id_fields.empty()) {
    w.Key("uniqueRowIdFields").BeginArray();
    for (int64_t i : m.unique_row_id_fields) w.Int(i);
    w.EndArray();
  }
  w.EndObject();
  return Error();
}

Result<std::string> FrameMetaToJSON(const FrameMeta& m) {
  JsonWriter w;
  if (Error err = WriteFrameMetaJSON(w, m)) return err;
  return w.Take();
}

namespace {

// Expects a fresh Notice: a missing or null member keeps the value already there, so {} reads as
// an info notice without text.
Error ReadNotice(element e, Notice* n) {
  simdjson::dom::object o;
  if (e.get_object().get(o) != simdjson::SUCCESS) return TypeError(e, "notices", "object");
  // The null test is needed here because ReadString accepts null and would leave s empty, which
  // ParseNoticeSeverity rejects. Text and link need no such test, since for them an unchanged
  // value is the wanted result.
  if (auto v = json::Field(o, "severity"); v && !v->is_null()) {
    std::string s;
    if (Error err = ReadString(*v, "severity", &s)) return err;
    auto sev = ParseNoticeSeverity(s);
    if (!sev.ok()) return sev.error();
    n->severity = *sev;
  }
  if (auto v = json::Field(o, "text")) {
    if (Error err = ReadString(*v, "text", &n->text)) return err;
  }
  if (auto v = json::Field(o, "link")) {
    if (Error err = ReadString(*v, "link", &n->link)) return err;
  }
  if (auto v = json::Field(o, "inspect"); v && !v->is_null()) {
    int64_t i = 0;
    if (Error err = internal::ReadInt64(*v, "inspect", &i)) return err;
    n->inspect = static_cast<InspectType>(i);
  }
  return Error();
}

}  // namespace

// Pass a fresh FrameMeta: absent members are not reset and the lists are appended to, so reading
// twice into one struct would double its notices. A null member counts as absent, but null in
// place of the whole object is an error.
Error ReadFrameMetaJSON(element e, FrameMeta* m) {
  simdjson::dom::object o;
  if (e.get_object().get(o) != simdjson::SUCCESS) return TypeError(e, "meta", "object");
  // A new plain string member needs an entry here and a matching write in WriteFrameMetaJSON under
  // the same key.
  const std::pair<const char*, std::string*> strings[] = {
      {"type", &m->type},
      {"path", &m->path},
      {"pathSeparator", &m->path_separator},
      {"channel", &m->channel},
      {"preferredVisualisationType", &m->preferred_visualization},
      {"preferredVisualisationPluginId", &m->preferred_visualization_plugin_id},
      {"executedQueryString", &m->executed_query_string},
      {"dataTopic", &m->data_topic}};
  for (const auto& [k, dst] : strings) {
    if (auto v = json::Field(o, k)) {
      if (Error err = ReadString(*v, k, dst)) return err;
    }
  }
  if (auto v = json::Field(o, "typeVersion"); v && !v->is_null()) {
    simdjson::dom::array a;
    uint64_t major = 0, minor = 0;
    // The size test comes first so that at(0) and at(1) exist. The range tests keep the later
    // casts from wrapping: 4294967296 is refused instead of turning into 0. Negative numbers fail
    // in get_uint64.
    if (v->get_array().get(a) != simdjson::SUCCESS || a.size() != 2 ||
        a.at(0).get_uint64().get(major) != simdjson::SUCCESS ||
        a.at(1).get_uint64().get(minor) != simdjson::SUCCESS || major > UINT32_MAX ||
        minor > UINT32_MAX) {
      return TypeError(*v, "typeVersion", "array of two unsigned integers");
    }
    m->type_version = {static_cast<uint32_t>(major), static_cast<uint32_t>(minor)};
  }
  // Kept as JSON text because parsed elements are only valid as long as their parser. Null leaves
  // the bytes empty, so it is not written back.
  if (auto v = json::Field(o, "custom"); v && !v->is_null()) m->custom.bytes = json::Minify(*v);
  if (auto v = json::Field(o, "stats"); v && !v->is_null()) {
    simdjson::dom::array a;
    if (v->get_array().get(a) != simdjson::SUCCESS) return TypeError(*v, "stats", "array");
    for (element se : a) {
      QueryStat s;
      if (Error err = ReadQueryStatJSON(se, &s)) return err;
      m->stats.push_back(std::move(s));
    }
  }
  if (auto v = json::Field(o, "notices"); v && !v->is_null()) {
    simdjson::dom::array a;
    if (v->get_array().get(a) != simdjson::SUCCESS) return TypeError(*v, "notices", "array");
    for (element ne : a) {
      Notice n;
      if (Error err = ReadNotice(ne, &n)) return err;
      m->notices.push_back(std::move(n));
    }
  }
  if (auto v = json::Field(o, "uniqueRowIdFields"); v && !v->is_null()) {
    simdjson::dom::array a;
    if (v->get_array().get(a) != simdjson::SUCCESS) {
      return TypeError(*v, "uniqueRowIdFields", "array");
    }
    for (element ie : a) {
      int64_t i = 0;
      // A null item passes ReadInt64 without touching i, so [3,null] is stored as 3 and 0.
      if (Error err = internal::ReadInt64(ie, "uniqueRowIdFields", &i)) return err;
      m->unique_row_id_fields.push_back(i);
    }
  }
  return Error();
}

// The parser owns the parsed document, so it has to stay alive until ReadFrameMetaJSON has copied
// everything into m.
Result<FrameMeta> FrameMetaFromJSON(std::string_view json) {
  simdjson::dom::parser parser;
  auto doc = json::Parse(parser, json);
  if (!doc.ok()) return doc.error();
  FrameMeta m;
  if (Error err = ReadFrameMetaJSON(*doc, &m)) return err;
  return m;
}

}  // namespace tv::data
