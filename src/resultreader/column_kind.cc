/*
 * Maps Athena type names to column kinds and turns a value's text into either a dynamically typed
 * value or an element of a field. Visit turns a kind known only at run time into its table entry's
 * type, and the scan types, DecodeValue and ColumnWriter all take their types from that entry,
 * with one Decode behind both ways of reading a value. FieldTypeOf goes another way, from the scan
 * type through the generic converter table, while ColumnWriter::For checks a field against the
 * entry's Elem; the two have to agree for a field made from FieldTypeOf to be accepted.
 */
#include "resultreader/column_kind.h"

#include <string>
#include <type_traits>

#include "sdk/data/sqlutil/converter.h"

namespace tv::resultreader {
namespace {

// The table: per kind the value it is read as (Native), the element of its field (Elem) and the
// driver's scan type.
template <ColumnKind K>
struct Kind;
// N sets the range a text must fit and E only how the value is stored: "200" in a tinyint column
// is out of range for int8_t, although its int16_t element could hold it.
template <typename N, typename E, sql::ScanType S>
struct Entry {
  using Native = N;
  using Elem = E;
  static constexpr sql::ScanType kScan = S;
};
// clang-format off
template <> struct Kind<ColumnKind::kInt8>    : Entry<int8_t, int16_t, sql::ScanType::kNullInt16> {};
template <> struct Kind<ColumnKind::kInt16>   : Entry<int16_t, int16_t, sql::ScanType::kNullInt16> {};
template <> struct Kind<ColumnKind::kInt32>   : Entry<int32_t, int32_t, sql::ScanType::kNullInt32> {};
template <> struct Kind<ColumnKind::kInt64>   : Entry<int64_t, int64_t, sql::ScanType::kNullInt64> {};
template <> struct Kind<ColumnKind::kFloat32> : Entry<float, double, sql::ScanType::kNullFloat64> {};
template <> struct Kind<ColumnKind::kFloat64> : Entry<double, double, sql::ScanType::kNullFloat64> {};
template <> struct Kind<ColumnKind::kBool>    : Entry<bool, bool, sql::ScanType::kNullBool> {};
template <> struct Kind<ColumnKind::kTime>    : Entry<sql::Time, data::Time, sql::ScanType::kNullTime> {};
template <> struct Kind<ColumnKind::kText>    : Entry<std::string_view, std::string, sql::ScanType::kNullString> {};
// clang-format on

// Calls f with the table entry of a kind.
template <typename F>
decltype(auto) Visit(ColumnKind kind, F&& f) {
  // The return type is deduced from all the branches, so f must return the same type for every
  // entry.
  switch (kind) {
    case ColumnKind::kInt8:
      return f(Kind<ColumnKind::kInt8>{});
    case ColumnKind::kInt16:
      return f(Kind<ColumnKind::kInt16>{});
    case ColumnKind::kInt32:
      return f(Kind<ColumnKind::kInt32>{});
    case ColumnKind::kInt64:
      return f(Kind<ColumnKind::kInt64>{});
    case ColumnKind::kFloat32:
      return f(Kind<ColumnKind::kFloat32>{});
    case ColumnKind::kFloat64:
      return f(Kind<ColumnKind::kFloat64>{});
    case ColumnKind::kBool:
      return f(Kind<ColumnKind::kBool>{});
    case ColumnKind::kTime:
      return f(Kind<ColumnKind::kTime>{});
    case ColumnKind::kText:
      break;
  }
  // kText leaves the switch to end here, so every path returns; a number outside the enum would be
  // read as text too.
  return f(Kind<ColumnKind::kText>{});
}

// The one decoder: a present value's text as the kind's Native value.
template <typename N>
Error Decode(TextDecoder& d, std::string_view text, N* out) {
  // The view points into text or, after a repair of invalid UTF-8, into the decoder's own buffer,
  // which the next repair overwrites. It has to be stored before another text is decoded.
  if constexpr (std::is_same_v<N, std::string_view>) {
    *out = d.ValidText(text);
    return Error();
  } else if constexpr (std::is_same_v<N, bool>) {
    return ParseBoolean(text, out);
  } else if constexpr (std::is_same_v<N, sql::Time>) {
    return d.ParseTime(text, out);
  } else if constexpr (std::is_floating_point_v<N>) {
    return ParseFloating(text, out);
  } else {
    return ParseInteger(text, out);
  }
}

// A Native value as its field's element.
template <typename E, typename N>
E ToElem(const N& v) {
  if constexpr (std::is_same_v<N, float>) {
    return sql::Float32ToFloat64(v);
  } else {
    // Among the integers only int8_t changes type here, and it widens to int16_t, so no value is
    // lost.
    return static_cast<E>(v);
  }
}

template <typename K>
Error AppendTo(data::Vector* vector, TextDecoder& d, const std::string_view* text,
               MissingValues missing) {
  using N = typename K::Native;
  using E = typename K::Elem;
  // The cast is unchecked. It holds because ColumnWriter::For hands out this function only for a
  // field whose type matches E.
  auto& column = static_cast<data::TypedVector<E, true>&>(*vector);
  N v{};  // the zero value: 0, false, the empty text, the Unix epoch in UTC
  // A missing value under kZero passes both branches with v untouched, so it is appended below
  // like a decoded zero. A decoding error returns before anything is appended, which keeps the
  // column's length as it was.
  if (text == nullptr) {
    if (missing == MissingValues::kNull) {
      column.AppendNull();
      return Error();
    }
  } else if (Error err = Decode(d, *text, &v)) {
    return err;
  }
  if constexpr (std::is_same_v<N, std::string_view>) {
    column.AppendText(v);
  } else {
    column.AppendValue(ToElem<E>(v));
  }
  return Error();
}

}  // namespace

std::optional<ColumnKind> KindOf(std::string_view t) {
  // The length leaves only a few names to compare. Names are compared whole, so "decimal(10,2)",
  // with its 13 characters, matches nothing and ColumnKindOf falls back to text.
  switch (t.size()) {
    case 3:
      if (t == "row" || t == "map") return ColumnKind::kText;
      break;
    case 4:
      if (t == "date" || t == "time") return ColumnKind::kTime;
      if (t == "real") return ColumnKind::kFloat32;
      if (t == "char" || t == "json") return ColumnKind::kText;
      break;
    case 5:
      if (t == "float") return ColumnKind::kFloat32;
      if (t == "array") return ColumnKind::kText;
      break;
    case 6:
      if (t == "bigint") return ColumnKind::kInt64;
      if (t == "double") return ColumnKind::kFloat64;
      if (t == "string" || t == "binary" || t == "struct") return ColumnKind::kText;
      break;
    case 7:
      if (t == "tinyint") return ColumnKind::kInt8;
      if (t == "integer") return ColumnKind::kInt32;
      if (t == "boolean") return ColumnKind::kBool;
      if (t == "varchar" || t == "decimal" || t == "unknown") return ColumnKind::kText;
      break;
    case 8:
      if (t == "smallint") return ColumnKind::kInt16;
      break;
    case 9:
      if (t == "timestamp") return ColumnKind::kTime;
      if (t == "varbinary" || t == "ipaddress") return ColumnKind::kText;
      break;
    default:
      break;
  }
  if (t == "timestamp with time zone" || t == "time with time zone") return ColumnKind::kTime;
  if (t == "interval year to month" || t == "interval day to second") return ColumnKind::kText;
  return std::nullopt;
}

ColumnKind ColumnKindOf(std::string_view type) { return KindOf(type).value_or(ColumnKind::kText); }

sql::ScanType ScanTypeOf(ColumnKind kind) {
  // Only the type of k matters: the entries are empty structs, and the scan type is a constant of
  // the type.
  return Visit(kind, [](auto k) { return decltype(k)::kScan; });
}

data::FieldType FieldTypeOf(ColumnKind kind) {
  // The generic converter table decides which field a scan type fills; looked up once per kind.
  static const auto* table = [] {
    // The size relies on kText being the last enumerator and on the kinds counting up from 0
    // without gaps; a kind added after kText would index past the end. The array is never freed,
    // so it stays usable while the program exits.
    auto* t = new data::FieldType[static_cast<size_t>(ColumnKind::kText) + 1];
    for (size_t k = 0; k <= static_cast<size_t>(ColumnKind::kText); ++k) {
      auto c = sqlutil::NullableConverterFor(ScanTypeOf(static_cast<ColumnKind>(k)));
      t[k] = c ? c->FrameConverter.FieldType : data::FieldTypeUnknown;
    }
    return t;
  }();
  return table[static_cast<size_t>(kind)];
}

// On an error out keeps its earlier content. The stored value has the kind's own width, so a
// tinyint gives an int8_t here but an int16_t element in a column.
Error DecodeValue(ColumnKind kind, TextDecoder& decoder, const std::string_view* text,
                  MissingValues missing, sql::Value* out) {
  return Visit(kind, [&](auto k) -> Error {
    using N = typename decltype(k)::Native;
    N v{};  // the zero value: 0, false, the empty text, the Unix epoch in UTC
    if (text == nullptr) {
      if (missing == MissingValues::kNull) {
        *out = sql::Value();
        return Error();
      }
    } else if (Error err = Decode(decoder, *text, &v)) {
      return err;
    }
    // Both branches copy the characters, because v may point into the decoder's buffer.
    if constexpr (std::is_same_v<N, std::string_view>) {
      // The text, the most common kind, reuses the string a previous row left.
      if (auto* s = std::get_if<std::string>(out)) {
        s->assign(v.data(), v.size());
      } else {
        out->emplace<std::string>(v);
      }
    } else {
      *out = v;
    }
    return Error();
  });
}

Result<ColumnWriter> ColumnWriter::For(ColumnKind kind, data::Field& field) {
  ColumnWriter w;
  w.field_ = &field;
  w.vector_ = &field.vector();
  const bool fits = Visit(kind, [&](auto k) {
    using K = decltype(k);
    // The kind is resolved here once; afterwards each value costs one call through this pointer
    // instead of a switch.
    w.append_ = &AppendTo<K>;
    // The field must be the nullable one, since AppendTo may append nulls: kInt8 needs a nullable
    // int16 field, and a plain int16 one is refused.
    return field.Type() == data::FieldTypeOf<std::optional<typename K::Elem>>();
  });
  if (!fits) {
    return Errorf("a column of Athena kind %d cannot fill a field of type %s",
                  static_cast<int>(kind), data::ItemTypeString(field.Type()));
  }
  return w;
}

// A failed Append leaves its own column alone, but columns filled earlier in the same row are one
// longer; cutting them back to the length before the row makes them even again.
void ColumnWriter::Truncate(size_t len) {
  data::VisitVectorMut(*vector_, [len](auto& v) { v.Truncate(len); });
}

}  // namespace tv::resultreader
