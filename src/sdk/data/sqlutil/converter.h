// Converters: how each SQL result column is read (its scan type) and which frame field it becomes.
//
// Drivers may supply converters that claim columns by name, database type name, pattern or
// predicate; unclaimed columns get a default converter chosen from the column description.
// Converters are immutable once built and may be shared between threads (their functions must be
// safe for concurrent use).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "re2/re2.h"
#include "sdk/data/field_type.h"
#include "sdk/data/frame.h"
#include "sql/sql.h"
#include "sql/value.h"

namespace tv::sqlutil {

// Turns a scanned value (the column's scan destination) into the value appended to the field.
// The destination is reused for the next row, so a converter may move out of it.
using ConverterFunc = std::function<Result<data::Value>(sql::ScanValue& in)>;
using ConvertWithColumnFunc =
    std::function<Result<data::Value>(sql::ScanValue& in, const sql::ColumnType& column)>;

struct FrameConverter {
  ::tv::data::FieldType FieldType = ::tv::data::FieldTypeUnknown;
  ::tv::sqlutil::ConverterFunc ConverterFunc;
  // Used instead of ConverterFunc when set.
  ConvertWithColumnFunc ConvertWithColumn;
};

struct Converter {
  std::string Name;
  // The kind the column is read as; its own scan type when absent.
  std::optional<sql::ScanType> InputScanType;
  // Claims columns with exactly this database type name (so "" claims columns without one).
  std::string InputTypeName;
  // Claims columns whose database type name contains a match.
  std::shared_ptr<const RE2> InputTypeRegex;
  // Claims the column of this name when not empty.
  std::string InputColumnName;
  std::function<bool(const std::string& type_name)> InputTypeMatcher;
  ::tv::sqlutil::FrameConverter FrameConverter;
  // The description of the column the converter was chosen for.
  std::optional<sql::ColumnType> Column;
  // Any dynamic converter switches the whole conversion to the dynamic path.
  bool Dynamic = false;
  // Appends a scanned value straight to a field of FrameConverter.FieldType, as ConverterFunc
  // and an append would, without a dynamically typed value in between; false (nothing appended)
  // when the value or the field is of another kind. Set by the entries of the nullable table; a
  // copy of an entry whose conversion functions are replaced must clear it.
  bool (*AppendDirect)(const sql::ScanValue& in, data::Field& field) = nullptr;

  // True when this converter claims a column (see the members above).
  bool Claims(const std::string& column_name, const std::string& type_name) const;
};

// `Type` (database type name) and `Column` (column name) of a column no converter could read.
struct ColumnTypeNotSupported {
  std::string Type;
  std::string Column;
};
// "type %q is not supported (column %q)", carrying a ColumnTypeNotSupported payload.
Error ErrColumnTypeNotSupported(const std::string& type, const std::string& column);

// The nullable converter table: the converter for a nullable column of the given scan type, or
// none. Plain kinds text, float64, int64, int32, time and bool map to their wrappers' entries.
std::optional<Converter> NullableConverterFor(sql::ScanType scan_type);
// Every entry of the table, in table order.
const std::vector<Converter>& NullableConverters();

// The converter for an unclaimed column:
// 1. a scan type that is no wrapper and cannot back a field (any, bytes, enum) is read as
//    NullString into a nullable string field ("[%s] String converter");
// 2. a nullable column whose scan type is in the nullable table gets that entry;
// 3. a wrapper scan type on a column reported as not nullable also gets its table entry: the
//    wrapper can carry nulls, so the field must be nullable too;
// 4. otherwise "Default converter for %s" reads the column as its own scan type into the plain
//    field of that kind.
Converter NewDefaultConverter(const std::string& name, bool nullable, sql::ScanType scan_type);

// The scan types per column and the chosen converters.
struct ScanRow {
  std::vector<std::string> Columns;
  std::vector<sql::ScanType> Types;
};
struct RowConverter {
  ScanRow Row;
  std::vector<Converter> Converters;
};

// Chooses a converter per column. Errors: the duplicate-name error (downstream),
// ErrColumnTypeNotSupported for an unclaimed column without scan type.
Result<RowConverter> MakeScanRow(const std::vector<sql::ColumnType>& types,
                                 const std::vector<std::string>& names,
                                 const std::vector<Converter>& converters);

// A frame with an empty field per converter, of its field type, named after the column. The
// converters' field types must be valid (MakeScanRow checks them); an invalid one is a
// programming error (data::ProgrammingError).
std::unique_ptr<data::Frame> NewFrame(const std::vector<std::string>& columns,
                                      const std::vector<Converter>& converters);

}  // namespace tv::sqlutil
