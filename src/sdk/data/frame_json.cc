/*
 * Writes frames as JSON objects and reads them back. An object has a "schema" part, which
 * describes the fields, and a "data" part, which holds one value array per field. What plain JSON
 * numbers cannot carry travels beside the values: NaN and infinities as row lists in "entities",
 * and the sub-millisecond part of times in "nanos". Reading follows the same path: the schema
 * creates empty typed fields, the values fill them, and the two side lists then correct individual
 * cells, so the schema has to come before the data. The public functions at the end turn standard
 * exceptions into returned errors.
 */
#include "sdk/data/frame_json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "absl/strings/str_cat.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "sdk/data/json_util.h"

namespace tv::data {

using simdjson::dom::element;

namespace {

// ---- writing ----

Error WriteSchema(JsonWriter& w, const Frame& frame) {
  w.BeginObject();
  // Empty names and ids are left out; the reader then keeps its empty defaults.
  if (!frame.name.empty()) w.Key("name").String(frame.name);
  if (!frame.ref_id.empty()) w.Key("refId").String(frame.ref_id);
  if (frame.meta) {
    w.Key("meta");
    if (Error err = WriteFrameMetaJSON(w, *frame.meta)) return err;
  }
  w.Key("fields").BeginArray();
  for (size_t k = 0; k < frame.fields.size(); ++k) {
    const Field* f = frame.fields[k].get();
    if (f == nullptr) return Errorf("frame's field at index %d is nil", k);
    w.BeginObject();
    if (!f->name.empty()) w.Key("name").String(f->name);
    w.Key("type").String(TypeFamily(f->Type()));
    w.Key("typeInfo").BeginObject();
    // The plain type name and the nullable flag are written separately. A nullable int64 field
    // gives "int64" and true, from which ReadSchema rebuilds type 7 and then 8. The "type" family
    // is for the host; the reader ignores it.
    w.Key("frame").String(ItemTypeString(NonNullableType(f->Type())));
    if (f->Nullable()) w.Key("nullable").Bool(true);
    w.EndObject();
    if (f->labels) {
      w.Key("labels");
      f->labels->WriteJSON(w);
    }
    if (f->config) {
      w.Key("config");
      if (Error err = WriteFieldConfigJSON(w, *f->config)) return err;
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return Error();
}

// Row indices of the special floats in one column, in ascending order because the column is
// written from row 0 upward.
struct Entities {
  std::vector<size_t> nan, inf, neg_inf;
  bool empty() const { return nan.empty() && inf.empty() && neg_inf.empty(); }
};

template <typename I>
void AppendInt(std::string* out, I v) {
  // The longest 64-bit integer text has 20 characters, sign included, so to_chars cannot run out
  // of room. It writes no terminator, hence the append up to r.ptr.
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out->append(b, r.ptr);
}

// Writes the elements of one column into an array that is already open (no separators written
// yet). Records special floats and time rests.
Error WriteColumnValues(std::string* out, const Field& f, size_t rows, Entities* ent,
                        std::vector<int64_t>* nanos, simdjson::dom::parser* parser) {
  return VisitVector(f.vector(), [&](const auto& v) -> Error {
    using T = typename std::decay_t<decltype(v)>::ElementType;
    for (size_t i = 0; i < rows; ++i) {
      if (i > 0) out->push_back(',');
      // Null cells are not recorded in ent, which is how a reader tells a null from a NaN: both
      // appear as null in the values, but only the NaN's row is listed.
      if (v.IsNull(i)) {
        out->append("null");
        continue;
      }
      const auto& x = v.Get(i);
      if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(x)) {
          ent->nan.push_back(i);
          // JSON has no NaN or infinity, so null holds the place and the row index goes into the
          // side list.
          out->append("null");
        } else if (x > std::numeric_limits<T>::max()) {
          ent->inf.push_back(i);
          out->append("null");
        } else if (x < -std::numeric_limits<T>::max()) {
          ent->neg_inf.push_back(i);
          out->append("null");
        } else if constexpr (std::is_same_v<T, float>) {
          // Floats keep their own formatter because widening to double first would print extra
          // digits: 0.1f would appear as 0.10000000149011612.
          internal::AppendFloat32(out, x);
        } else {
          internal::AppendFloat64(out, x);
        }
      } else if constexpr (std::is_same_v<T, bool>) {
        out->append(x ? "true" : "false");
      } else if constexpr (std::is_same_v<T, std::string>) {
        JsonWriter::AppendQuoted(out, x);
      } else if constexpr (std::is_same_v<T, Time>) {
        // Rounding down keeps the rest within 0..999999 for times before 1970 too. An instant of
        // 1500000 ns gives ms 1 and rest 500000; -1 ns gives ms -1 and rest 999999.
        int64_t ms = absl::ToUnixMillis(x.instant);  // rounds toward the infinite past
        int64_t rest = absl::ToInt64Nanoseconds(x.instant - absl::FromUnixMillis(ms));
        AppendInt(out, ms);
        if (rest != 0) {
          // The list is created at the first non-zero rest, with zeros for all rows, so rows
          // already passed are covered. A column of whole milliseconds keeps it empty, and
          // WriteData then writes null for that column.
          if (nanos->empty()) nanos->assign(rows, 0);
          (*nanos)[i] = rest;
        }
      } else if constexpr (std::is_same_v<T, RawJSON>) {
        // An empty raw value (the zero value) has no JSON form of its own: write null.
        if (x.empty()) {
          out->append("null");
        } else {
          // Parsing serves only as a check, since one malformed value would break the entire
          // document. The original text is what gets appended.
          simdjson::dom::element e;
          if (parser->parse(x.data(), x.size()).get(e) != simdjson::SUCCESS) {
            return Errorf("field %s row %d holds invalid JSON", Quote(f.name), i);
          }
          out->append(x);
        }
      } else if constexpr (std::is_same_v<T, EnumItemIndex>) {
        AppendInt(out, static_cast<uint16_t>(x));
      } else {
        AppendInt(out, x);
      }
    }
    return Error();
  });
}

Error WriteData(JsonWriter& w, const Frame& frame) {
  // Beyond giving the row count, RowLen rejects null entries and uneven columns, which allows the
  // plain dereference of each field below.
  Result<size_t> rows_or = frame.RowLen();
  if (!rows_or.ok()) return rows_or.error();
  size_t rows = *rows_or;
  size_t nf = frame.fields.size();
  std::vector<Entities> ents(nf);
  std::vector<std::vector<int64_t>> nanos(nf);
  bool any_ent = false, any_nanos = false;
  simdjson::dom::parser parser;
  w.BeginObject();
  w.Key("values").BeginArray();
  // Cells are appended straight to the writer's buffer. The writer opens and closes each column
  // array, while WriteColumnValues has to put in the commas between cells itself.
  std::string* out = w.buffer();
  for (size_t k = 0; k < nf; ++k) {
    w.BeginArray();
    if (Error err = WriteColumnValues(out, *frame.fields[k], rows, &ents[k], &nanos[k], &parser)) {
      return err;
    }
    w.EndArray();
    any_ent = any_ent || !ents[k].empty();
    any_nanos = any_nanos || !nanos[k].empty();
  }
  w.EndArray();
  // The side lists follow the values and appear only if at least one column needs them.
  if (any_ent) {
    w.Key("entities").BeginArray();
    for (const Entities& e : ents) {
      if (e.empty()) {
        // A column without special values still takes a slot, because the reader matches entries
        // to fields by position.
        w.Null();
        continue;
      }
      w.BeginObject();
      auto list = [&](const char* key, const std::vector<size_t>& rows_list) {
        // Only the kinds that occur are written, so a column with a single NaN in row 2 gives
        // {"NaN":[2]}.
        if (rows_list.empty()) return;
        w.Key(key).BeginArray();
        for (size_t r : rows_list) w.Uint(r);
        w.EndArray();
      };
      list("NaN", e.nan);
      list("Inf", e.inf);
      list("NegInf", e.neg_inf);
      w.EndObject();
    }
    w.EndArray();
  }
  if (any_nanos) {
    w.Key("nanos").BeginArray();
    for (const auto& n : nanos) {
      if (n.empty()) {
        w.Null();
        continue;
      }
      w.BeginArray();
      // All rows are written, zeros included, since the position in this list is the row number.
      for (int64_t x : n) w.Int(x);
      w.EndArray();
    }
    w.EndArray();
  }
  w.EndObject();
  return Error();
}

// On an error the writer is left with a half-written object, so callers must drop it and not take
// its text.
Error WriteFrame(JsonWriter& w, const Frame& frame, FrameInclude include) {
  w.BeginObject();
  if (include == IncludeAll || include == IncludeSchemaOnly) {
    w.Key("schema");
    if (Error err = WriteSchema(w, frame)) return err;
  }
  if (include == IncludeAll || include == IncludeDataOnly) {
    w.Key("data");
    if (Error err = WriteData(w, frame)) return err;
  }
  w.EndObject();
  return Error();
}

// ---- reading ----

Error ReadSchema(element e, Frame* frame) {
  simdjson::dom::object o;
  if (e.get_object().get(o) != simdjson::SUCCESS) return internal::TypeError(e, "schema", "object");
  // Fields are rebuilt from nothing, so a repeated "schema" key replaces the earlier fields
  // instead of adding to them.
  frame->fields.clear();
  for (auto [key, v] : o) {
    // Keys not handled here are skipped without an error, unlike in ReadFrame, where an unknown
    // key is refused.
    if (key == "name") {
      if (Error err = internal::ReadString(v, "name", &frame->name)) return err;
    } else if (key == "refId") {
      if (Error err = internal::ReadString(v, "refId", &frame->ref_id)) return err;
    } else if (key == "meta") {
      if (v.is_null()) continue;
      FrameMeta m;
      if (Error err = ReadFrameMetaJSON(v, &m)) return err;
      frame->meta = std::move(m);
    } else if (key == "fields") {
      if (v.is_null()) continue;
      simdjson::dom::array fa;
      if (v.get_array().get(fa) != simdjson::SUCCESS) {
        return internal::TypeError(v, "fields", "array");
      }
      for (element fe : fa) {
        simdjson::dom::object fo;
        if (fe.get_object().get(fo) != simdjson::SUCCESS) {
          return internal::TypeError(fe, "fields", "object");
        }
        // Collected first and turned into a field after the loop, because the keys of a field
        // object may come in any order.
        std::string name, item;
        bool nullable = false;
        std::optional<Labels> labels;
        std::optional<FieldConfig> config;
        for (auto [fk, fv] : fo) {
          if (fk == "name") {
            if (Error err = internal::ReadString(fv, "name", &name)) return err;
          } else if (fk == "typeInfo") {
            simdjson::dom::object ti;
            if (fv.get_object().get(ti) != simdjson::SUCCESS) {
              return internal::TypeError(fv, "typeInfo", "object");
            }
            for (auto [tk, tv] : ti) {
              if (tk == "frame") {
                if (Error err = internal::ReadString(tv, "frame", &item)) return err;
              } else if (tk == "nullable") {
                if (Error err = internal::ReadBool(tv, "nullable", &nullable)) return err;
              }
            }
          } else if (fk == "labels") {
            // A null leaves the labels absent, while an empty object gives a label set that is
            // present but empty.
            if (fv.is_null()) continue;
            simdjson::dom::object lo;
            if (fv.get_object().get(lo) != simdjson::SUCCESS) {
              return internal::TypeError(fv, "labels", "object");
            }
            labels.emplace();
            for (auto [lk, lv] : lo) {
              std::string s;
              // Null and non-string values are refused here, before ReadString sees them. If a
              // label key is repeated, the last value wins.
              if (lv.is_null() || lv.get_string().error() != simdjson::SUCCESS) {
                return internal::TypeError(lv, "labels", "string");
              }
              if (Error err = internal::ReadString(lv, "labels", &s)) return err;
              (*labels)[std::string(lk)] = std::move(s);
            }
          } else if (fk == "config") {
            if (fv.is_null()) continue;
            FieldConfig c;
            if (Error err = ReadFieldConfigJSON(fv, &c)) return err;
            config = std::move(c);
          }
        }
        bool found = false;
        FieldType t = FieldTypeFromItemTypeString(item, &found);
        // Also reached when "typeInfo" or its "frame" key is missing, as item is then still empty
        // and names no type.
        if (!found) return Errorf("unknown field type: %s", item);
        // NullableType leaves an already nullable type as it is, so "*int64" with the flag set is
        // still type 8.
        if (nullable) t = NullableType(t);
        // Starts with no rows; ReadValues adds them once the data part is reached.
        auto f = std::make_unique<Field>(NewVector(t, 0), std::move(name));
        f->labels = std::move(labels);
        f->config = std::move(config);
        frame->fields.push_back(std::move(f));
      }
    }
  }
  return Error();
}

// Reads through the widest integer of the same signedness and then checks the target range, so
// that a value is never cut silently: 300 for a uint8 field is an error, not 44.
template <typename I>
Error ReadInteger(element e, I* out) {
  if constexpr (std::is_signed_v<I>) {
    int64_t v;
    if (e.get_int64().get(v) != simdjson::SUCCESS) {
      return Errorf("cannot read %s as an integer", json::Minify(e));
    }
    if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max()) {
      return Errorf("value %d overflows the field's integer type", v);
    }
    *out = static_cast<I>(v);
  } else {
    uint64_t v;
    std::string_view s;
    // Only uint64 columns accept numbers written as strings. The whole string has to be digits
    // that fit: "12x" stops early and fails the end test, and an empty string is refused as well.
    if (std::is_same_v<I, uint64_t> && e.get_string().get(s) == simdjson::SUCCESS) {
      auto r = std::from_chars(s.data(), s.data() + s.size(), v);
      if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) {
        return Error::New("cannot parse string");
      }
    } else if (e.get_uint64().get(v) != simdjson::SUCCESS) {
      return Errorf("cannot read %s as an unsigned integer", json::Minify(e));
    }
    if (v > std::numeric_limits<I>::max()) {
      return Errorf("value %d overflows the field's integer type", v);
    }
    *out = static_cast<I>(v);
  }
  return Error();
}

// Reads one JSON element of a column into v.
template <typename V>
Error ReadElement(element e, V& v, const std::string& field_name) {
  using T = typename V::ElementType;
  if (e.is_null()) {
    // In nullable float columns a NaN arrives as null too; it is stored as a null here and
    // ReadEntities overwrites it later.
    if constexpr (V::kIsNullable) {
      v.AppendNull();
      return Error();
    } else if constexpr (std::is_floating_point_v<T>) {
      // Zero is a placeholder that keeps the row count right until ReadEntities sets the real
      // value. A null whose row is not listed there stays 0.
      v.AppendValue(T{});  // a NaN or infinity listed in "entities"
      return Error();
    } else if constexpr (std::is_same_v<T, RawJSON>) {
      v.AppendValue(RawJSON{"null"});  // the JSON value null itself
      return Error();
    } else {
      return Errorf("null in non-nullable field %s", Quote(field_name));
    }
  }
  T x{};
  if constexpr (std::is_same_v<T, bool>) {
    if (e.get_bool().get(x) != simdjson::SUCCESS) {
      return Errorf("cannot read %s as a bool", json::Minify(e));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    double d;
    if (e.get_double().get(d) != simdjson::SUCCESS) {
      return Errorf("cannot read %s as a number", json::Minify(e));
    }
    x = static_cast<T>(d);
  } else if constexpr (std::is_integral_v<T>) {
    // bool is an integral type as well, which is why its branch has to come before this one.
    if (Error err = ReadInteger<T>(e, &x)) return err;
  } else if constexpr (std::is_same_v<T, EnumItemIndex>) {
    uint16_t u;
    if (Error err = ReadInteger<uint16_t>(e, &u)) return err;
    x = static_cast<EnumItemIndex>(u);
  } else if constexpr (std::is_same_v<T, std::string>) {
    std::string_view s;
    if (e.get_string().get(s) != simdjson::SUCCESS) {
      return Errorf("cannot read %s as a string", json::Minify(e));
    }
    x.assign(s);
  } else if constexpr (std::is_same_v<T, Time>) {
    int64_t ms;
    // Whole milliseconds only; a number with a fraction is refused. The finer part is added by
    // ReadNanos.
    if (e.get_int64().get(ms) != simdjson::SUCCESS) {
      return Errorf("cannot read %s as a time in milliseconds", json::Minify(e));
    }
    // The JSON form carries no time zone, so the zone that was written is not restored and the
    // process's local one is used.
    x = Time(absl::FromUnixMillis(ms), absl::LocalTimeZone());
  } else {
    static_assert(std::is_same_v<T, RawJSON>);
    // Whitespace between tokens is dropped, so the stored text can differ from the input while
    // meaning the same.
    x.bytes = json::Minify(e);
  }
  v.AppendValue(std::move(x));
  return Error();
}

Error ReadValues(element e, Frame* frame) {
  simdjson::dom::array cols;
  if (e.get_array().get(cols) != simdjson::SUCCESS) return Error::New("expected array");
  // Columns are matched to schema fields by position, which needs equal counts.
  if (cols.size() != frame->fields.size()) {
    return Errorf("data has %d value arrays for %d fields", cols.size(), frame->fields.size());
  }
  size_t k = 0;
  size_t rows = 0;
  for (element col : cols) {
    simdjson::dom::array arr;
    if (col.get_array().get(arr) != simdjson::SUCCESS) return Error::New("expected array");
    size_t n = arr.size();
    // The first column fixes the row count. A shorter or longer later column is refused, so a
    // successful read leaves all fields equally long.
    if (k == 0) {
      rows = n;
    } else if (n < rows) {
      return Error::New("expected array");
    } else if (n > rows) {
      return Error::New("expected close array");
    }
    Field& f = *frame->fields[k];
    f.vector().Clear();
    f.Grow(static_cast<int64_t>(n));
    // The lambda is compiled once per column type, so ReadElement appends to the concrete vector
    // without a type test for each cell.
    Error err = VisitVectorMut(f.vector(), [&](auto& v) -> Error {
      for (element x : arr) {
        if (Error e2 = ReadElement(x, v, f.name)) return e2;
      }
      return Error();
    });
    if (err) return err;
    ++k;
  }
  return Error();
}

// Negative numbers and fractions fail the unsigned read, and r equal to rows is already out of
// range.
Error ReadRowIndex(element e, size_t rows, size_t* out) {
  uint64_t r;
  if (e.get_uint64().get(r) != simdjson::SUCCESS || r >= rows) {
    return Errorf("row index %s out of range for %d rows", json::Minify(e), rows);
  }
  *out = r;
  return Error();
}

Error ReadEntities(element e, Frame* frame) {
  if (e.is_null()) return Error();
  simdjson::dom::array arr;
  if (e.get_array().get(arr) != simdjson::SUCCESS) return Error::New("expected array");
  // Fewer entries than fields are accepted, and the remaining fields stay as they were read. More
  // would index past the fields in the loop below.
  if (arr.size() > frame->fields.size()) return Error::New("more entities than fields");
  size_t k = 0;
  for (element fe : arr) {
    Field& f = *frame->fields[k++];
    if (fe.is_null()) continue;
    simdjson::dom::object o;
    if (fe.get_object().get(o) != simdjson::SUCCESS) return Error::New("expected object");
    FieldType base = NonNullableType(f.Type());
    if (base != FieldTypeFloat32 && base != FieldTypeFloat64) {
      return Errorf("entities given for field %s of type %s", Quote(f.name),
                    ToString(f.Type()));
    }
    for (auto [name, rows_e] : o) {
      // Any key other than "Inf" and "NegInf" is taken as NaN.
      double d = name == "Inf"      ? std::numeric_limits<double>::infinity()
                 : name == "NegInf" ? -std::numeric_limits<double>::infinity()
                                    : std::numeric_limits<double>::quiet_NaN();
      if (rows_e.is_null()) continue;
      simdjson::dom::array ra;
      if (rows_e.get_array().get(ra) != simdjson::SUCCESS) return Error::New("expected array");
      for (element re : ra) {
        size_t r = 0;
        if (Error err = ReadRowIndex(re, f.Len(), &r)) return err;
        if (base == FieldTypeFloat32) {
          float x = static_cast<float>(d);
          // The value has to be of the field's exact kind, so nullable fields get the optional
          // form.
          f.Set(r, f.Nullable() ? Value(std::optional<float>(x)) : Value(x));
        } else {
          f.Set(r, f.Nullable() ? Value(std::optional<double>(d)) : Value(d));
        }
      }
    }
  }
  return Error();
}

Error ReadNanos(element e, Frame* frame) {
  if (e.is_null()) return Error();
  simdjson::dom::array arr;
  if (e.get_array().get(arr) != simdjson::SUCCESS) return Error::New("expected array");
  if (arr.size() > frame->fields.size()) return Error::New("more nanos than fields");
  size_t k = 0;
  for (element fe : arr) {
    Field& f = *frame->fields[k++];
    if (fe.is_null()) continue;
    if (!IsTime(f.Type())) {
      return Errorf("nanos given for field %s of type %s", Quote(f.name),
                    ToString(f.Type()));
    }
    simdjson::dom::array na;
    if (fe.get_array().get(na) != simdjson::SUCCESS) return Error::New("expected array");
    // A shorter list is accepted and leaves the later rows untouched. A longer one is refused
    // here, which keeps r within the field in the loop below.
    if (na.size() > f.Len()) return Error::New("expected close array");
    size_t r = 0;
    for (element ne : na) {
      int64_t ns;
      if (ne.get_int64().get(ns) != simdjson::SUCCESS) {
        return Errorf("cannot read %s as nanoseconds", json::Minify(ne));
      }
      // Null cells have no time to adjust and zero changes nothing, yet r still advances so that
      // later entries stay aligned with their rows.
      if (ns != 0 && !f.NilAt(r)) {
        // Set, not written through a reference, so that the column keeps its dense form.
        Time t = std::get<Time>(f.ConcreteAt(r).first);
        // Undoes the split made when writing: 1 ms plus 500000 ns is 1500000 ns again.
        t.instant += absl::Nanoseconds(ns);
        f.SetConcrete(r, Value(t));
      }
      ++r;
    }
  }
  return Error();
}

Error ReadData(element e, Frame* frame, bool have_schema) {
  simdjson::dom::object o;
  if (e.get_object().get(o) != simdjson::SUCCESS) return internal::TypeError(e, "data", "object");
  // The parts are only remembered during the key loop and applied afterwards, since entities and
  // nanos correct cells that the values must have created first. The key order inside "data" is
  // therefore free.
  std::optional<element> values, entities, nanos;
  for (auto [key, v] : o) {
    if (key == "values") {
      values = v;
    } else if (key == "entities") {
      entities = v;
    } else if (key == "nanos") {
      nanos = v;
    }
  }
  if (values) {
    // Without a schema there are no typed fields to fill. Output written with IncludeDataOnly ends
    // here as well, because it has values but no schema.
    if (!have_schema) return Error::New("fields is nil, malformed key order or frame without schema");
    if (Error err = ReadValues(*values, frame)) return err;
  }
  if (entities && have_schema) {
    if (Error err = ReadEntities(*entities, frame)) return err;
  }
  if (nanos && have_schema) {
    if (Error err = ReadNanos(*nanos, frame)) return err;
  }
  return Error();
}

Error ReadFrame(element e, Frame* frame) {
  simdjson::dom::object o;
  if (e.get_object().get(o) != simdjson::SUCCESS) return internal::TypeError(e, "frame", "object");
  bool have_schema = false;
  // Keys are handled in document order, so "schema" has to precede "data"; WriteFrame writes them
  // that way.
  for (auto [key, v] : o) {
    if (key == "schema") {
      if (Error err = ReadSchema(v, frame)) return err;
      have_schema = true;
    } else if (key == "data") {
      if (Error err = ReadData(v, frame, have_schema)) return err;
    } else {
      return Error::New("unexpected field: " + std::string(key));
    }
  }
  return Error();
}

}  // namespace

Result<std::string> FrameToJSON(const Frame& frame, FrameInclude include) {
  // Field and type helpers report misuse by throwing. Catching here gives callers one way of
  // failing, the returned error.
  try {
    JsonWriter w;
    if (Error err = WriteFrame(w, frame, include)) return err;
    return w.Take();
  } catch (const std::exception& e) {
    return Errorf("frame JSON encoding failed: %s", e.what());
  }
}

Result<std::unique_ptr<Frame>> FrameFromJSON(std::string_view json) {
  try {
    // Parsed elements point into the parser's memory, so the parser has to live until ReadFrame
    // has finished.
    simdjson::dom::parser parser;
    auto doc = json::Parse(parser, json);
    if (!doc.ok()) return doc.error();
    auto frame = std::make_unique<Frame>();
    if (Error err = ReadFrame(*doc, frame.get())) return err;
    return frame;
  } catch (const std::exception& e) {
    return Errorf("frame JSON decoding failed: %s", e.what());
  }
}

Result<std::string> Frame::MarshalJSON() const { return FrameToJSON(*this, IncludeAll); }

Error Frame::UnmarshalJSON(std::string_view json) {
  // Decodes into a separate frame first, so a failed read leaves this frame unchanged.
  auto f = FrameFromJSON(json);
  if (!f.ok()) return f.error();
  *this = std::move(**f);
  return Error();
}

Result<std::string> Frames::MarshalJSON() const {
  try {
    JsonWriter w;
    w.BeginArray();
    for (const auto& f : *this) {
      // A null frame fails the whole call, and the text written so far is discarded with the
      // writer.
      if (!f) return Error::New("frame can not be nil");
      if (Error err = WriteFrame(w, *f, IncludeAll)) return err;
    }
    w.EndArray();
    return w.Take();
  } catch (const std::exception& e) {
    return Errorf("frame JSON encoding failed: %s", e.what());
  }
}

Error Frames::UnmarshalJSON(std::string_view json) {
  try {
    simdjson::dom::parser parser;
    auto doc = json::Parse(parser, json);
    if (!doc.ok()) return doc.error();
    simdjson::dom::array arr;
    if (doc->get_array().get(arr) != simdjson::SUCCESS) {
      return internal::TypeError(*doc, "frames", "array");
    }
    // Frames collect in a local list that replaces this one only after all were read, so an error
    // in a later frame keeps the old contents.
    Frames out;
    for (element fe : arr) {
      auto frame = std::make_shared<Frame>();
      if (Error err = ReadFrame(fe, frame.get())) return err;
      out.push_back(std::move(frame));
    }
    *this = std::move(out);
    return Error();
  } catch (const std::exception& e) {
    return Errorf("frame JSON decoding failed: %s", e.what());
  }
}

}  // namespace tv::data
