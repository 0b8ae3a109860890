// The SQL query model read from a data query's JSON body, and its result-shape option.
//
// All types are plain values; functions are safe to call concurrently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "core/error.h"
#include "core/json_writer.h"
#include "sdk/backend/backend.h"
#include "sdk/data/timeseries.h"
#include "simdjson.h"

namespace tv::sqlutil {

using FillMissing = data::FillMissing;
using FillMode = data::FillMode;

// The shape a query's result is returned in.
enum FormatQueryOption : uint32_t {
  FormatOptionTimeSeries = 0,
  FormatOptionTable = 1,
  FormatOptionLogs = 2,
  FormatOptionTrace = 3,
  FormatOptionMulti = 4,
};

// Writes the JSON number.
void WriteFormatQueryOption(JsonWriter& w, FormatQueryOption f);
// Reads a JSON number 0..4, or a string "timeseries", "table", "logs", "traces", "multi", "0".."4"
// or "" (lower-cased and trimmed first); null reads as 0. Errors: "invalid format value: %d (max:
// %d)", "invalid format value: %s", or the reader's error for a value that is neither.
Result<FormatQueryOption> ReadFormatQueryOption(simdjson::dom::element e);
Result<FormatQueryOption> FormatQueryOptionFromJSON(std::string_view json);

// One SQL query.
struct Query {
  std::string RawSQL;
  FormatQueryOption Format = FormatOptionTimeSeries;
  std::string ConnectionArgs;  // raw JSON text, empty when absent
  std::string RefID;
  absl::Duration Interval = absl::ZeroDuration();
  backend::TimeRange TimeRange;
  int64_t MaxDataPoints = 0;
  std::optional<data::FillMissing> FillMissing;
  std::string Schema;
  std::string Table;
  std::string Column;

  // A copy with RawSQL replaced.
  Query WithSQL(std::string sql) const {
    Query q = *this;
    q.RawSQL = std::move(sql);
    return q;
  }
};

// "error unmarshaling query JSON to the Query Model".
const Error& ErrorJSON();

// Reads the query JSON members (keys matched without regard to letter case, an exact match
// preferred; unknown keys ignored) and copies refId, interval, time range and max data points.
// A JSON body that is the literal null gives an empty query. Errors: "%w: %w" of ErrorJSON() and
// the JSON error, marked downstream.
Result<Query> GetQuery(const backend::DataQuery& query);

// The JSON members of a query: "rawSql", "format", "connectionArgs" ("null" when empty),
// "fillMode" ({"Mode","Value"}, left out when absent), "schema", "table", "column" (left out
// when empty).
std::string QueryToJSON(const Query& q);

}  // namespace tv::sqlutil
