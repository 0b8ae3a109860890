// Turning SQL result rows into a frame.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/error.h"
#include "sdk/data/frame.h"
#include "sdk/data/sqlutil/converter.h"
#include "sdk/data/sqlutil/query.h"
#include "sql/sql.h"

namespace tv::sqlutil {

// A frame and an error: the frame is present on success, and also together with a deferred
// error of the rows (the rows read so far).
struct FrameFromRowsResult {
  std::shared_ptr<data::Frame> frame;
  Error err;
};

// Reads rows (every result set, in order) into one frame with a field per column, named after
// the column, choosing converters with MakeScanRow. At most row_limit rows are read (a negative
// limit reads all); reaching the limit adds the warning notice "Results have been limited to %v
// because the SQL row limit was reached". A positive capacity reserves room in every field first.
// When any converter is dynamic, column kinds are detected from the values instead (no notice;
// the rows' deferred error is not consulted). Without converters, driver rows that implement
// TypedRows and accept the fields fill them directly (typed_rows.h); the frame, notice and errors
// are the same, an error of theirs being the rows' deferred error.
//
// Errors (no frame): the rows' column errors, MakeScanRow's errors, a scan error, a conversion
// error. A deferred error of the rows comes with the frame, marked downstream. The rows are
// read but not closed.
FrameFromRowsResult FrameFromRows(sql::Rows& rows, int64_t row_limit,
                                  const std::vector<Converter>& converters = {});
FrameFromRowsResult FrameFromRowsWithCapacity(sql::Rows& rows, int64_t row_limit, int64_t capacity,
                                              const std::vector<Converter>& converters = {});

// Shows the report of the rows' query (sql::QueryReport, when the rows implement it) with every
// frame: one QueryStat per statistic appended to the metadata's stats, and the service's query ID
// as "queryID" in the metadata's custom object (added to an object that has no such member; a
// custom value of another kind is kept as it is), each of its warnings as a notice of severity
// warning and each of its infos as a notice of severity info. Rows without a report change
// nothing.
void AddQueryReport(const sql::DriverRows* rows, data::Frames* frames);

// "conversion error": the sentinel of the dynamic path's number and time conversions.
const Error& ErrConversion();

// The frame returned in place of results when a query fails: named after the refId, no fields,
// metadata holding the executed query text.
std::shared_ptr<data::Frame> ErrorFrameFromQuery(const Query& query);

}  // namespace tv::sqlutil
