// Printing a data frame's JSON form as a text table, without knowing the frame model: the
// schema's fields give the columns, the data's values the rows. Times are shown as RFC 3339 in
// UTC (with the nanoseconds the frame lists separately), NaN and infinities as the frame's
// entities say. The metadata is shown as its JSON or readably: the executed query, the query ID
// and status, one line per statistic in its unit, the notices with their severity.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "simdjson.h"

namespace tv::host {

struct TableOptions {
  // The metadata one item a line (readable) instead of one line of JSON as sent.
  bool readable_meta = false;
  // Floating-point values with at most this many significant digits (their full value stays in
  // the frame); 0 shows every value as sent. Integers are always shown whole.
  int digits = 0;
};

// The frame header line ("frame NAME refId=..."), the metadata when present, and an aligned table
// with one column per field ("name (type)") and one line per row. Fails with a clear error on
// input that is not a frame JSON object.
Result<std::string> FrameJSONToTable(std::string_view frame_json, const TableOptions& opts = {});

// The readable lines of a frame's metadata (a JSON object), each indented by two blanks:
//   executed query: SELECT ...
//   query ID: 0b6c...          (the custom "queryID"; "status" the same way)
//   Data scanned: 12.3 MB      (a statistic: bytes in B, kB, MB, GB, TB and times in ms below a
//   Total time: 1.52 s          second, else s, with three significant digits; currencyUSD in
//   Estimated cost: $0.00004768 dollars with four; bool_yes_no as yes or no; other units after
//                               the number)
//   warning: ...               (a notice: its severity, then its text)
//   type: timeseries-wide 0.1, and any other member as "name: JSON".
std::string ReadableMeta(simdjson::dom::object meta);

// v with at most digits significant digits and no exponent ("$0.00004768" for the cost
// 4.76837158203125e-05 and 4 digits).
std::string SignificantDigits(double v, int digits);

}  // namespace tv::host
