// A scripted asynchronous driver for the asynchronous flow's tests: every handle it opens runs on
// the adapter connection over a ScriptedAsyncDB (the default one for a handle without connection
// arguments), which is also the handle's asynchronous database, so that the synchronous path and
// the asynchronous flow use the same script.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "aws/awsds/async/datasource.h"
#include "aws/sql/async/conn.h"
#include "aws/sql/async/driver.h"
#include "sql/sql.h"
#include "tests/aws/sql/scripted.h"

namespace tv::aws::awsds::async::testing {

using sql::testing::ScriptedAsyncDB;

// A driver whose connections are the adapter connection over one asynchronous database.
class ConnDriver final : public sql::async::Driver,
                         public std::enable_shared_from_this<ConnDriver> {
 public:
  // The member db_ is declared before conn_ and so is initialised first. That order matters
  // because the connection is built from db_, the parameter having been moved from by then. The
  // waiter is a raw pointer that this class does not own.
  ConnDriver(std::shared_ptr<sql::api::AsyncDB> db, sql::api::Waiter* waiter)
      : db_(std::move(db)), conn_(std::make_shared<sql::async::Conn>(db_, waiter)) {}
  // The name is ignored and the same connection object is handed out on each call, so callers
  // share its state.
  Result<std::shared_ptr<::tv::sql::Conn>> Open(const std::string&) override {
    return std::shared_ptr<::tv::sql::Conn>(conn_);
  }
  bool Closed() override { return false; }
  // shared_from_this needs a shared_ptr that already owns the driver, so create it with
  // make_shared and never on the stack.
  Result<std::shared_ptr<::tv::sql::DB>> OpenDB() override {
    return ::tv::sql::OpenDB(shared_from_this());
  }
  Result<std::shared_ptr<sql::api::AsyncDB>> GetAsyncDB() override { return db_; }

 private:
  std::shared_ptr<sql::api::AsyncDB> db_;
  std::shared_ptr<sql::async::Conn> conn_;
};

// Connect counts and records each attempt, then either spends one planned failure or builds a
// ConnDriver handle. Tests set the script on default_db and read the counters afterwards.
class TestDriver final : public AsyncDriver {
 public:
  TestDriver() : default_db(std::make_shared<ScriptedAsyncDB>()) {}

  // The default database; arguments databases are new ScriptedAsyncDBs.
  std::shared_ptr<ScriptedAsyncDB> default_db;
  // The number of opens that fail before the first success.
  std::atomic<int> fail_opens{0};

  // Counts attempts rather than successes, because Connect increments it before deciding whether
  // to fail.
  int opens() const { return opens_.load(); }
  // Returns a copy made under the lock, so a test can look at it while another thread is in
  // Connect.
  std::vector<std::string> opened_args() const {
    std::lock_guard<std::mutex> l(mu_);
    return opened_args_;
  }
  std::vector<std::string> opened_uids() const {
    std::lock_guard<std::mutex> l(mu_);
    return opened_uids_;
  }

  std::vector<sqlutil::Converter> Converters() override { return {}; }
  // One macro expands to a fixed text and the other returns an error, which gives tests both
  // outcomes of macro expansion.
  sqlutil::Macros Macros() override {
    return {{"answer",
             [](const sqlutil::Query&, const std::vector<std::string>&) {
               return Result<std::string>(std::string("42"));
             }},
            {"broken", [](const sqlutil::Query&, const std::vector<std::string>&) {
               return Result<std::string>(Error::New("macro exploded"));
             }}};
  }
  sqlframework::DriverSettings Settings(const Context&,
                                        const backend::DataSourceInstanceSettings&) override {
    sqlframework::DriverSettings s;
    s.FillMode = data::FillMissing{data::FillMode(1), 0};
    return s;
  }
  Result<sqlframework::DBHandle> Connect(const Context&,
                                         const backend::DataSourceInstanceSettings& settings,
                                         const std::string& args) override {
    ++opens_;
    {
      // Both lists grow under one lock, so the same index in each refers to the same attempt.
      std::lock_guard<std::mutex> l(mu_);
      opened_args_.push_back(args);
      opened_uids_.push_back(settings.UID);
    }
    // Takes one failure without going below zero; a lost race reloads left and tries again. With
    // fail_opens at 2, the first two calls see 2 and 1 and fail, and the third sees 0 and
    // connects.
    int left = fail_opens.load();
    while (left > 0 && !fail_opens.compare_exchange_weak(left, left - 1)) {
    }
    if (left > 0) return Error::New("service unreachable: failed to connect to database");
    std::shared_ptr<sql::api::AsyncDB> db = default_db;
    // This database is not kept in the driver, so a script set on default_db does not reach it.
    if (!args.empty()) db = std::make_shared<ScriptedAsyncDB>();
    // The handle gets the address of this driver's waiter, so the driver has to outlive the use of
    // its connections.
    return std::make_shared<ConnDriver>(std::move(db), &waiter)->OpenDB();
  }

  sql::testing::RecordingWaiter waiter;

 private:
  // Guards the two argument lists; mutable so that the const getters can lock it.
  mutable std::mutex mu_;
  std::atomic<int> opens_{0};
  std::vector<std::string> opened_args_, opened_uids_;
};

inline backend::DataSourceInstanceSettings Settings(std::string uid = "ds-uid", int64_t id = 12) {
  backend::DataSourceInstanceSettings s;
  s.ID = id;
  s.UID = std::move(uid);
  s.Name = "Async";
  s.Type = "test-async";
  s.JSONData = "{}";
  return s;
}

// The range is fixed at 3600 seconds, which at a 30 second interval makes 120 steps, below the 500
// point limit.
inline backend::DataQuery Query(const std::string& ref, const std::string& json) {
  backend::DataQuery q;
  q.RefID = ref;
  q.JSON = json;
  q.Interval = absl::Seconds(30);
  q.MaxDataPoints = 500;
  q.TimeRange.From = absl::FromUnixSeconds(1704067200);
  q.TimeRange.To = absl::FromUnixSeconds(1704070800);
  return q;
}

// A built instance over a TestDriver.
struct Instance {
  std::shared_ptr<TestDriver> driver = std::make_shared<TestDriver>();
  std::shared_ptr<AsyncAWSDatasource> ds;
  backend::DataSourceInstanceSettings settings;

  explicit Instance(backend::DataSourceInstanceSettings s = Settings(), bool multiple = true,
                    int fail_opens = 0)
      : settings(std::move(s)) {
    // Set before NewDatasource below, so that an open made while the instance is built already
    // meets the planned failures.
    driver->fail_opens = fail_opens;
    auto generic = sqlframework::NewDatasource(driver);
    generic->EnableMultipleConnections = multiple;
    // The generic datasource and the asynchronous one get the same driver, so their opens land in
    // the same counters.
    ds = NewAsyncAWSDatasource(generic, driver);
    auto inst = ds->NewDatasource(Context::Background(), settings);
    EXPECT_TRUE(inst.ok()) << inst.error().Text();
  }

  backend::QueryDataRequest Request(std::vector<backend::DataQuery> queries,
                                    backend::HeaderMap headers = {}) const {
    backend::QueryDataRequest req;
    req.PluginContext.DataSourceInstanceSettings = settings;
    req.Queries = std::move(queries);
    req.Headers = std::move(headers);
    return req;
  }

  // A failure is recorded without stopping the test, and the response may then still be null.
  std::shared_ptr<backend::QueryDataResponse> Run(const backend::QueryDataRequest& req) {
    std::shared_ptr<backend::QueryDataResponse> resp;
    Error err = ds->QueryData(Context::Background(), req, &resp);
    EXPECT_FALSE(err) << err.Text();
    return resp;
  }
};

}  // namespace tv::aws::awsds::async::testing
