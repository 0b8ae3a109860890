// The rows of one finished Athena query, read page by page through GetQueryResults.
//
// Pages are fetched lazily: the first one when the reader is made, each further one only when the
// current page is used up, with the page's NextToken. Each page is repaired before use:
//   - a first row with more values than described columns gets one text column ("_col<p>", type
//     "string") per missing position p;
//   - rows whose values arrive tab-joined in their only value are split at the tabs when the
//     pieces match the column count (pieces trimmed of white space);
//   - a page without rows whose only column is "rows" and whose UpdateCount is above 0 gets one
//     row holding the update count.
// On the first page only, a first row that repeats the column names is dropped. A page left
// without rows ends the result, even when it carries a NextToken.
//
// A result larger than its first page may be read, after that page, from the CSV object the
// service wrote at the query's output location (Options::s3): the object is read with ranged GETs
// (object.h) and parsed as it arrives (csv.h); the rows the first page gave are skipped in it.
// Only results of DML statements are read that way. When the object cannot be used before any of
// its rows was handed out (no output location, another statement type, the service refuses the
// request, the object's first bytes are not the expected CSV), the pages are read on as if it
// had not been tried, and the reason is kept as a warning (Warnings). A failure after that is the
// reader's error, marked downstream.
//
// Values are converted by their column's Athena type (convert.h), the same way on both paths;
// AppendRows converts them straight into a frame's typed fields (sqlutil::TypedRows), with the
// same results as Next.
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
#include "resultreader/convert.h"
#include "resultreader/csv.h"
#include "resultreader/object.h"
#include "sdk/data/sqlutil/typed_rows.h"
#include "sql/driver.h"

namespace tv::resultreader {

// How a missing value (no VarCharValue) is read: as null, or as its type's zero value.
enum class MissingValues { kNull, kZero };

// The text that starts the warning of a result read through its pages after its object failed.
inline constexpr char kObjectFallbackWarning[] =
    "Read the result through GetQueryResults because reading it from S3 failed:";

struct Options {
  Options() = default;
  explicit Options(MissingValues m) : missing(m) {}

  MissingValues missing = MissingValues::kNull;
  // When set, the rows after the first page come from the result's object through this client.
  std::shared_ptr<aws::s3::Client> s3;
  // The service's answer that saw the query finish (its statement type and output location);
  // asked only when the object is about to be read.
  std::function<Result<aws::athena::QueryExecution>(const Context&)> execution;
  ObjectReadOptions object;
};

class Rows : public sql::DriverRows, public sqlutil::TypedRows {
 public:
  // Fetches the first page at once; its error is returned unchanged and no reader is made.
  // The context is used for every page request; the local zone is the process's at this call.
  static Result<std::unique_ptr<Rows>> New(const Context& ctx,
                                           std::shared_ptr<aws::athena::Client> client,
                                           std::string query_id, Options options = {});

  // The column names of the current page, in order.
  std::vector<std::string> Columns() override;
  // Fills dest with the next row: one value per column, null where the row has fewer values.
  // EndOfRows() at the end; a page fetch error ends the reader; a conversion error leaves the
  // row unconsumed. A row with more values than the result has columns (or than dest holds) is
  // an error.
  Error Next(std::vector<sql::Value>& dest) override;
  // Fields of the types the Athena driver's scan types give: nullable int64 (bigint), int32
  // (integer), int16 (smallint, tinyint), float64 (double, real, float), bool, time (the five
  // time types) and string (the text-like types); no other type is accepted.
  bool Accepts(std::span<const data::FieldType> types) override;
  // As Next, row after row, into the fields; a missing value by the missing-value policy, the
  // values of a row with fewer values than columns null.
  Result<size_t> AppendRows(std::span<data::Field* const> fields, size_t max_rows) override;
  // Ends the reader; nothing is sent to the service. Never fails.
  Error Close() override;
  // The column's Athena type name; empty when the service sent none or the index is outside the
  // columns.
  std::string ColumnTypeDatabaseTypeName(size_t index) override;

  // Number of pages fetched minus one.
  int page_count() const { return page_count_; }
  // Why the result's object was not read, when it was tried and failed (at most one).
  const std::vector<std::string>& Warnings() const { return warnings_; }
  // Whether the rows after the first page come from the result's object.
  bool reading_object() const { return object_ != nullptr; }

 private:
  Rows(const Context& ctx, std::shared_ptr<aws::athena::Client> client, std::string query_id,
       Options options);
  Error Fetch(const std::optional<std::string>& token);
  void Repair();
  // Opens the result's object and moves past its header and the rows of the first page. The
  // reason it cannot be used is returned as fallback; err is set instead when the reader must
  // stop (its context ended).
  Error OpenObject(Error* err);
  // The values of the row the reader is on: a page's row or the object's record.
  struct CurrentRow {
    const aws::athena::Datum* datums = nullptr;
    const CsvField* fields = nullptr;
    size_t size = 0;
    // Value i, or null for a missing value.
    const std::string_view* At(size_t i) const {
      if (datums != nullptr) return datums[i].VarCharValue ? &*datums[i].VarCharValue : nullptr;
      return fields[i].null ? nullptr : &fields[i].text;
    }
  };
  // Moves to the next row (fetching a page or opening the object when needed): Error() with
  // the row in *row, EndOfRows() at the end, or the error that ends the reader. A page's row
  // stays unconsumed until Consume.
  Error Advance(CurrentRow* row);
  Error AdvanceInObject(CurrentRow* row);
  void Consume(const CurrentRow& row) {
    if (row.datums != nullptr) ++next_row_;
  }
  // The columns of the current page and the error of a row with more values than them.
  const std::vector<aws::athena::ColumnInfo>& Described() const;
  static Error TooManyValues(size_t values, size_t columns);
  // Gives the fields room for the rows the object holds after the current record, estimated
  // from its size and the bytes the records so far took (at most max_rows), once.
  void ReserveForObject(std::span<data::Field* const> fields, size_t max_rows);
  // One value appended to a field of the type Accepts gave for its column.
  Error AppendValue(size_t i, const std::string_view* text, const std::string& type,
                    data::Field& field);
  // Reads the object's next record into fields_: true, or false at its end.
  Result<bool> NextRecord();
  // One value into dest[i]: a missing value by the missing-value policy, else by its column.
  Error Store(size_t i, const std::string_view* text, const std::string& type,
              std::vector<sql::Value>& dest);
  const std::vector<aws::athena::ColumnInfo>* ColumnInfos() const;
  size_t RowsLeft() const;

  std::shared_ptr<aws::athena::Client> client_;
  Context ctx_;
  std::string query_id_;
  bool reached_last_page_ = false;
  std::optional<aws::athena::GetQueryResultsOutput> page_;
  size_t next_row_ = 0;  // rows of the page before this one are consumed
  Options options_;
  int page_count_ = -1;
  std::optional<std::string> sent_token_;  // the NextToken of the request for the current page
  std::string update_count_text_;  // storage of the update-count row
  std::vector<Kind> kinds_;        // per column of the current page
  int checked_page_ = -1;          // the page whose kinds AppendRows checked last
  bool reserved_ = false;          // ReserveForObject was done
  Converter converter_;
  size_t first_page_rows_ = 0;  // rows of the first page, its header row left out
  bool object_tried_ = false;
  std::unique_ptr<ObjectPieces> object_;
  std::string object_uri_;
  CsvRecords csv_;
  std::vector<CsvField> fields_;
  std::vector<std::string> warnings_;
};

// NewRows is the reader's constructor under its usual name.
inline Result<std::unique_ptr<Rows>> NewRows(const Context& ctx,
                                             std::shared_ptr<aws::athena::Client> client,
                                             std::string query_id, Options options = {}) {
  return Rows::New(ctx, std::move(client), std::move(query_id), options);
}

}  // namespace tv::resultreader
