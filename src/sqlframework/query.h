// One SQL run on one database handle (or rows read by other means), and the shaping of its rows
// into frames by the query's format; the query parsing step with the forwarding of HTTP headers
// into connection arguments.
//
// A DBQuery is built per run and used by one task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http_header.h"
#include "sdk/backend/backend.h"
#include "sdk/data/frame.h"
#include "sdk/data/sqlutil/converter.h"
#include "sdk/data/sqlutil/query.h"
#include "sqlframework/driver.h"
#include "sqlframework/metrics.h"

namespace tv::sqlframework {

// The key under which forwarded headers travel in the connection arguments.
inline constexpr char kHeaderKey[] = "tavolin-http-headers";

// Parses the query (errors carry source plugin) and, when forward_headers is set, injects the
// headers into its connection arguments.
Result<sqlutil::Query> GetQuery(const Context& ctx, const backend::DataQuery& query,
                                const HttpHeader& headers, bool forward_headers);

// Injects the headers (as {"Name": ["value", ...]}) into q's connection arguments under
// "tavolin-http-headers". A failure is logged ("Failed to apply headers: %s") and leaves q as it
// was.
void ApplyHeaders(const Context& ctx, sqlutil::Query& q, const HttpHeader& headers);

class DBQuery {
 public:
  DBHandle DB;
  std::optional<data::FillMissing> fillMode;
  backend::DataSourceInstanceSettings Settings;
  ::tv::sqlframework::Metrics metrics;
  std::string DSName;
  std::vector<sqlutil::Converter> converters;
  int64_t rowLimit = -1;
  int64_t rowCapacityHint = 0;
  Thresholds thresholds;

  // Runs the query's SQL text. On every error path the frames are the query's error frame.
  // Errors carry a source (see the error table of the implementation).
  std::pair<data::Frames, Error> Run(const Context& ctx, const sqlutil::Query& query,
                                     QueryErrorMutator* mutator,
                                     const std::vector<sql::NamedArg>& args);
  // Shapes the rows that open gives (called once, on this thread) exactly as Run shapes the rows
  // of its SQL run: the same errors, metrics and frames. Run is Read over the handle's query;
  // the asynchronous flow reads a finished query's rows by its ID with it.
  using RowsOpener = std::function<Result<std::unique_ptr<sql::Rows>>()>;
  std::pair<data::Frames, Error> Read(const Context& ctx, const sqlutil::Query& query,
                                      QueryErrorMutator* mutator, const RowsOpener& open);

 private:
  std::pair<data::Frames, Error> ConvertRowsToFrames(const Context& ctx, sql::Rows* rows,
                                                     const sqlutil::Query& query,
                                                     QueryErrorMutator* mutator,
                                                     std::chrono::steady_clock::time_point start);
  Result<data::Frames> GetFrames(const Context& ctx, sql::Rows* rows, const sqlutil::Query& query);
  void ObserveResponseSize(const Context& ctx, const data::Frames& frames,
                           const sqlutil::Query& query,
                           std::chrono::steady_clock::time_point start);
};

DBQuery NewQuery(DBHandle db, const backend::DataSourceInstanceSettings& settings,
                 std::vector<sqlutil::Converter> converters,
                 std::optional<data::FillMissing> fill_mode, int64_t row_limit);

// Prepares a long time-series frame for splitting into one frame per series: the first time
// field becomes non-nullable (a null time is an error) and the frame is marked
// "timeseries-long" 0.1.
Error FixFrameForLongToMulti(data::Frame* frame);

}  // namespace tv::sqlframework
