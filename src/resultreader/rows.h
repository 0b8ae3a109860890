// The rows of one finished Athena query as a driver's rows: from its result pages (pages.h) and,
// for a result larger than its first page, from the CSV object the service wrote
// (object_rows.h) when Options::s3 is set.
//
// The object is tried once, when the first page is used up and another page follows, and only
// when the answer that saw the query finish (Options::execution) says the object can stand in
// for the pages. When it cannot be used before any of its rows was handed out, the pages are
// read on as if it had not been tried, and the reason is kept as a warning (Warnings), with the
// time until which S3 is not tried again when the gate remembers the refusal. A failure after
// that is the reader's error, marked downstream.
//
// Values are read by their column's kind (column_kind.h), the same way on both paths; AppendRows
// writes them straight into a frame's typed fields (sql::TypedRows), with the same results as
// Next. A row whose value cannot be read stays unconsumed: the error is returned and the next
// call sees the same row.
//
// The reader writes nothing to logs or metrics. A Rows is used by one task at a time; the
// service clients may be shared.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "aws/athena/client.h"
#include "aws/s3/client.h"
#include "core/context.h"
#include "core/error.h"
#include "resultreader/column_kind.h"
#include "resultreader/convert.h"
#include "resultreader/object.h"
#include "resultreader/object_gate.h"
#include "resultreader/object_rows.h"
#include "resultreader/pages.h"
#include "resultreader/row_source.h"
#include "sql/driver.h"
#include "sql/typed_rows.h"

namespace tv::resultreader {

// The text that starts the warning of a result read through its pages after its object failed.
inline constexpr char kObjectFallbackWarning[] =
    "Read the result through GetQueryResults because reading it from S3 failed:";

struct Options {
  Options() = default;
  explicit Options(MissingValues m) : missing(m) {}

  MissingValues missing = MissingValues::kNull;
  // When set, the rows after the first page come from the result's object through this client.
  std::shared_ptr<aws::s3::Client> s3;
  // With s3, the automatic mode (object_gate.h): the object is not tried when the execution says
  // it cannot stand in for the pages (without a warning) or while a refusal is remembered, and
  // the first request gets the gate's first-answer budget. Unset: the object is always tried.
  std::shared_ptr<ObjectGate> gate;
  // The service's answer that saw the query finish (its statement type and output location);
  // asked only when the object is about to be read.
  std::function<Result<aws::athena::QueryExecution>(const Context&)> execution;
  ObjectReadOptions object;
};

class Rows : public sql::DriverRows, public sql::TypedRows {
 public:
  // Fetches the first page at once; its error is returned unchanged and no reader is made.
  // The context is used for every request; the local zone is the process's at this call.
  static Result<std::unique_ptr<Rows>> New(const Context& ctx,
                                           std::shared_ptr<aws::athena::Client> client,
                                           std::string query_id, Options options = {});

  // The column names of the current page, in order.
  std::vector<std::string> Columns() override;
  // Fills dest with the next row: one value per column, null where the row has fewer values.
  // EndOfRows() at the end; a page or object error ends the reader; a conversion error leaves
  // the row unconsumed. A row with more values than the result has columns (or than dest
  // holds) is an error.
  Error Next(std::vector<sql::Value>& dest) override;
  // Fields of the types the columns' kinds fill (FieldTypeOf), one per column.
  bool Accepts(std::span<const data::FieldType> types) override;
  // As Next, row after row, into the fields; the values of a row with fewer values than columns
  // null. A page whose columns differ from the first page's ends the reader with an error.
  Result<size_t> AppendRows(std::span<data::Field* const> fields, size_t max_rows) override;
  // Ends the reader; nothing is sent to the service. Never fails.
  Error Close() override;
  // The column's Athena type name; empty when the service sent none or the index is outside the
  // columns.
  std::string ColumnTypeDatabaseTypeName(size_t index) override;

  // Number of pages fetched minus one.
  int page_count() const { return pages_->page_count(); }
  // Why the result's object was not read, when it was tried and failed (at most one).
  const std::vector<std::string>& Warnings() const { return warnings_; }
  // Whether the rows after the first page come from the result's object.
  bool reading_object() const { return object_ != nullptr; }

 private:
  Rows(const Context& ctx, std::unique_ptr<ResultPages> pages, Options options);
  // The current row of the source in use (trying the object when the first page is used up):
  // Error() with the row in *row, EndOfRows() at the end, or the error that ends the reader.
  Error Advance(RowView* row);
  // Opens the object and gives its first row: Error() with the row, EndOfRows() when the pages
  // are read instead (with a warning when the object failed), or the context's error.
  Error TryObject(RowView* row);
  void Consume();
  // The kinds of the current page's columns, read anew for each page.
  void UpdateKinds();
  static Error TooManyValues(size_t values, size_t columns);
  // Resolves the writers of the fields (again only when the fields or the page changed).
  Error ResolveWriters(std::span<data::Field* const> fields);
  // Gives the fields room for the rows the object holds after the current record (at most
  // max_rows, and at most kMaxReserveAhead rows and kMaxReserveBytes text bytes a field), once.
  void ReserveForObject(std::span<data::Field* const> fields, size_t max_rows);
  static constexpr size_t kMaxReserveAhead = size_t{1} << 18;
  static constexpr size_t kMaxReserveBytes = size_t{64} << 20;

  Context ctx_;
  std::unique_ptr<ResultPages> pages_;
  std::unique_ptr<ObjectRows> object_;
  Options options_;
  TextDecoder decoder_;
  std::vector<ColumnKind> kinds_;  // per column of the current page
  int kinds_page_ = -1;            // the page kinds_ were read from
  std::vector<ColumnWriter> writers_;
  std::vector<data::Field*> writers_for_;  // the fields writers_ write to
  int writers_page_ = -1;                  // the page writers_ were resolved for
  bool object_tried_ = false;
  bool reserved_ = false;  // ReserveForObject was done
  bool closed_ = false;
  std::vector<std::string> warnings_;
};

// NewRows is the reader's constructor under its usual name.
inline Result<std::unique_ptr<Rows>> NewRows(const Context& ctx,
                                             std::shared_ptr<aws::athena::Client> client,
                                             std::string query_id, Options options = {}) {
  return Rows::New(ctx, std::move(client), std::move(query_id), options);
}

}  // namespace tv::resultreader
