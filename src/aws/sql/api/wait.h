// Waiting for an asynchronous query to finish.
//
// WaitOnQueryID polls the query's status at once and then again after PollInterval of the time
// since the wait began (so that a query is noticed within about a tenth of its run time, and
// never more than 5 s late) until the status is finished, canceled or failed, a status request
// fails, or the caller's context ends. A database that polls its waiting queries together
// (AsyncDB::AwaitQuery) does the polling on its own schedule instead; the rest is the same. A
// context that is cancelled makes it ask the database to cancel the query, on a fresh context so
// that the cancel request itself is not cancelled; this holds too when the cancellation cuts a
// status request short. A deadline that passes does the same (the query would run on, and be
// billed, for nobody), unless the database reuses results (AsyncDB::ReusesResults): then the query
// is left to finish (AsyncDB::LeaveQuery), so that its result can serve the next refresh, and a
// debug line says so. The
// wait wakes as soon as the context ends, including a cancellation that the gRPC call reports, not
// only at the next poll.
//
// Thread safety: each call keeps its own state; many calls may run at once.
#pragma once

#include <chrono>
#include <string>

#include "aws/sql/api/async_db.h"
#include "core/context.h"
#include "core/error.h"

namespace tv::aws::sql::api {

// Sleeps between polls; substituted by tests to observe and control the waits.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Waits d or until ctx ends; returns false (without waiting further) when ctx ended first.
  virtual bool Wait(const Context& ctx, std::chrono::nanoseconds d) = 0;
  // The clock the schedule is measured on.
  virtual Context::Clock::time_point Now() { return Context::Clock::now(); }
};

// The waiter that sleeps on the context.
Waiter& DefaultWaiter();

// How long a stop request after the caller's end may take while the process is not stopping.
inline constexpr std::chrono::seconds kStopTimeout{10};

// The shortest and the longest wait between two polls of a query.
inline constexpr std::chrono::nanoseconds kMinPollInterval = std::chrono::milliseconds(250);
inline constexpr std::chrono::nanoseconds kMaxPollInterval = std::chrono::seconds(5);

// The wait before the next poll of a query that has been waited on for `since_start`: a tenth of
// that time, at least `floor` (kMinPollInterval unless a throttled poller raised it), at most
// kMaxPollInterval.
std::chrono::nanoseconds PollInterval(std::chrono::nanoseconds since_start,
                                      std::chrono::nanoseconds floor = kMinPollInterval);

// Errors: the status request's error unchanged (with a live or merely expired context); the
// context's error (ContextCanceled() or DeadlineExceeded()), or, after a cancellation, the cancel
// request's error when that failed (a failed stop after a deadline is logged, and the deadline's
// error returned).
Error WaitOnQueryID(const Context& ctx, const std::string& query_id, AsyncDB& db);
Error WaitOnQueryID(const Context& ctx, const std::string& query_id, AsyncDB& db, Waiter& waiter);

}  // namespace tv::aws::sql::api
