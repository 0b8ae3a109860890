/*
 * Runs Athena-style queries over a folder of SQLite files and keeps every execution's state and
 * result in memory. StartQuery() checks a request, answers it from an earlier run where reuse
 * allows, and otherwise puts an Execution on queue_, at once or through a timer. A worker in
 * Work() takes it, and Run() opens the database, rewrites and executes the text and passes the
 * outcome to FinishLocked(). mu_ guards the executions, the queue, the tokens and the counters,
 * while statements run outside it. active_ goes up once per admitted query and down once, in
 * whichever of Stop() and FinishLocked() ends it first. Start() creates the workers, so nothing
 * leaves the queue before it.
 */
#include "tools/athena-local/engine.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <variant>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "tools/athena-local/dialect.h"
#include "tools/athena-local/run_time_marker.h"
#include "tools/athena-local/sqlite_functions.h"
#include "tools/athena-local/strings.h"

namespace tv::athenalocal {
namespace {

// StartQuery() falls back to the name "primary", so that entry has to stay.
const WorkGroupInfo kWorkGroups[] = {
    {"primary", "Athena engine version 3", "The default workgroup",
     "s3://athena-local-results/primary/"},
    {"engine-v2", "Athena engine version 2", "A workgroup on the previous engine",
     "s3://athena-local-results/engine-v2/"},
};

// A random version 4 UUID in lower case. It is the key in executions_ and also the file name of
// the result, from which ResultObjectAt() reads it back.
std::string NewID() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  // The high half of byte 6 holds the version and the top two bits of byte 8 the variant: 0xff
  // becomes 0x4f and 0xbf.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the groups 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 15]);
  }
  return s;
}

// The name becomes part of a file path, so it may hold neither a slash nor a dot. Upper case is
// refused too; Run() lowers the name before it asks.
bool ValidDatabaseName(std::string_view n) {
  if (n.empty() || n.size() > 128) return false;
  for (char c : n) {
    if (!(absl::ascii_islower(static_cast<unsigned char>(c)) ||
          absl::ascii_isdigit(static_cast<unsigned char>(c)) || c == '_')) {
      return false;
    }
  }
  return true;
}

// The first keyword of a statement, lower case.
std::string FirstWord(std::string_view sql) {
  size_t i = 0;
  for (;;) {
    while (i < sql.size() &&
           (absl::ascii_isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '('))
      ++i;
    if (sql.substr(i, 2) == "--") {
      // i stays on the line break, which the next round skips as a blank.
      i = sql.find('\n', i);
      if (i == std::string_view::npos) return "";
      continue;
    }
    if (sql.substr(i, 2) == "/*") {
      i = sql.find("*/", i);
      if (i == std::string_view::npos) return "";
      i += 2;
      continue;
    }
    break;
  }
  size_t j = i;
  while (j < sql.size() && absl::ascii_isalpha(static_cast<unsigned char>(sql[j]))) ++j;
  return Lower(sql.substr(i, j - i));
}

// Expects the lower-case word of FirstWord(); an empty word counts as UTILITY. The type has
// effects: only DML runs can reuse a result or offer a result object.
std::string StatementType(const std::string& word) {
  if (word == "create" || word == "drop" || word == "alter") return "DDL";
  if (word == "select" || word == "with" || word == "values" || word == "insert" ||
      word == "update" || word == "delete" || word == "replace") {
    return "DML";
  }
  return "UTILITY";
}

// Denies what would reach beyond the data folder or change the engine's own settings, and
// fts3_tokenizer, which hands out and takes raw code addresses.
int Authorize(void*, int action, const char*, const char* name, const char*, const char*) {
  switch (action) {
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
    case SQLITE_PRAGMA:
      return SQLITE_DENY;
    // For this action SQLite passes the function's name as the second string argument, which is
    // name here.
    case SQLITE_FUNCTION:
      return name && IEq(name, "fts3_tokenizer") ? SQLITE_DENY : SQLITE_OK;
    default:
      return SQLITE_OK;
  }
}

// The end of a statement's run time, checked by SQLite's progress handler.
struct Deadline {
  std::chrono::steady_clock::time_point at;
  bool passed = false;
};

// A non-zero return makes SQLite end the statement with SQLITE_INTERRUPT, the same code a call of
// sqlite3_interrupt() causes. The passed flag is what lets Execute() tell a timeout from a stop.
int CheckDeadline(void* p) {
  auto* d = static_cast<Deadline*>(p);
  if (std::chrono::steady_clock::now() < d->at) return 0;
  d->passed = true;
  return 1;  // interrupts the statement
}

// The engine's error text with the error name Athena would give it.
std::string UserErrorText(std::string msg) {
  // A message that already carries an error name is returned as it is, or it would get a second
  // one in front.
  if (Contains(msg, "INVALID_") || Contains(msg, "NOT_SUPPORTED") ||
      Contains(msg, "SYNTAX_ERROR") || Contains(msg, "EXCEEDED_")) {
    return msg;
  }
  // The original text stays behind the name: "no such table: t" becomes "TABLE_NOT_FOUND: no such
  // table: t".
  if (std::string_view(msg).starts_with("no such table")) return "TABLE_NOT_FOUND: " + msg;
  if (std::string_view(msg).starts_with("no such column")) return "COLUMN_NOT_FOUND: " + msg;
  if (std::string_view(msg).starts_with("no such function")) return "FUNCTION_NOT_FOUND: " + msg;
  if (Contains(msg, "syntax error") || Contains(msg, "incomplete input")) {
    return "SYNTAX_ERROR: " + msg;
  }
  if (msg == "not authorized") return "NOT_SUPPORTED: this statement is not allowed";
  // ConsumePrefix() shortens the view fn, not msg, so that just the function's name is left for
  // the new text.
  if (std::string_view fn = msg; ConsumePrefix(&fn, "not authorized to use function: ")) {
    return Cat("NOT_SUPPORTED: the function ", fn, " is not allowed");
  }
  return "GENERIC_USER_ERROR: " + msg;
}

// Owning handles. A statement is finalized before its connection is closed (a connection with
// statements left does not close).
struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct FinalizeStmt {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using DbHandle = std::unique_ptr<sqlite3, CloseDb>;
using StmtHandle = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

// The opened database, or null with SQLite's reason in *error.
DbHandle Open(const std::string& path, int flags, std::string* error) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  DbHandle db(raw);  // SQLite hands out a handle to close even when the open fails
  if (rc != SQLITE_OK) {
    *error = raw ? sqlite3_errmsg(raw) : "out of memory";
    // The message was copied into *error before db, leaving scope here, closes the connection that
    // owned it.
    return nullptr;
  }
  return db;
}

// The prepared statement, or null when sql does not prepare.
StmtHandle Prepare(sqlite3* db, const char* sql) {
  // Stays null when preparing fails, so callers test the handle and need no result code.
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  return StmtHandle(st);
}

// How a query's run ended.
struct Outcome {
  // Starts as a user failure, so an early return has to fill in just the reason. FinishLocked()
  // records the category for failed queries alone, so the default does no harm on success.
  QueryState state = QueryState::kFailed;
  std::string reason;
  ErrorCategory category = ErrorCategory::kUser;
  std::shared_ptr<const ResultSet> result;
  absl::Duration planning;
  int64_t scanned_pages = 0;
};

// Runs sql, the SQLite text rewritten from query, on db and materialises its result.
Outcome Execute(sqlite3* db, const std::string& sql, std::string_view query,
                const Deadline& deadline, const EngineOptions& options) {
  Outcome out;
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  absl::Time planning = absl::Now();
  // SQLite compiles the first statement only and points tail at what follows it.
  int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, &tail);
  StmtHandle stmt(raw);
  out.planning = absl::Now() - planning;
  std::string_view rest = tail ? std::string_view(tail) : std::string_view();
  // Blanks and semicolons after the statement are no second statement: "SELECT 1; ;" leaves
  // nothing, "SELECT 1; SELECT 2" leaves "SELECT 2", which is refused below before the first one
  // has run.
  while (!rest.empty() &&
         (absl::ascii_isspace(static_cast<unsigned char>(rest[0])) || rest[0] == ';')) {
    rest.remove_prefix(1);
  }
  if (rc != SQLITE_OK) {
    out.reason = UserErrorText(sqlite3_errmsg(db));
    return out;
  }
  // Empty text or a lone comment prepares without an error but yields no statement.
  if (!stmt) {
    out.reason = "SYNTAX_ERROR: the query holds no statement";
    return out;
  }
  if (!rest.empty()) {
    out.reason = "NOT_SUPPORTED: Only one sql statement is allowed";
    return out;
  }
  // The keyword is taken from the text as the client sent it, not from the rewritten SQL.
  std::string word = FirstWord(query);
  bool changes = word == "insert" || word == "update" || word == "delete" || word == "replace";
  // The connection is new, so its page cache starts empty: every page the statement reads is a
  // cache miss. The schema pages that preparing read are not counted.
  int pages = 0, unused = 0;
  // The last argument 1 sets the counter back to zero, so the call after Materialise() reads the
  // misses of this run alone.
  sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_MISS, &pages, &unused, 1);
  auto rs = Materialise(db, stmt.get(), changes, options.max_result_bytes);
  sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_MISS, &pages, &unused, 0);
  out.scanned_pages = pages;
  if (rs.ok()) {
    out.state = QueryState::kSucceeded;
    out.result = std::move(rs).value();
  } else if (deadline.passed) {
    // Tested before the interrupt code, because a passed deadline leaves SQLITE_INTERRUPT behind
    // as well.
    out.reason = Cat("EXCEEDED_TIME_LIMIT: Query exceeded the maximum run time of ",
                     absl::FormatDuration(options.max_run_time), " (athena-local --max-run-time)");
  } else if (sqlite3_errcode(db) == SQLITE_INTERRUPT) {
    // With the deadline not passed, the interrupt came from Stop() or the destructor, which call
    // sqlite3_interrupt() on running_db.
    out.state = QueryState::kCancelled;
    out.reason = "Query cancelled by user";
  } else {
    // The low byte is the primary code even if SQLite reports an extended one: SQLITE_IOERR_READ,
    // 266, gives 10, SQLITE_IOERR.
    int code = sqlite3_errcode(db) & 0xff;
    bool system = code == SQLITE_NOMEM || code == SQLITE_IOERR || code == SQLITE_CORRUPT ||
                  code == SQLITE_BUSY || code == SQLITE_LOCKED || code == SQLITE_FULL;
    out.category = system ? ErrorCategory::kSystem : ErrorCategory::kUser;
    // System failures keep SQLite's plain text; only the user's errors get an Athena error name.
    out.reason = system ? rs.error().Text() : UserErrorText(rs.error().Text());
  }
  return out;
}

}  // namespace

// The wire spellings of the states and categories.
std::string_view QueryStateName(QueryState state) {
  switch (state) {
    case QueryState::kQueued:
      return "QUEUED";
    case QueryState::kRunning:
      return "RUNNING";
    case QueryState::kSucceeded:
      return "SUCCEEDED";
    case QueryState::kFailed:
      return "FAILED";
    case QueryState::kCancelled:
      return "CANCELLED";
  }
  // Reached only by a value outside the enumeration.
  return "FAILED";
}

int ErrorCategoryNumber(ErrorCategory category) {
  switch (category) {
    case ErrorCategory::kNone:
      return 0;
    case ErrorCategory::kSystem:
      return 1;
    case ErrorCategory::kUser:
      return 2;
  }
  return 0;
}

int ErrorTypeNumber(ErrorCategory category) {
  return category == ErrorCategory::kUser ? 1306 : 401;
}

// Starts no thread; that is left to Start(), which can report an error.
Engine::Engine(EngineOptions options) : options_(std::move(options)) {}

// Stops in a fixed order: the flag and the interrupts under mu_, then the wake-up, the timers and
// the joins. Executions still queued are not run and keep their state.
Engine::~Engine() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (auto& [id, e] : executions_) {
      // Makes a running statement return early; without it the join below would wait until the
      // query ended or reached its deadline.
      if (e->running_db) sqlite3_interrupt(e->running_db);
    }
  }
  cv_.notify_all();
  timers_.Shutdown();  // waits for a running callback, which sees stopping_ and does nothing
  for (auto& t : workers_) t.join();
}

Error Engine::Start() {
  std::error_code ec;
  std::filesystem::create_directories(options_.data_dir, ec);
  if (ec) return Error::New(Cat("create data folder ", options_.data_dir, ": ", ec.message()));
  if (!std::filesystem::is_directory(options_.data_dir, ec)) {
    return Error::New(Cat("data folder ", options_.data_dir, " is not a folder"));
  }
  // At least one worker is started even if the option is 0 or negative, since otherwise queries
  // would stay queued forever.
  for (int i = 0; i < std::max(1, options_.workers); ++i) workers_.emplace_back([this] { Work(); });
  return Error();
}

// Returns an empty string when there is no such file. With both sales.sqlite and sales.db present,
// the .sqlite file wins. The name goes into the path unchecked, so callers pass it through
// ValidDatabaseName() first.
std::string Engine::DatabasePath(const std::string& name) const {
  for (const char* ext : {".sqlite", ".db"}) {
    std::string p = Cat(options_.data_dir, "/", name, ext);
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return p;
  }
  return "";
}

std::vector<std::string> Engine::Databases() const {
  std::vector<std::string> out;
  std::error_code ec;
  // A folder that cannot be opened sets ec and gives an empty range, hence an empty list.
  for (const auto& entry : std::filesystem::directory_iterator(options_.data_dir, ec)) {
    std::string ext = entry.path().extension().string();
    std::string stem = entry.path().stem().string();
    // Files whose stem is no valid name are left out, such as "Sales.db" or "a.b.db" (stem "a.b").
    if ((ext == ".sqlite" || ext == ".db") && entry.is_regular_file(ec) &&
        ValidDatabaseName(stem)) {
      out.push_back(stem);
    }
  }
  std::sort(out.begin(), out.end());
  // Drops the second entry of a database that has both a .sqlite and a .db file. unique() removes
  // neighbours only, so the sort has to come first.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<WorkGroupInfo> Engine::WorkGroups() const {
  return std::vector<WorkGroupInfo>(std::begin(kWorkGroups), std::end(kWorkGroups));
}

std::optional<WorkGroupInfo> Engine::FindWorkGroup(const std::string& name) const {
  for (const auto& w : kWorkGroups) {
    if (w.name == name) return w;
  }
  return std::nullopt;
}

std::variant<std::vector<TableInfo>, ServiceError> Engine::Tables(
    const std::string& database) const {
  // An invalid name and a missing file both end in the same "not found" answer.
  std::string path = ValidDatabaseName(database) ? DatabasePath(database) : "";
  if (path.empty()) {
    return ServiceError{"MetadataException",
                        Cat("Database ", database, " not found in catalog ", kCatalog)};
  }
  std::string open_error;
  DbHandle db = Open(path, SQLITE_OPEN_READONLY, &open_error);
  if (!db) {
    return ServiceError{"InternalServerException",
                        Cat("open database ", database, ": ", open_error)};
  }
  sqlite3_busy_timeout(db.get(), 5000);
  std::vector<TableInfo> tables;
  StmtHandle st = Prepare(db.get(),
                          "SELECT name, type FROM sqlite_schema WHERE type IN ('table','view') AND "
                          "name NOT LIKE 'sqlite_%' ORDER BY name");
  while (st && sqlite3_step(st.get()) == SQLITE_ROW) {
    TableInfo t;
    t.name = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
    t.type =
        std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 1))) == "view"
            ? "VIRTUAL_VIEW"
            : "EXTERNAL_TABLE";
    tables.push_back(std::move(t));
  }
  st.reset();
  for (auto& t : tables) {
    // The table name is bound as a value of the table-valued function, so names with quotes or
    // blanks need no escaping. If this does not prepare, the table is still listed, without
    // columns.
    StmtHandle cols = Prepare(db.get(), "SELECT name, type FROM pragma_table_info(?1)");
    if (!cols) continue;
    sqlite3_bind_text(cols.get(), 1, t.name.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(cols.get()) == SQLITE_ROW) {
      const char* name = reinterpret_cast<const char*>(sqlite3_column_text(cols.get(), 0));
      const char* decl = reinterpret_cast<const char*>(sqlite3_column_text(cols.get(), 1));
      std::string type = Lower(decl ? decl : "");
      static const std::pair<const char*, const char*> kMap[] = {
          {"integer", "bigint"},     {"int", "bigint"},     {"real", "double"},
          {"float", "double"},       {"numeric", "double"}, {"text", "varchar"},
          {"datetime", "timestamp"}, {"blob", "varbinary"}, {"", "varchar"}};
      // The loop does not stop at a match, which works because no type on the right also stands on
      // the left; new pairs have to keep that. A type that is not in the map, such as
      // "varchar(20)", passes through in lower case.
      for (const auto& [from, to] : kMap) {
        if (type == from) type = to;
      }
      t.columns.push_back({Lower(name ? name : ""), type});
    }
  }
  return tables;
}

std::variant<std::string, ServiceError> Engine::StartQuery(StartRequest req) {
  if (req.workgroup.empty()) req.workgroup = "primary";
  auto wg = FindWorkGroup(req.workgroup);
  if (!wg) {
    return ServiceError{"InvalidRequestException",
                        Cat("WorkGroup ", req.workgroup, " is not found.")};
  }
  if (!req.catalog.empty() && !IEq(req.catalog, kCatalog)) {
    return ServiceError{"InvalidRequestException", Cat("Catalog ", req.catalog, " was not found")};
  }
  // A marker that cannot be read is refused here, before anything is registered.
  auto marker = MinRunTimeMarker(req.query);
  if (!marker.ok()) return ServiceError{"InvalidRequestException", marker.error().Text()};
  // Held to the end, so that looking up the token, registering the execution and checking the
  // limit are one step for concurrent callers.
  std::lock_guard<std::mutex> lock(mu_);
  if (!req.client_request_token.empty()) {
    auto it = tokens_.find(req.client_request_token);
    if (it != tokens_.end()) {
      auto e = executions_.find(it->second);
      if (e != executions_.end()) {
        const StartRequest& was = e->second->request;
        // The empty workgroup was replaced above, so a repeat that names "primary" matches a first
        // request that left it out. A matching repeat gets the earlier ID and starts nothing.
        if (was.query != req.query || was.database != req.database ||
            was.workgroup != req.workgroup || was.catalog != req.catalog) {
          return ServiceError{"InvalidRequestException", "Idempotent parameters do not match"};
        }
        return it->second;
      }
    }
  }
  auto e = std::make_shared<Execution>();
  e->id = NewID();
  e->statement_type = StatementType(FirstWord(req.query));
  e->engine_version = wg->engine_version;
  std::string location = req.output_location.empty() ? wg->output_location : req.output_location;
  e->output_location = Cat(location, location.ends_with('/') ? "" : "/", e->id, ".csv");
  e->managed_results = options_.managed_results;
  e->encryption_option = options_.encryption_option;
  e->min_run_time = marker->value_or(options_.min_run_time);
  e->submitted = absl::Now();
  // req is empty of its contents from here on; code below has to read e->request.
  e->request = std::move(req);
  if (!e->request.client_request_token.empty()) tokens_[e->request.client_request_token] = e->id;
  executions_[e->id] = e;

  // Result reuse: the latest SUCCEEDED run of the same SELECT in the same context, young enough
  // and still held.
  if (e->request.reuse_enabled && e->statement_type == "DML" &&
      (FirstWord(e->request.query) == "select" || FirstWord(e->request.query) == "with")) {
    // With a maximum age of 60 minutes, a query submitted at 12:00 accepts runs completed at 11:00
    // or later.
    absl::Time oldest = e->submitted - absl::Minutes(e->request.reuse_max_age_minutes);
    std::shared_ptr<Execution> best;
    for (auto& [id, other] : executions_) {
      if (other->state == QueryState::kSucceeded && other->result && other->completed >= oldest &&
          other->request.query == e->request.query &&
          other->request.database == e->request.database &&
          other->request.workgroup == e->request.workgroup &&
          (!best || other->completed > best->completed)) {
        best = other;
      }
    }
    if (best) {
      e->state = QueryState::kSucceeded;
      // A reused query is finished from the start: it is never queued and does not count in
      // active_.
      e->started = e->engine_done = e->completed = e->submitted;
      e->reused = true;
      // The result is shared, not copied. It is counted in kept_bytes_ only for the run that
      // produced it, and stays readable here after EvictLocked() drops it there.
      e->result = best->result;
      return e->id;
    }
  }
  // Tested after reuse, so a reused answer is given even at the limit; 0 means no limit. The
  // execution and its token were already registered and have to be taken out again, or a retry
  // with the token would return an ID that never ran.
  if (options_.max_active_queries > 0 && active_ >= options_.max_active_queries) {
    executions_.erase(e->id);
    if (!e->request.client_request_token.empty()) tokens_.erase(e->request.client_request_token);
    return ServiceError{
        "TooManyRequestsException",
        Cat("You have exceeded the limit of ", options_.max_active_queries,
            " queries queued and running at once (athena-local --max-active-queries). Wait for "
            "one of them to finish, or stop one.")};
  }
  ++active_;
  // A short queue time, so that a client polling right after the start sees QUEUED.
  if (e->min_run_time > absl::ZeroDuration()) {
    // A quarter of the minimum run time is spent queued and Run() holds the rest: 8 s means 2 s
    // QUEUED and about 6 s RUNNING. The callback runs with mu_ held, so it may touch the state and
    // the queue.
    ScheduleLocked(e->submitted + e->min_run_time / 4, [this, e] {
      // Stop() may have cancelled the query while the timer was waiting.
      if (e->state != QueryState::kQueued) return;
      queue_.push_back(e);
      cv_.notify_one();
    });
  } else {
    queue_.push_back(e);
    cv_.notify_one();
  }
  return e->id;
}

std::variant<Execution, ServiceError> Engine::Get(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = executions_.find(id);
  if (it == executions_.end()) {
    return ServiceError{"InvalidRequestException", Cat("QueryExecution ", id, " was not found")};
  }
  // Callers get a snapshot taken under mu_ that later changes do not reach. The connection belongs
  // to the worker, so its pointer is cleared in the copy.
  Execution copy = *it->second;
  copy.running_db = nullptr;
  return copy;
}

// Marks the query cancelled at once; the worker finds out later. Stopping a finished query changes
// nothing and is no error.
std::optional<ServiceError> Engine::Stop(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = executions_.find(id);
  if (it == executions_.end()) {
    return ServiceError{"InvalidRequestException", Cat("QueryExecution ", id, " was not found")};
  }
  Execution& e = *it->second;
  if (!IsFinished(e.state)) {
    // The slot is given back here. FinishLocked() later sees a finished state and returns before
    // counting down again.
    --active_;
    e.state = QueryState::kCancelled;
    e.reason = "Query cancelled by user";
    e.completed = absl::Now();
    if (e.running_db) sqlite3_interrupt(e.running_db);
    cv_.notify_all();
  }
  return std::nullopt;
}

std::variant<std::shared_ptr<const ResultSet>, ServiceError> Engine::Results(
    const std::string& id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = executions_.find(id);
  if (it == executions_.end()) {
    return ServiceError{"InvalidRequestException", Cat("QueryExecution ", id, " was not found")};
  }
  const Execution& e = *it->second;
  if (!IsFinished(e.state)) {
    return ServiceError{
        "InvalidRequestException",
        Cat("Query has not yet finished. Current state: ", QueryStateName(e.state))};
  }
  if (e.state != QueryState::kSucceeded) {
    return ServiceError{
        "InvalidRequestException",
        Cat("Query did not finish successfully. Final query state: ", QueryStateName(e.state))};
  }
  // EvictLocked() drops old results but leaves their state SUCCEEDED.
  if (!e.result) {
    return ServiceError{"InvalidRequestException",
                        "The result of this query is no longer held by athena-local"};
  }
  return e.result;
}

std::optional<ResultObject> Engine::ResultObjectAt(std::string_view location) const {
  // The object's name ends in the execution's ID: "<location>/<id>.csv".
  std::string_view name = location.substr(location.rfind('/') + 1);
  // With no slash in location, rfind() gives npos and npos + 1 is 0, so the whole text is taken as
  // the name.
  if (!name.ends_with(".csv")) return std::nullopt;
  std::string id(name.substr(0, name.size() - 4));
  std::lock_guard<std::mutex> lock(mu_);
  auto it = executions_.find(id);
  if (it == executions_.end()) return std::nullopt;
  const Execution& e = *it->second;
  // The ID alone is not enough: the whole location must match, so the same file name under another
  // bucket or folder finds nothing.
  if (e.output_location != location || e.state != QueryState::kSucceeded ||
      e.statement_type != "DML" || !e.result || !e.result->header_row) {
    return std::nullopt;
  }
  // The ID without its dashes, in quotes: 34 characters that stay the same for the life of the
  // execution.
  std::string etag = "\"";
  for (char c : e.id) {
    if (c != '-') etag.push_back(c);
  }
  etag.push_back('"');
  return ResultObject{e.result, e.completed, std::move(etag)};
}

void Engine::Work() {
  for (;;) {
    std::shared_ptr<Execution> e;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Stopping takes precedence over work still in the queue.
      if (stopping_) return;
      e = queue_.front();
      queue_.pop_front();
      // Stop() does not remove an execution from queue_, so cancelled ones are dropped here.
      if (e->state != QueryState::kQueued) continue;
      e->state = QueryState::kRunning;
      e->started = absl::Now();
    }
    Run(e);
  }
}

void Engine::Run(const std::shared_ptr<Execution>& e) {
  // Takes mu_ itself, so it must not be called with the lock held; it serves the early exits, and
  // the end of Run() calls FinishLocked() directly.
  auto finish = [this, &e](QueryState state, const std::string& reason, ErrorCategory category,
                           std::shared_ptr<const ResultSet> result) {
    std::lock_guard<std::mutex> lock(mu_);
    FinishLocked(e, state, reason, category, std::move(result));
  };
  // The request is not written after StartQuery() has queued the execution, so it is read without
  // mu_.
  const StartRequest& req = e->request;
  std::string database = req.database.empty() ? "default" : Lower(req.database);
  std::string path = ValidDatabaseName(database) ? DatabasePath(database) : "";
  // "default" needs no file: it falls back to an empty in-memory database, where SELECT 1 works
  // and the attached databases can be reached.
  if (path.empty() && database != "default") {
    return finish(QueryState::kFailed,
                  Cat("SCHEMA_NOT_FOUND: Schema '", database, "' does not exist"),
                  ErrorCategory::kUser, nullptr);
  }
  std::string open_error;
  // Without SQLITE_OPEN_CREATE, a file that has vanished since the lookup is an error and not a
  // new empty database.
  DbHandle db = Open(path.empty() ? ":memory:" : path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                     &open_error);
  if (!db) {
    return finish(QueryState::kFailed, Cat("open database ", database, ": ", open_error),
                  ErrorCategory::kSystem, nullptr);
  }
  int64_t page_size = 0;
  if (StmtHandle st = Prepare(db.get(), "PRAGMA page_size");
      st && sqlite3_step(st.get()) == SQLITE_ROW) {
    page_size = sqlite3_column_int64(st.get(), 0);
  }
  sqlite3_busy_timeout(db.get(), 10000);
  // The SQL may change the data but not the files' inner structure (the schema table, the
  // shadow tables of full-text indexes).
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  // The other databases of the catalog answer to database.table.
  int attached = 0;
  // Databases() is sorted, so the first nine others that attach, in name order, are reachable; a
  // failed attach does not use up a place.
  for (const std::string& other : Databases()) {
    if (other == database || attached >= 9) continue;
    StmtHandle st = Prepare(db.get(), "ATTACH DATABASE ?1 AS ?2");
    if (!st) continue;
    std::string p = DatabasePath(other);
    sqlite3_bind_text(st.get(), 1, p.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st.get(), 2, other.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st.get()) == SQLITE_DONE) ++attached;
  }
  Error reg = RegisterFunctions(db.get(), absl::ToUnixMillis(e->submitted));
  sqlite3_set_authorizer(db.get(), Authorize, nullptr);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The check and the publishing of running_db share one lock: an earlier Stop() is seen here, a
    // later one finds a connection to interrupt. Stop() has already done the accounting, so
    // nothing is left to finish.
    if (e->state != QueryState::kRunning) return;  // stopped meanwhile
    e->running_db = db.get();
  }

  Outcome out;
  Deadline deadline{std::chrono::steady_clock::now() +
                    absl::ToChronoNanoseconds(options_.max_run_time)};
  // SQLite calls the handler about every 1000 virtual machine instructions. The clock started
  // after opening and attaching, so those do not count against the limit.
  sqlite3_progress_handler(db.get(), 1000, CheckDeadline, &deadline);
  absl::Time rewriting = absl::Now();
  auto sql = Rewrite(req.query);
  absl::Duration rewrite_time = absl::Now() - rewriting;
  if (reg) {
    out.reason = reg.Text();
    out.category = ErrorCategory::kSystem;
  } else if (!sql.ok()) {
    out.reason = sql.error().Text();
  } else {
    out = Execute(db.get(), *sql, req.query, deadline, options_);
  }
  db.reset();  // the files are let go before the query is held for its minimum run time

  std::lock_guard<std::mutex> lock(mu_);
  e->running_db = nullptr;
  e->planning = rewrite_time + out.planning;
  // For example, 3 pages of 4096 bytes are 12288 bytes scanned.
  e->scanned_bytes = out.scanned_pages * page_size;
  // The query stays RUNNING until its minimum run time has passed; a stop ends it earlier.
  absl::Time until = e->started + e->min_run_time * 3 / 4;
  // With a minimum of 8 s, the result is held until 6 s after the start. A timer does the waiting,
  // so the worker is free for the next query, while this one still counts in active_.
  if (absl::Now() < until) {
    auto held = std::make_shared<Outcome>(std::move(out));
    ScheduleLocked(until, [this, e, held] {
      FinishLocked(e, held->state, held->reason, held->category, std::move(held->result));
    });
    return;
  }
  FinishLocked(e, out.state, out.reason, out.category, std::move(out.result));
}

// The caller holds mu_. fn runs later with mu_ taken again, so it must not lock it itself; a time
// already past becomes a delay of zero, and after the engine begins to stop fn is not called.
void Engine::ScheduleLocked(absl::Time at, std::function<void()> fn) {
  absl::Duration left = std::max(at - absl::Now(), absl::ZeroDuration());
  timers_.After(absl::ToChronoNanoseconds(left), [this, fn = std::move(fn)] {
    std::lock_guard<std::mutex> lock(mu_);
    if (!stopping_) fn();
  });
}

void Engine::FinishLocked(const std::shared_ptr<Execution>& e, QueryState state,
                          const std::string& reason, ErrorCategory category,
                          std::shared_ptr<const ResultSet> result) {
  // Whoever finishes first decides the state: after a stop, a late result is dropped and active_
  // is left alone.
  if (IsFinished(e->state)) return;  // stopped meanwhile
  --active_;
  e->state = state;
  e->reason = reason;
  e->error_category = state == QueryState::kFailed ? category : ErrorCategory::kNone;
  e->engine_done = absl::Now();
  if (result) {
    // The size is added and the ID queued before evicting, so the new result counts towards the
    // limit and stands last in line.
    kept_bytes_ += result->Bytes();
    e->result = std::move(result);
    finished_order_.push_back(e->id);
    EvictLocked();
  }
  e->completed = absl::Now();
}

// Drops results from the oldest on until the total fits. With a limit of 100 and sizes 60, 30 and
// 50, the 60 goes and 80 remain. The newest result is kept even if it exceeds the limit alone, so
// a query that has just finished can be read.
void Engine::EvictLocked() {
  while (kept_bytes_ > options_.max_kept_bytes && finished_order_.size() > 1) {
    auto it = executions_.find(finished_order_.front());
    finished_order_.pop_front();
    if (it == executions_.end() || !it->second->result) continue;
    // The size has to be read before the reset below lets go of the result.
    kept_bytes_ -= it->second->result->Bytes();
    it->second->result.reset();
  }
}

}  // namespace tv::athenalocal
