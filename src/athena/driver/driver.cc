/*
 * Starts, polls and reads Athena queries by execution ID. Reads that share a key can meet in one
 * execution through the API client's executions(); each caller holds that execution until it reads
 * the rows, leaves or cancels. The status answer that sees a query succeed is stored under
 * finished_mu_ and taken out again by ReadRows, which uses it for the statistics and for the place
 * of the result object. A status call therefore has to come before GetRows for the rows to carry
 * statistics.
 */
#include "athena/driver/driver.h"

#include <mutex>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "aws/athena/query_state.h"
#include "sdk/errorsource/errorsource.h"
#include "sdk/log/log.h"

namespace tv::athena::driver {

namespace sqlapi = ::tv::aws::sql::api;

namespace {

// The process-wide sequence of driver names.
std::mutex name_mu;
// Read and written only with name_mu held.
int name_counter = 0;

std::string NextName() {
  std::lock_guard<std::mutex> lock(name_mu);
  ++name_counter;
  return absl::StrCat("athena", "-", name_counter);
}

}  // namespace

sql::ScanType AthenaTypeOf(std::string_view type) {
  if (std::optional<resultreader::ColumnKind> kind = resultreader::KindOf(type)) {
    return resultreader::ScanTypeOf(*kind);
  }
  // Shared by all callers. The set is allocated once and not deleted, so a thread still running
  // while the process exits can use it.
  static absl::Mutex mu(absl::kConstInit);
  static auto* seen = new absl::flat_hash_set<std::string>();
  bool first;
  {
    absl::MutexLock lock(&mu);
    // emplace reports true only for the call that inserts the name, so of several threads that
    // meet the same unknown type just one logs it.
    first = seen->emplace(type).second;
  }
  if (first) {
    log::DefaultLogger()->Warn("column type is not known, its values are read as text", "type",
                               std::string(type));
  }
  // Unlike KindOf, ColumnKindOf gives a kind even for a name that is not known.
  return resultreader::ScanTypeOf(resultreader::ColumnKindOf(type));
}

// ---- AsyncDB ----

AsyncDB::AsyncDB(std::shared_ptr<api::API> api) : api_(std::move(api)) {}

Result<std::string> AsyncDB::StartQuery(const Context& ctx, const std::string& query,
                                        const std::vector<sql::NamedArg>&) {
  // The lambda below captures this by reference. It is still empty when a changing statement is
  // started directly, and it is filled in before a read is handed to executions().Start.
  std::string token;
  auto start = [&](const Context& c) -> Result<std::string> {
    auto out = api_->Execute(c, sqlapi::ExecuteQueryInput{"", query}, token);
    if (!out.ok()) return out.error();
    return out->ID;
  };
  // A statement that changes something runs every time it is asked for.
  if (!api::IsReadStatement(query)) return start(ctx);
  const models::AthenaDataSourceSettings& settings = api_->settings();
  const std::string key = api::SharingKey(settings, query);
  const absl::Duration keep_for = api::KeepFor(settings, query);
  // Within a window (the time alignment, else the time a result is kept) other plugin processes
  // that start the same query get the same execution from the service.
  const absl::Duration window =
      settings.TimeAlignment > absl::ZeroDuration() ? settings.TimeAlignment : keep_for;
  // The derived token replaces the empty one before start can run. With a TimeAlignment of 60 s
  // and keep_for of 10 s the window is 60 s; with no alignment it is 10 s.
  token = api::DerivedClientRequestToken(key, window, absl::Now());
  if (keep_for > absl::ZeroDuration()) {
    // A kept answer gives back its execution ID without starting anything. Only asked when results
    // of this query are kept at all.
    if (std::optional<std::string> id = api_->executions().Answer(key)) return *id;
  }
  return api_->executions().Start(ctx, key, start, keep_for);
}

Result<std::optional<std::string>> AsyncDB::GetQueryID(const Context& ctx, const std::string& query,
                                                       const std::vector<sql::NamedArg>& args) {
  return api_->GetQueryID(ctx, query, args);
}

Result<sqlapi::QueryStatus> AsyncDB::QueryStatus(const Context& ctx, const std::string& query_id) {
  // An answered ID needs no service call. StatusOf does not run on this path, so nothing is
  // remembered for the ID here.
  if (api_->executions().Answered(query_id)) return sqlapi::QueryStatus::kFinished;
  auto execution = api_->Execution(ctx, query_id);
  if (!execution.ok()) return execution.error();
  return StatusOf(ctx, query_id, *execution);
}

// Each path returns a filled optional; errors travel in the inner Result.
std::optional<Result<sqlapi::QueryStatus>> AsyncDB::AwaitQuery(const Context& ctx,
                                                               const std::string& query_id) {
  if (api_->executions().Answered(query_id)) {
    return Result<sqlapi::QueryStatus>(sqlapi::QueryStatus::kFinished);
  }
  auto execution = api_->AwaitExecution(ctx, query_id);
  if (!execution.ok()) return Result<sqlapi::QueryStatus>(execution.error());
  return StatusOf(ctx, query_id, *execution);
}

// Judges one status answer for both QueryStatus and AwaitQuery, and tells the executions when the
// query is over. Queued, running and unrecognized states leave the execution open.
Result<sqlapi::QueryStatus> AsyncDB::StatusOf(const Context& ctx, const std::string& query_id,
                                              const aws::athena::QueryExecution& execution) {
  auto st = api::API::StatusOf(query_id, execution);
  if (!st.ok()) {
    api_->executions().Ended(query_id, false);
    return st.error();
  }
  // FAILED and CANCELLED are errors of the state rules above.
  sqlapi::QueryStatus status = sqlapi::QueryStatus::kUnknown;
  switch (aws::athena::StateOf(execution)) {
    case aws::athena::QueryState::kQueued:
      status = sqlapi::QueryStatus::kSubmitted;
      break;
    case aws::athena::QueryState::kRunning:
      status = sqlapi::QueryStatus::kRunning;
      break;
    case aws::athena::QueryState::kSucceeded:
      status = sqlapi::QueryStatus::kFinished;
      // Stored before Ended reports the success, so that the answer is already in place for a
      // reader who acts on that report.
      Remember(query_id, execution);
      api_->executions().Ended(query_id, true);
      break;
    default:
      break;
  }
  log::DefaultLogger()->FromContext(ctx)->Debug("QueryStatus", "state", st->State, "queryID",
                                                query_id);
  return status;
}

void AsyncDB::Remember(const std::string& query_id, const aws::athena::QueryExecution& execution) {
  // Kept: the statistics, the statement type and the output location; not the query's text.
  aws::athena::QueryExecution kept = execution;
  kept.Query.reset();
  std::lock_guard<std::mutex> lock(finished_mu_);
  // For an ID that is already present the answer is replaced and the ID keeps its place in the
  // order. Returning here keeps each ID in finished_order_ once.
  if (!finished_.insert_or_assign(query_id, std::move(kept)).second) return;
  finished_order_.push_back(query_id);
  // The map and the deque shrink together: the 1025th ID makes the loop drop the oldest and stop
  // at 1024. The erase comes first because it takes its key from the deque's front.
  while (finished_order_.size() > kMaxRemembered) {
    finished_.erase(finished_order_.front());
    finished_order_.pop_front();
  }
}

// Hands the answer out once: a second call for the same ID finds nothing.
std::optional<aws::athena::QueryExecution> AsyncDB::TakeFinished(const std::string& query_id) {
  std::lock_guard<std::mutex> lock(finished_mu_);
  auto it = finished_.find(query_id);
  if (it == finished_.end()) return std::nullopt;
  std::optional<aws::athena::QueryExecution> out = std::move(it->second);
  finished_.erase(it);
  // An ID left behind here would still count against kMaxRemembered. The search is linear, over at
  // most 1024 entries.
  std::erase(finished_order_, query_id);
  return out;
}

Error AsyncDB::CancelQuery(const Context& ctx, const std::string& query_id) {
  // When others still hold the query the caller gets an empty error, which means success, although
  // the query runs on.
  if (!api_->executions().Leave(query_id)) return Error();
  return api_->CancelQuery(ctx, {}, query_id);
}

void AsyncDB::LeaveQuery(const std::string& query_id) { api_->executions().Release(query_id); }

// BeginRead picks one of three ways: replay rows that are at hand, read an unshared result on the
// caller's own context, or, as first reader of a shared result, read it, publish it and replay it.
// Each return comes after a Release, so a new path needs one too.
Result<std::unique_ptr<sql::DriverRows>> AsyncDB::GetRows(const Context& ctx,
                                                          const std::string& query_id) {
  api::Executions& executions = api_->executions();
  auto plan = executions.BeginRead(ctx, query_id);
  if (!plan.ok()) {
    executions.Release(query_id);
    return plan.error();
  }
  if (plan->rows) {
    executions.Release(query_id);
    return plan->rows->Replay(plan->info);
  }
  if (!plan->shared) {
    auto rows = ReadRows(ctx, query_id);
    // Released only after ReadRows is done, so the execution stays held while the result is
    // opened.
    executions.Release(query_id);
    return rows;
  }
  // The first reader of a shared result: the result is opened on a context of its own, so that
  // this caller's end does not cut short the pages the others read.
  auto [read_ctx, cancel] = Context::Background().WithCancel();
  auto rows = ReadRows(read_ctx, query_id);
  if (!rows.ok()) {
    cancel();
    // A failed first read is published as well, as null, so that the executions learn that no
    // shared rows will come of it.
    executions.Publish(query_id, nullptr);
    executions.Release(query_id);
    return rows.error();
  }
  std::vector<sql::QueryStatistic> statistics;
  // Copied out before the rows are moved into SharedRows. Rows without a QueryReport make the cast
  // null and leave the statistics empty.
  if (auto* report = dynamic_cast<sql::QueryReport*>(rows->get())) {
    statistics = report->Statistics();
  }
  auto shared = std::make_shared<api::SharedRows>(std::move(rows).value(), cancel, query_id,
                                                  std::move(statistics));
  if (plan->keep_for > absl::ZeroDuration()) {
    // Kept once read to its end (a result cut short by a row limit is not).
    const size_t max_bytes = static_cast<size_t>(std::max<int64_t>(api_->settings().CacheMaxMB, 0))
                             << 20;
    // A negative CacheMaxMB counts as 0, and 64 gives 64 << 20 = 67,108,864 bytes. This call
    // passes the real limit before the callback below calls Results(0).
    executions.Results(max_bytes);
    shared->OnComplete([owner = std::weak_ptr<api::Executions>(api_->shared_executions()),
                        key = plan->key, ttl = absl::ToChronoNanoseconds(plan->keep_for)](
                           const std::shared_ptr<api::SharedRows>& done) {
      // The callback holds the executions weakly, because kept rows that owned their keeper would
      // form a cycle. If the executions are gone by the time the read completes, nothing is kept.
      if (auto executions = owner.lock()) {
        executions->Results(0).Put(key, api::Executions::CachedResult{done, absl::Now()},
                                   done->Bytes(), ttl);
      }
    });
  }
  // Published after OnComplete is set, so no other reader can reach the end of the rows before the
  // callback is there.
  executions.Publish(query_id, shared);
  executions.Release(query_id);
  return shared->Replay();
}

Result<std::unique_ptr<sql::DriverRows>> AsyncDB::ReadRows(const Context& ctx,
                                                           const std::string& query_id) {
  // Taken whether or not results come from S3, since the statistics below need it too.
  std::optional<aws::athena::QueryExecution> finished = TakeFinished(query_id);
  resultreader::Options options;
  options.missing = resultreader::MissingValues::kNull;
  if (api_->S3()) {
    options.s3 = api_->S3();
    options.gate = api_->S3Gate();
    // Where the result's object is: the answer that saw the query finish, else (a result read
    // by a later request) the service is asked, once, when a second page is needed.
    options.execution = [api = api_, finished,
                         query_id](const Context& c) -> Result<aws::athena::QueryExecution> {
      // Runs when the reader asks for it, possibly after ReadRows has returned, so the lambda owns
      // copies of what it uses.
      if (finished) return *finished;
      return api->Execution(c, query_id);
    };
  }
  auto reader = resultreader::NewRows(ctx, api_->Client(), query_id, std::move(options));
  if (!reader.ok()) return backend::DownstreamError(reader.error());
  std::vector<sql::QueryStatistic> statistics;
  if (finished) statistics = api::QueryStatistics(*finished, api_->settings().PricePerTB);
  return std::unique_ptr<sql::DriverRows>(
      std::make_unique<Rows>(std::move(reader).value(), query_id, std::move(statistics)));
}

Error AsyncDB::Ping(const Context& ctx) {
  // Goes past executions() and drops the ID, so a ping is not shared with other callers and is not
  // polled here.
  return api_->Execute(ctx, sqlapi::ExecuteQueryInput{"", "SELECT 1"}).error();
}

Result<std::unique_ptr<sqlapi::DriverTx>> AsyncDB::Begin() {
  return Error::New("athena driver doesn't support begin statements");
}

Result<std::unique_ptr<sqlapi::DriverStmt>> AsyncDB::Prepare(const std::string&) {
  return Error::New("athena driver doesn't support prepared statements");
}

Error AsyncDB::Close() {
  // Relaxed order is enough because the flag announces no other data.
  closed_.store(true, std::memory_order_relaxed);
  return Error();
}

// ---- Driver ----

Driver::Driver(std::string name, std::shared_ptr<api::API> api)
    : name_(std::move(name)), api_(std::move(api)), async_db_(std::make_shared<AsyncDB>(api_)) {}

Result<std::shared_ptr<sql::Conn>> Driver::Open(const std::string&) {
  return std::shared_ptr<sql::Conn>(std::make_shared<aws::sql::async::Conn>(async_db_));
}

bool Driver::Closed() { return async_db_->closed(); }

// shared_from_this needs a driver owned by a shared_ptr, as New creates it; on any other object it
// throws std::bad_weak_ptr.
Result<std::shared_ptr<sql::DB>> Driver::OpenDB() { return sql::OpenDB(shared_from_this()); }

Result<std::shared_ptr<sqlapi::AsyncDB>> Driver::GetAsyncDB() {
  return std::shared_ptr<sqlapi::AsyncDB>(async_db_);
}

Result<std::shared_ptr<Driver>> New(const Context&, std::shared_ptr<api::API> api) {
  return std::make_shared<Driver>(NextName(), std::move(api));
}

}  // namespace tv::athena::driver
