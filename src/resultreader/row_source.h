// Where the rows of a finished query come from: its result pages, or the CSV object the service
// wrote (pages.h, object_rows.h). A row source hands out one row at a time; the row stays the
// current one, and is handed out again, until it is consumed, so that a row whose values cannot
// be converted is never lost or half read.
#pragma once

#include <cstddef>
#include <string_view>

#include "aws/athena/types.h"
#include "core/error.h"
#include "resultreader/csv.h"

namespace tv::resultreader {

// The values of the current row, valid until the source moves on: a page's row or an object's
// record.
struct RowView {
  const aws::athena::Datum* datums = nullptr;
  const CsvField* fields = nullptr;
  size_t size = 0;
  // Value i, or null for a missing value (i < size).
  const std::string_view* At(size_t i) const {
    if (datums != nullptr) return datums[i].VarCharValue ? &*datums[i].VarCharValue : nullptr;
    return fields[i].null ? nullptr : &fields[i].text;
  }
};

class RowSource {
 public:
  virtual ~RowSource() = default;
  // The current row into *row: Error(), sql::EndOfRows() at the end, or the error that ends the
  // source (later calls report the end).
  virtual Error Current(RowView* row) = 0;
  // Moves past the current row.
  virtual void Consume() = 0;
};

}  // namespace tv::resultreader
