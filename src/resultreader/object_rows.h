// The rows of one finished Athena query read from the CSV object the service wrote at the
// query's output location: the object is read with ranged GETs (object.h) and parsed as it
// arrives (csv.h).
//
// Open checks that the object can stand in for the pages: the query is a DML statement with an
// output location, and the object's first record names the result's columns; it then moves past
// the rows the first page already gave. Any failure of Open is the reason to read the pages
// instead (no row of the object was handed out yet). After Open a failure ends the source,
// marked downstream and naming the object, or is the context's error once it ended.
//
// Used by one task at a time. Logs nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "aws/athena/types.h"
#include "aws/s3/client.h"
#include "core/context.h"
#include "core/error.h"
#include "resultreader/csv.h"
#include "resultreader/object.h"
#include "resultreader/row_source.h"

namespace tv::resultreader {

class ObjectRows final : public RowSource {
 public:
  // execution: the service's answer that saw the query finish; columns: the result's columns;
  // skip: the rows the first page gave (after the header).
  static Result<std::unique_ptr<ObjectRows>> Open(
      const Context& ctx, std::shared_ptr<aws::s3::Client> s3,
      const aws::athena::QueryExecution& execution,
      const std::vector<aws::athena::ColumnInfo>& columns, size_t skip, ObjectReadOptions options);

  Error Current(RowView* row) override;
  void Consume() override { has_record_ = false; }

  // About how many records follow the current one, from the object's size and the bytes the
  // records before it took (records_before of them); 0 when that cannot be told.
  size_t EstimateRowsLeft(size_t records_before) const;

 private:
  ObjectRows(const Context& ctx, std::string location)
      : ctx_(ctx), location_(std::move(location)) {}
  // Reads the next record into fields_: true, or false at the object's end.
  Result<bool> NextRecord();

  Context ctx_;
  std::string location_;
  std::unique_ptr<ObjectPieces> object_;
  CsvRecords csv_;
  std::vector<CsvField> fields_;
  bool has_record_ = false;  // fields_ hold the current, unconsumed record
  bool ended_ = false;       // the object's end, or an error, was reported
};

}  // namespace tv::resultreader
