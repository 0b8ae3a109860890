#include "athena/api/poller.h"

#include <algorithm>
#include <map>
#include <utility>

#include "aws/athena/query_state.h"
#include "aws/protocol/protocol.h"
#include "aws/sql/api/wait.h"
#include "sdk/log/log.h"

namespace tv::athena::api {
namespace athena = ::tv::aws::athena;

namespace {

bool Throttled(const Error& err) {
  const aws::protocol::APIError* api = aws::protocol::AsAPIError(err);
  return api != nullptr && aws::protocol::IsThrottleCode(api->Code);
}

// The service will not answer the batch for this client (a policy that allows only
// GetQueryExecution, or a service that does not know the operation).
bool BatchRefused(const Error& err) {
  return aws::protocol::IsErrorCode(err, "AccessDeniedException") ||
         aws::protocol::IsErrorCode(err, "UnknownOperationException");
}

}  // namespace

StatusPoller::StatusPoller(std::shared_ptr<athena::Client> client)
    : StatusPoller(std::move(client), Context::Background().WithCancel()) {}

StatusPoller::StatusPoller(std::shared_ptr<athena::Client> client,
                           std::pair<Context, Context::CancelFunc> ctx)
    : client_(std::move(client)),
      ctx_(std::move(ctx.first)),
      cancel_(std::move(ctx.second)),
      floor_(aws::sql::api::kMinPollInterval) {}

StatusPoller::~StatusPoller() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cancel_();
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::chrono::nanoseconds StatusPoller::floor() const {
  std::lock_guard<std::mutex> lock(mu_);
  return floor_;
}

Result<athena::QueryExecution> StatusPoller::Await(const Context& ctx,
                                                   const std::string& query_id) {
  auto w = std::make_shared<Waiting>();
  w->id = query_id;
  std::unique_lock<std::mutex> lock(mu_);
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  waiting_.push_back(w);
  wake_.notify_one();
  if (WaitUntil(ctx, lock, done_, [&] { return w->result.has_value(); })) {
    return std::move(*w->result);  // once answered, the poller no longer touches the entry
  }
  std::erase(waiting_, w);
  // The last caller of a tick in flight takes its requests with it.
  if (std::erase(in_flight_, w) > 0 && in_flight_.empty() && cancel_tick_) {
    cancel_tick_();
    const uint64_t tick = ticks_started_;
    done_.wait(lock, [&] { return ticks_ended_ >= tick; });
  }
  return ctx.Err();
}

void StatusPoller::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    if (waiting_.empty()) {
      wake_.wait(lock);
      continue;
    }
    Clock::time_point now = Clock::now();
    const Clock::time_point next = last_tick_ + interval_;
    if (next > now) {
      wake_.wait_until(lock, next);
      continue;
    }
    // The tick: every query still waiting.
    last_tick_ = now;
    std::vector<std::shared_ptr<Waiting>> due = waiting_;
    std::vector<std::string> ids;
    for (const auto& w : due) {
      // Callers waiting on the same query share its one request.
      if (std::find(ids.begin(), ids.end(), w->id) == ids.end()) ids.push_back(w->id);
    }
    const bool use_batch = !batch_refused_ || now >= batch_again_at_;
    auto [tick, cancel_tick] = ctx_.WithCancel();
    in_flight_ = due;
    cancel_tick_ = cancel_tick;
    ++ticks_started_;
    lock.unlock();
    bool throttled = false, refused = false;
    Error refusal;
    int calls = 0;
    auto answers = Ask(tick, ids, use_batch, &throttled, &refused, &refusal, &calls);
    cancel_tick();
    lock.lock();
    // Every caller of the tick left: its answers, complete or cut short, concern nobody.
    const bool abandoned = in_flight_.empty();
    in_flight_.clear();
    cancel_tick_ = nullptr;
    ++ticks_ended_;
    if (stop_) break;
    if (abandoned) {
      done_.notify_all();
      continue;
    }
    now = Clock::now();
    if (refused) {
      batch_refused_ = true;
      batch_again_at_ = now + kBatchRetryAfter;
      if (!warned_) {
        warned_ = true;
        log::DefaultLogger()->Warn(
            "the service refused BatchGetQueryExecution: each query's status is asked with "
            "GetQueryExecution, and the batch tried again every 10 minutes",
            "error", refusal);
      }
    } else if (use_batch && !ids.empty()) {
      batch_refused_ = false;
    }
    if (throttled) {
      floor_ = std::min<std::chrono::nanoseconds>(floor_ * 2, aws::sql::api::kMaxPollInterval);
    } else if (!answers.empty()) {
      floor_ = std::max<std::chrono::nanoseconds>(floor_ / 2, aws::sql::api::kMinPollInterval);
    }
    // The next tick once the requests of this one fit the budget.
    interval_ = std::max<std::chrono::nanoseconds>(
        floor_, std::chrono::seconds(1) * calls / kStatusRequestsPerSecond);
    std::map<std::string, Result<athena::QueryExecution>*> by_id;
    for (auto& [id, r] : answers) by_id[id] = &r;
    for (const auto& w : due) {
      auto it = by_id.find(w->id);
      if (it != by_id.end() &&
          (!it->second->ok() || athena::IsTerminal(athena::StateOf(**it->second)))) {
        w->result = *it->second;  // a copy: other callers may wait on the same query
        std::erase(waiting_, w);
      }
    }
    done_.notify_all();
  }
  // Stopping: nobody can still wait (the owner is going away), but leave no caller hanging.
  for (const auto& w : waiting_) {
    if (!w->result) w->result = Result<athena::QueryExecution>(ContextCanceled());
  }
  done_.notify_all();
}

std::vector<std::pair<std::string, Result<athena::QueryExecution>>> StatusPoller::Ask(
    const Context& ctx, const std::vector<std::string>& ids, bool use_batch, bool* throttled,
    bool* refused, Error* refusal, int* calls) {
  std::vector<std::pair<std::string, Result<athena::QueryExecution>>> out;
  std::vector<std::string> single;
  size_t i = 0;
  while (use_batch && !*refused && i < ids.size()) {
    const size_t n = std::min(athena::kMaxBatchGetQueryExecutionIds, ids.size() - i);
    athena::BatchGetQueryExecutionInput in;
    in.QueryExecutionIds.assign(ids.begin() + static_cast<ptrdiff_t>(i),
                                ids.begin() + static_cast<ptrdiff_t>(i + n));
    i += n;
    ++*calls;
    auto res = client_->BatchGetQueryExecution(ctx, in);
    if (res.ok()) {
      std::map<std::string, bool> asked;
      for (const std::string& id : in.QueryExecutionIds) asked[id] = false;
      for (athena::QueryExecution& q : res->QueryExecutions) {
        auto it = asked.find(q.QueryExecutionId.value_or(""));
        if (it == asked.end() || it->second) continue;  // not asked for, or listed twice
        it->second = true;
        out.emplace_back(it->first, std::move(q));
      }
      // Unprocessed IDs, and any the answer left out, are asked one by one.
      for (const auto& [id, answered] : asked) {
        if (!answered) single.push_back(id);
      }
    } else if (BatchRefused(res.error())) {
      *refused = true;
      *refusal = res.error();
      single.insert(single.end(), in.QueryExecutionIds.begin(), in.QueryExecutionIds.end());
    } else if (Throttled(res.error())) {
      *throttled = true;
    } else {
      for (const std::string& id : in.QueryExecutionIds) out.emplace_back(id, res.error());
    }
  }
  // Without the batch: every ID that was not sent in one.
  single.insert(single.end(), ids.begin() + static_cast<ptrdiff_t>(i), ids.end());
  for (const std::string& id : single) {
    if (ctx.Done()) break;
    ++*calls;
    auto res = client_->GetQueryExecution(ctx, {id});
    if (res.ok() && res->QueryExecution) {
      out.emplace_back(id, std::move(*res->QueryExecution));
    } else if (res.ok()) {
      out.emplace_back(id, Error::New("the service answered without the query execution"));
    } else if (Throttled(res.error())) {
      *throttled = true;
    } else {
      out.emplace_back(id, res.error());
    }
  }
  return out;
}

}  // namespace tv::athena::api
