/*
 * Decides, column by column, how a SQL result is read and which frame field receives it.
 * MakeScanRow takes the first supplied converter whose Claims accepts the column, else asks
 * NewDefaultConverter, which picks an entry of the nullable table or builds a plain one on
 * TakeElement. A table entry delivers a value through ConverterFunc, which returns a data::Value,
 * and, except for the byte entry, also through AppendDirect, which writes to the typed vector.
 * NewFrame makes the fields from the converters MakeScanRow chose, so it runs after it. The table
 * is built on first use and then shared unchanged.
 */
#include "sdk/data/sqlutil/converter.h"

#include <unordered_map>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/text.h"
#include "sdk/errorsource/errorsource.h"

namespace tv::sqlutil {
namespace {

using sql::ScanType;
using sql::ScanValue;

// A converter reading a column as the wrapper W into a nullable field.
template <typename W, typename F>
Converter NullableEntry(std::string name, ScanType wrapper, std::string type_name,
                        data::FieldType field_type, F get) {
  Converter c;
  c.Name = std::move(name);
  c.InputScanType = wrapper;
  c.InputTypeName = std::move(type_name);
  c.FrameConverter.FieldType = field_type;
  c.FrameConverter.ConverterFunc = [get](ScanValue& in) -> Result<data::Value> {
    W* w = std::get_if<W>(&in);
    if (w == nullptr) {
      return Errorf("unexpected scan value of type %s", sql::ScanTypeName(sql::ScanTypeOf(in)));
    }
    // The wrapper's payload means nothing when Valid is false, so get is not called and the empty
    // Value stands for null.
    if (!w->Valid) return data::Value();
    return get(*w);
  };
  return c;
}

// The direct append of an entry whose wrapper W holds an Elem in kMember: the value, or null,
// straight into a field of the matching nullable type.
template <typename W, typename Elem, auto kMember>
bool AppendWrapper(const ScanValue& in, data::Field& f) {
  const auto* w = std::get_if<W>(&in);
  // The type test must come before the static_cast below, which checks nothing itself. Returning
  // false leaves the field untouched, so the caller can still convert the same value through
  // ConverterFunc.
  if (w == nullptr || f.Type() != data::FieldTypeOf<std::optional<Elem>>()) return false;
  auto& v = static_cast<data::TypedVector<Elem, true>&>(f.vector());
  if (!w->Valid) {
    v.AppendNull();
  } else if constexpr (std::is_same_v<Elem, std::string>) {
    v.AppendText(w->*kMember);
  } else {
    v.AppendValue(w->*kMember);
  }
  return true;
}

template <typename W, typename Elem, auto kMember>
Converter Direct(Converter c) {
  // The template arguments bake wrapper, element and member into a plain function, so AppendDirect
  // needs no captured state. Elem must match the entry's field type, or AppendWrapper refuses the
  // field.
  c.AppendDirect = &AppendWrapper<W, Elem, kMember>;
  return c;
}

// UTF-8 text of one code point below 256.
std::string ByteAsCodePoint(uint8_t b) {
  if (b < 0x80) return std::string(1, static_cast<char>(b));
  // Two-byte UTF-8: the top two bits go into the lead byte, the low six into the second. For 0xE9
  // that is 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
  return {static_cast<char>(0xC0 | (b >> 6)), static_cast<char>(0x80 | (b & 0x3F))};
}

// The nullable table: each entry with the plain scan type it also serves (kNone: none).
struct TableEntry {
  Converter converter;
  ScanType plain = ScanType::kNone;
};

// The string entry must stay first, because NewDefaultConverter takes it by index 0 as its
// fallback. NullableConverterFor returns the first match, so order would also decide between
// entries serving the same scan type.
std::vector<TableEntry> BuildNullableTable() {
  std::vector<TableEntry> t;
  t.push_back({Direct<sql::NullString, std::string, &sql::NullString::String>(
                   NullableEntry<sql::NullString>(
                       "nullable string converter", ScanType::kNullString, "STRING",
                       data::FieldTypeNullableString,
                       [](sql::NullString& w) {
                         return data::Value(std::optional<std::string>(std::move(w.String)));
                       })),
               ScanType::kString});
  t.push_back(
      {Direct<sql::NullFloat64, double, &sql::NullFloat64::Float64>(NullableEntry<sql::NullFloat64>(
           "NULLABLE decimal converter", ScanType::kNullFloat64, "DOUBLE",
           data::FieldTypeNullableFloat64,
           [](sql::NullFloat64& w) { return data::Value(std::optional<double>(w.Float64)); })),
       ScanType::kFloat64});
  t.push_back(
      {Direct<sql::NullInt64, int64_t, &sql::NullInt64::Int64>(NullableEntry<sql::NullInt64>(
           "NULLABLE int64 converter", ScanType::kNullInt64, "INTEGER",
           data::FieldTypeNullableInt64,
           [](sql::NullInt64& w) { return data::Value(std::optional<int64_t>(w.Int64)); })),
       ScanType::kInt64});
  t.push_back(
      {Direct<sql::NullInt32, int32_t, &sql::NullInt32::Int32>(NullableEntry<sql::NullInt32>(
           "NULLABLE int32 converter", ScanType::kNullInt32, "INTEGER",
           data::FieldTypeNullableInt32,
           [](sql::NullInt32& w) { return data::Value(std::optional<int32_t>(w.Int32)); })),
       ScanType::kInt32});
  // With no plain kind here, a nullable column scanned as kInt16 finds no table entry and gets the
  // plain default converter with a non-nullable int16 field.
  t.push_back(
      {Direct<sql::NullInt16, int16_t, &sql::NullInt16::Int16>(NullableEntry<sql::NullInt16>(
           "NULLABLE int16 converter", ScanType::kNullInt16, "INTEGER",
           data::FieldTypeNullableInt16,
           [](sql::NullInt16& w) { return data::Value(std::optional<int16_t>(w.Int16)); })),
       ScanType::kNone});
  t.push_back(
      {Direct<sql::NullTime, data::Time, &sql::NullTime::Time>(NullableEntry<sql::NullTime>(
           "NULLABLE time.Time converter", ScanType::kNullTime, "TIMESTAMP",
           data::FieldTypeNullableTime,
           [](sql::NullTime& w) { return data::Value(std::optional<data::Time>(w.Time)); })),
       ScanType::kTime});
  t.push_back(
      {Direct<sql::NullBool, bool, &sql::NullBool::Bool>(NullableEntry<sql::NullBool>(
           "nullable bool converter", ScanType::kNullBool, "BOOLEAN", data::FieldTypeNullableBool,
           [](sql::NullBool& w) { return data::Value(std::optional<bool>(w.Bool)); })),
       ScanType::kBool});
  // No direct append: the wrapper holds a byte while the field holds text, so the value has to
  // pass through ByteAsCodePoint first.
  t.push_back(
      {NullableEntry<sql::NullByte>(
           "nullable byte converter", ScanType::kNullByte, "BYTE", data::FieldTypeNullableString,
           [](sql::NullByte& w) {
             return data::Value(std::optional<std::string>(ByteAsCodePoint(w.Byte)));
           }),
       ScanType::kNone});
  return t;
}

const std::vector<TableEntry>& NullableTable() {
  // The static initializer runs once even with concurrent first callers. The table is never
  // deleted, so references to it stay valid during program shutdown.
  static const auto* table = new std::vector<TableEntry>(BuildNullableTable());
  return *table;
}

// The plain field type backed by an element scan type; unknown for the others.
data::FieldType PlainFieldType(ScanType t) {
  switch (t) {
    case ScanType::kInt8:
      return data::FieldTypeInt8;
    case ScanType::kInt16:
      return data::FieldTypeInt16;
    case ScanType::kInt32:
      return data::FieldTypeInt32;
    case ScanType::kInt64:
      return data::FieldTypeInt64;
    case ScanType::kUint8:
      return data::FieldTypeUint8;
    case ScanType::kUint16:
      return data::FieldTypeUint16;
    case ScanType::kUint32:
      return data::FieldTypeUint32;
    case ScanType::kUint64:
      return data::FieldTypeUint64;
    case ScanType::kFloat32:
      return data::FieldTypeFloat32;
    case ScanType::kFloat64:
      return data::FieldTypeFloat64;
    case ScanType::kString:
      return data::FieldTypeString;
    case ScanType::kBool:
      return data::FieldTypeBool;
    case ScanType::kTime:
      return data::FieldTypeTime;
    case ScanType::kJSON:
      return data::FieldTypeJSON;
    case ScanType::kEnum:
      return data::FieldTypeEnum;
    default:
      return data::FieldTypeUnknown;
  }
}

// Moves a plain element out of a scan destination into a frame value.
Result<data::Value> TakeElement(ScanValue& in) {
  return std::visit(
      [&](auto& v) -> Result<data::Value> {
        using T = std::decay_t<decltype(v)>;
        // The choice is made at compile time for each alternative of the scan value: one whose
        // type has a field type is moved out, leaving the destination to be refilled by the next
        // scan; the others, such as wrappers without a field type, yield an error.
        if constexpr (data::FieldTypeOf<T>() != data::FieldTypeUnknown) {
          return data::Value(std::move(v));
        } else {
          return Errorf("unexpected scan value of type %s", sql::ScanTypeName(sql::ScanTypeOf(in)));
        }
      },
      in);
}

}  // namespace

// One matching rule is enough; the rules are alternatives, not conditions that add up. The regular
// expression is unanchored, so the pattern INT also claims BIGINT.
bool Converter::Claims(const std::string& column_name, const std::string& type_name) const {
  if (!InputColumnName.empty() && InputColumnName == column_name) return true;
  if (InputTypeName == type_name) return true;
  if (InputTypeRegex && RE2::PartialMatch(type_name, *InputTypeRegex)) return true;
  return InputTypeMatcher && InputTypeMatcher(type_name);
}

Error ErrColumnTypeNotSupported(const std::string& type, const std::string& column) {
  return Errorf("type %s is not supported (column %s)", Quote(type), Quote(column))
      .WithPayload(ColumnTypeNotSupported{type, column});
}

const std::vector<Converter>& NullableConverters() {
  static const auto* table = [] {
    auto* t = new std::vector<Converter>();
    for (const TableEntry& e : NullableTable()) t->push_back(e.converter);
    return t;
  }();
  return *table;
}

std::optional<Converter> NullableConverterFor(ScanType scan_type) {
  // Entries without a plain kind store kNone there, so without this return a column lacking a scan
  // type would match the int16 entry.
  if (scan_type == ScanType::kNone) return std::nullopt;
  for (const TableEntry& e : NullableTable()) {
    if (e.converter.InputScanType == scan_type || e.plain == scan_type) return e.converter;
  }
  return std::nullopt;
}

Converter NewDefaultConverter(const std::string& name, bool nullable, ScanType scan_type) {
  const data::FieldType plain = PlainFieldType(scan_type);
  // Wrappers are let past this test because PlainFieldType knows no wrapper and gives the unknown
  // type for them; they are served from the table below.
  if (!sql::IsNullWrapper(scan_type) && !data::ValidFieldType(plain)) {
    // The copy keeps the string entry's NullString scan type, nullable string field and
    // AppendDirect. Its type name is cleared because the column need not be a STRING.
    Converter c = NullableConverters()[0];
    c.Name = absl::StrFormat("[%s] String converter", sql::ScanTypeName(scan_type));
    c.InputTypeName.clear();
    return c;
  }
  // A nullable column can still miss the table, for instance with kInt8; it then falls through to
  // the plain converter, whose field has no nulls.
  if (nullable || sql::IsNullWrapper(scan_type)) {
    if (auto c = NullableConverterFor(scan_type)) return *c;
  }
  Converter c;
  c.Name = absl::StrCat("Default converter for ", name);
  c.InputScanType = scan_type;
  c.FrameConverter.FieldType = plain;
  c.FrameConverter.ConverterFunc = TakeElement;
  return c;
}

Result<RowConverter> MakeScanRow(const std::vector<sql::ColumnType>& types,
                                 const std::vector<std::string>& names,
                                 const std::vector<Converter>& converters) {
  std::unordered_map<std::string, size_t> seen;
  for (size_t i = 0; i < names.size(); ++i) {
    // try_emplace keeps the first index, so the names a, b, a report columns 0 and 2.
    auto [it, inserted] = seen.try_emplace(names[i], i);
    if (!inserted) {
      return backend::DownstreamError(Errorf(
          "duplicate column names are not allowed, found identical name \"%s\" at column indices "
          "%d and %d",
          names[i], it->second, i));
    }
  }
  RowConverter rc;
  for (size_t i = 0; i < names.size(); ++i) {
    // names sets the number of columns; where types is shorter, the rest get a default-constructed
    // description instead of an out-of-range read.
    sql::ColumnType ct = i < types.size() ? types[i] : sql::ColumnType{};
    const Converter* chosen = nullptr;
    // The first claim wins, so the order of the supplied list matters: a specific converter has to
    // stand before a broad one.
    for (const Converter& c : converters) {
      if (c.Claims(names[i], ct.DatabaseTypeName)) {
        chosen = &c;
        break;
      }
    }
    Converter conv;
    if (chosen != nullptr) {
      conv = *chosen;
    } else {
      if (ct.ScanType == ScanType::kNone) {
        return ErrColumnTypeNotSupported(ct.DatabaseTypeName, names[i]);
      }
      // When the driver does not say whether the column can be null, it is treated as nullable, so
      // a null has somewhere to go where the table has an entry.
      conv = NewDefaultConverter(names[i], ct.NullableKnown ? ct.Nullable : true, ct.ScanType);
    }
    // Checked here so that a bad supplied converter becomes an ordinary error; NewFrame would
    // throw on the same field type.
    if (!data::IsValid(conv.FrameConverter.FieldType)) {
      return Errorf("converter %s for column %s has no valid field type", Quote(conv.Name),
                    Quote(names[i]));
    }
    // The scan type is taken from ct before ct is moved into the converter, which keeps the
    // description for ConvertWithColumn.
    ScanType scan = conv.InputScanType.value_or(ct.ScanType);
    conv.Column = std::move(ct);
    rc.Row.Columns.push_back(names[i]);
    rc.Row.Types.push_back(scan);
    rc.Converters.push_back(std::move(conv));
  }
  return rc;
}

std::unique_ptr<data::Frame> NewFrame(const std::vector<std::string>& columns,
                                      const std::vector<Converter>& converters) {
  auto frame = std::make_unique<data::Frame>();
  for (size_t i = 0; i < converters.size(); ++i) {
    auto f = data::NewFieldFromFieldType(converters[i].FrameConverter.FieldType, 0);
    // Converters beyond the end of columns still get a field, but it stays unnamed.
    if (i < columns.size()) f->name = columns[i];
    frame->fields.push_back(std::move(f));
  }
  return frame;
}

}  // namespace tv::sqlutil
