// The Athena driver: turns one Athena API client into an asynchronous database (started, polled
// and read by query ID) and into a driver of the SQL access layer whose queries block until
// their rows are ready. Both run on the same AsyncDB object; the SQL layer reaches it through the
// adapter connection, a new one for every pooled slot of a handle.
//
// Each driver is named "athena-<n>", n counting the drivers of the process from 1 (names are
// never reused); drivers are not registered with the SQL driver registry. The only per-query
// state is the AsyncDB's memory of the answers that saw queries finish (their statistics, until
// the rows are read), kept under a lock of its own.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "athena/api/api.h"
#include "aws/sql/api/async_db.h"
#include "aws/sql/async/conn.h"
#include "aws/sql/async/driver.h"
#include "core/context.h"
#include "core/error.h"
#include "resultreader/rows.h"
#include "sql/driver.h"
#include "sql/sql.h"
#include "sql/typed_rows.h"

namespace tv::athena::driver {

// The scan type of an Athena column type (resultreader::ScanTypeOf of its kind): nullable
// 16-bit integers for "tinyint" and "smallint", 32-bit for "integer", 64-bit for "bigint",
// nullable 64-bit floats for "real", "float" and "double", nullable booleans, nullable times for
// the five time types and nullable text for the text-like types and for any type name the reader
// does not know. The first column of each unknown type is logged at warn level ("column type is
// not known, its values are read as text"), once per process. Thread-safe.
sql::ScanType AthenaTypeOf(std::string_view type);

// The Athena asynchronous database: queries started, polled, stopped and read through one API
// client. Its closed flag is set only by Close; a closed database still answers every operation.
class AsyncDB final : public aws::sql::api::AsyncDB {
 public:
  explicit AsyncDB(std::shared_ptr<api::API> api);

  // Starts the query (the arguments are not used), or joins the execution of the same read that
  // another caller of the instance started and that is still starting, running or about to be
  // read (api/executions.h); returns its query execution ID, which the caller holds until it
  // reads the rows, leaves or gives up.
  Result<std::string> StartQuery(const Context& ctx, const std::string& query,
                                 const std::vector<sql::NamedArg>& args) override;
  // Never finds an earlier query.
  Result<std::optional<std::string>> GetQueryID(const Context& ctx, const std::string& query,
                                                const std::vector<sql::NamedArg>& args) override;
  // QUEUED: submitted, RUNNING: running, SUCCEEDED: finished, CANCELLED: canceled, FAILED:
  // failed, any other state: unknown. A failed or cancelled query reports its reason as the
  // error. Logs "QueryStatus" (state, queryID) at debug level. The answer that sees the query
  // succeed is remembered for GetRows.
  Result<aws::sql::api::QueryStatus> QueryStatus(const Context& ctx,
                                                 const std::string& query_id) override;
  // Waits through the API client's status poller, shared with every other query waited on
  // through the same client; the answer is judged as QueryStatus judges it.
  std::optional<Result<aws::sql::api::QueryStatus>> AwaitQuery(
      const Context& ctx, const std::string& query_id) override;
  // Gives up the caller's hold; the query is stopped only when no other caller holds it.
  Error CancelQuery(const Context& ctx, const std::string& query_id) override;
  // Drops the caller's hold; never stops the query.
  void LeaveQuery(const std::string& query_id) override;
  // The rows of a finished query (missing values read as null); the first page's error is
  // marked downstream. The rows report the query's ID and the statistics of the remembered
  // answer that saw it finish (which is then forgotten). With results read from S3, the rows
  // after the first page come from the result's object named by that answer (or by a
  // GetQueryExecution call when no answer is remembered). The rows of an execution that other
  // callers hold too are read once, on a context of their own, and replayed to each (with the
  // statistics of the first reader); the caller's hold ends with this call.
  Result<std::unique_ptr<sql::DriverRows>> GetRows(const Context& ctx,
                                                   const std::string& query_id) override;
  // Starts "SELECT 1" and returns without waiting for it.
  Error Ping(const Context& ctx) override;
  // "athena driver doesn't support begin statements".
  Result<std::unique_ptr<aws::sql::api::DriverTx>> Begin() override;
  // "athena driver doesn't support prepared statements".
  Result<std::unique_ptr<aws::sql::api::DriverStmt>> Prepare(const std::string& query) override;
  // Marks the database closed; never fails.
  Error Close() override;
  // The data source's result reuse setting: a query started with it on may serve a later run.
  bool ReusesResults() const override { return api_->settings().ResultReuseEnabled; }

  bool closed() const { return closed_.load(std::memory_order_relaxed); }
  const std::shared_ptr<api::API>& API() const { return api_; }

  // How many finishing answers are remembered at most: the oldest is forgotten first (its rows
  // then come without statistics).
  static constexpr size_t kMaxRemembered = 1024;

 private:
  Result<aws::sql::api::QueryStatus> StatusOf(const Context& ctx, const std::string& query_id,
                                              const aws::athena::QueryExecution& execution);
  void Remember(const std::string& query_id, const aws::athena::QueryExecution& execution);
  std::optional<aws::athena::QueryExecution> TakeFinished(const std::string& query_id);
  // The rows as the service gives them, read on ctx.
  Result<std::unique_ptr<sql::DriverRows>> ReadRows(const Context& ctx,
                                                    const std::string& query_id);

  std::shared_ptr<api::API> api_;
  std::atomic<bool> closed_{false};
  std::mutex finished_mu_;
  std::map<std::string, aws::athena::QueryExecution> finished_;  // by query ID
  std::deque<std::string> finished_order_;                       // oldest first
};

// The result rows handed to the SQL layer: the Athena result reader with the column types added.
// Every column is nullable.
class Rows final : public sql::DriverRows, public sql::QueryReport, public sql::TypedRows {
 public:
  explicit Rows(std::unique_ptr<resultreader::Rows> reader, std::string query_id = "",
                std::vector<sql::QueryStatistic> statistics = {})
      : reader_(std::move(reader)),
        query_id_(std::move(query_id)),
        statistics_(std::move(statistics)) {}

  std::vector<std::string> Columns() override { return reader_->Columns(); }
  Error Next(std::vector<sql::Value>& dest) override { return reader_->Next(dest); }
  Error Close() override { return reader_->Close(); }
  std::string ColumnTypeDatabaseTypeName(size_t index) override {
    return reader_->ColumnTypeDatabaseTypeName(index);
  }
  std::pair<bool, bool> ColumnTypeNullable(size_t index) override { return {true, true}; }
  // The scan type of the column's Athena type (AthenaTypeOf).
  sql::ScanType ColumnTypeScanType(size_t index) override {
    return AthenaTypeOf(reader_->ColumnTypeDatabaseTypeName(index));
  }

  std::string ServiceQueryID() const override { return query_id_; }
  std::vector<sql::QueryStatistic> Statistics() const override { return statistics_; }
  std::vector<std::string> Warnings() const override { return reader_->Warnings(); }

  // The reader writes the values straight into the frame's fields.
  bool Accepts(std::span<const data::FieldType> types) override { return reader_->Accepts(types); }
  Result<size_t> AppendRows(std::span<data::Field* const> fields, size_t max_rows) override {
    return reader_->AppendRows(fields, max_rows);
  }

 private:
  std::unique_ptr<resultreader::Rows> reader_;
  std::string query_id_;
  std::vector<sql::QueryStatistic> statistics_;
};

class Driver final : public aws::sql::async::Driver, public std::enable_shared_from_this<Driver> {
 public:
  Driver(std::string name, std::shared_ptr<api::API> api);

  // A new adapter connection over the driver's asynchronous database (the name is ignored).
  // Closing it retires that connection only: the database stays open for the others.
  Result<std::shared_ptr<sql::Conn>> Open(const std::string& name) override;
  // Whether the asynchronous database was closed.
  bool Closed() override;
  // A database handle over this driver (which it keeps alive) with an empty data-source name.
  // Drivers are not registered by name: a handle, its driver, its API client and the HTTP
  // connections they hold go away with the last handle of a disposed instance.
  Result<std::shared_ptr<sql::DB>> OpenDB() override;
  Result<std::shared_ptr<aws::sql::api::AsyncDB>> GetAsyncDB() override;

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::shared_ptr<api::API> api_;
  std::shared_ptr<AsyncDB> async_db_;
};

// Creates a driver for an Athena API, named "athena-<n>" (see above). Never fails today; the
// result keeps the loader's contract.
Result<std::shared_ptr<Driver>> New(const Context& ctx, std::shared_ptr<api::API> api);

}  // namespace tv::athena::driver
