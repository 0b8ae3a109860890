/*
 * Lets callers with the same request share one running query, one reading of its rows and, for a
 * time, its kept result. A caller gets a query ID from Start or Answer, reports the end through
 * Ended, asks BeginRead how to read, hands rows it opened to Publish, and gives up its hold with
 * Leave or Release. Executions sit in two maps under one mutex: by key for joining, by ID for the
 * steps after the start. SharedRows has a mutex of its own and fills its buffer as replays ask for
 * rows.
 */
#include "athena/api/executions.h"

#include <algorithm>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"

namespace tv::athena::api {

namespace {

// The first keyword of the text: blanks, comments ("--" to the end of the line, "/* */") and
// opening parentheses skipped.
std::string FirstKeyword(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (absl::ascii_isspace(static_cast<unsigned char>(c)) || c == '(') {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      const size_t end = sql.find('\n', i);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (sql.substr(i, 2) == "/*") {
      const size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  size_t j = i;
  while (j < sql.size() && absl::ascii_isalpha(static_cast<unsigned char>(sql[j]))) ++j;
  return absl::AsciiStrToUpper(std::string(sql.substr(i, j - i)));
}

// Counts capacity rather than length, since that is what the buffer occupies. A short string
// stored inside its own object is counted twice, so the estimate leans high.
size_t ValueBytes(const sql::Value& v) {
  size_t n = sizeof(sql::Value);
  if (const auto* s = std::get_if<std::string>(&v)) n += s->capacity();
  if (const auto* b = std::get_if<sql::Bytes>(&v)) n += b->data.capacity();
  return n;
}

}  // namespace

bool IsReadStatement(std::string_view sql) {
  static const char* const kReads[] = {"SELECT", "WITH",     "VALUES", "TABLE",
                                       "SHOW",   "DESCRIBE", "DESC",   "EXPLAIN"};
  const std::string word = FirstKeyword(sql);
  return std::any_of(std::begin(kReads), std::end(kReads),
                     [&](const char* k) { return word == k; });
}

std::string SharingKey(const models::AthenaDataSourceSettings& s, std::string_view sql) {
  std::string key;
  for (std::string_view part :
       {std::string_view(s.Region), std::string_view(s.Catalog), std::string_view(s.Database),
        std::string_view(s.WorkGroup), std::string_view(s.OutputLocation)}) {
    // Region "ab" with catalog "c" gives "2:ab;1:c;", while "a" with "bc" gives "1:a;2:bc;".
    // Without the lengths, a value containing ";" could imitate a boundary.
    absl::StrAppend(&key, part.size(), ":");
    key.append(part);
    key += ';';
  }
  absl::StrAppend(&key, s.ResultReuseEnabled ? 1 : 0, ":", s.ResultReuseMaxAgeInMinutes, ";");
  absl::StrAppend(&key, sql.size(), ":");
  key.append(sql);
  return key;
}

absl::Duration KeepFor(const models::AthenaDataSourceSettings& s, std::string_view sql) {
  if (!IsReadStatement(sql)) return absl::ZeroDuration();
  // EXPLAIN is a read but not listed here, so it gets CacheTTL like SELECT.
  const std::string word = FirstKeyword(sql);
  if (word == "SHOW" || word == "DESCRIBE" || word == "DESC") return s.MetadataCacheTTL;
  return s.CacheTTL;
}

std::string CachedNotice(absl::Time result_at, std::string_view query_id) {
  return absl::StrCat("Answered from the plugin's cache (result of ",
                      absl::FormatTime("%H:%M:%S", result_at, absl::UTCTimeZone()),
                      " UTC, query ID ", std::string(query_id), ")");
}

// ---- SharedRows ----

// One caller's pass over the shared result.
class SharedRows::Replayer final : public sql::DriverRows, public sql::QueryReport {
 public:
  // Sharing ownership keeps the buffer alive for this replay even after the registry has dropped
  // its execution.
  Replayer(std::shared_ptr<SharedRows> rows, std::string info)
      : rows_(std::move(rows)), info_(std::move(info)) {}

  // Read without the lock: the column data is filled in the constructor and not changed
  // afterwards.
  std::vector<std::string> Columns() override { return rows_->columns_; }
  Error Next(std::vector<sql::Value>& dest) override {
    // The position moves on success alone, so a call after an error asks for the same row again.
    Error err = rows_->Row(next_, dest);
    if (!err) ++next_;
    return err;
  }
  // Leaves the source open, because other replays may still need rows from it.
  Error Close() override { return Error(); }
  std::string ColumnTypeDatabaseTypeName(size_t i) override {
    return i < rows_->type_names_.size() ? rows_->type_names_[i] : "";
  }
  std::pair<bool, bool> ColumnTypeNullable(size_t i) override {
    return i < rows_->nullable_.size() ? rows_->nullable_[i] : std::pair<bool, bool>{false, false};
  }
  sql::ScanType ColumnTypeScanType(size_t i) override {
    return i < rows_->scan_types_.size() ? rows_->scan_types_[i] : sql::ScanType::kAny;
  }

  std::string ServiceQueryID() const override { return rows_->query_id_; }
  std::vector<sql::QueryStatistic> Statistics() const override { return rows_->statistics_; }
  std::vector<std::string> Warnings() const override {
    // The lock is needed because Row may reset source_ on another thread. Until the source ends
    // its live warnings are asked for; after that the saved copy answers.
    std::lock_guard<std::mutex> lock(rows_->mu_);
    if (!rows_->source_) return rows_->warnings_;
    if (auto* report = dynamic_cast<sql::QueryReport*>(rows_->source_.get())) {
      return report->Warnings();
    }
    return {};
  }
  std::vector<std::string> Infos() const override {
    if (info_.empty()) return {};
    return {info_};
  }

 private:
  std::shared_ptr<SharedRows> rows_;
  std::string info_;
  size_t next_ = 0;
};

SharedRows::SharedRows(std::unique_ptr<sql::DriverRows> source, Context::CancelFunc cancel,
                       std::string query_id, std::vector<sql::QueryStatistic> statistics)
    : source_(std::move(source)),
      cancel_(std::move(cancel)),
      query_id_(std::move(query_id)),
      statistics_(std::move(statistics)) {
  // Copied up front because Row lets the source go at its end, while replays may ask for columns
  // later.
  columns_ = source_->Columns();
  for (size_t i = 0; i < columns_.size(); ++i) {
    type_names_.push_back(source_->ColumnTypeDatabaseTypeName(i));
    nullable_.push_back(source_->ColumnTypeNullable(i));
    scan_types_.push_back(source_->ColumnTypeScanType(i));
  }
}

// The source is closed before its context is cancelled. After a complete read both members are
// already empty and nothing happens here.
SharedRows::~SharedRows() {
  if (source_) (void)source_->Close();
  if (cancel_) cancel_();
}

// The object must already be owned by a shared_ptr, otherwise shared_from_this throws.
std::unique_ptr<sql::DriverRows> SharedRows::Replay(std::string info) {
  return std::make_unique<Replayer>(shared_from_this(), std::move(info));
}

// With 3 rows buffered, a request for row 5 reads rows 3, 4 and 5 and then copies the last. The
// lock stays held during source reads, so other replays wait even for buffered rows.
Error SharedRows::Row(size_t i, std::vector<sql::Value>& dest) {
  std::unique_lock<std::mutex> lock(mu_);
  while (i >= rows_.size()) {
    if (done_) return err_ ? err_ : sql::EndOfRows();
    std::vector<sql::Value> row(columns_.size());
    Error err = source_->Next(row);
    if (err) {
      // A value that could not be read stays unconsumed in the source: the same error again.
      if (Is(err, sql::EndOfRows())) {
        // Read to its end: the reader and its context are let go.
        done_ = true;
        // Warnings must be saved before the source is closed and reset, as later calls have
        // nothing else to ask.
        if (auto* report = dynamic_cast<sql::QueryReport*>(source_.get())) {
          warnings_ = report->Warnings();
        }
        (void)source_->Close();
        source_.reset();
        if (cancel_) cancel_();
        cancel_ = nullptr;
        // Moving the callback out makes it run at most once and frees what it captured. It runs
        // unlocked because a callback that calls Bytes or Complete would otherwise deadlock on
        // mu_.
        auto done = std::move(on_complete_);
        lock.unlock();
        if (done) done(shared_from_this());
      }
      return err;
    }
    for (const sql::Value& v : row) bytes_ += ValueBytes(v);
    rows_.push_back(std::move(row));
  }
  dest = rows_[i];
  return Error();
}

// Starts at row 0 and uses its own index, so buffered rows are passed over again and the positions
// of replays are untouched.
bool SharedRows::ReadAll() {
  std::vector<sql::Value> row;
  size_t i = 0;
  while (true) {
    Error err = Row(i++, row);
    if (Is(err, sql::EndOfRows())) return true;
    if (err) return false;
  }
}

bool SharedRows::Complete() const {
  std::lock_guard<std::mutex> lock(mu_);
  return done_ && !err_;
}

size_t SharedRows::Bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bytes_ + sizeof(SharedRows);
}

// ---- Executions ----

bool Executions::Joinable(const Execution& e, Clock::time_point now) const {
  // A success that ended 1 second ago with no rows published can be joined; at exactly 2 seconds
  // it cannot, unless a caller is opening its result. Published rows rule out joining.
  if (e.failed) return false;
  if (!e.ended) return true;
  // Ended: while its result is opened, or shortly after its end for the callers on their way.
  return !e.rows && (e.opening || now - e.ended_at < kJoinAfterEnd);
}

// Both entries are compared with e before erasing, since a newer execution may have taken over the
// same key.
void Executions::Forget(const std::shared_ptr<Execution>& e) {
  auto k = by_key_.find(e->key);
  if (k != by_key_.end() && k->second == e) by_key_.erase(k);
  if (!e->id.empty()) {
    auto i = by_id_.find(e->id);
    if (i != by_id_.end() && i->second == e) by_id_.erase(i);
  }
}

void Executions::Drop(const std::shared_ptr<Execution>& e) {
  if (e->holders > 0) --e->holders;
  if (e->holders == 0) Forget(e);
}

void Executions::Prune(Clock::time_point now) {
  for (auto it = by_id_.begin(); it != by_id_.end();) {
    const std::shared_ptr<Execution>& e = it->second;
    if (e->ended && now - e->ended_at > kForgetAfterEnd) {
      auto k = by_key_.find(e->key);
      // The key entry goes first because e refers into the by_id_ node erased next. Calling Forget
      // here would invalidate the loop's iterator.
      if (k != by_key_.end() && k->second == e) by_key_.erase(k);
      it = by_id_.erase(it);
    } else {
      ++it;
    }
  }
}

TimedCache<Executions::CachedResult>& Executions::Results(size_t max_bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!results_) results_ = std::make_unique<TimedCache<CachedResult>>(max_bytes);
  return *results_;
}

std::optional<std::string> Executions::Answer(const std::string& key) {
  std::optional<CachedResult> hit;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!results_) return std::nullopt;
  }
  // results_ is not replaced once made, so the pointer outlives the lock released above.
  hit = results_->Get(key);
  if (!hit) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  const std::string& id = hit->rows->query_id();
  auto it = by_id_.find(id);
  if (it != by_id_.end()) {
    // Callers of the execution itself still read it: join them, else start anew.
    if (it->second->rows != hit->rows) return std::nullopt;
    ++it->second->holders;
    return id;
  }
  // Registered by ID alone, so Start cannot join it through the key. Its end time is the moment of
  // this answer, which gives Prune a full period before removal.
  auto e = std::make_shared<Execution>();
  e->key = key;
  e->id = id;
  e->holders = 1;
  e->ended = true;
  e->ended_at = Clock::now();
  e->rows = hit->rows;
  e->cached = true;
  e->result_at = hit->at;
  by_id_[id] = e;
  return id;
}

bool Executions::Answered(const std::string& query_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_id_.find(query_id);
  return it != by_id_.end() && it->second->cached;
}

Result<std::string> Executions::Start(const Context& ctx, const std::string& key,
                                      const Starter& start, absl::Duration keep_for) {
  std::unique_lock<std::mutex> lock(mu_);
  const Clock::time_point now = Clock::now();
  Prune(now);
  std::shared_ptr<Execution> e;
  auto it = by_key_.find(key);
  if (it != by_key_.end() && Joinable(*it->second, now)) {
    e = it->second;
  } else {
    e = std::make_shared<Execution>();
    e->key = key;
    e->keep_for = keep_for;
    // Replaces an entry that can no longer be joined; its holders still reach it by ID.
    by_key_[key] = e;
  }
  ++e->holders;
  while (true) {
    // Checked before failed, so a caller that joined a started query gets its ID even if the query
    // failed since.
    if (!e->id.empty()) return e->id;
    if (e->failed) {
      Error err = e->start_error;
      Drop(e);
      return err;
    }
    if (!e->starting) {
      // This caller starts it (the first, or the next after a starter that was cut off).
      e->starting = true;
      // The start may be slow, so the lock is released; the starting flag makes joiners wait
      // meanwhile.
      lock.unlock();
      Result<std::string> id = start(ctx);
      lock.lock();
      e->starting = false;
      if (id.ok()) {
        e->id = *id;
        by_id_[e->id] = e;
      } else if (ctx.Done() && e->holders > 1) {
        // Cut off by this caller's own end: a caller still waiting starts it anew.
        Drop(e);
        // With 3 holders, 2 remain. They wake to find no ID, no failure and no starter, and the
        // first to get the lock starts the query.
        cv_.notify_all();
        return id.error();
      } else {
        e->failed = true;
        e->start_error = id.error();
        // Removed from the key at once, so new requests start afresh. Waiters keep their pointers,
        // read start_error and drop their own holds.
        Forget(e);
        --e->holders;
      }
      cv_.notify_all();
      if (!id.ok()) return id.error();
      return e->id;
    }
    if (!WaitUntil(ctx, lock, cv_, [&] { return !e->id.empty() || e->failed || !e->starting; })) {
      Drop(e);
      return ctx.Err();
    }
  }
}

bool Executions::Leave(const std::string& query_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_id_.find(query_id);
  if (it == by_id_.end()) return true;
  // A copy, because Drop may erase the map entry and the holder count is read afterwards.
  std::shared_ptr<Execution> e = it->second;
  Drop(e);
  // A kept result has nothing to stop.
  return e->holders == 0 && !e->cached;
}

void Executions::Release(const std::string& query_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_id_.find(query_id);
  if (it != by_id_.end()) Drop(std::shared_ptr<Execution>(it->second));
}

void Executions::Ended(const std::string& query_id, bool succeeded) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_id_.find(query_id);
  if (it == by_id_.end()) return;
  Execution& e = *it->second;
  // A repeated report keeps the first end time, so it cannot prolong joining or remembering.
  if (!e.ended) {
    e.ended = true;
    e.ended_at = Clock::now();
  }
  if (!succeeded) {
    e.failed = true;
    auto k = by_key_.find(e.key);
    // The ID entry stays, so that holders can still leave or release the failed query.
    if (k != by_key_.end() && k->second == it->second) by_key_.erase(k);
  }
}

Result<Executions::ReadPlan> Executions::BeginRead(const Context& ctx,
                                                   const std::string& query_id) {
  std::unique_lock<std::mutex> lock(mu_);
  auto it = by_id_.find(query_id);
  if (it == by_id_.end()) return ReadPlan{};
  std::shared_ptr<Execution> e = it->second;
  while (true) {
    if (e->rows) {
      ReadPlan plan;
      plan.rows = e->rows;
      plan.shared = true;
      if (e->cached) plan.info = CachedNotice(e->result_at, e->id);
      return plan;
    }
    if (!e->opening) {
      // One holder with a zero keep time reads directly; with a keep time of 60 seconds the same
      // caller gets a shared plan, so the result can be kept. Once direct, later readers are
      // direct too.
      if ((e->holders <= 1 && e->keep_for <= absl::ZeroDuration()) || e->direct) {
        e->direct = true;
        return ReadPlan{};
      }
      e->opening = true;
      ReadPlan plan;
      plan.shared = true;
      plan.key = e->key;
      plan.keep_for = e->keep_for;
      return plan;
    }
    if (!WaitUntil(ctx, lock, cv_, [&] { return e->rows || !e->opening; })) return ctx.Err();
  }
}

void Executions::Publish(const std::string& query_id, const std::shared_ptr<SharedRows>& rows) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_id_.find(query_id);
  if (it != by_id_.end()) {
    // Cleared even for null rows, otherwise waiters in BeginRead would stay blocked until their
    // contexts end.
    it->second->opening = false;
    if (rows) {
      it->second->rows = rows;
      // Read now: later requests start afresh.
      auto k = by_key_.find(it->second->key);
      if (k != by_key_.end() && k->second == it->second) by_key_.erase(k);
    }
  }
  cv_.notify_all();
}

size_t Executions::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  // An execution present in both maps counts twice.
  return by_id_.size() + by_key_.size();
}

}  // namespace tv::athena::api
