#include "aws/sql/api/wait.h"

#include <algorithm>
#include <optional>

#include "sdk/backend/stop.h"
#include "sdk/log/log.h"

namespace tv::aws::sql::api {
namespace {

class ContextWaiter final : public Waiter {
 public:
  bool Wait(const Context& ctx, std::chrono::nanoseconds d) override {
    return ctx.SleepFor(std::chrono::duration_cast<Context::Clock::duration>(d));
  }
};

}  // namespace

Waiter& DefaultWaiter() {
  static ContextWaiter* w = new ContextWaiter();
  return *w;
}

std::chrono::nanoseconds PollInterval(std::chrono::nanoseconds since_start,
                                      std::chrono::nanoseconds floor) {
  if (since_start < std::chrono::nanoseconds::zero())
    since_start = std::chrono::nanoseconds::zero();
  return std::min(std::max(floor, since_start / 10), kMaxPollInterval);
}

Error WaitOnQueryID(const Context& ctx, const std::string& query_id, AsyncDB& db) {
  return WaitOnQueryID(ctx, query_id, db, DefaultWaiter());
}

Error WaitOnQueryID(const Context& ctx, const std::string& query_id, AsyncDB& db, Waiter& waiter) {
  // An awaited status ends the wait unless the caller's context ended: that is handled below
  // as in the polling loop.
  std::optional<Result<::tv::aws::sql::api::QueryStatus>> awaited = db.AwaitQuery(ctx, query_id);
  if (awaited) {
    if (awaited->ok() && IsFinished(**awaited)) return Error();
    if (!awaited->ok() && !ctx.Done()) return awaited->error();
  } else {
    const Context::Clock::time_point start = waiter.Now();
    while (true) {
      Result<::tv::aws::sql::api::QueryStatus> status = db.QueryStatus(ctx, query_id);
      if (!status.ok()) {
        // A status request cut short because the caller cancelled is the caller giving up, not
        // a query failure: the query must still be stopped on the service.
        if (Is(ctx.Err(), ContextCanceled())) break;
        return status.error();
      }
      if (IsFinished(*status)) return Error();
      if (!waiter.Wait(ctx, PollInterval(waiter.Now() - start))) break;
    }
  }
  Error err = ctx.Err();
  if (!err) err = ContextCanceled();  // a waiter that stopped early without an ended context
  auto logger = log::DefaultLogger()->FromContext(ctx);
  // The stop request runs on a context of its own, because the caller's one has ended; it is
  // short once the process is stopping.
  const backend::Stopper& stopper = backend::StopperOf(ctx);
  const bool process_stopping = stopper.Fired();
  auto [stop_ctx, cancel_stop] = stopper.CleanupContext(kStopTimeout);
  if (Is(err, ContextCanceled()) && !process_stopping) {
    // The caller gave up on the query: stop it on the service.
    Error cerr = db.CancelQuery(stop_ctx, query_id);
    cancel_stop();
    if (cerr) return cerr;
  } else if (db.ReusesResults()) {
    db.LeaveQuery(query_id);
    logger->Debug(process_stopping
                      ? "query left running as the plugin stops: its result can serve the next "
                        "refresh"
                      : "query left running past the deadline: its result can serve the next "
                        "refresh",
                  "query ID", query_id);
  } else if (Error cerr = db.CancelQuery(stop_ctx, query_id)) {
    // Nobody waits for the query any more; stopping it only saves its cost.
    logger->Warn(process_stopping ? "failed to stop a query as the plugin stops"
                                  : "failed to stop a query after its deadline",
                 "query ID", query_id, "error", cerr);
  }
  cancel_stop();
  logger->Debug("request failed", "query ID", query_id, "error", err);
  return err;
}

}  // namespace tv::aws::sql::api
