// The one table of how a result column of each Athena type is read: the type names of each kind,
// the scan type the driver reports for it, the field it fills, its zero value and its decoder.
// Every other rule follows from this table: the driver's scan types, the field types a reader
// accepts, the dynamically typed values of a row and the values appended straight to a column
// are the same decoder writing into two targets, so they cannot disagree.
//
//   kind      type names                                  value read  field (nullable)
//   kInt8     tinyint                                     int8        int16
//   kInt16    smallint                                    int16       int16
//   kInt32    integer                                     int32       int32
//   kInt64    bigint                                      int64       int64
//   kFloat32  real, float                                 float       float64
//   kFloat64  double                                      double      float64
//   kBool     boolean                                     bool        bool
//   kTime     date, time, timestamp (with time zone),     time        time
//             time with time zone
//   kText     the text-like types (varchar, char, string, text        string
//             decimal, json, array, map, row, ...) and
//             any type this reader does not know
//
// Decoding (TextDecoder, convert.h): integers base 10 to the kind's width; floats as decimal
// text, NaN and the infinities; booleans exactly "true" or "false"; times by ParseTime; texts as
// they are. A missing value is null, or the kind's zero value (0, false, empty text, the Unix
// epoch in UTC) under MissingValues::kZero.
//
// Nothing here logs. The functions are pure and thread-safe; a TextDecoder belongs to one reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "resultreader/convert.h"
#include "sdk/data/field.h"
#include "sdk/data/field_type.h"
#include "sql/value.h"

namespace tv::resultreader {

enum class ColumnKind : uint8_t {
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kFloat32,
  kFloat64,
  kBool,
  kTime,
  kText,
};

// How a missing value (no text) is read: as null, or as its kind's zero value.
enum class MissingValues { kNull, kZero };

// The kind of an Athena type name (compared exactly, lower case); none for a name this reader
// does not know.
std::optional<ColumnKind> KindOf(std::string_view type);
// How a result column of this type is read: its KindOf, or kText for a type the reader does not
// know (a type the service added later, "uuid", "ipprefix"), whose text is kept as the service
// sent it.
ColumnKind ColumnKindOf(std::string_view type);

// The scan type the driver reports for a column of this kind.
sql::ScanType ScanTypeOf(ColumnKind kind);
// The field a column of this kind fills: the one the default converter of its scan type gives.
data::FieldType FieldTypeOf(ColumnKind kind);

// One value of a column of this kind as a dynamically typed value of the kind's width: text
// null means a missing value. Errors: the decoder's.
Error DecodeValue(ColumnKind kind, TextDecoder& decoder, const std::string_view* text,
                  MissingValues missing, sql::Value* out);

// Appends values of one column of a kind straight to its field, without a dynamically typed
// value in between: the same values DecodeValue gives, in the field's element type. Resolved
// once per column; the field must outlive the writer.
class ColumnWriter {
 public:
  ColumnWriter() = default;
  // Fails when the field is not of FieldTypeOf(kind).
  static Result<ColumnWriter> For(ColumnKind kind, data::Field& field);

  // Appends one value (text null: a missing value); on error nothing is appended.
  Error Append(TextDecoder& decoder, const std::string_view* text, MissingValues missing) {
    return append_(vector_, decoder, text, missing);
  }
  // Appends a null (a value the row does not have).
  void AppendNull() { field_->Append(data::Value()); }
  // Shortens the column to len elements (a row taken back).
  void Truncate(size_t len);

 private:
  using AppendFunc = Error (*)(data::Vector* vector, TextDecoder& decoder,
                               const std::string_view* text, MissingValues missing);
  data::Field* field_ = nullptr;
  data::Vector* vector_ = nullptr;
  AppendFunc append_ = nullptr;
};

}  // namespace tv::resultreader
