// A SQL data source over SQLite, for tests only: a driver of the SQL access layer, the SQL
// framework driver on top of it (with schema completion and a fault hook), and the instance
// factory used by the sqlite-test-datasource executable.
//
// Settings JSON of a data source: {"path": "<database file>"} plus optional test knobs:
// "timeoutMs", "retries", "retryOn" (list of texts), "pause" (seconds), "rowLimit",
// "rowsThreshold", "multipleConnections", "forwardHeaders", "errors" (booleans).
//
// Columns are described from their declared types: INTEGER/INT/BIGINT as int64, REAL/DOUBLE/
// FLOAT as float64, TEXT/VARCHAR as text, BOOLEAN as bool, TIMESTAMP/DATETIME as time (RFC 3339
// text, "YYYY-MM-DD HH:MM:SS" in UTC, or Unix seconds); all nullable. Other declared types (and
// expressions) are described with the any-value scan type.
//
// Thread safety: drivers and handles are safe for concurrent use; the hook must be too.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "sdk/backend/backend.h"
#include "sdk/backend/instancemgmt/instance.h"
#include "sql/driver.h"
#include "sqlframework/datasource.h"
#include "sqlframework/driver.h"

namespace tv::sqlitetest {

// Called before every connect ("connect"), query ("query", with the SQL text) and ping
// ("ping"). A hook may wait (honouring ctx) to simulate a slow database; a non-null error fails
// the operation with that error.
using FaultHook =
    std::function<Error(const Context& ctx, const std::string& op, const std::string& query)>;

// The access-layer driver: the data-source name is the database file path, opened read-write and
// never created.
class SqliteDriver final : public sql::Driver, public std::enable_shared_from_this<SqliteDriver> {
 public:
  Result<std::shared_ptr<sql::Conn>> Open(const std::string& dsn) override;
  void SetHook(FaultHook hook);
  FaultHook hook() const;

 private:
  mutable std::mutex mu_;
  FaultHook hook_;
};

// The SQL framework driver and completion provider of one data source instance.
class SqliteDatasource : public sqlframework::Driver, public sqlframework::Completable {
 public:
  SqliteDatasource();

  Result<sqlframework::DBHandle> Connect(const Context& ctx,
                                         const backend::DataSourceInstanceSettings& settings,
                                         const std::string& connection_args) override;
  std::vector<sqlutil::Converter> Converters() override { return {}; }
  sqlutil::Macros Macros() override { return {}; }
  sqlframework::DriverSettings Settings(const Context& ctx,
                                        const backend::DataSourceInstanceSettings& s) override;

  Result<sqlframework::CompletionList> Schemas(const Context& ctx,
                                               const sqlframework::Options& o) override;
  Result<sqlframework::CompletionList> Tables(const Context& ctx,
                                              const sqlframework::Options& o) override;
  Result<sqlframework::CompletionList> Columns(const Context& ctx,
                                               const sqlframework::Options& o) override;

  void SetHook(FaultHook hook) { driver_->SetHook(std::move(hook)); }
  // Successful and failed Connect calls so far.
  int connects() const { return connects_.load(); }

 private:
  Result<sqlframework::DBHandle> CompletionDB(const Context& ctx);
  Result<std::vector<std::string>> ListStrings(const Context& ctx, const std::string& query,
                                               std::vector<sql::NamedArg> args);

  std::shared_ptr<SqliteDriver> driver_;
  std::atomic<int> connects_{0};
  std::mutex mu_;
  std::string path_;  // of the last connect, for the completion handle
  sqlframework::DBHandle completion_db_;
};

// The "path" member of the settings JSON. Errors: invalid JSON, missing path.
Result<std::string> PathFromSettings(const backend::DataSourceInstanceSettings& settings);

// Builds the data source object used by the test executable (row limiting on with -1) and
// configures it for the settings.
Result<std::shared_ptr<instancemgmt::Instance>> NewInstance(
    const Context& ctx, const backend::DataSourceInstanceSettings& settings);

}  // namespace tv::sqlitetest
