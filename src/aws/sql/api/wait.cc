#include "aws/sql/api/wait.h"

#include <algorithm>

#include "sdk/log/log.h"

namespace tv::aws::sql::api {
namespace {

class ContextWaiter final : public Waiter {
 public:
  bool Wait(const Context& ctx, std::chrono::nanoseconds d) override {
    return ctx.SleepFor(std::chrono::duration_cast<Context::Clock::duration>(d));
  }
};

constexpr std::chrono::nanoseconds kMinBackoff = std::chrono::milliseconds(200);
constexpr std::chrono::nanoseconds kMaxBackoff = std::chrono::seconds(600);

}  // namespace

Waiter& DefaultWaiter() {
  static ContextWaiter* w = new ContextWaiter();
  return *w;
}

std::chrono::nanoseconds PollBackoff(int attempt) {
  if (attempt < 0) attempt = 0;
  // 200 ms * 2^12 already passes 600 s; stop doubling before the shift could overflow.
  if (attempt >= 12) return kMaxBackoff;
  return std::min(kMinBackoff * (int64_t{1} << attempt), kMaxBackoff);
}

Error WaitOnQueryID(const Context& ctx, const std::string& query_id, AsyncDB& db) {
  return WaitOnQueryID(ctx, query_id, db, DefaultWaiter());
}

Error WaitOnQueryID(const Context& ctx, const std::string& query_id, AsyncDB& db, Waiter& waiter) {
  int attempt = 0;
  while (true) {
    Result<::tv::aws::sql::api::QueryStatus> status = db.QueryStatus(ctx, query_id);
    if (!status.ok()) {
      // A status request cut short because the caller cancelled is the caller giving up, not a
      // query failure: the query must still be stopped on the service.
      if (Is(ctx.Err(), ContextCanceled())) break;
      return status.error();
    }
    if (IsFinished(*status)) return Error();
    if (!waiter.Wait(ctx, PollBackoff(attempt))) break;
    ++attempt;
  }
  Error err = ctx.Err();
  if (!err) err = ContextCanceled();  // a waiter that stopped early without an ended context
  auto logger = log::DefaultLogger()->FromContext(ctx);
  if (Is(err, ContextCanceled())) {
    // The caller gave up on the query: stop it on the service. The request runs on a fresh
    // context because the caller's one is already cancelled.
    if (Error cerr = db.CancelQuery(Context::Background(), query_id)) return cerr;
  } else if (db.ReusesResults()) {
    logger->Debug("query left running past the deadline: its result can serve the next refresh",
                  "query ID", query_id);
  } else if (Error cerr = db.CancelQuery(Context::Background(), query_id)) {
    // Nobody waits for the query any more; stopping it only saves its cost.
    logger->Warn("failed to stop a query after its deadline", "query ID", query_id, "error", cerr);
  }
  logger->Debug("request failed", "query ID", query_id, "error", err);
  return err;
}

}  // namespace tv::aws::sql::api
