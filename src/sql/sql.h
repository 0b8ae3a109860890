// Database handles and result rows: the caller's side of the SQL access layer.
//
// Open(driver name, data-source name) gives a DB, a pool of connections opened lazily through
// the registered driver. QueryContext borrows a connection, runs the query and returns Rows,
// which hold the connection until they are closed (or read to the end). DB is safe for concurrent
// use; Rows and Row belong to one caller.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "sdk/data/field.h"
#include "sdk/data/field_type.h"
#include "sql/driver.h"
#include "sql/value.h"

namespace tv::sql {

// "sql: no rows in result set": Row::Scan found no row.
const Error& ErrNoRows();
// "sql: database is closed".
const Error& ErrDBClosed();
// "sql: Rows are closed".
const Error& ErrRowsClosed();

// The description of one result column.
struct ColumnType {
  std::string Name;
  std::string DatabaseTypeName;
  bool Nullable = false;
  bool NullableKnown = false;  // whether the driver reports nullability at all
  ::tv::sql::ScanType ScanType = ::tv::sql::ScanType::kNone;
};

class DB;
class Rows;

// Rows over driver rows that no connection of a handle produced (a result read by other means,
// such as a finished asynchronous query's, read by its ID); they hold no connection and stop with
// ctx's error once ctx ends. Error: "sql: driver returned no rows" for null rows.
Result<std::unique_ptr<Rows>> AdoptRows(const Context& ctx, std::unique_ptr<DriverRows> rows);

// The rows of one query. Next advances (false at the end or on error, which Err then reports);
// Scan converts the current row into typed destinations. Closing returns the connection to its
// handle; reading past the last row of the last result set closes the rows too.
class Rows {
 public:
  ~Rows();
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  // Errors: ErrRowsClosed().
  Result<std::vector<std::string>> Columns() const;
  Result<std::vector<ColumnType>> ColumnTypes() const;

  // True when a row is available. Stops with the context's error once the query's context ends.
  bool Next();
  // Moves to the next result set; true when there is one (call Next for its first row).
  bool NextResultSet();
  // Converts the current row into dest (one destination per column, see ConvertAssign).
  // Errors: "sql: Scan called without calling Next", "sql: expected %d destination arguments in
  // Scan, not %d", "sql: Scan error on column index %d, name %q: %w".
  Error Scan(std::span<ScanValue> dest);
  // The current row as the driver delivered it (valid after a successful Next).
  const std::vector<Value>& Current() const { return row_; }
  // Whether AppendRows can fill fields of these types, one per column in order: the driver's rows
  // write their values straight into typed fields (TypedRows) and accept these.
  bool CanAppend(std::span<const data::FieldType> types);
  // Appends rows of the current result set to the fields (of types CanAppend accepted) until
  // max_rows were appended or the result set ends, and returns how many. The rules of Next hold:
  // the query's context is looked at every kContextCheckRows rows, the end of the last result
  // set closes the rows, and an error closes them and is reported by Err; the fields then hold
  // the whole rows appended before it.
  size_t AppendRows(std::span<data::Field* const> fields, size_t max_rows);
  // The error that ended iteration; null after a normal end.
  Error Err() const;
  Error Close();
  // The driver's rows (still there after Close), for the optional interfaces they implement.
  const DriverRows* driver_rows() const { return rows_.get(); }
  DriverRows* driver_rows() { return rows_.get(); }

 private:
  friend class DB;
  friend Result<std::unique_ptr<Rows>> AdoptRows(const Context&, std::unique_ptr<DriverRows>);
  Rows(std::shared_ptr<DB> db, std::shared_ptr<Conn> conn, std::unique_ptr<DriverRows> rows,
       Context ctx);
  void CloseLocked(const Error& err);

  std::shared_ptr<DB> db_;
  std::shared_ptr<Conn> conn_;
  std::unique_ptr<DriverRows> rows_;
  Context ctx_;
  std::vector<std::string> columns_;
  std::vector<Value> row_;
  bool has_row_ = false;
  bool closed_ = false;
  // Next looks at the query context every kContextCheckRows rows: the look may read the clock and
  // ask the caller's transport, which costs more than a row.
  static constexpr uint32_t kContextCheckRows = 64;
  uint32_t rows_since_check_ = 0;
  Error err_;  // null, EndOfRows() or the error that ended iteration
  Error close_err_;
};

// The first row of a query; errors are deferred to Scan.
class Row {
 public:
  // ErrNoRows() when the query gave no row; otherwise the query, scan or rows error.
  Error Scan(std::span<ScanValue> dest);
  Error Err() const { return err_; }

 private:
  friend class DB;
  Error err_;
  std::unique_ptr<Rows> rows_;
};

struct DBStats {
  int MaxOpenConnections = 0;
  int OpenConnections = 0;
  int InUse = 0;
  int Idle = 0;
  int64_t WaitCount = 0;
};

class DB : public std::enable_shared_from_this<DB> {
 public:
  // Use Open or OpenDB.
  DB(std::shared_ptr<Driver> driver, std::string dsn);
  ~DB();

  Result<std::unique_ptr<Rows>> QueryContext(const Context& ctx, const std::string& query,
                                             std::vector<NamedArg> args = {});
  Result<std::unique_ptr<Rows>> Query(const std::string& query, std::vector<NamedArg> args = {});
  Row QueryRowContext(const Context& ctx, const std::string& query,
                      std::vector<NamedArg> args = {});
  Error PingContext(const Context& ctx);
  Error Ping();
  // Closes idle connections now and busy ones when they are released; later calls fail with
  // ErrDBClosed(). Returns the first close error.
  Error Close();

  // n <= 0 means no limit (the default).
  void SetMaxOpenConns(int n);
  // n < 0 keeps none; the default is 2.
  void SetMaxIdleConns(int n);
  // Connections older than d are closed instead of being reused; d <= 0 keeps them forever.
  void SetConnMaxLifetime(std::chrono::nanoseconds d);
  DBStats Stats() const;

  const std::shared_ptr<Driver>& driver() const { return driver_; }

 private:
  friend class Rows;
  struct PooledConn {
    std::shared_ptr<Conn> conn;
    std::chrono::steady_clock::time_point created;
  };
  Result<std::shared_ptr<Conn>> Acquire(const Context& ctx, bool fresh);
  void Release(std::shared_ptr<Conn> conn, bool bad);
  Result<std::unique_ptr<Rows>> QueryOnce(const Context& ctx, const std::string& query,
                                          const std::vector<NamedArg>& args, bool fresh);
  Error CheckArgs(Conn* conn, std::vector<NamedArg>* args);

  std::shared_ptr<Driver> driver_;
  std::string dsn_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PooledConn> idle_;
  std::vector<PooledConn> busy_;
  int open_ = 0;  // busy + idle + being opened
  int max_open_ = 0;
  int max_idle_ = 2;
  std::chrono::nanoseconds max_lifetime_{0};
  int64_t wait_count_ = 0;
  bool closed_ = false;
};

// A handle for the driver registered under driver_name. No connection is opened yet.
// Errors: "sql: unknown driver %q (forgotten import?)".
Result<std::shared_ptr<DB>> Open(const std::string& driver_name, const std::string& dsn);
// A handle over a driver object that need not be registered.
std::shared_ptr<DB> OpenDB(std::shared_ptr<Driver> driver, std::string dsn = "");

}  // namespace tv::sql
