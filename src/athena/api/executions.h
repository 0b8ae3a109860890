// The executions that the callers of one data source instance share, and the rows they read
// together.
//
// Requests that would run the same execution share it: the same connection settings (region,
// catalog, database, workgroup, output location), the same result-reuse settings and the same SQL
// text after macro expansion (SharingKey); the registry belongs to one instance, so a settings
// update, which makes a new instance, starts a new one. While an execution is starting, waiting or
// having its rows read, a second caller joins it (Start returns the same query ID) instead of
// starting another. Texts that are not reads (IsReadStatement: DDL, INSERT, UNLOAD, CTAS, ...) are
// never shared: their callers start executions of their own.
//
// Each caller holds the execution it started or joined until it leaves: Leave (it gave up: the
// execution is to be stopped only when it was the last holder) or Release (it read the rows, saw
// the execution fail or lets it run on for result reuse). A failed or cancelled execution
// (Ended) is not joined again: the next request starts afresh. A caller whose start was cut off
// by its own end hands the start to a caller still waiting for it, which starts anew.
//
// The rows of a shared execution are read once (SharedRows): the first reader opens the service's
// result on a context of the reader's own and every caller replays it from one buffer at its own
// pace, so that its own shaping (row limit, converters, fill mode, time-series reshaping) stays
// its own. A lone caller reads its rows directly, as if nothing were shared.
//
// Thread safety: every operation is safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "athena/api/timed_cache.h"
#include "athena/models/settings.h"
#include "core/context.h"
#include "core/error.h"
#include "sql/driver.h"
#include "sql/value.h"

namespace tv::athena::api {

// Whether the statement only reads, so that two runs of the same text may give the same result:
// its first keyword (after blanks, comments and opening parentheses) is SELECT, WITH, VALUES,
// TABLE, SHOW, DESCRIBE, DESC or EXPLAIN (any letter case).
bool IsReadStatement(std::string_view sql);

// The sharing key of a query on these settings: the connection settings, the result-reuse
// settings and the text, each length-prefixed so that no two different sets of parts give the
// same key.
std::string SharingKey(const models::AthenaDataSourceSettings& settings, std::string_view sql);

// How long a finished result of this text is kept on these settings: "metadataCacheTTL" for SHOW
// and DESCRIBE, "cacheTTL" for other reads, zero (not kept) for anything that is not a read.
absl::Duration KeepFor(const models::AthenaDataSourceSettings& settings, std::string_view sql);

// The info notice of a frame answered from the plugin's cache.
std::string CachedNotice(absl::Time result_at, std::string_view query_id);

// One result read once and replayed by any number of callers. The underlying rows are read on
// demand, under the object's lock, by whichever replay first needs a row that is not yet buffered;
// their error (a page that failed, a value that could not be read) is every replay's error at that
// row. The buffer grows with the rows read and is freed with the last replay (and holder).
class SharedRows : public std::enable_shared_from_this<SharedRows> {
 public:
  // source: the rows as the service gives them, opened on a context that cancel ends; cancel is
  // called when the object goes away.
  SharedRows(std::unique_ptr<sql::DriverRows> source, Context::CancelFunc cancel,
             std::string query_id, std::vector<sql::QueryStatistic> statistics);
  ~SharedRows();
  SharedRows(const SharedRows&) = delete;
  SharedRows& operator=(const SharedRows&) = delete;

  // A new replay from the first row. It reports the query's ID and statistics, the source's
  // warnings and, as an info notice, `info` when not empty; its column types are the source's.
  std::unique_ptr<sql::DriverRows> Replay(std::string info = "");
  // Called once, without the object's lock, when the source has been read to its end without an
  // error (set before the first replay).
  void OnComplete(std::function<void(const std::shared_ptr<SharedRows>&)> f) {
    on_complete_ = std::move(f);
  }

  // Reads the rest of the source; true when every row was read without an error.
  bool ReadAll();
  // Whether the source was read to its end without an error.
  bool Complete() const;
  // An estimate of the memory the buffer holds, in bytes.
  size_t Bytes() const;
  const std::string& query_id() const { return query_id_; }

 private:
  class Replayer;
  // Copies row i into dest, reading the source as far as needed. EndOfRows() past the last row.
  Error Row(size_t i, std::vector<sql::Value>& dest);

  mutable std::mutex mu_;
  std::unique_ptr<sql::DriverRows> source_;
  Context::CancelFunc cancel_;
  std::string query_id_;
  std::vector<sql::QueryStatistic> statistics_;
  std::function<void(const std::shared_ptr<SharedRows>&)> on_complete_;
  std::vector<std::string> warnings_;  // the source's, once it ended
  std::vector<std::string> columns_;
  std::vector<std::string> type_names_;
  std::vector<std::pair<bool, bool>> nullable_;
  std::vector<sql::ScanType> scan_types_;
  std::vector<std::vector<sql::Value>> rows_;
  bool done_ = false;  // the source ended (err_ says how)
  Error err_;
  size_t bytes_ = 0;
};

class Executions {
 public:
  using Clock = std::chrono::steady_clock;
  // How long after its end a successful execution can still be joined before its rows are read:
  // the callers that waited on it are on their way to read.
  static constexpr std::chrono::seconds kJoinAfterEnd{2};
  // How long an ended execution that some caller still holds is remembered (a caller of the
  // asynchronous flow may never come back for its rows).
  static constexpr std::chrono::minutes kForgetAfterEnd{10};

  using Starter = std::function<Result<std::string>(const Context&)>;

  // Joins the execution under key, or starts one with start (called without the lock, on ctx)
  // and registers it. Returns the query ID, or the start's error (every caller waiting for the
  // same start gets it), or ctx's error when ctx ends while waiting for another caller's start.
  // keep_for: how long its result is to be kept once read (zero: not kept).
  Result<std::string> Start(const Context& ctx, const std::string& key, const Starter& start,
                            absl::Duration keep_for = absl::ZeroDuration());

  // A result kept for later requests, and when it was read.
  struct CachedResult {
    std::shared_ptr<SharedRows> rows;
    absl::Time at;
  };
  // The instance's kept results, bounded by max_bytes (the bound of the first call counts: the
  // settings of one instance do not change).
  TimedCache<CachedResult>& Results(size_t max_bytes);
  // The instance's kept listings (16 MB at most).
  TimedCache<std::vector<std::string>>& Listings() { return listings_; }
  // Answers from the kept result under key, when there is one: the caller holds its query ID as
  // if it had joined a finished execution (no call to the service follows). std::nullopt: none.
  std::optional<std::string> Answer(const std::string& key);
  // Whether the query's answer comes from a kept result.
  bool Answered(const std::string& query_id) const;

  // The caller gives up the execution. True when the execution is to be stopped: nobody else
  // holds it, or it is not known here.
  bool Leave(const std::string& query_id);
  // The caller is done with the execution; it is never stopped for that.
  void Release(const std::string& query_id);
  // The service reported the execution ended; one that did not succeed is not joined again.
  void Ended(const std::string& query_id, bool succeeded);

  // The shared reading of a query's rows: the result that other callers already read, or null.
  // When null and shared is set, the caller is to open the result and Publish it; a caller of an
  // execution that nobody else holds reads on its own (shared false).
  struct ReadPlan {
    std::shared_ptr<SharedRows> rows;
    bool shared = false;
    std::string info;  // the notice of an answer from a kept result
    // For the opening caller: the execution's key and how long its result is to be kept.
    std::string key;
    absl::Duration keep_for = absl::ZeroDuration();
  };
  // Waits (on ctx) while another caller opens the result. Error: ctx's.
  Result<ReadPlan> BeginRead(const Context& ctx, const std::string& query_id);
  // The opening caller's result: rows (then joined by the others), or null when the opening failed
  // (a waiting caller then opens it in turn).
  void Publish(const std::string& query_id, const std::shared_ptr<SharedRows>& rows);

  // The number of executions known (tests).
  size_t Size() const;

 private:
  struct Execution {
    std::string key;
    std::string id;  // empty until started
    int holders = 0;
    bool starting = false;  // a caller is starting it
    bool failed = false;    // the start failed, or the execution did not succeed
    Error start_error;
    bool ended = false;
    Clock::time_point ended_at{};
    bool opening = false;              // a caller is opening the result
    bool direct = false;               // a lone caller reads the result
    std::shared_ptr<SharedRows> rows;  // the shared result, kept while a caller holds it
    absl::Duration keep_for = absl::ZeroDuration();
    bool cached = false;  // answered from a kept result
    absl::Time result_at;
  };

  bool Joinable(const Execution& e, Clock::time_point now) const;
  // Drops the holder's hold; forgets the execution when nobody holds it.
  void Drop(const std::shared_ptr<Execution>& e);
  void Forget(const std::shared_ptr<Execution>& e);
  void Prune(Clock::time_point now);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Execution>> by_key_;
  std::map<std::string, std::shared_ptr<Execution>> by_id_;
  std::unique_ptr<TimedCache<CachedResult>> results_;  // made by the first Results call
  TimedCache<std::vector<std::string>> listings_{size_t{16} << 20};
};

}  // namespace tv::athena::api
