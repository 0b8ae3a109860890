/*
 * Runs queries over a pool of driver connections and wraps driver rows for the caller.
 * QueryContext goes through QueryOnce, which takes a connection with Acquire, checks the
 * arguments, runs the query and hands the connection to a Rows; CloseLocked later gives it back
 * through Release. Pool state is guarded by mu_, but connections are opened and closed with the
 * lock dropped so that a slow driver does not block other callers. The open limit is tested
 * against open_, so each path that takes or gives up a connection has to adjust it.
 */
#include "sql/sql.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "absl/strings/str_cat.h"
#include "core/text.h"
#include "sql/typed_rows.h"

namespace tv::sql {

const Error& ErrNoRows() {
  static const Error e = Error::New("sql: no rows in result set");
  return e;
}
const Error& ErrDBClosed() {
  static const Error e = Error::New("sql: database is closed");
  return e;
}
const Error& ErrRowsClosed() {
  static const Error e = Error::New("sql: Rows are closed");
  return e;
}

// ---- Rows ----

Rows::Rows(std::shared_ptr<DB> db, std::shared_ptr<Conn> conn, std::unique_ptr<DriverRows> rows,
           Context ctx)
    : db_(std::move(db)), conn_(std::move(conn)), rows_(std::move(rows)), ctx_(std::move(ctx)) {
  // The names are cached here and again in NextResultSet; row_ gets the same width because
  // DriverRows::Next fills a vector sized to the columns.
  columns_ = rows_->Columns();
  row_.resize(columns_.size());
}

Result<std::unique_ptr<Rows>> AdoptRows(const Context& ctx, std::unique_ptr<DriverRows> rows) {
  if (!rows) return Error::New("sql: driver returned no rows");
  // With no DB and no connection, CloseLocked skips the release and closes just the driver rows.
  return std::unique_ptr<Rows>(new Rows(nullptr, nullptr, std::move(rows), ctx));
}

Rows::~Rows() {
  // A destructor has no caller to report to; callers that care call Close() themselves.
  (void)Close();
}

Result<std::vector<std::string>> Rows::Columns() const {
  // columns_ survives the close, yet callers get ErrRowsClosed, so they have to ask before reading
  // to the end.
  if (closed_) return ErrRowsClosed();
  return columns_;
}

Result<std::vector<ColumnType>> Rows::ColumnTypes() const {
  if (closed_) return ErrRowsClosed();
  std::vector<ColumnType> out(columns_.size());
  for (size_t i = 0; i < columns_.size(); ++i) {
    out[i].Name = columns_[i];
    out[i].DatabaseTypeName = rows_->ColumnTypeDatabaseTypeName(i);
    auto [nullable, known] = rows_->ColumnTypeNullable(i);
    out[i].Nullable = nullable;
    out[i].NullableKnown = known;
    out[i].ScanType = rows_->ColumnTypeScanType(i);
  }
  return out;
}

bool Rows::Next() {
  has_row_ = false;
  if (closed_) return false;
  // The post-increment makes the first call look at the context, then calls 65, 129 and so on; a
  // context that has already ended stops before a row is read.
  if (rows_since_check_++ % kContextCheckRows == 0 && ctx_.Done()) {
    CloseLocked(ctx_.Err());
    return false;
  }
  Error err = rows_->Next(row_);
  if (!err) {
    has_row_ = true;
    return true;
  }
  if (Is(err, EndOfRows())) {
    // The end of this result set; the rows stay open while another one follows.
    if (rows_->HasNextResultSet()) {
      // EndOfRows in err_ marks a pause between result sets: Err reports it as null and
      // NextResultSet clears it.
      err_ = EndOfRows();
      return false;
    }
    CloseLocked(Error());
    return false;
  }
  CloseLocked(err);
  return false;
}

bool Rows::NextResultSet() {
  has_row_ = false;
  if (closed_) return false;
  err_ = Error();
  Error err = rows_->NextResultSet();
  if (!err) {
    columns_ = rows_->Columns();
    // The new set may have another width, so row_ is rebuilt before Next fills it.
    row_.assign(columns_.size(), Value());
    return true;
  }
  CloseLocked(Is(err, EndOfRows()) ? Error() : err);
  return false;
}

Error Rows::Scan(std::span<ScanValue> dest) {
  // row_ outlives the close, so a row already fetched can still be scanned. Without one, the error
  // that ended the iteration takes precedence over ErrRowsClosed.
  if (closed_ && !has_row_) {
    return err_ && !Is(err_, EndOfRows()) ? err_ : ErrRowsClosed();
  }
  if (!has_row_) return Error::New("sql: Scan called without calling Next");
  if (dest.size() != row_.size()) {
    return Errorf("sql: expected %d destination arguments in Scan, not %d", row_.size(),
                  dest.size());
  }
  for (size_t i = 0; i < dest.size(); ++i) {
    if (Error err = ConvertAssign(row_[i], &dest[i])) {
      return Error::WithCauses(absl::StrFormat("sql: Scan error on column index %d, name %s: %s", i,
                                               Quote(columns_[i]), err.Text()),
                               {err});
    }
  }
  return Error();
}

bool Rows::CanAppend(std::span<const data::FieldType> types) {
  auto* typed = dynamic_cast<TypedRows*>(rows_.get());
  return !closed_ && typed != nullptr && typed->Accepts(types);
}

size_t Rows::AppendRows(std::span<data::Field* const> fields, size_t max_rows) {
  // Appended rows bypass row_, so a row fetched earlier by Next can no longer be scanned.
  has_row_ = false;
  auto* typed = dynamic_cast<TypedRows*>(rows_.get());
  size_t total = 0;
  while (!closed_ && typed != nullptr && total < max_rows) {
    if (ctx_.Done()) {
      CloseLocked(ctx_.Err());
      break;
    }
    // Batches are cut to 64 rows so that the context is checked between them. For max_rows 150 the
    // requests are 64, 64 and 22; if the set has exactly 128 rows, the third request returns 0,
    // fewer than 22, and that marks the end.
    const size_t want = std::min<size_t>(max_rows - total, kContextCheckRows);
    Result<size_t> got = typed->AppendRows(fields, want);
    if (!got.ok()) {
      CloseLocked(got.error());
      break;
    }
    total += *got;
    if (*got < want) {
      // The end of this result set; the rows stay open while another one follows.
      if (rows_->HasNextResultSet()) {
        err_ = EndOfRows();
      } else {
        CloseLocked(Error());
      }
      break;
    }
  }
  return total;
}

Error Rows::Err() const {
  if (!err_ || Is(err_, EndOfRows())) return Error();
  return err_;
}

// Rows end here whether through Close, the last row or an error; repeated calls do nothing, so the
// connection is released once. rows_ itself is kept for driver_rows().
void Rows::CloseLocked(const Error& err) {
  if (closed_) return;
  closed_ = true;
  if (err) err_ = err;
  // Must come before Release, after which the connection may serve another query at once.
  close_err_ = rows_->Close();
  if (db_) db_->Release(std::move(conn_), Is(err_, ErrBadConn()));
  db_.reset();
}

Error Rows::Close() {
  CloseLocked(Error());
  return close_err_;
}

// ---- Row ----

Error Row::Scan(std::span<ScanValue> dest) {
  if (err_) return err_;
  if (!rows_->Next()) {
    Error err = rows_->Err();
    // The iteration's error (or "no rows") is the one the caller needs.
    (void)rows_->Close();
    return err ? err : ErrNoRows();
  }
  Error err = rows_->Scan(dest);
  // Closing after the first row returns the connection without reading further rows. A close error
  // is reported if the scan itself succeeded.
  Error close_err = rows_->Close();
  return err ? err : close_err;
}

// ---- DB ----

DB::DB(std::shared_ptr<Driver> driver, std::string dsn)
    : driver_(std::move(driver)), dsn_(std::move(dsn)) {}

DB::~DB() {
  // A destructor has no caller to report to; callers that care call Close() themselves.
  (void)Close();
}

// Takes an idle connection or opens one, waiting while the limit is reached; fresh passes over
// idle connections for the retry after ErrBadConn. Each wake-up restarts the loop, because another
// caller may already have taken what was freed.
Result<std::shared_ptr<Conn>> DB::Acquire(const Context& ctx, bool fresh) {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (closed_) return ErrDBClosed();
    if (Error err = ctx.Err()) return err;
    while (!fresh && !idle_.empty()) {
      PooledConn pc = std::move(idle_.front());
      idle_.pop_front();
      // Age counts from the opening, since created travels with the connection between idle_ and
      // busy_. Expiry is noticed here, when a connection comes up for reuse; no timer looks for
      // it.
      if (max_lifetime_.count() > 0 &&
          std::chrono::steady_clock::now() - pc.created > max_lifetime_) {
        --open_;
        l.unlock();
        // An expired idle connection is discarded; its close error concerns nobody waiting.
        (void)pc.conn->Close();
        l.lock();
        continue;
      }
      busy_.push_back(pc);
      return pc.conn;
    }
    if (max_open_ <= 0 || open_ < max_open_) break;
    // Wait for a release or a close; a caller whose context ends stops waiting.
    ++wait_count_;
    WaitUntil(ctx, l, cv_, [&] {
      return closed_ || (!fresh && !idle_.empty()) || max_open_ <= 0 || open_ < max_open_;
    });
  }
  // The slot is reserved before the lock is dropped, so callers opening at the same time cannot
  // pass the limit together: with a limit of 2 and one connection open, the first caller raises
  // open_ to 2 and the second waits. A failed open gives the slot back and wakes the waiters.
  ++open_;
  l.unlock();
  Result<std::shared_ptr<Conn>> conn = driver_->Open(dsn_);
  l.lock();
  if (!conn.ok() || !*conn) {
    --open_;
    cv_.notify_all();
    if (!conn.ok()) return conn.error();
    return Error::New("sql: driver returned no connection");
  }
  busy_.push_back(PooledConn{*conn, std::chrono::steady_clock::now()});
  return *conn;
}

void DB::Release(std::shared_ptr<Conn> conn, bool bad) {
  if (!conn) return;
  std::unique_lock<std::mutex> l(mu_);
  // DB::Close leaves busy_ as it is, so a connection borrowed before it is still found here and
  // then closed because closed_ is set. One that is not in busy_ is ignored, which keeps open_
  // from dropping twice.
  auto it = std::find_if(busy_.begin(), busy_.end(),
                         [&](const PooledConn& pc) { return pc.conn == conn; });
  if (it == busy_.end()) return;  // already closed by Close()
  PooledConn pc = std::move(*it);
  busy_.erase(it);
  // open_ can exceed max_open_ after the limit was lowered: with 4 busy connections and a new
  // limit of 2, the first two releases close theirs (open_ 3, then 2) and the third may be kept.
  bool keep = !bad && !closed_ && static_cast<int>(idle_.size()) < std::max(max_idle_, 0) &&
              (max_open_ <= 0 || open_ <= max_open_);
  if (keep) {
    idle_.push_back(std::move(pc));
  } else {
    --open_;
  }
  cv_.notify_all();  // waiters differ in what they wait for (an idle or a new connection)
  l.unlock();
  // A connection the pool no longer keeps is discarded; the releasing call has its own result.
  if (!keep) (void)pc.conn->Close();
}

Error DB::CheckArgs(Conn* conn, std::vector<NamedArg>* args) {
  for (size_t i = 0; i < args->size(); ++i) {
    NamedArg& a = (*args)[i];
    // Ordinals start at 1, so the first unnamed argument appears as $1 in the error.
    a.ordinal = static_cast<int>(i) + 1;
    Error err = conn->CheckNamedValue(&a);
    if (err && !Is(err, ErrSkip())) {
      return Errorf("sql: converting argument %s type: %s",
                    a.name.empty() ? absl::StrCat("$", a.ordinal) : Quote(a.name), err.Text());
    }
  }
  return Error();
}

Result<std::unique_ptr<Rows>> DB::QueryOnce(const Context& ctx, const std::string& query,
                                            const std::vector<NamedArg>& args, bool fresh) {
  Result<std::shared_ptr<Conn>> conn = Acquire(ctx, fresh);
  if (!conn.ok()) return conn.error();
  // CheckNamedValue may rewrite arguments, so it gets a copy and a retry starts from the caller's
  // values.
  std::vector<NamedArg> checked = args;
  if (Error err = CheckArgs(conn->get(), &checked)) {
    Release(*conn, false);
    return err;
  }
  Result<std::unique_ptr<DriverRows>> rows = Error::New("sql: driver returned no rows");
  try {
    rows = (*conn)->QueryContext(ctx, query, checked);
  } catch (const std::exception& e) {
    // An exception leaving this method would strand the connection in busy_ with its slot taken;
    // as an error it reaches the Release below.
    rows = Errorf("sql: driver failed: %s", e.what());
  }
  if (!rows.ok() || !*rows) {
    Error err = rows.ok() ? Error::New("sql: driver returned no rows") : rows.error();
    Release(*conn, Is(err, ErrBadConn()));
    return err;
  }
  // shared_from_this needs the DB to be owned by a shared_ptr, as Open and OpenDB arrange. From
  // here on the Rows is responsible for the release.
  return std::unique_ptr<Rows>(new Rows(shared_from_this(), *conn, std::move(*rows), ctx));
}

Result<std::unique_ptr<Rows>> DB::QueryContext(const Context& ctx, const std::string& query,
                                               std::vector<NamedArg> args) {
  // A bad connection is dropped and the query runs once more on a fresh one.
  Result<std::unique_ptr<Rows>> rows = QueryOnce(ctx, query, args, false);
  // Covers errors from acquiring a connection or starting the query; ErrBadConn met later in
  // Rows::Next ends the rows without a retry.
  if (!rows.ok() && Is(rows.error(), ErrBadConn())) rows = QueryOnce(ctx, query, args, true);
  return rows;
}

Result<std::unique_ptr<Rows>> DB::Query(const std::string& query, std::vector<NamedArg> args) {
  return QueryContext(Context::Background(), query, std::move(args));
}

Row DB::QueryRowContext(const Context& ctx, const std::string& query, std::vector<NamedArg> args) {
  Row row;
  Result<std::unique_ptr<Rows>> rows = QueryContext(ctx, query, std::move(args));
  if (!rows.ok()) {
    row.err_ = rows.error();
  } else {
    // The Row now holds the connection until Scan closes the rows or the Row is destroyed.
    row.rows_ = std::move(*rows);
  }
  return row;
}

Error DB::PingContext(const Context& ctx) {
  // The first pass may use an idle connection and the second opens a new one, so a single stale
  // pooled connection does not fail the ping.
  for (bool fresh : {false, true}) {
    Result<std::shared_ptr<Conn>> conn = Acquire(ctx, fresh);
    if (!conn.ok()) return conn.error();
    Error err = (*conn)->Ping(ctx);
    Release(*conn, Is(err, ErrBadConn()));
    if (!Is(err, ErrBadConn())) return err;
  }
  return ErrBadConn();
}

Error DB::Ping() { return PingContext(Context::Background()); }

Error DB::Close() {
  std::deque<PooledConn> idle;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return Error();
    closed_ = true;
    idle.swap(idle_);
    // What remains in open_ are busy connections and those being opened; Release closes them when
    // they come back.
    open_ -= static_cast<int>(idle.size());
    cv_.notify_all();
  }
  Error first;
  for (PooledConn& pc : idle) {
    Error err = pc.conn->Close();
    if (err && !first) first = err;
  }
  return first;
}

void DB::SetMaxOpenConns(int n) {
  std::lock_guard<std::mutex> l(mu_);
  max_open_ = n;
  // The idle limit follows downwards but not back up: for n = 1 the default of 2 becomes 1, and it
  // stays 1 if n grows later.
  if (n > 0 && max_idle_ > n) max_idle_ = n;
  cv_.notify_all();
}

void DB::SetMaxIdleConns(int n) {
  std::deque<PooledConn> drop;
  {
    std::lock_guard<std::mutex> l(mu_);
    max_idle_ = n;
    if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
    size_t keep = static_cast<size_t>(std::max(max_idle_, 0));
    while (idle_.size() > keep) {
      // Taken from the back, so the connections that stay are the ones Acquire would hand out
      // first.
      drop.push_back(std::move(idle_.back()));
      idle_.pop_back();
      --open_;
    }
  }
  // Idle connections beyond the new limit are discarded; nobody waits on their close.
  for (PooledConn& pc : drop) (void)pc.conn->Close();
}

void DB::SetConnMaxLifetime(std::chrono::nanoseconds d) {
  std::lock_guard<std::mutex> l(mu_);
  max_lifetime_ = d;
}

DBStats DB::Stats() const {
  std::lock_guard<std::mutex> l(mu_);
  DBStats s;
  s.MaxOpenConnections = max_open_;
  // Includes connections still being opened, so it can exceed InUse plus Idle.
  s.OpenConnections = open_;
  s.InUse = static_cast<int>(busy_.size());
  s.Idle = static_cast<int>(idle_.size());
  s.WaitCount = wait_count_;
  return s;
}

Result<std::shared_ptr<DB>> Open(const std::string& driver_name, const std::string& dsn) {
  std::shared_ptr<Driver> d = LookupDriver(driver_name);
  if (!d) return Errorf("sql: unknown driver %s (forgotten import?)", Quote(driver_name));
  return std::make_shared<DB>(std::move(d), dsn);
}

std::shared_ptr<DB> OpenDB(std::shared_ptr<Driver> driver, std::string dsn) {
  return std::make_shared<DB>(std::move(driver), std::move(dsn));
}

}  // namespace tv::sql
