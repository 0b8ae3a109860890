/*
 * Lets the SQL framework run against SQLite files, with hooks that tests can use to make chosen
 * steps fail. Connect reads the file path from the JSON settings, probes the file and returns a
 * pooled handle; the pool gets its connections from the driver's Open. A query is prepared and
 * bound on a connection, then handed to a rows object that steps it and converts each cell
 * according to the column's declared type. Rows keep their connection alive, and connections keep
 * the driver alive. Completion lists run over a separate handle, opened from the path that the
 * last Connect stored.
 */
#include "sqlite_driver.h"

#include <sqlite3.h>

#include <cstdlib>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "core/json_read.h"
#include "core/text.h"

namespace tv::sqlitetest {
namespace {

// kAny means that the declared type gives no guidance, so a cell is returned by the type SQLite
// stored it with.
enum class Kind { kAny, kInt64, kFloat64, kText, kBool, kTime };

// The kind of a declared column type: its name before any "(", upper-cased.
Kind KindOfDeclared(const char* decl) {
  // SQLite reports no declared type for a column computed by an expression, such as count(*).
  if (decl == nullptr) return Kind::kAny;
  std::string t = absl::AsciiStrToUpper(decl);
  // Cuts the length, so "varchar (20)" becomes "VARCHAR " and, once the blank is stripped,
  // "VARCHAR".
  if (size_t p = t.find('('); p != std::string::npos) t.resize(p);
  t = std::string(absl::StripAsciiWhitespace(t));
  if (t == "INTEGER" || t == "INT" || t == "BIGINT") return Kind::kInt64;
  if (t == "REAL" || t == "DOUBLE" || t == "FLOAT") return Kind::kFloat64;
  if (t == "TEXT" || t == "VARCHAR") return Kind::kText;
  if (t == "BOOLEAN" || t == "BOOL") return Kind::kBool;
  if (t == "TIMESTAMP" || t == "DATETIME") return Kind::kTime;
  return Kind::kAny;
}

// The connection's message describes its latest failed call, so take it before making another call
// on that connection. Without a connection, the generic text for the code is used.
Error SqliteError(sqlite3* db, int rc) {
  return Errorf("%s", db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

// Virtual machine steps between two looks at the query's context (well under a millisecond):
// asking a context whether it is done can be expensive when it follows a remote call.
constexpr int kProgressOps = 100000;

// Progress callback: interrupts the running statement once the query's context has ended.
int OnProgress(void* arg) {
  // The pointer was registered by SetProgressContext. A non-zero result makes sqlite3_step return
  // SQLITE_INTERRUPT, which Next turns back into the context's error.
  const Context* ctx = static_cast<const Context*>(arg);
  return ctx != nullptr && ctx->Done() ? 1 : 0;
}

class SqliteConn;

// A running statement. It owns stmt_ and finalizes it in Close, and it holds a shared reference to
// the connection so that the connection object outlives the statement. The context is held as a
// member because stepping goes on after QueryContext has returned.
class SqliteRows final : public sql::DriverRows {
 public:
  SqliteRows(std::shared_ptr<SqliteConn> conn, sqlite3_stmt* stmt, Context ctx);
  ~SqliteRows() override {
    (void)Close();  // a destructor has nobody to report to
  }

  std::vector<std::string> Columns() override { return names_; }
  Error Next(std::vector<sql::Value>& dest) override;
  Error Close() override;
  std::string ColumnTypeDatabaseTypeName(size_t i) override { return types_[i]; }
  // Every column is reported as nullable, which matches the nullable scan types below.
  std::pair<bool, bool> ColumnTypeNullable(size_t) override { return {true, true}; }
  sql::ScanType ColumnTypeScanType(size_t i) override {
    switch (kinds_[i]) {
      case Kind::kInt64:
        return sql::ScanType::kNullInt64;
      case Kind::kFloat64:
        return sql::ScanType::kNullFloat64;
      case Kind::kText:
        return sql::ScanType::kNullString;
      case Kind::kBool:
        return sql::ScanType::kNullBool;
      case Kind::kTime:
        return sql::ScanType::kNullTime;
      default:
        return sql::ScanType::kAny;
    }
  }

 private:
  Error ReadCell(int i, sql::Value& out);

  std::shared_ptr<SqliteConn> conn_;
  sqlite3_stmt* stmt_;
  Context ctx_;
  // Parallel vectors indexed by column, filled once in the constructor.
  std::vector<std::string> names_, types_;
  std::vector<Kind> kinds_;
  // Set at the end of the rows and after a failed step. Without it another Next would step the
  // finished statement again, and SQLite would restart it from the first row.
  bool done_ = false;
};

// One SQLite connection. It must be owned by a shared_ptr, because QueryContext passes
// shared_from_this() to the rows it creates.
class SqliteConn final : public sql::Conn, public std::enable_shared_from_this<SqliteConn> {
 public:
  SqliteConn(sqlite3* db, std::shared_ptr<SqliteDriver> driver)
      : db_(db), driver_(std::move(driver)) {}
  ~SqliteConn() override {
    (void)Close();  // a destructor has nobody to report to
  }

  // Runs the hook, checks the context, prepares the statement and binds the arguments. No row is
  // computed yet; that begins with the first Next. Until the rows object exists, each error path
  // has to finalize the statement itself.
  Result<std::unique_ptr<sql::DriverRows>> QueryContext(
      const Context& ctx, const std::string& query,
      const std::vector<sql::NamedArg>& args) override {
    if (FaultHook hook = driver_->hook()) {
      if (Error err = hook(ctx, "query", query)) return err;
    }
    if (Error err = ctx.Err()) return err;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, query.c_str(), static_cast<int>(query.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return SqliteError(db_, rc);
    }
    // Text holding only blanks or comments prepares successfully but yields no statement.
    if (stmt == nullptr) return Error::New("sqlite: empty query");
    for (const sql::NamedArg& a : args) {
      // Unnamed arguments use their ordinal directly; SQLite numbers parameters from 1.
      int idx = a.ordinal;
      if (!a.name.empty()) {
        // SQLite keeps the prefix as part of a parameter's name, so "table" is looked up as
        // ":table", then "@table", then "$table" until one is found.
        for (const char* prefix : {":", "@", "$"}) {
          idx = sqlite3_bind_parameter_index(stmt, (prefix + a.name).c_str());
          if (idx > 0) break;
        }
      }
      // An index of 0 is SQLite's answer for an unknown name.
      if (idx <= 0) {
        sqlite3_finalize(stmt);
        return Errorf("sqlite: no parameter %s", Quote(a.name));
      }
      if (Error err = Bind(stmt, idx, a.value)) {
        sqlite3_finalize(stmt);
        return err;
      }
    }
    // From here on the rows object owns the statement.
    return std::unique_ptr<sql::DriverRows>(new SqliteRows(shared_from_this(), stmt, ctx));
  }

  // Does not touch the database: the result depends only on the hook and on the state of the
  // context.
  Error Ping(const Context& ctx) override {
    if (FaultHook hook = driver_->hook()) {
      if (Error err = hook(ctx, "ping", "")) return err;
    }
    return ctx.Err();
  }

  Error Close() override {
    // The v2 form accepts a connection with unfinished statements and frees it once the last of
    // them is finalized. Clearing the pointer makes a second Close, such as the destructor's, do
    // nothing.
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
    return Error();
  }

  sqlite3* db() const { return db_; }
  // Installs the interrupt check for ctx, or removes it when ctx is null. SQLite keeps the bare
  // pointer, so the context must stay alive until the check is removed.
  void SetProgressContext(const Context* ctx) {
    sqlite3_progress_handler(db_, ctx ? kProgressOps : 0, ctx ? OnProgress : nullptr,
                             const_cast<Context*>(ctx));
  }

 private:
  // Picks the SQLite bind call by the type held in the variant. The bool branch must come before
  // the integral one, because bool is an integral type too.
  Error Bind(sqlite3_stmt* stmt, int idx, const sql::Value& v) {
    int rc = std::visit(
        [&](const auto& x) -> int {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return sqlite3_bind_null(stmt, idx);
          } else if constexpr (std::is_same_v<T, bool>) {
            return sqlite3_bind_int(stmt, idx, x ? 1 : 0);
          } else if constexpr (std::is_floating_point_v<T>) {
            return sqlite3_bind_double(stmt, idx, x);
          } else if constexpr (std::is_integral_v<T>) {
            return sqlite3_bind_int64(stmt, idx, static_cast<sqlite3_int64>(x));
          } else if constexpr (std::is_same_v<T, std::string>) {
            // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the argument need not
            // outlive this call.
            return sqlite3_bind_text(stmt, idx, x.data(), static_cast<int>(x.size()),
                                     SQLITE_TRANSIENT);
          } else if constexpr (std::is_same_v<T, sql::Bytes>) {
            return sqlite3_bind_blob(stmt, idx, x.data.data(), static_cast<int>(x.data.size()),
                                     SQLITE_TRANSIENT);
          } else {
            // Times are sent as RFC 3339 text, a form ReadCell can parse again. The string is
            // local, so the copy made by SQLITE_TRANSIENT is essential here.
            std::string s = FormatRFC3339Nano(x.instant, x.zone);
            return sqlite3_bind_text(stmt, idx, s.data(), static_cast<int>(s.size()),
                                     SQLITE_TRANSIENT);
          }
        },
        v);
    return rc == SQLITE_OK ? Error() : SqliteError(db_, rc);
  }

  sqlite3* db_;
  std::shared_ptr<SqliteDriver> driver_;
};

SqliteRows::SqliteRows(std::shared_ptr<SqliteConn> conn, sqlite3_stmt* stmt, Context ctx)
    : conn_(std::move(conn)), stmt_(stmt), ctx_(std::move(ctx)) {
  // The count is 0 for a statement that returns no data, such as an INSERT, and then the column
  // vectors stay empty.
  int n = sqlite3_column_count(stmt_);
  for (int i = 0; i < n; ++i) {
    names_.push_back(sqlite3_column_name(stmt_, i));
    const char* decl = sqlite3_column_decltype(stmt_, i);
    types_.push_back(decl ? absl::AsciiStrToUpper(decl) : "");
    kinds_.push_back(KindOfDeclared(decl));
  }
}

// Steps to the next row and fills dest, which must already have one slot per column. The end is
// reported as the EndOfRows error, also after Close or an earlier failed step.
Error SqliteRows::Next(std::vector<sql::Value>& dest) {
  if (done_ || stmt_ == nullptr) return sql::EndOfRows();
  // The check is active only during the step: it belongs to the connection, while ctx_ belongs to
  // these rows and may be gone by the time another statement runs.
  conn_->SetProgressContext(&ctx_);
  int rc = sqlite3_step(stmt_);
  conn_->SetProgressContext(nullptr);
  if (rc == SQLITE_DONE) {
    done_ = true;
    return sql::EndOfRows();
  }
  if (rc != SQLITE_ROW) {
    done_ = true;
    // Reports why the context ended, such as a deadline, instead of SQLite's bare "interrupted".
    if (rc == SQLITE_INTERRUPT && ctx_.Err()) return ctx_.Err();
    return SqliteError(conn_->db(), rc);
  }
  for (size_t i = 0; i < names_.size(); ++i) {
    if (Error err = ReadCell(static_cast<int>(i), dest[i])) return err;
  }
  return Error();
}

// Converts one cell. SQLite stores a type with each value, whatever the column declares, so both
// the declared kind and the stored type are considered.
Error SqliteRows::ReadCell(int i, sql::Value& out) {
  // Read before any text conversion, since converting a value can make its reported type
  // meaningless.
  int type = sqlite3_column_type(stmt_, i);
  if (type == SQLITE_NULL) {
    out = std::monostate();
    return Error();
  }
  // The text must be fetched before its length, because fetching may convert the value and change
  // the byte count. The view points into SQLite's memory and is valid only until the statement
  // moves on.
  auto text = [&]() -> std::string_view {
    const unsigned char* p = sqlite3_column_text(stmt_, i);
    return std::string_view(reinterpret_cast<const char*>(p),
                            static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
  };
  auto set_text = [&](std::string_view s) {
    if (auto* str = std::get_if<std::string>(&out)) {
      str->assign(s.data(), s.size());  // keeps the buffer of the previous row
    } else {
      out = std::string(s);
    }
  };
  switch (kinds_[i]) {
    case Kind::kBool:
      // Any non-zero integer is true. Other stored types leave the switch and are returned as they
      // are.
      if (type == SQLITE_INTEGER) {
        out = sqlite3_column_int64(stmt_, i) != 0;
        return Error();
      }
      break;
    case Kind::kTime: {
      if (type == SQLITE_INTEGER) {
        // Integers are Unix seconds, so 1704067200 is 2024-01-01 00:00:00 UTC.
        out = sql::Time(absl::FromUnixSeconds(sqlite3_column_int64(stmt_, i)));
        return Error();
      }
      if (type == SQLITE_FLOAT) {
        // Fractions are seconds too: 1.5 becomes 1500000000 nanoseconds.
        out = sql::Time(
            absl::FromUnixNanos(static_cast<int64_t>(sqlite3_column_double(stmt_, i) * 1e9)));
        return Error();
      }
      std::string s(text());
      absl::Time t;
      std::string err;
      // Tries RFC 3339 with its offset first, then the "2024-01-01 12:30:00.5" form, which names
      // no zone and is read as UTC.
      if (absl::ParseTime(absl::RFC3339_full, s, &t, &err) ||
          absl::ParseTime("%Y-%m-%d %H:%M:%E*S", s, absl::UTCTimeZone(), &t, &err)) {
        out = sql::Time(t);
        return Error();
      }
      return Errorf("sqlite: column %s: cannot read %s as a time", Quote(names_[i]), Quote(s));
    }
    default:
      break;
  }
  // Reached for kinds without special handling and for booleans not stored as integers. The stored
  // type wins, so text in an INTEGER column comes back as a string.
  switch (type) {
    case SQLITE_INTEGER:
      out = static_cast<int64_t>(sqlite3_column_int64(stmt_, i));
      break;
    case SQLITE_FLOAT:
      out = sqlite3_column_double(stmt_, i);
      break;
    case SQLITE_BLOB: {
      const char* p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
      out = sql::Bytes{std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, i)))};
      break;
    }
    default:
      // NULL was dealt with at the top, so only text is left for this branch.
      set_text(text());
  }
  return Error();
}

// May be called repeatedly; the destructor calls it again. Later calls to Next see the null
// statement and report the end of the rows.
Error SqliteRows::Close() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  return Error();
}

// Returns def when the member is missing or is not a number that fits. A fraction is cut towards
// zero, so 2.9 gives 2.
int64_t IntMember(simdjson::dom::object obj, std::string_view name, int64_t def) {
  auto v = json::Field(obj, name);
  if (!v) return def;
  if (v->is_int64()) return v->get_int64().value();
  if (v->is_double()) return static_cast<int64_t>(v->get_double().value());
  return def;
}

// Only a JSON true counts; a missing member, the string "true" or the number 1 gives false.
bool BoolMember(simdjson::dom::object obj, std::string_view name) {
  auto v = json::Field(obj, name);
  return v && v->is_bool() && v->get_bool().value();
}

}  // namespace

// ---- SqliteDriver ----

Result<std::shared_ptr<sql::Conn>> SqliteDriver::Open(const std::string& dsn) {
  sqlite3* db = nullptr;
  // Without the create flag a missing file is an error instead of a new empty database. NOMUTEX
  // drops SQLite's own locking, so one connection must not be used by two threads at once.
  int rc = sqlite3_open_v2(dsn.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // The message is built before closing, because it is read from the handle, and a failed open
    // can still leave a handle that has to be closed.
    Error err =
        Errorf("sqlite: open %s: %s", Quote(dsn), db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return err;
  }
  // Waits up to 5 seconds for another connection's lock before a statement fails as busy.
  sqlite3_busy_timeout(db, 5000);
  return std::shared_ptr<sql::Conn>(std::make_shared<SqliteConn>(db, shared_from_this()));
}

void SqliteDriver::SetHook(FaultHook hook) {
  std::lock_guard<std::mutex> l(mu_);
  hook_ = std::move(hook);
}

// Returns a copy, so callers run the hook outside the lock and a hook may itself call SetHook.
FaultHook SqliteDriver::hook() const {
  std::lock_guard<std::mutex> l(mu_);
  return hook_;
}

// ---- SqliteDatasource ----

Result<std::string> PathFromSettings(const backend::DataSourceInstanceSettings& settings) {
  simdjson::dom::parser parser;
  // Empty settings are read as an empty object, so the caller gets the clearer error about the
  // missing path.
  auto doc = json::Parse(parser, settings.JSONData.empty() ? "{}" : settings.JSONData);
  if (!doc.ok()) return Wrap(doc.error(), "sqlite: reading the settings");
  if (!doc->is_object()) return Error::New("sqlite: the settings are not a JSON object");
  auto path = json::Field(doc->get_object().value(), "path");
  if (!path || !path->is_string() || path->get_string().value().empty()) {
    return Error::New("sqlite: the settings name no database \"path\"");
  }
  // Copied into a string because the parsed text lives in the parser, which ends with this
  // function.
  return std::string(path->get_string().value());
}

SqliteDatasource::SqliteDatasource() : driver_(std::make_shared<SqliteDriver>()) {}

Result<sqlframework::DBHandle> SqliteDatasource::Connect(
    const Context& ctx, const backend::DataSourceInstanceSettings& settings,
    const std::string& connection_args) {
  // Counts attempts, including those that fail below.
  connects_.fetch_add(1);
  Result<std::string> path = PathFromSettings(settings);
  if (!path.ok()) return path.error();
  {
    std::lock_guard<std::mutex> l(mu_);
    // Stored before the hook and the probe, so completion can still find the file when this
    // connect fails.
    path_ = *path;
  }
  if (FaultHook hook = driver_->hook()) {
    if (Error err = hook(ctx, "connect", connection_args)) return err;
  }
  // Open the file once now so that a missing or unreadable file fails the connect.
  Result<std::shared_ptr<sql::Conn>> probe = driver_->Open(*path);
  if (!probe.ok()) return probe.error();
  if (Error err = (*probe)->Close()) return err;
  // The probe is already closed; the returned handle opens its own connections through the driver.
  return sql::OpenDB(driver_, *path);
}

sqlframework::DriverSettings SqliteDatasource::Settings(
    const Context&, const backend::DataSourceInstanceSettings& s) {
  sqlframework::DriverSettings out;
  out.FillMode = data::FillMissing{data::FillModeNull, 0};
  simdjson::dom::parser parser;
  auto doc = json::Parse(parser, s.JSONData.empty() ? "{}" : s.JSONData);
  // Unreadable settings give the defaults here; Connect reports the same problem as an error.
  if (!doc.ok() || !doc->is_object()) return out;
  simdjson::dom::object obj = doc->get_object().value();
  // The value is in milliseconds, so 1500 means a timeout of 1.5 seconds; a missing member gives
  // 0.
  out.Timeout = absl::Milliseconds(IntMember(obj, "timeoutMs", 0));
  out.Retries = static_cast<int>(IntMember(obj, "retries", 0));
  out.Pause = static_cast<int>(IntMember(obj, "pause", 0));
  out.RowLimit = IntMember(obj, "rowLimit", 0);
  out.ResponseThresholds.Rows = IntMember(obj, "rowsThreshold", 0);
  out.ForwardHeaders = BoolMember(obj, "forwardHeaders");
  out.Errors = BoolMember(obj, "errors");
  if (auto r = json::Field(obj, "retryOn"); r && r->is_array()) {
    simdjson::dom::array arr = r->get_array().value();
    for (auto v : arr) {
      // Entries that are not strings are skipped without an error.
      if (v.is_string()) out.RetryOn.emplace_back(v.get_string().value());
    }
  }
  return out;
}

// Opens the completion handle on first use and then reuses it. The lock covers both the check and
// the opening, so concurrent first calls share one handle. Connect must have stored a path before.
Result<sqlframework::DBHandle> SqliteDatasource::CompletionDB(const Context& ctx) {
  std::lock_guard<std::mutex> l(mu_);
  if (completion_db_) return completion_db_;
  if (path_.empty()) return Error::New("sqlite: no database configured");
  completion_db_ = sql::OpenDB(driver_, path_);
  return completion_db_;
}

// Runs a query and collects its first column as strings; Tables and Columns both go through it,
// each selecting a single name column.
Result<std::vector<std::string>> SqliteDatasource::ListStrings(const Context& ctx,
                                                               const std::string& query,
                                                               std::vector<sql::NamedArg> args) {
  Result<sqlframework::DBHandle> db = CompletionDB(ctx);
  if (!db.ok()) return db.error();
  auto rows = (*db)->QueryContext(ctx, query, std::move(args));
  if (!rows.ok()) return rows.error();
  std::vector<std::string> out;
  std::vector<sql::ScanValue> dest{sql::MakeScanValue(sql::ScanType::kString)};
  while ((*rows)->Next()) {
    if (Error err = (*rows)->Scan(dest)) return err;
    out.push_back(std::get<std::string>(dest[0]));
  }
  // Next returns false at the end and on failure alike, so without this check a broken read would
  // pass for a shorter list.
  if (Error err = (*rows)->Err()) return err;
  return out;
}

Result<sqlframework::CompletionList> SqliteDatasource::Schemas(const Context&,
                                                               const sqlframework::Options&) {
  // An empty list, not an absent one, so the client receives [] and not null.
  return sqlframework::CompletionList(std::vector<std::string>{});
}

Result<sqlframework::CompletionList> SqliteDatasource::Tables(const Context& ctx,
                                                              const sqlframework::Options&) {
  auto list = ListStrings(ctx,
                          "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                          "'sqlite_%' ORDER BY name",
                          {});
  if (!list.ok()) return list.error();
  return sqlframework::CompletionList(std::move(list).value());
}

Result<sqlframework::CompletionList> SqliteDatasource::Columns(const Context& ctx,
                                                               const sqlframework::Options& o) {
  // An absent and an empty table option are refused alike. An unknown table is no error: the query
  // finds no rows and the list is empty.
  auto it = o.find("table");
  if (it == o.end() || it->second.empty()) return Error::New("missing option \"table\"");
  // The table name is bound, never spliced into the SQL text.
  auto list = ListStrings(ctx, "SELECT name FROM pragma_table_info(:table) ORDER BY cid",
                          {sql::Named("table", it->second)});
  if (!list.ok()) return list.error();
  return sqlframework::CompletionList(std::move(list).value());
}

Result<std::shared_ptr<instancemgmt::Instance>> NewInstance(
    const Context& ctx, const backend::DataSourceInstanceSettings& settings) {
  auto driver = std::make_shared<SqliteDatasource>();
  auto ds = sqlframework::NewDatasource(driver);
  // The same object connects and answers completions, so the path stored by Connect is the one the
  // completion routes use.
  ds->Completable = driver;
  simdjson::dom::parser parser;
  auto doc = json::Parse(parser, settings.JSONData.empty() ? "{}" : settings.JSONData);
  // Bad settings are not reported here; the flag just keeps its default.
  if (doc.ok() && doc->is_object()) {
    ds->EnableMultipleConnections = BoolMember(doc->get_object().value(), "multipleConnections");
  }
  ds->SetDefaultRowLimit(-1);
  return ds->NewDatasource(ctx, settings);
}

}  // namespace tv::sqlitetest
