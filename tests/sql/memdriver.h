// An in-memory SQL driver for tests and benchmarks: every query returns scripted result sets
// (columns with their descriptions, and rows given as values or produced by a generator).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sql/driver.h"
#include "sql/sql.h"

namespace tv::sql::testing {

struct MemColumn {
  std::string name;
  std::string db_type;
  bool nullable = true;
  bool nullable_known = true;
  ScanType scan = ScanType::kAny;
};

struct MemResultSet {
  std::vector<MemColumn> columns;
  std::vector<std::vector<Value>> rows;
  // When set, produces row i (of generated_rows) instead of rows.
  std::function<void(size_t i, std::vector<Value>& dest)> generator;
  size_t generated_rows = 0;
};

struct MemScript {
  std::vector<MemResultSet> sets;
  Error query_error;  // returned by the query itself
  Error row_error;    // returned by Next after row_error_after rows of the first set
  size_t row_error_after = 0;
};

class MemDriver : public Driver {
 public:
  // The script for a query text; "" is the script of every other query.
  void SetScript(const std::string& query, MemScript script);
  Result<std::shared_ptr<Conn>> Open(const std::string& dsn) override;

  std::vector<std::string> queries() const;
  std::vector<std::vector<NamedArg>> args() const;
  int opened() const { return opened_.load(); }
  int closed() const { return closed_.load(); }

  // Internal: called by connections.
  Result<std::unique_ptr<DriverRows>> Run(const std::string& query,
                                          const std::vector<NamedArg>& args);
  std::atomic<int> closed_{0};
  std::atomic<int> opened_{0};
  Error ping_error;
  Error open_error;

 private:
  mutable std::mutex mu_;
  std::map<std::string, MemScript> scripts_;
  std::vector<std::string> queries_;
  std::vector<std::vector<NamedArg>> args_;
};

// Registers a new MemDriver under name (once per name and process) and returns it.
std::shared_ptr<MemDriver> RegisterMemDriver(const std::string& name);

}  // namespace tv::sql::testing
