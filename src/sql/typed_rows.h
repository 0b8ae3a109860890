// Driver rows that write their values straight into a frame's typed fields.
#pragma once

#include <cstddef>
#include <span>

#include "core/error.h"
#include "sdk/data/field.h"
#include "sdk/data/field_type.h"

namespace tv::sql {

// Implemented, besides DriverRows, by the rows of a driver whose columns have known scan types and
// that converts its values itself into the fields those scan types give. Rows::AppendRows hands
// such rows a frame's fields instead of scanning each row: a value then costs one conversion and
// one append, with no dynamically typed value and no converter in between. The frame is the same
// either way.
class TypedRows {
 public:
  virtual ~TypedRows() = default;
  // Whether AppendRows can fill fields of these types, one per column in order; when not, the
  // rows are read the generic way.
  virtual bool Accepts(std::span<const data::FieldType> types) = 0;
  // Appends rows of the current result set to the fields (one per column, of the accepted
  // types) until max_rows were appended or the result set ends; returns the number appended,
  // fewer than max_rows only at its end. An error ends the rows; the fields then hold the whole
  // rows appended before it, never a part of one.
  virtual Result<size_t> AppendRows(std::span<data::Field* const> fields, size_t max_rows) = 0;
};

}  // namespace tv::sql
