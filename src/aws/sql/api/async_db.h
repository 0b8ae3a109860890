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

// The status of an asynchronous query. The last three count as finished. A driver may report a
// number outside the enumerators; it reads as unknown.
enum class QueryStatus : uint32_t {
  kUnknown = 0,
  kSubmitted = 1,
  kRunning = 2,
  kFinished = 3,
  kCanceled = 4,
  kFailed = 5,
};

// True for finished, canceled and failed.
constexpr bool IsFinished(QueryStatus s) {
  return s == QueryStatus::kFinished || s == QueryStatus::kCanceled || s == QueryStatus::kFailed;
}
// The status's text in the asynchronous flow's frame metadata: "submitted", "running",
// "finished", "canceled", "failed"; "unknown" for kUnknown and any number outside the enumerators.
std::string_view QueryStatusText(QueryStatus s);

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
  // The caller gives up the query and asks the service to stop it; a database that shares one
  // query among several callers stops it only when no other caller still holds it.
  virtual Error CancelQuery(const Context& ctx, const std::string& query_id) = 0;
  // The caller no longer waits for the query, which is left to run (a failure, or a query left
  // running so that its result can be reused): a database that shares queries among callers
  // drops this caller's hold. Never stops the query.
  virtual void LeaveQuery(const std::string& query_id) {}
  virtual Error Close() = 0;
  // The ID of an earlier run of the same SQL text that can be reused, when the database knows
  // one (std::nullopt: none found, start the query).
  virtual Result<std::optional<std::string>> GetQueryID(
      const Context& ctx, const std::string& query,
      const std::vector<::tv::sql::NamedArg>& args) = 0;
  // The rows of a finished query, owned by the caller and read on the caller's thread; they hold
  // what they need of the database, so they may outlive this handle. A query that has not
  // finished is the service's error (for Athena: its InvalidRequestException, "Query has not yet
  // finished"), not an empty result; callers wait for a finished status first.
  virtual Result<std::unique_ptr<::tv::sql::DriverRows>> GetRows(const Context& ctx,
                                                                 const std::string& query_id) = 0;
  virtual Error Ping(const Context& ctx) = 0;
  virtual Result<std::unique_ptr<DriverStmt>> Prepare(const std::string& query) = 0;
  // The query's status. A failed or cancelled query may report its reason as the error.
  virtual Result<::tv::aws::sql::api::QueryStatus> QueryStatus(const Context& ctx,
                                                               const std::string& query_id) = 0;
  // Waits until the query is finished, canceled or failed (its status, or the reason it failed
  // as the error), a status request fails (its error) or ctx ends (ctx's error), when the
  // database checks its waiting queries together on a schedule of its own. std::nullopt: it does
  // not; the caller polls QueryStatus itself (the default).
  virtual std::optional<Result<::tv::aws::sql::api::QueryStatus>> AwaitQuery(
      const Context& ctx, const std::string& query_id) {
    return std::nullopt;
  }
  // Starts the query; returns its ID.
  virtual Result<std::string> StartQuery(const Context& ctx, const std::string& query,
                                         const std::vector<::tv::sql::NamedArg>& args) = 0;
  // True when the service may serve a later run of the same query from this one's result, so
  // that a query whose caller stopped waiting is worth letting finish.
  virtual bool ReusesResults() const { return false; }
};

}  // namespace tv::aws::sql::api
