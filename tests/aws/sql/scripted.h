// Test doubles of the AWS SQL layer: a scripted asynchronous database, a waiter that records the
// waits between polls without sleeping, and driver rows over fixed values.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "aws/sql/api/async_db.h"
#include "aws/sql/api/wait.h"
#include "sql/driver.h"

namespace tv::aws::sql::testing {

// Rows of fixed values.
class VectorRows final : public ::tv::sql::DriverRows {
 public:
  VectorRows(std::vector<std::string> columns, std::vector<std::vector<::tv::sql::Value>> rows)
      : columns_(std::move(columns)), rows_(std::move(rows)) {}
  std::vector<std::string> Columns() override { return columns_; }
  Error Next(std::vector<::tv::sql::Value>& dest) override {
    if (next_ >= rows_.size()) return ::tv::sql::EndOfRows();
    dest = rows_[next_++];
    return Error();
  }
  Error Close() override { return Error(); }

 private:
  std::vector<std::string> columns_;
  std::vector<std::vector<::tv::sql::Value>> rows_;
  size_t next_ = 0;
};

// An asynchronous database whose answers are scripted. Statuses are answered in order per query
// (the last one repeats); every call is counted. Safe for concurrent use.
class ScriptedAsyncDB final : public api::AsyncDB {
 public:
  // The statuses (or errors) answered for every query, in order.
  void SetStatuses(std::vector<Result<api::QueryStatus>> s) {
    std::lock_guard<std::mutex> l(mu_);
    statuses_ = std::move(s);
  }
  void SetRows(std::vector<std::string> columns, std::vector<std::vector<::tv::sql::Value>> rows) {
    std::lock_guard<std::mutex> l(mu_);
    columns_ = std::move(columns);
    rows_ = std::move(rows);
  }
  void SetStartError(Error e) {
    std::lock_guard<std::mutex> l(mu_);
    start_err_ = std::move(e);
  }
  void SetCancelError(Error e) {
    std::lock_guard<std::mutex> l(mu_);
    cancel_err_ = std::move(e);
  }
  void SetReusesResults(bool on) { reuses_results_ = on; }
  bool ReusesResults() const override { return reuses_results_.load(); }
  void SetPingError(Error e) {
    std::lock_guard<std::mutex> l(mu_);
    ping_err_ = std::move(e);
  }
  // Called at every status request (after counting it), with the query ID.
  std::function<void(const std::string&)> on_status;
  // Called with the context of each cancel request.
  std::function<void(const Context&)> on_cancel;

  int starts() const { return starts_.load(); }
  int status_calls() const { return status_calls_.load(); }
  int rows_calls() const { return rows_calls_.load(); }
  int pings() const { return pings_.load(); }
  std::vector<std::string> started_sql() const {
    std::lock_guard<std::mutex> l(mu_);
    return started_sql_;
  }
  std::vector<std::string> cancelled() const {
    std::lock_guard<std::mutex> l(mu_);
    return cancelled_;
  }
  std::vector<std::string> rows_ids() const {
    std::lock_guard<std::mutex> l(mu_);
    return rows_ids_;
  }
  // Whether the context of every cancel request was still live when it was made.
  bool cancel_contexts_live() const { return cancel_ctx_live_.load(); }

  Result<std::unique_ptr<api::DriverTx>> Begin() override {
    return Error::New("scripted database doesn't support begin statements");
  }
  Error CancelQuery(const Context& ctx, const std::string& query_id) override {
    if (ctx.Done()) cancel_ctx_live_ = false;
    if (on_cancel) on_cancel(ctx);
    std::lock_guard<std::mutex> l(mu_);
    cancelled_.push_back(query_id);
    return cancel_err_;
  }
  Error Close() override { return Error(); }
  Result<std::optional<std::string>> GetQueryID(const Context&, const std::string&,
                                                const std::vector<::tv::sql::NamedArg>&) override {
    return std::optional<std::string>();
  }
  Result<std::unique_ptr<::tv::sql::DriverRows>> GetRows(const Context&,
                                                         const std::string& query_id) override {
    ++rows_calls_;
    std::lock_guard<std::mutex> l(mu_);
    rows_ids_.push_back(query_id);
    return std::unique_ptr<::tv::sql::DriverRows>(new VectorRows(columns_, rows_));
  }
  Error Ping(const Context&) override {
    ++pings_;
    std::lock_guard<std::mutex> l(mu_);
    return ping_err_;
  }
  Result<std::unique_ptr<api::DriverStmt>> Prepare(const std::string&) override {
    return Error::New("scripted database doesn't support prepared statements");
  }
  Result<api::QueryStatus> QueryStatus(const Context&, const std::string& query_id) override {
    ++status_calls_;
    if (on_status) on_status(query_id);
    std::lock_guard<std::mutex> l(mu_);
    size_t& n = polls_[query_id];
    if (statuses_.empty()) return api::QueryStatus::kFinished;
    Result<api::QueryStatus> s = statuses_[std::min(n, statuses_.size() - 1)];
    ++n;
    return s;
  }
  Result<std::string> StartQuery(const Context&, const std::string& query,
                                 const std::vector<::tv::sql::NamedArg>&) override {
    const int n = ++starts_;
    std::lock_guard<std::mutex> l(mu_);
    if (start_err_) return start_err_;
    started_sql_.push_back(query);
    return absl::StrCat("query-", n);
  }

 private:
  mutable std::mutex mu_;
  std::vector<Result<api::QueryStatus>> statuses_;
  std::map<std::string, size_t> polls_;
  std::vector<std::string> columns_;
  std::vector<std::vector<::tv::sql::Value>> rows_;
  Error start_err_, cancel_err_, ping_err_;
  std::vector<std::string> started_sql_, cancelled_, rows_ids_;
  std::atomic<int> starts_{0}, status_calls_{0}, rows_calls_{0}, pings_{0};
  std::atomic<bool> cancel_ctx_live_{true};
  std::atomic<bool> reuses_results_{false};
};

// Records the waits between polls instead of sleeping. before_wait (when set) runs first, with
// the index of the wait; a wait on an ended context returns false.
class RecordingWaiter final : public api::Waiter {
 public:
  std::function<void(int index)> before_wait;

  bool Wait(const Context& ctx, std::chrono::nanoseconds d) override {
    int index;
    {
      std::lock_guard<std::mutex> l(mu_);
      index = static_cast<int>(waits_.size());
      waits_.push_back(d);
      now_ += std::chrono::duration_cast<Context::Clock::duration>(d);
    }
    if (before_wait) before_wait(index);
    return !ctx.Done();
  }
  // A clock that moves only by the recorded waits.
  Context::Clock::time_point Now() override {
    std::lock_guard<std::mutex> l(mu_);
    return now_;
  }
  std::vector<std::chrono::nanoseconds> waits() const {
    std::lock_guard<std::mutex> l(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::nanoseconds> waits_;
  Context::Clock::time_point now_{};
};

}  // namespace tv::aws::sql::testing
