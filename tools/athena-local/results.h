// A finished query result, materialised once and served page by page.
//
// Every row is rendered to its GetQueryResults JSON when the statement finishes, so that serving
// a page is a copy of a contiguous byte range: the SQL never runs again and a page costs the same
// whatever the query was. Column types are Athena's type names, chosen from the declared column
// types and, for computed columns, from the expression (booleans, see BooleanColumns) and the
// values (see ChooseType in results.cc).
//
// The same result is also the CSV object that Athena writes at the query's output location, read
// with ranged GETs: its lines are rendered on demand from the rendered rows, found through an
// index of each line's end offset that the first read builds.
//
// Thread safety: a ResultSet is immutable once built (its CSV index is built once, under a
// once_flag) and shared by any number of readers.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tv::athenalocal {

struct ColumnDesc {
  std::string name;
  std::string type;  // Athena type name: bigint, double, varchar, boolean, timestamp, date, ...
};

class ResultSet {
 public:
  std::vector<ColumnDesc> columns;
  // SELECT results repeat the column names as the first row of the first page.
  bool header_row = false;
  // Statements that change data report the rows they changed.
  std::optional<int64_t> update_count;

  size_t RowCount() const { return row_end_.size(); }
  // The memory the result holds, the CSV index counted whether built yet or not (the figure must
  // not change while the engine accounts for it).
  size_t Bytes() const { return rows_.size() + row_end_.size() * 2 * sizeof(uint64_t); }

  // Appends a GetQueryResults response body for data rows [offset, end) where end follows from
  // max_results (the header row, on the first page, counts as one of them). Sets *next to the
  // offset of the next page, or to RowCount() when this page is the last.
  void AppendPage(size_t offset, bool first_page, size_t max_results, std::string_view next_token,
                  std::string* out, size_t* next) const;
  // The end offset of the page that starts at offset.
  size_t PageEnd(size_t offset, bool first_page, size_t max_results) const;

  // The result as a CSV object: the header row (when the result has one) and then one line per
  // row, every line ended by "\n"; each value is the text GetQueryResults gives, double-quoted
  // with inner double quotes doubled; a NULL is an empty unquoted field.
  uint64_t CsvSize() const;
  // Appends bytes [offset, offset + length) of the CSV object, clipped to its end.
  void AppendCsv(uint64_t offset, uint64_t length, std::string* out) const;

  // Renders the column metadata and header row; called once the columns are set.
  void Finish();
  // For building: appends one rendered row ("{...}" without a separator).
  std::string* rows_buffer() { return &rows_; }
  void EndRow() {
    rows_.push_back(',');
    row_end_.push_back(rows_.size());
  }

 private:
  std::string rows_;               // "{...},{...}," one object per row, each followed by a comma
  std::vector<uint64_t> row_end_;  // offset just past the comma of each row
  std::string column_info_;        // the ColumnInfo array
  std::string header_;             // the header row object followed by a comma

  // The rendered row r, without its comma.
  std::string_view RowJson(size_t r) const;
  void IndexCsv() const;
  mutable std::once_flag csv_once_;
  mutable std::string csv_header_;         // the CSV header line
  mutable std::vector<uint64_t> csv_end_;  // CSV offset just past each row's line
};

// Appends the CSV line ("\n" included) of a rendered row ({"Data":[{"VarCharValue":"..."},{}]}).
void AppendCsvLine(std::string_view row, std::string* out);

// Steps stmt to its end and materialises what it returns. Fails with the engine's error text
// (including an interruption) or when the rendered result would exceed max_bytes.
Result<std::shared_ptr<ResultSet>> Materialise(sqlite3* db, sqlite3_stmt* stmt, bool changes_data,
                                               size_t max_bytes);

// Athena's text form of a double ("1.5", "300.0", "1.0E-4", "NaN", "Infinity").
void AppendDouble(double d, std::string* out);

}  // namespace tv::athenalocal
