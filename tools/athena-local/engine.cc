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
#include "tools/athena-local/sqlite_functions.h"
#include "tools/athena-local/strings.h"

namespace tv::athenalocal {
namespace {

const WorkGroupInfo kWorkGroups[] = {
    {"primary", "Athena engine version 3", "The default workgroup"},
    {"engine-v2", "Athena engine version 2", "A workgroup on the previous engine"},
};

std::string NewID() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 15]);
  }
  return s;
}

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

int CheckDeadline(void* p) {
  auto* d = static_cast<Deadline*>(p);
  if (std::chrono::steady_clock::now() < d->at) return 0;
  d->passed = true;
  return 1;  // interrupts the statement
}

// The engine's error text with the error name Athena would give it.
std::string UserErrorText(std::string msg) {
  if (Contains(msg, "INVALID_") || Contains(msg, "NOT_SUPPORTED") ||
      Contains(msg, "SYNTAX_ERROR") || Contains(msg, "EXCEEDED_")) {
    return msg;
  }
  if (std::string_view(msg).starts_with("no such table")) return "TABLE_NOT_FOUND: " + msg;
  if (std::string_view(msg).starts_with("no such column")) return "COLUMN_NOT_FOUND: " + msg;
  if (std::string_view(msg).starts_with("no such function")) return "FUNCTION_NOT_FOUND: " + msg;
  if (Contains(msg, "syntax error") || Contains(msg, "incomplete input")) {
    return "SYNTAX_ERROR: " + msg;
  }
  if (msg == "not authorized") return "NOT_SUPPORTED: this statement is not allowed";
  if (std::string_view fn = msg; ConsumePrefix(&fn, "not authorized to use function: ")) {
    return Cat("NOT_SUPPORTED: the function ", fn, " is not allowed");
  }
  return "GENERIC_USER_ERROR: " + msg;
}

}  // namespace

Engine::Engine(EngineOptions options) : options_(std::move(options)) {}

Engine::~Engine() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (auto& [id, e] : executions_) {
      if (e->running_db) sqlite3_interrupt(e->running_db);
    }
  }
  cv_.notify_all();
  for (auto& t : workers_) t.join();
}

Error Engine::Start() {
  std::error_code ec;
  std::filesystem::create_directories(options_.data_dir, ec);
  if (ec) return Error::New(Cat("create data folder ", options_.data_dir, ": ", ec.message()));
  if (!std::filesystem::is_directory(options_.data_dir, ec)) {
    return Error::New(Cat("data folder ", options_.data_dir, " is not a folder"));
  }
  for (int i = 0; i < std::max(1, options_.workers); ++i) workers_.emplace_back([this] { Work(); });
  return Error();
}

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
  for (const auto& entry : std::filesystem::directory_iterator(options_.data_dir, ec)) {
    std::string ext = entry.path().extension().string();
    std::string stem = entry.path().stem().string();
    if ((ext == ".sqlite" || ext == ".db") && entry.is_regular_file(ec) &&
        ValidDatabaseName(stem)) {
      out.push_back(stem);
    }
  }
  std::sort(out.begin(), out.end());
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
  std::string path = ValidDatabaseName(database) ? DatabasePath(database) : "";
  if (path.empty()) {
    return ServiceError{"MetadataException",
                        Cat("Database ", database, " not found in catalog ", kCatalog)};
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return ServiceError{"InternalServerException", Cat("open database ", database, ": ", msg)};
  }
  sqlite3_busy_timeout(db, 5000);
  std::vector<TableInfo> tables;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT name, type FROM sqlite_schema WHERE type IN ('table','view') AND "
                     "name NOT LIKE 'sqlite_%' ORDER BY name",
                     -1, &st, nullptr);
  while (st && sqlite3_step(st) == SQLITE_ROW) {
    TableInfo t;
    t.name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    t.type = std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(st, 1))) == "view"
                 ? "VIRTUAL_VIEW"
                 : "EXTERNAL_TABLE";
    tables.push_back(std::move(t));
  }
  sqlite3_finalize(st);
  for (auto& t : tables) {
    sqlite3_stmt* cols = nullptr;
    sqlite3_prepare_v2(db, "SELECT name, type FROM pragma_table_info(?1)", -1, &cols, nullptr);
    if (!cols) continue;
    sqlite3_bind_text(cols, 1, t.name.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(cols) == SQLITE_ROW) {
      const char* name = reinterpret_cast<const char*>(sqlite3_column_text(cols, 0));
      const char* decl = reinterpret_cast<const char*>(sqlite3_column_text(cols, 1));
      std::string type = Lower(decl ? decl : "");
      static const std::pair<const char*, const char*> kMap[] = {
          {"integer", "bigint"},     {"int", "bigint"},     {"real", "double"},
          {"float", "double"},       {"numeric", "double"}, {"text", "varchar"},
          {"datetime", "timestamp"}, {"blob", "varbinary"}, {"", "varchar"}};
      for (const auto& [from, to] : kMap) {
        if (type == from) type = to;
      }
      t.columns.push_back({Lower(name ? name : ""), type});
    }
    sqlite3_finalize(cols);
  }
  sqlite3_close(db);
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
  std::lock_guard<std::mutex> lock(mu_);
  if (!req.client_request_token.empty()) {
    auto it = tokens_.find(req.client_request_token);
    if (it != tokens_.end()) {
      auto e = executions_.find(it->second);
      if (e != executions_.end()) {
        const StartRequest& was = e->second->request;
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
  e->submitted = absl::Now();
  e->request = std::move(req);
  if (!e->request.client_request_token.empty()) tokens_[e->request.client_request_token] = e->id;
  executions_[e->id] = e;

  // Result reuse: the latest SUCCEEDED run of the same SELECT in the same context, young enough
  // and still held.
  if (e->request.reuse_enabled && e->statement_type == "DML" &&
      (FirstWord(e->request.query) == "select" || FirstWord(e->request.query) == "with")) {
    absl::Time oldest = e->submitted - absl::Minutes(e->request.reuse_max_age_minutes);
    std::shared_ptr<Execution> best;
    for (auto& [id, other] : executions_) {
      if (other->state == "SUCCEEDED" && other->result && other->completed >= oldest &&
          other->request.query == e->request.query &&
          other->request.database == e->request.database &&
          other->request.workgroup == e->request.workgroup &&
          (!best || other->completed > best->completed)) {
        best = other;
      }
    }
    if (best) {
      e->state = "SUCCEEDED";
      e->started = e->completed = e->submitted;
      e->reused = true;
      e->result = best->result;
      return e->id;
    }
  }
  queue_.push_back(e);
  cv_.notify_one();
  return e->id;
}

std::variant<Execution, ServiceError> Engine::Get(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = executions_.find(id);
  if (it == executions_.end()) {
    return ServiceError{"InvalidRequestException", Cat("QueryExecution ", id, " was not found")};
  }
  Execution copy = *it->second;
  copy.running_db = nullptr;
  return copy;
}

std::optional<ServiceError> Engine::Stop(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = executions_.find(id);
  if (it == executions_.end()) {
    return ServiceError{"InvalidRequestException", Cat("QueryExecution ", id, " was not found")};
  }
  Execution& e = *it->second;
  if (e.state == "QUEUED" || e.state == "RUNNING") {
    e.state = "CANCELLED";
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
  if (e.state == "QUEUED" || e.state == "RUNNING") {
    return ServiceError{"InvalidRequestException",
                        Cat("Query has not yet finished. Current state: ", e.state)};
  }
  if (e.state != "SUCCEEDED") {
    return ServiceError{"InvalidRequestException",
                        Cat("Query did not finish successfully. Final query state: ", e.state)};
  }
  if (!e.result) {
    return ServiceError{"InvalidRequestException",
                        "The result of this query is no longer held by athena-local"};
  }
  return e.result;
}

void Engine::Work() {
  for (;;) {
    std::shared_ptr<Execution> e;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      e = queue_.front();
      queue_.pop_front();
      if (e->state != "QUEUED") continue;
      // A short queue time, so that a client polling right after the start sees QUEUED.
      if (options_.min_run_time > absl::ZeroDuration()) {
        absl::Time until = e->submitted + options_.min_run_time / 4;
        cv_.wait_for(lock,
                     absl::ToChronoNanoseconds(std::max(absl::ZeroDuration(), until - absl::Now())),
                     [&] { return stopping_ || e->state != "QUEUED"; });
        if (stopping_) return;
        if (e->state != "QUEUED") continue;
      }
      e->state = "RUNNING";
      e->started = absl::Now();
    }
    Run(e);
  }
}

void Engine::Run(const std::shared_ptr<Execution>& e) {
  const StartRequest& req = e->request;
  std::string database = req.database.empty() ? "default" : Lower(req.database);
  std::string path = ValidDatabaseName(database) ? DatabasePath(database) : "";
  if (path.empty() && database != "default") {
    return Finish(e, "FAILED", Cat("SCHEMA_NOT_FOUND: Schema '", database, "' does not exist"), 2,
                  nullptr);
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.empty() ? ":memory:" : path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return Finish(e, "FAILED", Cat("open database ", database, ": ", msg), 1, nullptr);
  }
  sqlite3_busy_timeout(db, 10000);
  // The SQL may change the data but not the files' inner structure (the schema table, the
  // shadow tables of full-text indexes).
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  // The other databases of the catalog answer to database.table.
  int attached = 0;
  for (const std::string& other : Databases()) {
    if (other == database || attached >= 9) continue;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "ATTACH DATABASE ?1 AS ?2", -1, &st, nullptr);
    if (!st) continue;
    std::string p = DatabasePath(other);
    sqlite3_bind_text(st, 1, p.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, other.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_DONE) ++attached;
    sqlite3_finalize(st);
  }
  Error reg = RegisterFunctions(db, absl::ToUnixMillis(e->submitted));
  sqlite3_set_authorizer(db, Authorize, nullptr);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (e->state != "RUNNING") {
      sqlite3_close(db);
      return;
    }
    e->running_db = db;
  }

  std::string state = "FAILED";
  std::string reason;
  int category = 2;
  std::shared_ptr<const ResultSet> result;
  Deadline deadline{std::chrono::steady_clock::now() +
                    absl::ToChronoNanoseconds(options_.max_run_time)};
  sqlite3_progress_handler(db, 1000, CheckDeadline, &deadline);
  auto sql = Rewrite(req.query);
  if (reg) {
    reason = reg.Text();
    category = 1;
  } else if (!sql.ok()) {
    reason = sql.error().Text();
  } else {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    rc = sqlite3_prepare_v2(db, sql->c_str(), static_cast<int>(sql->size()), &stmt, &tail);
    std::string_view rest = tail ? std::string_view(tail) : std::string_view();
    while (!rest.empty() &&
           (absl::ascii_isspace(static_cast<unsigned char>(rest[0])) || rest[0] == ';')) {
      rest.remove_prefix(1);
    }
    if (rc != SQLITE_OK) {
      reason = UserErrorText(sqlite3_errmsg(db));
    } else if (!stmt) {
      reason = "SYNTAX_ERROR: the query holds no statement";
    } else if (!rest.empty()) {
      reason = "NOT_SUPPORTED: Only one sql statement is allowed";
    } else {
      std::string word = FirstWord(req.query);
      bool changes = word == "insert" || word == "update" || word == "delete" || word == "replace";
      auto rs = Materialise(db, stmt, changes, options_.max_result_bytes);
      if (rs.ok()) {
        state = "SUCCEEDED";
        result = std::move(rs).value();
      } else if (deadline.passed) {
        reason = Cat("EXCEEDED_TIME_LIMIT: Query exceeded the maximum run time of ",
                     absl::FormatDuration(options_.max_run_time), " (athena-local --max-run-time)");
      } else if (sqlite3_errcode(db) == SQLITE_INTERRUPT) {
        state = "CANCELLED";
        reason = "Query cancelled by user";
      } else {
        int code = sqlite3_errcode(db) & 0xff;
        category = code == SQLITE_NOMEM || code == SQLITE_IOERR || code == SQLITE_CORRUPT ||
                           code == SQLITE_BUSY || code == SQLITE_LOCKED || code == SQLITE_FULL
                       ? 1
                       : 2;
        reason = category == 1 ? rs.error().Text() : UserErrorText(rs.error().Text());
      }
    }
    sqlite3_finalize(stmt);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    e->running_db = nullptr;
  }
  sqlite3_close(db);

  // Hold the query RUNNING until its minimum run time has passed (a stop ends the wait).
  if (options_.min_run_time > absl::ZeroDuration()) {
    std::unique_lock<std::mutex> lock(mu_);
    absl::Time until = e->started + options_.min_run_time * 3 / 4;
    cv_.wait_for(lock,
                 absl::ToChronoNanoseconds(std::max(absl::ZeroDuration(), until - absl::Now())),
                 [&] { return stopping_ || e->state != "RUNNING"; });
  }
  Finish(e, state, reason, category, std::move(result));
}

void Engine::Finish(const std::shared_ptr<Execution>& e, const std::string& state,
                    const std::string& reason, int category,
                    std::shared_ptr<const ResultSet> result) {
  std::lock_guard<std::mutex> lock(mu_);
  if (e->state != "RUNNING" && e->state != "QUEUED") return;  // stopped meanwhile
  e->state = state;
  e->reason = reason;
  e->error_category = state == "FAILED" ? category : 0;
  e->completed = absl::Now();
  if (result) {
    kept_bytes_ += result->Bytes();
    e->result = std::move(result);
    finished_order_.push_back(e->id);
    EvictLocked();
  }
}

void Engine::EvictLocked() {
  while (kept_bytes_ > options_.max_kept_bytes && finished_order_.size() > 1) {
    auto it = executions_.find(finished_order_.front());
    finished_order_.pop_front();
    if (it == executions_.end() || !it->second->result) continue;
    kept_bytes_ -= it->second->result->Bytes();
    it->second->result.reset();
  }
}

}  // namespace tv::athenalocal
