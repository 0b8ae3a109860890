/*
 * Converts field configurations, with their mappings, thresholds and links, and query statistics
 * to and from JSON. Writers append to a shared JsonWriter and mostly leave out empty or unset
 * members; an error part way leaves its objects open, so the text must then be dropped. Readers
 * walk a parsed simdjson tree and fill the caller's struct, where a missing member keeps the value
 * it had. One pair of member functions serves both FieldConfig and QueryStat, which adds a value
 * to the same object. The functions that take JSON text parse it with a local parser and return
 * structs that own copies of what they read.
 */
#include "sdk/data/field_config.h"

#include <cmath>
#include <limits>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "core/json_read.h"
#include "core/text.h"
#include "sdk/data/json_util.h"

namespace tv::data {

using internal::ReadBool;
using internal::ReadDouble;
using internal::ReadInt64;
using internal::ReadString;
using internal::ReadStringList;
using internal::TypeError;
using internal::WriteRaw;
using simdjson::dom::element;

namespace {

// Stands for a threshold without a usable value, and for the text "null" in ConfFloat64FromJSON.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// An empty string and an absent member are the same thing in the output: neither the key nor "" is
// written.
void StringIf(JsonWriter& w, const char* key, const std::string& s) {
  if (!s.empty()) w.Key(key).String(s);
}

// Writes just the array, [] when v is empty; the caller must have written the key.
void StringList(JsonWriter& w, const std::vector<std::string>& v) {
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

// Empty bytes mean "not set" and drop the key as well, since a key without a value would break the
// JSON.
Error RawIf(JsonWriter& w, const char* key, const RawJSON& raw) {
  if (raw.bytes.empty()) return Error();
  w.Key(key);
  return WriteRaw(w, raw.bytes);
}

Error RawMap(JsonWriter& w, const char* key, const std::map<std::string, RawJSON>& m) {
  if (m.empty()) return Error();
  w.Key(key).BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    if (v.bytes.empty()) {
      // The key is already out, so an entry without bytes still needs a value: {"a": 1, "b":
      // empty} becomes {"a":1,"b":null}.
      w.Null();
    } else if (Error err = WriteRaw(w, v.bytes)) {
      return err;
    }
  }
  w.EndObject();
  return Error();
}

void WriteResult(JsonWriter& w, const ValueMappingResult& r) {
  w.BeginObject();
  StringIf(w, "text", r.text);
  StringIf(w, "color", r.color);
  // Index 0 is left out, so the output does not tell it from an index that was never set.
  if (r.index != 0) w.Key("index").Int(r.index);
  w.EndObject();
}

Error WriteLinks(JsonWriter& w, const std::vector<DataLink>& links) {
  // The key and array are written even for no links; WriteConfigMembers checks for an empty list
  // first.
  w.Key("links").BeginArray();
  for (const DataLink& l : links) {
    w.BeginObject();
    StringIf(w, "title", l.title);
    if (l.target_blank) w.Key("targetBlank").Bool(true);
    StringIf(w, "url", l.url);
    if (l.internal) {
      const InternalDataLink& in = *l.internal;
      w.Key("internal").BeginObject();
      if (Error err = RawIf(w, "query", in.query)) return err;
      StringIf(w, "datasourceUid", in.datasource_uid);
      StringIf(w, "datasourceName", in.datasource_name);
      if (Error err = RawIf(w, "panelsState", in.panels_state)) return err;
      if (!in.transformations.empty()) {
        w.Key("transformations").BeginArray();
        for (const auto& t : in.transformations) {
          w.BeginObject();
          StringIf(w, "type", t.type);
          StringIf(w, "field", t.field);
          StringIf(w, "expression", t.expression);
          StringIf(w, "mapValue", t.map_value);
          w.EndObject();
        }
        w.EndArray();
      }
      if (in.time_range) {
        w.Key("timeRange").BeginObject();
        // Both ends are written in UTC. An absl::Time is a bare instant, so the offset a time was
        // read with is not kept.
        w.Key("from").String(FormatRFC3339Nano(in.time_range->from, absl::UTCTimeZone()));
        w.Key("to").String(FormatRFC3339Nano(in.time_range->to, absl::UTCTimeZone()));
        w.EndObject();
      }
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndArray();
  return Error();
}

// Writes the members of c into an object that is already open.
Error WriteConfigMembers(JsonWriter& w, const FieldConfig& c) {
  // Leaving the braces to the caller lets WriteQueryStatJSON add "value" after these members in
  // the same object.
  StringIf(w, "displayName", c.display_name);
  StringIf(w, "displayNameFromDS", c.display_name_from_ds);
  StringIf(w, "path", c.path);
  StringIf(w, "description", c.description);
  // These optionals have three states: an explicit false is written, and just the unset state is
  // left out. In the same way decimals of 0 is written below.
  if (c.filterable) w.Key("filterable").Bool(*c.filterable);
  if (c.writeable) w.Key("writeable").Bool(*c.writeable);
  StringIf(w, "unit", c.unit);
  if (c.decimals) w.Key("decimals").Uint(*c.decimals);
  // ConfFloat64ToJSON returns finished JSON text, so it goes in raw; String would put quotes
  // around it.
  if (c.min) w.Key("min").Raw(ConfFloat64ToJSON(*c.min));
  if (c.max) w.Key("max").Raw(ConfFloat64ToJSON(*c.max));
  // An interval of 0 counts as unset. Unlike the bounds above, writing this number can fail and
  // stop the whole config.
  if (c.interval != 0) {
    w.Key("interval");
    if (Error err = internal::WriteFiniteFloat(w, c.interval)) return err;
  }
  if (!c.mappings.empty()) {
    w.Key("mappings");
    WriteValueMappingsJSON(w, c.mappings);
  }
  if (c.thresholds) {
    w.Key("thresholds").BeginObject();
    // Once thresholds are present, mode and steps are both written, even when empty.
    w.Key("mode").String(c.thresholds->mode);
    w.Key("steps").BeginArray();
    for (const Threshold& t : c.thresholds->steps) WriteThresholdJSON(w, t);
    w.EndArray();
    w.EndObject();
  }
  if (Error err = RawMap(w, "color", c.color)) return err;
  if (!c.links.empty()) {
    if (Error err = WriteLinks(w, c.links)) return err;
  }
  StringIf(w, "noValue", c.no_value);
  // A type config without an enum part is written as "type":{}, which the reader turns back into a
  // present but empty type config.
  if (c.type_config) {
    w.Key("type").BeginObject();
    if (c.type_config->enum_config) {
      const EnumFieldConfig& e = *c.type_config->enum_config;
      w.Key("enum").BeginObject();
      // The texts are written even as an empty list, while the three lists below appear just when
      // they have entries.
      w.Key("text");
      StringList(w, e.text);
      if (!e.color.empty()) StringList(w.Key("color"), e.color);
      if (!e.icon.empty()) StringList(w.Key("icon"), e.icon);
      if (!e.description.empty()) StringList(w.Key("description"), e.description);
      w.EndObject();
    }
    w.EndObject();
  }
  return RawMap(w, "custom", c.custom);
}

// ---- reading ----

Error ReadOptConf(element e, std::string_view key, std::optional<ConfFloat64>* out) {
  if (e.is_null()) return Error();  // an absent bound
  double d;
  // get_double also converts JSON integers, so 80 is read as 80.0; a quoted "80" is a type error.
  if (e.get_double().get(d) != simdjson::SUCCESS) return TypeError(e, key, "number");
  *out = d;
  return Error();
}

Error ReadRaw(element e, RawJSON* out) {
  // Stores the value as text of its own, which does not depend on the parser. The callers skip
  // null beforehand, so that an explicit null leaves the bytes empty and RawIf later omits the
  // member.
  out->bytes = json::Minify(e);
  return Error();
}

Error ReadRawMap(element e, std::string_view key, std::map<std::string, RawJSON>* out) {
  // Null leaves the map as it was, while an object replaces its whole content. The type is checked
  // before the clear, so a wrong type does not lose the old entries.
  if (e.is_null()) return Error();
  simdjson::dom::object obj;
  if (e.get_object().get(obj) != simdjson::SUCCESS) return TypeError(e, key, "object");
  out->clear();
  // Assigning through operator[] means the last of several equal keys wins.
  for (auto [k, v] : obj) (*out)[std::string(k)] = RawJSON{json::Minify(v)};
  return Error();
}

Error ReadResult(element e, ValueMappingResult* out) {
  simdjson::dom::object obj;
  // A null result is accepted and leaves *out unchanged; anything else that is not an object is an
  // error.
  if (e.is_null()) return Error();
  if (e.get_object().get(obj) != simdjson::SUCCESS) return TypeError(e, "result", "object");
  if (auto v = json::Field(obj, "text")) {
    if (Error err = ReadString(*v, "text", &out->text)) return err;
  }
  if (auto v = json::Field(obj, "color")) {
    if (Error err = ReadString(*v, "color", &out->color)) return err;
  }
  if (auto v = json::Field(obj, "index")) {
    if (Error err = ReadInt64(*v, "index", &out->index)) return err;
  }
  return Error();
}

Error ReadTime(element e, std::string_view key, absl::Time* out) {
  std::string s;
  if (Error err = ReadString(e, key, &s)) return err;
  std::string why;
  // Takes any number of fractional digits and a numeric offset or Z:
  // "2024-05-01T12:00:00.25+02:00" becomes the instant 10:00:00.25 UTC.
  if (!absl::ParseTime("%Y-%m-%d%ET%H:%M:%E*S%Ez", s, out, &why)) {
    return Errorf("cannot read %s: %s is not an RFC 3339 time", key, Quote(s));
  }
  return Error();
}

Error ReadLinks(element e, std::vector<DataLink>* out) {
  if (e.is_null()) return Error();
  simdjson::dom::array arr;
  if (e.get_array().get(arr) != simdjson::SUCCESS) return TypeError(e, "links", "array");
  // From here on the old links are gone. Each link is added once it is complete, so after an error
  // *out holds the links that came before the bad one.
  out->clear();
  for (element le : arr) {
    DataLink l;
    simdjson::dom::object o;
    if (le.get_object().get(o) != simdjson::SUCCESS) return TypeError(le, "links", "object");
    if (auto v = json::Field(o, "title")) {
      if (Error err = ReadString(*v, "title", &l.title)) return err;
    }
    if (auto v = json::Field(o, "targetBlank")) {
      if (Error err = ReadBool(*v, "targetBlank", &l.target_blank)) return err;
    }
    if (auto v = json::Field(o, "url")) {
      if (Error err = ReadString(*v, "url", &l.url)) return err;
    }
    // An explicit null is treated like a missing member, so l.internal stays absent.
    if (auto iv = json::Field(o, "internal"); iv && !iv->is_null()) {
      simdjson::dom::object io;
      if (iv->get_object().get(io) != simdjson::SUCCESS) return TypeError(*iv, "internal", "object");
      InternalDataLink in;
      // Without the null test the text "null" would be stored as if it were a query.
      if (auto v = json::Field(io, "query"); v && !v->is_null()) {
        if (Error err = ReadRaw(*v, &in.query)) return err;
      }
      if (auto v = json::Field(io, "datasourceUid")) {
        if (Error err = ReadString(*v, "datasourceUid", &in.datasource_uid)) return err;
      }
      if (auto v = json::Field(io, "datasourceName")) {
        if (Error err = ReadString(*v, "datasourceName", &in.datasource_name)) return err;
      }
      if (auto v = json::Field(io, "panelsState"); v && !v->is_null()) {
        if (Error err = ReadRaw(*v, &in.panels_state)) return err;
      }
      if (auto v = json::Field(io, "transformations"); v && !v->is_null()) {
        simdjson::dom::array ta;
        if (v->get_array().get(ta) != simdjson::SUCCESS) {
          return TypeError(*v, "transformations", "array");
        }
        for (element te : ta) {
          simdjson::dom::object to;
          if (te.get_object().get(to) != simdjson::SUCCESS) {
            return TypeError(te, "transformations", "object");
          }
          LinkTransformationConfig t;
          // The table points into t, so it has to be built anew for each t, and t may be moved
          // away just after the loop below is done with it.
          const std::pair<const char*, std::string*> members[] = {
              {"type", &t.type},
              {"field", &t.field},
              {"expression", &t.expression},
              {"mapValue", &t.map_value}};
          for (const auto& [k, dst] : members) {
            if (auto mv = json::Field(to, k)) {
              if (Error err = ReadString(*mv, k, dst)) return err;
            }
          }
          in.transformations.push_back(std::move(t));
        }
      }
      if (auto v = json::Field(io, "timeRange"); v && !v->is_null()) {
        simdjson::dom::object ro;
        if (v->get_object().get(ro) != simdjson::SUCCESS) {
          return TypeError(*v, "timeRange", "object");
        }
        // An end that is missing from the object keeps the default of TimeRange; the range is
        // still stored.
        TimeRange tr;
        if (auto f = json::Field(ro, "from")) {
          if (Error err = ReadTime(*f, "from", &tr.from)) return err;
        }
        if (auto t = json::Field(ro, "to")) {
          if (Error err = ReadTime(*t, "to", &tr.to)) return err;
        }
        in.time_range = tr;
      }
      l.internal = std::move(in);
    }
    out->push_back(std::move(l));
  }
  return Error();
}

Error ReadConfigMembers(simdjson::dom::object o, FieldConfig* c) {
  // Members are looked up by key, so their order in the JSON does not matter and unknown ones are
  // ignored. The first bad member stops the reading, with the earlier ones already stored in *c.
  const std::pair<const char*, std::string*> strings[] = {
      {"displayName", &c->display_name}, {"displayNameFromDS", &c->display_name_from_ds},
      {"path", &c->path},                {"description", &c->description},
      {"unit", &c->unit},                {"noValue", &c->no_value}};
  for (const auto& [k, dst] : strings) {
    if (auto v = json::Field(o, k)) {
      if (Error err = ReadString(*v, k, dst)) return err;
    }
  }
  const std::pair<const char*, std::optional<bool>*> bools[] = {
      {"filterable", &c->filterable}, {"writeable", &c->writeable}};
  for (const auto& [k, dst] : bools) {
    if (auto v = json::Field(o, k); v && !v->is_null()) {
      // Read into a local first, so the optional is set just when the value really was a bool.
      bool b = false;
      if (Error err = ReadBool(*v, k, &b)) return err;
      *dst = b;
    }
  }
  if (auto v = json::Field(o, "decimals"); v && !v->is_null()) {
    uint64_t d = 0;
    // get_uint64 refuses negative numbers and 2.0; the range test keeps the cast from wrapping, as
    // 65536 would become 0.
    if (v->get_uint64().get(d) != simdjson::SUCCESS || d > 0xFFFF) {
      return TypeError(*v, "decimals", "unsigned 16-bit integer");
    }
    c->decimals = static_cast<uint16_t>(d);
  }
  // No null test is needed for the bounds, since ReadOptConf takes null as an absent bound.
  if (auto v = json::Field(o, "min")) {
    if (Error err = ReadOptConf(*v, "min", &c->min)) return err;
  }
  if (auto v = json::Field(o, "max")) {
    if (Error err = ReadOptConf(*v, "max", &c->max)) return err;
  }
  if (auto v = json::Field(o, "interval")) {
    if (Error err = ReadDouble(*v, "interval", &c->interval)) return err;
  }
  if (auto v = json::Field(o, "mappings"); v && !v->is_null()) {
    if (Error err = ReadValueMappingsJSON(*v, &c->mappings)) return err;
  }
  if (auto v = json::Field(o, "thresholds"); v && !v->is_null()) {
    simdjson::dom::object to;
    if (v->get_object().get(to) != simdjson::SUCCESS) return TypeError(*v, "thresholds", "object");
    // Filled completely before it is stored, so an error in a step leaves c->thresholds as it was.
    ThresholdsConfig tc;
    if (auto m = json::Field(to, "mode")) {
      if (Error err = ReadString(*m, "mode", &tc.mode)) return err;
    }
    if (auto s = json::Field(to, "steps"); s && !s->is_null()) {
      simdjson::dom::array sa;
      if (s->get_array().get(sa) != simdjson::SUCCESS) return TypeError(*s, "steps", "array");
      for (element se : sa) {
        Threshold t;
        if (Error err = ReadThresholdJSON(se, &t)) return err;
        tc.steps.push_back(std::move(t));
      }
    }
    c->thresholds = std::move(tc);
  }
  if (auto v = json::Field(o, "color")) {
    if (Error err = ReadRawMap(*v, "color", &c->color)) return err;
  }
  if (auto v = json::Field(o, "links")) {
    if (Error err = ReadLinks(*v, &c->links)) return err;
  }
  if (auto v = json::Field(o, "type"); v && !v->is_null()) {
    simdjson::dom::object to;
    if (v->get_object().get(to) != simdjson::SUCCESS) return TypeError(*v, "type", "object");
    FieldTypeConfig ftc;
    if (auto ev = json::Field(to, "enum"); ev && !ev->is_null()) {
      simdjson::dom::object eo;
      if (ev->get_object().get(eo) != simdjson::SUCCESS) return TypeError(*ev, "enum", "object");
      EnumFieldConfig ec;
      const std::pair<const char*, std::vector<std::string>*> lists[] = {
          {"text", &ec.text},
          {"color", &ec.color},
          {"icon", &ec.icon},
          {"description", &ec.description}};
      for (const auto& [k, dst] : lists) {
        if (auto lv = json::Field(eo, k)) {
          if (Error err = ReadStringList(*lv, k, dst)) return err;
        }
      }
      ftc.enum_config = std::move(ec);
    }
    // Stored even when there was no enum member, which keeps "type":{} distinct from no type at
    // all.
    c->type_config = std::move(ftc);
  }
  if (auto v = json::Field(o, "custom")) {
    if (Error err = ReadRawMap(*v, "custom", &c->custom)) return err;
  }
  return Error();
}

}  // namespace

std::string ConfFloat64ToJSON(ConfFloat64 v) { return internal::ConfFloat64Text(v); }

Result<ConfFloat64> ConfFloat64FromJSON(std::string_view json) {
  std::string trimmed(absl::StripAsciiWhitespace(absl::string_view(json.data(), json.size())));
  // Null means negative infinity here, whereas ReadOptConf takes null as no bound. The text is one
  // bare number: " 12.5 " gives 12.5, but a number in quotes fails because the quotes are part of
  // the text.
  if (trimmed == "null") return kNegInf;
  double d;
  if (!absl::SimpleAtod(trimmed, &d)) return Errorf("cannot parse %s as a float64", Quote(trimmed));
  return d;
}

void WriteThresholdJSON(JsonWriter& w, const Threshold& t) {
  w.BeginObject();
  // The value is written for every threshold, while an empty color or state is left out.
  w.Key("value").Raw(ConfFloat64ToJSON(t.value));
  StringIf(w, "color", t.color);
  StringIf(w, "state", t.state);
  w.EndObject();
}

// Each mapping becomes an object with a type and its options, for example
// {"type":"value","options":{"1":{"text":"up"}}}. ReadValueMappingsJSON expects the same shape, so
// the type names must stay in step with it.
void WriteValueMappingsJSON(JsonWriter& w, const ValueMappings& m) {
  w.BeginArray();
  for (const ValueMapping& vm : m) {
    w.BeginObject();
    if (const auto* v = std::get_if<ValueMapper>(&vm)) {
      w.Key("type").String("value");
      w.Key("options").BeginObject();
      for (const auto& [k, r] : v->values) {
        w.Key(k);
        WriteResult(w, r);
      }
      w.EndObject();
    } else if (const auto* r = std::get_if<RangeValueMapper>(&vm)) {
      w.Key("type").String("range");
      w.Key("options").BeginObject();
      // An open end of the range is shown by leaving out its key.
      if (r->from) w.Key("from").Raw(ConfFloat64ToJSON(*r->from));
      if (r->to) w.Key("to").Raw(ConfFloat64ToJSON(*r->to));
      w.Key("result");
      WriteResult(w, r->result);
      w.EndObject();
    } else {
      // Takes whatever the two tests above left over; a further kind of mapping needs a branch of
      // its own, or std::get throws here.
      const auto& s = std::get<SpecialValueMapper>(vm);
      w.Key("type").String("special");
      w.Key("options").BeginObject();
      w.Key("match").String(s.match);
      w.Key("result");
      WriteResult(w, s.result);
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndArray();
}

Error WriteFieldConfigJSON(JsonWriter& w, const FieldConfig& c) {
  w.BeginObject();
  if (Error err = WriteConfigMembers(w, c)) return err;
  w.EndObject();
  return Error();
}

Result<std::string> FieldConfigToJSON(const FieldConfig& c) {
  JsonWriter w;
  // On error w is dropped with its unfinished text, so callers get either a whole object or the
  // error.
  if (Error err = WriteFieldConfigJSON(w, c)) return err;
  return w.Take();
}

Error WriteQueryStatJSON(JsonWriter& w, const QueryStat& s) {
  w.BeginObject();
  if (Error err = WriteConfigMembers(w, s)) return err;
  // Written even when it is 0, unlike the interval among the config members.
  w.Key("value");
  if (Error err = internal::WriteFiniteFloat(w, s.value)) return err;
  w.EndObject();
  return Error();
}

Error ReadThresholdJSON(element e, Threshold* out) {
  simdjson::dom::object o;
  if (e.get_object().get(o) != simdjson::SUCCESS) return TypeError(e, "threshold", "object");
  // Set before the loop, so a value that is missing, null or not a number leaves the threshold at
  // negative infinity, below every finite value.
  out->value = kNegInf;
  for (auto [k, v] : o) {
    if (k == "value") {
      double d;
      if (v.get_double().get(d) == simdjson::SUCCESS) out->value = d;
    } else if (k == "color") {
      if (Error err = ReadString(v, "color", &out->color)) return err;
    } else if (k == "state") {
      if (Error err = ReadString(v, "state", &out->state)) return err;
    } else {
      // Stricter than the other readers here, which ignore unknown members: one unexpected key
      // fails the threshold, and with it the config that contains it.
      return Error::New("unexpected field: " + std::string(k));
    }
  }
  return Error();
}

Error ReadValueMappingsJSON(element e, ValueMappings* out) {
  simdjson::dom::array arr;
  // Null is a type error at this point. ReadConfigMembers filters it out beforehand, but
  // ValueMappingsFromJSON does not, so the text "null" fails there.
  if (e.get_array().get(arr) != simdjson::SUCCESS) return TypeError(e, "mappings", "array");
  out->clear();
  for (element me : arr) {
    simdjson::dom::object mo;
    if (me.get_object().get(mo) != simdjson::SUCCESS) return TypeError(me, "mappings", "object");
    std::string kind;
    if (auto t = json::Field(mo, "type")) {
      // The kind is read from the member's text with its quotes trimmed.
      kind = json::Minify(*t);
      // The length test keeps a lone quote from matching as both ends. For "range" the text has 7
      // characters with its quotes, and substr(1, 5) leaves range. A missing type leaves kind
      // empty and ends in the unknown type error.
      if (kind.size() >= 2 && kind.front() == '"' && kind.back() == '"') {
        kind = kind.substr(1, kind.size() - 2);
      }
    }
    std::optional<element> opts = json::Field(mo, "options");
    simdjson::dom::object oo;
    // False for options that are missing or null, which give a mapping with default contents; the
    // next line refuses options of any other type.
    bool have_opts = opts && opts->get_object().get(oo) == simdjson::SUCCESS;
    if (opts && !opts->is_null() && !have_opts) return TypeError(*opts, "options", "object");
    if (kind == "value") {
      ValueMapper vm;
      if (have_opts) {
        for (auto [k, v] : oo) {
          ValueMappingResult r;
          if (Error err = ReadResult(v, &r)) return err;
          // A repeated key replaces the earlier result, so the last one wins.
          vm.values[std::string(k)] = std::move(r);
        }
      }
      out->push_back(std::move(vm));
    } else if (kind == "range") {
      RangeValueMapper rm;
      if (have_opts) {
        if (auto v = json::Field(oo, "from")) {
          // Null or a missing member leaves this end of the range open.
          if (Error err = ReadOptConf(*v, "from", &rm.from)) return err;
        }
        if (auto v = json::Field(oo, "to")) {
          if (Error err = ReadOptConf(*v, "to", &rm.to)) return err;
        }
        if (auto v = json::Field(oo, "result")) {
          if (Error err = ReadResult(*v, &rm.result)) return err;
        }
      }
      out->push_back(std::move(rm));
    } else if (kind == "special") {
      SpecialValueMapper sm;
      if (have_opts) {
        if (auto v = json::Field(oo, "match")) {
          if (Error err = ReadString(*v, "match", &sm.match)) return err;
        }
        if (auto v = json::Field(oo, "result")) {
          if (Error err = ReadResult(*v, &sm.result)) return err;
        }
      }
      out->push_back(std::move(sm));
    } else {
      // One unknown kind fails the whole list, with the mappings before it left in *out.
      return Errorf("unknown mapping type: %s", kind);
    }
  }
  return Error();
}

Error ReadFieldConfigJSON(element e, FieldConfig* out) {
  simdjson::dom::object o;
  if (e.get_object().get(o) != simdjson::SUCCESS) return TypeError(e, "config", "object");
  return ReadConfigMembers(o, out);
}

Error ReadQueryStatJSON(element e, QueryStat* out) {
  simdjson::dom::object o;
  if (e.get_object().get(o) != simdjson::SUCCESS) return TypeError(e, "stats", "object");
  // Reads the config members from the same object that holds "value", the counterpart of
  // WriteQueryStatJSON.
  if (Error err = ReadConfigMembers(o, out)) return err;
  if (auto v = json::Field(o, "value")) return ReadDouble(*v, "value", &out->value);
  return Error();
}

Result<FieldConfig> FieldConfigFromJSON(std::string_view json) {
  // The parser owns the tree that doc refers to, so it must live until the reading is done; c
  // holds copies and can be returned.
  simdjson::dom::parser parser;
  auto doc = json::Parse(parser, json);
  if (!doc.ok()) return doc.error();
  FieldConfig c;
  if (Error err = ReadFieldConfigJSON(*doc, &c)) return err;
  return c;
}

Result<ValueMappings> ValueMappingsFromJSON(std::string_view json) {
  simdjson::dom::parser parser;
  auto doc = json::Parse(parser, json);
  if (!doc.ok()) return doc.error();
  // Filled locally, so mappings read before an error are dropped and the caller gets just the
  // error.
  ValueMappings m;
  if (Error err = ReadValueMappingsJSON(*doc, &m)) return err;
  return m;
}

Result<Threshold> ThresholdFromJSON(std::string_view json) {
  simdjson::dom::parser parser;
  auto doc = json::Parse(parser, json);
  if (!doc.ok()) return doc.error();
  Threshold t;
  // An empty object is accepted and gives a threshold at negative infinity.
  if (Error err = ReadThresholdJSON(*doc, &t)) return err;
  return t;
}

}  // namespace tv::data
