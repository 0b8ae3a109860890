// The status poller of one Athena client: every query that a caller of this process waits on
// through the client is checked by one thread, which asks for the due queries together
// (BatchGetQueryExecution, up to 50 IDs a call; more IDs, more calls in the same tick), so that
// status requests stay at about the tick rate for any number of waiting queries.
//
// Schedule: a steady tick asks about every query still waiting, whatever its age, so that a
// caller learns of its query's end within about one tick and one round trip. Ticks come as often
// as the budget of kStatusRequestsPerSecond status requests a second allows: every
// 1 s / kStatusRequestsPerSecond per request of the last tick, and never more often than the floor
// (kMinPollInterval, 250 ms, while one call a tick suffices). Only throttling slows them: each
// throttled tick doubles the floor, up to kMaxPollInterval, and each answered tick halves it back.
// A new query is asked in the next tick, at once when the last one is a tick's length ago.
// An ID the batch lists as unprocessed is asked with GetQueryExecution in the same tick. When
// the service refuses the batch (AccessDeniedException: a policy may allow only
// GetQueryExecution; UnknownOperationException), the poller asks each query with
// GetQueryExecution, says so once at warn level, and tries the batch again after
// kBatchRetryAfter.
//
// Threads: the poller owns its thread. It is started by the first Await and stopped (its
// requests cancelled, the thread joined) by the destructor, which runs when the API client that
// owns the poller goes away with a disposed data source instance. The thread holds the Athena
// client, never the API client, so the last reference is never dropped on it. A tick's requests
// run on a context of the poller's own: a caller that leaves does not cut short a request that
// other callers wait on, and once every caller of the tick has left, its requests are cancelled
// (the last caller to leave waits until they have ended, a matter of milliseconds, so that no
// request outlives every caller).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "aws/athena/client.h"
#include "core/context.h"
#include "core/error.h"

namespace tv::athena::api {

class StatusPoller {
 public:
  using Clock = Context::Clock;
  // The status requests a second that the ticks of one client stay within.
  static constexpr int kStatusRequestsPerSecond = 5;
  static constexpr std::chrono::minutes kBatchRetryAfter{10};

  explicit StatusPoller(std::shared_ptr<aws::athena::Client> client);
  ~StatusPoller();
  StatusPoller(const StatusPoller&) = delete;
  StatusPoller& operator=(const StatusPoller&) = delete;

  // Waits until the service reports the query SUCCEEDED, FAILED or CANCELLED (its answer), a
  // status request about it fails (that error, as the client returned it), or ctx ends (ctx's
  // error; the caller leaves the poller at once).
  Result<aws::athena::QueryExecution> Await(const Context& ctx, const std::string& query_id);

  // The current floor of the schedule (tests).
  std::chrono::nanoseconds floor() const;

 private:
  struct Waiting {
    std::string id;
    std::optional<Result<aws::athena::QueryExecution>> result;
  };

  StatusPoller(std::shared_ptr<aws::athena::Client> client,
               std::pair<Context, Context::CancelFunc> ctx);
  void Run();
  // One tick's requests for these IDs, made without the lock. Returns per ID its answer or
  // error; IDs without an entry got no answer (throttled) and are asked again later. *calls: the
  // number of requests sent.
  std::vector<std::pair<std::string, Result<aws::athena::QueryExecution>>> Ask(
      const Context& ctx, const std::vector<std::string>& ids, bool use_batch, bool* throttled,
      bool* refused, Error* refusal, int* calls);

  std::shared_ptr<aws::athena::Client> client_;
  Context ctx_;
  Context::CancelFunc cancel_;

  mutable std::mutex mu_;
  std::condition_variable wake_;  // the poller: a new query, or stop
  std::condition_variable done_;  // the callers: answers arrived
  std::vector<std::shared_ptr<Waiting>> waiting_;
  std::vector<std::shared_ptr<Waiting>> in_flight_;  // the callers of the tick being asked
  Context::CancelFunc cancel_tick_;                  // ends the tick's requests
  uint64_t ticks_started_ = 0;
  uint64_t ticks_ended_ = 0;
  std::thread thread_;
  bool stop_ = false;
  std::chrono::nanoseconds floor_;
  Clock::time_point last_tick_{};
  std::chrono::nanoseconds interval_{};  // from the last tick to the next
  Clock::time_point batch_again_at_{};   // while refused: when to try the batch again
  bool batch_refused_ = false;
  bool warned_ = false;
};

}  // namespace tv::athena::api
