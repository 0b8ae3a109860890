// The driver contract of the SQL access layer and the process-wide driver registry.
//
// A driver opens connections; a connection runs queries and returns driver rows. Database handles
// (sql.h) pool connections and wrap driver rows for callers. Drivers are registered once per name
// for the life of the process.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "sql/value.h"

namespace tv::sql {

// Returned by DriverRows::Next and NextResultSet when nothing more follows ("EOF").
const Error& EndOfRows();
// Returned by a connection that can no longer be used ("driver: bad connection"); the handle
// drops the connection and runs the query once more on a fresh one.
const Error& ErrBadConn();
// Returned by a connection's CheckNamedValue to let the handle apply its default checks.
const Error& ErrSkip();

// The rows of one query as a driver produces them. Used by one caller at a time.
class DriverRows {
 public:
  virtual ~DriverRows() = default;

  virtual std::vector<std::string> Columns() = 0;
  // Fills dest (sized to the number of columns) with the next row. EndOfRows() at the end of the
  // current result set; any other error ends the rows with that error.
  virtual Error Next(std::vector<Value>& dest) = 0;
  virtual Error Close() = 0;

  // Further result sets. NextResultSet returns EndOfRows() when there is none.
  virtual bool HasNextResultSet() { return false; }
  virtual Error NextResultSet() { return EndOfRows(); }

  // Column descriptions; the defaults describe a driver that reports nothing: no database type
  // name, unknown nullability and the any-value scan type.
  virtual std::string ColumnTypeDatabaseTypeName(size_t index) { return ""; }
  // {nullable, known}.
  virtual std::pair<bool, bool> ColumnTypeNullable(size_t index) { return {false, false}; }
  virtual ScanType ColumnTypeScanType(size_t index) { return ScanType::kAny; }
};

// One statistic of a finished query: what it scanned, how long it took, what it cost.
struct QueryStatistic {
  std::string name;  // the text shown, such as "Data scanned"
  std::string unit;  // the display unit, such as "bytes" or "ms"
  double value = 0;
  friend bool operator==(const QueryStatistic&, const QueryStatistic&) = default;
};

// Implemented, besides DriverRows, by the rows of a service that reports on the query it ran.
// Whoever turns rows into frames asks for it (dynamic_cast) and shows the report with every
// frame of the result.
class QueryReport {
 public:
  virtual ~QueryReport() = default;
  // The service's ID of the query, so that a user can find it there; empty when unknown.
  virtual std::string ServiceQueryID() const = 0;
  // The statistics the service returned for the query, in display order.
  virtual std::vector<QueryStatistic> Statistics() const = 0;
  // What the user should know about how the result was read, shown as warnings; asked once the
  // rows were read.
  virtual std::vector<std::string> Warnings() const { return {}; }
  // What the user may like to know about where the result came from, shown as info notices;
  // asked once the rows were read.
  virtual std::vector<std::string> Infos() const { return {}; }
};

// One connection to a database. A handle uses a connection from one query at a time unless the
// driver hands the same connection object out more than once (then it must be safe for
// concurrent use).
class Conn {
 public:
  virtual ~Conn() = default;

  // Runs a query with its bind arguments (already checked by CheckNamedValue).
  virtual Result<std::unique_ptr<DriverRows>> QueryContext(const Context& ctx,
                                                           const std::string& query,
                                                           const std::vector<NamedArg>& args) = 0;
  // Checks (and may rewrite) one bind argument. ErrSkip() applies the default checks (every
  // value is accepted); any other error refuses the argument and the query.
  virtual Error CheckNamedValue(NamedArg* arg) { return ErrSkip(); }
  virtual Error Ping(const Context& ctx) { return Error(); }
  virtual Error Close() = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  // Opens a connection for a data-source name, whose form the driver defines.
  virtual Result<std::shared_ptr<Conn>> Open(const std::string& dsn) = 0;
};

// Makes a driver available under a name. Errors: "sql: Register driver is nil",
// "sql: Register called twice for driver %s". Safe for concurrent use.
Error Register(const std::string& name, std::shared_ptr<Driver> driver);
// The registered names in ascending order.
std::vector<std::string> Drivers();
// The driver registered under name, or null.
std::shared_ptr<Driver> LookupDriver(const std::string& name);

}  // namespace tv::sql
