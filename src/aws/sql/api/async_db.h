// A database that runs queries asynchronously: a query is started, then polled by its ID until
// it is finished, then its rows are read by ID. Also the status type of such a query.
//
// An AsyncDB is shared by every query of a data source instance and must be safe for concurrent
// use; it keeps no per-query state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "sql/driver.h"
#include "sql/value.h"

namespace tv::aws::sql::api {

// The status of an asynchronous query: 0 unknown, 1 submitted, 2 running, 3 finished,
// 4 canceled, 5 failed. The last three count as finished.
struct QueryStatus {
  uint32_t value = 0;

  // True for finished, canceled and failed.
  constexpr bool Finished() const { return value >= 3 && value <= 5; }
  // "submitted", "running", "finished", "canceled", "failed"; "unknown" for 0 and for any value
  // outside 1 to 5.
  std::string_view String() const;

  friend constexpr bool operator==(QueryStatus a, QueryStatus b) = default;
};

inline constexpr QueryStatus QueryUnknown{0};
inline constexpr QueryStatus QuerySubmitted{1};
inline constexpr QueryStatus QueryRunning{2};
inline constexpr QueryStatus QueryFinished{3};
inline constexpr QueryStatus QueryCanceled{4};
inline constexpr QueryStatus QueryFailed{5};

// A transaction of a driver (no asynchronous database of this system supports one).
class DriverTx {
 public:
  virtual ~DriverTx() = default;
  virtual Error Commit() = 0;
  virtual Error Rollback() = 0;
};

// A prepared statement of a driver (no asynchronous database of this system supports one).
class DriverStmt {
 public:
  virtual ~DriverStmt() = default;
  virtual Error Close() = 0;
  // The number of placeholders, -1 when unknown.
  virtual int NumInput() = 0;
  virtual Result<std::unique_ptr<::tv::sql::DriverRows>> Query(
      const Context& ctx, const std::vector<::tv::sql::NamedArg>& args) = 0;
};

class AsyncDB {
 public:
  virtual ~AsyncDB() = default;

  virtual Result<std::unique_ptr<DriverTx>> Begin() = 0;
  // Asks the service to stop the query.
  virtual Error CancelQuery(const Context& ctx, const std::string& query_id) = 0;
  virtual Error Close() = 0;
  // The ID of an earlier run of the same SQL text that can be reused, when the database knows
  // one (std::nullopt: none found, start the query).
  virtual Result<std::optional<std::string>> GetQueryID(
      const Context& ctx, const std::string& query,
      const std::vector<::tv::sql::NamedArg>& args) = 0;
  // The rows of a finished query.
  virtual Result<std::unique_ptr<::tv::sql::DriverRows>> GetRows(const Context& ctx,
                                                                 const std::string& query_id) = 0;
  virtual Error Ping(const Context& ctx) = 0;
  virtual Result<std::unique_ptr<DriverStmt>> Prepare(const std::string& query) = 0;
  // The query's status. A failed or cancelled query may report its reason as the error.
  virtual Result<::tv::aws::sql::api::QueryStatus> QueryStatus(const Context& ctx,
                                                               const std::string& query_id) = 0;
  // Starts the query; returns its ID.
  virtual Result<std::string> StartQuery(const Context& ctx, const std::string& query,
                                         const std::vector<::tv::sql::NamedArg>& args) = 0;
  // True when the service may serve a later run of the same query from this one's result, so
  // that a query whose caller stopped waiting is worth letting finish.
  virtual bool ReusesResults() const { return false; }
};

}  // namespace tv::aws::sql::api
