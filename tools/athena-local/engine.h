// The query engine of athena-local: query executions with Athena's life cycle (QUEUED, RUNNING,
// SUCCEEDED, FAILED, CANCELLED) run on a small pool of worker threads over SQLite databases, one
// file per database of the catalog "AwsDataCatalog".
//
// A query's minimum run time (the engine's, or its own from a marker in an SQL comment) is held
// by a timer rather than by a worker, so any number of held queries wait at once while the
// workers run the SQL of others.
//
// A finished result is materialised once (ResultSet) and kept, so GetQueryResults never runs SQL;
// results are dropped oldest first when they together exceed the configured memory. The result of
// a SELECT-like query is also the CSV object at its output location (ResultObjectAt).
//
// Thread safety: every public operation is safe for concurrent use.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "absl/time/time.h"
#include "core/error.h"
#include "core/timer.h"
#include "tools/athena-local/results.h"

namespace tv::athenalocal {

inline constexpr char kCatalog[] = "AwsDataCatalog";

struct EngineOptions {
  std::string data_dir;
  // A query stays QUEUED for a quarter of this and finishes no earlier, so that clients can
  // watch the asynchronous flow. A query's own marker (run_time_marker.h) takes its place.
  absl::Duration min_run_time = absl::ZeroDuration();
  // Queries QUEUED or RUNNING at once; a start beyond is refused with TooManyRequestsException.
  // 0: no limit.
  int max_active_queries = 0;
  // A query whose SQL runs longer is stopped and FAILED, so that an abandoned query (a recursion
  // without end) does not hold a worker for ever.
  absl::Duration max_run_time = absl::Minutes(10);
  int workers = 2;
  size_t max_result_bytes = size_t{1} << 30;
  size_t max_kept_bytes = size_t{2} << 30;
  // How executions describe their results: without an output location (a workgroup with
  // managed query results), and with this EncryptionConfiguration.EncryptionOption ("CSE_KMS").
  bool managed_results = false;
  std::string encryption_option;
};

struct WorkGroupInfo {
  std::string name;
  std::string engine_version;  // "Athena engine version 3" or "Athena engine version 2"
  std::string description;
  std::string output_location;  // where results go when a request names no place
};

// A failure the service answers with an error shape: its type ("InvalidRequestException", ...)
// and message.
struct ServiceError {
  std::string type;
  std::string message;
};

// The life cycle of a query execution.
enum class QueryState { kQueued, kRunning, kSucceeded, kFailed, kCancelled };
// The state as the service spells it: "QUEUED", "RUNNING", "SUCCEEDED", "FAILED", "CANCELLED".
std::string_view QueryStateName(QueryState state);
inline bool IsFinished(QueryState state) {
  return state != QueryState::kQueued && state != QueryState::kRunning;
}

// Who is to blame for a FAILED query: the service itself (a database it cannot open, a full disk)
// or the query (its SQL, its data).
enum class ErrorCategory { kNone, kSystem, kUser };
// The numbers of a failure's AthenaError: its ErrorCategory (1 system, 2 user) and ErrorType.
int ErrorCategoryNumber(ErrorCategory category);
int ErrorTypeNumber(ErrorCategory category);

struct StartRequest {
  std::string query;
  std::string database;
  std::string catalog;
  std::string workgroup;
  std::string output_location;
  std::string client_request_token;
  bool reuse_enabled = false;
  int64_t reuse_max_age_minutes = 60;
};

struct Execution {
  std::string id;
  StartRequest request;
  std::string statement_type;  // DML, DDL or UTILITY
  std::string engine_version;
  std::string output_location;  // s3://bucket/prefix/<id>.csv
  bool managed_results = false;   // the answers name no output location
  std::string encryption_option;  // EncryptionConfiguration.EncryptionOption, when set
  absl::Duration min_run_time;
  absl::Time submitted;
  // Guarded by the engine's mutex.
  QueryState state = QueryState::kQueued;
  std::string reason;
  ErrorCategory error_category = ErrorCategory::kNone;  // set when FAILED
  // started: QUEUED to RUNNING; engine_done: the end of the run (the SQL and the minimum run
  // time); completed: the result published.
  absl::Time started, engine_done, completed;
  absl::Duration planning;    // rewriting and preparing the SQL
  int64_t scanned_bytes = 0;  // database pages read by the statement, in bytes
  bool reused = false;
  std::shared_ptr<const ResultSet> result;
  sqlite3* running_db = nullptr;  // set while the statement runs, for StopQueryExecution
};

// A finished query's result as the CSV object at its output location.
struct ResultObject {
  std::shared_ptr<const ResultSet> result;
  absl::Time modified;  // when the query finished
  std::string etag;     // quoted, the same for every read of the object
};

struct TableInfo {
  std::string name;
  std::string type;  // EXTERNAL_TABLE or VIRTUAL_VIEW
  std::vector<ColumnDesc> columns;
};

class Engine {
 public:
  explicit Engine(EngineOptions options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts the worker threads. Fails when the data folder cannot be created or read.
  Error Start();

  std::variant<std::string, ServiceError> StartQuery(StartRequest req);
  // A snapshot of the execution (its mutable members copied under the lock).
  std::variant<Execution, ServiceError> Get(const std::string& id) const;
  std::optional<ServiceError> Stop(const std::string& id);
  // The result of a SUCCEEDED query.
  std::variant<std::shared_ptr<const ResultSet>, ServiceError> Results(const std::string& id) const;

  // The object at location ("s3://bucket/key", as the execution's OutputLocation names it): the
  // result of a SUCCEEDED query that returns rows (a SELECT-like statement) while it is held.
  std::optional<ResultObject> ResultObjectAt(std::string_view location) const;

  std::vector<WorkGroupInfo> WorkGroups() const;
  std::optional<WorkGroupInfo> FindWorkGroup(const std::string& name) const;
  // Database names (file names without extension), sorted.
  std::vector<std::string> Databases() const;
  std::variant<std::vector<TableInfo>, ServiceError> Tables(const std::string& database) const;

  const EngineOptions& options() const { return options_; }

 private:
  void Work();
  void Run(const std::shared_ptr<Execution>& e);
  void FinishLocked(const std::shared_ptr<Execution>& e, QueryState state,
                    const std::string& reason, ErrorCategory category,
                    std::shared_ptr<const ResultSet> result);
  // Runs fn under the mutex at the time at, on the timer thread (not after the engine stops).
  void ScheduleLocked(absl::Time at, std::function<void()> fn);
  void EvictLocked();
  std::string DatabasePath(const std::string& name) const;

  EngineOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int active_ = 0;  // executions QUEUED or RUNNING
  std::deque<std::shared_ptr<Execution>> queue_;
  std::map<std::string, std::shared_ptr<Execution>> executions_;
  std::deque<std::string> finished_order_;  // ids of finished executions holding results
  size_t kept_bytes_ = 0;
  std::map<std::string, std::string> tokens_;  // client request token -> execution id
  std::vector<std::thread> workers_;
  TimerService timers_;  // held queries: declared last, so stopped before the state it touches
};

}  // namespace tv::athenalocal
