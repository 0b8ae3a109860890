// Waiting for an asynchronous query to finish.
//
// WaitOnQueryID polls the query's status at once and then after waits of 200 ms, 400 ms,
// 800 ms, ... doubling up to 600 s (no jitter) until the status is finished, canceled or failed,
// a status request fails, or the caller's context ends. A context that is cancelled makes it ask
// the database to cancel the query, on a fresh context so that the cancel request itself is not
// cancelled; this holds too when the cancellation cuts a status request short. A deadline that
// passes does the same (the query would run on, and be billed, for nobody), unless the database
// reuses results (AsyncDB::ReusesResults): then the query is left to finish, so that its result
// can serve the next refresh, and a debug line says so. The wait wakes as soon as the context ends,
// including a cancellation that the gRPC call reports, not only at the next poll.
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
};

// The waiter that sleeps on the context.
Waiter& DefaultWaiter();

// The wait before poll n+1 (n counting from 0): 200 ms * 2^n, at most 600 s.
std::chrono::nanoseconds PollBackoff(int attempt);

// Errors: the status request's error unchanged (with a live or merely expired context); the
// context's error (ContextCanceled() or DeadlineExceeded()), or, after a cancellation, the cancel
// request's error when that failed (a failed stop after a deadline is logged, and the deadline's
// error returned).
Error WaitOnQueryID(const Context& ctx, const std::string& query_id, AsyncDB& db);
Error WaitOnQueryID(const Context& ctx, const std::string& query_id, AsyncDB& db, Waiter& waiter);

}  // namespace tv::aws::sql::api
