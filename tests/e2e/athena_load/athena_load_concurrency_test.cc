// The Athena data source's instance under concurrent asynchronous queries, in process (so that
// ThreadSanitizer sees the whole data path: the asynchronous flow, the SQL framework, the driver,
// the result reader and the AWS client) against the fake Athena service. The whole-process form
// with 200 queries and 1,000 status requests is athena_load_e2e_test.
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "athena/factory.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/backend/backend.h"
#include "sdk/data/frame_json.h"
#include "tests/e2e/athena_load/plans.h"
#include "tests/fakes/aws/athena_fixture.h"

namespace tv::athena_load {
namespace {

using aws::testing::FakeAthenaSuite;
using ::testing::IsEmpty;

// Runs one data source instance in this process and has nine threads call its QueryData at once.
// Five workers start the scripted queries, publish each returned ID under a shared mutex, then
// poll their own queries to the end. Four pollers meanwhile ask about queries already published.
// Both go through one lambda that builds the request, checks the answer and records failures as
// text, so the assertions run on the main thread after the join.
class AthenaLoadConcurrencyTest : public FakeAthenaSuite {
 protected:
  // Reads the fake's URL when called, so the fake must already be running.
  static backend::PluginContext PluginCtx() {
    backend::DataSourceInstanceSettings ds;
    ds.ID = 7;
    ds.UID = "athena-load-7";
    ds.Name = "Load Athena";
    ds.JSONData = absl::StrCat(
        R"({"authType": "keys", "defaultRegion": "eu-west-1", "endpoint": ")", fake_->URL(),
        R"(", "catalog": "AwsDataCatalog", "database": "db1", "workgroup": "primary"})");
    ds.DecryptedSecureJSONData = {{"accessKey", aws::testing::kFakeAKID},
                                  {"secretKey", aws::testing::kFakeSecret}};
    backend::PluginContext pc;
    pc.OrgID = 1;
    pc.PluginID = "tavolin-athena-datasource";
    pc.DataSourceInstanceSettings = ds;
    return pc;
  }
};

// Asynchronous queries of one instance are started, polled and read on many threads while
// status requests of other threads come in; each answer names its own query and holds its rows.
TEST_F(AthenaLoadConcurrencyTest, AsyncQueriesAndStatusRequests) {
  // With the header, 25 rows at 10 a page make three pages (9, 10 and 6 rows), so a finished read
  // has to page.
  constexpr int kQueries = 20, kStatusRequests = 100, kRows = 25, kPageSize = 10;
  constexpr int kWorkers = 5, kPollers = 4;
  std::vector<std::string> plans;
  for (int i = 0; i < kQueries; ++i) {
    plans.push_back(Plan(i, kRows, kPageSize, R"(["QUEUED", "RUNNING", "SUCCEEDED"])"));
  }
  Script(absl::StrCat(R"({"queries": [)", absl::StrJoin(plans, ","), "]}"));

  const backend::PluginContext pc = PluginCtx();
  const Context ctx = backend::WithPluginContext(Context::Background(), pc);
  auto inst = athena::NewDatasource(ctx, *pc.DataSourceInstanceSettings);
  ASSERT_TRUE(inst.ok()) << inst.error().Text();
  auto handler = std::dynamic_pointer_cast<backend::QueryDataHandler>(*inst);
  ASSERT_TRUE(handler);

  // Guards ids, started and failures while the threads run.
  std::mutex mu;
  std::vector<std::string> ids(kQueries), failures;
  std::vector<int> started;
  std::atomic<int> finished_reads{0};
  // Locks mu itself, so it must not be called with mu held. Only the first 20 failures are kept.
  auto fail = [&](std::string what) {
    std::lock_guard<std::mutex> l(mu);
    if (failures.size() < 20) failures.push_back(std::move(what));
  };
  // One asynchronous request of query i (a start without id); returns its frame.
  auto ask = [&](int i, const std::string& id) -> FrameView {
    backend::QueryDataRequest req;
    req.PluginContext = pc;
    backend::DataQuery q;
    q.RefID = "A";
    q.Interval = absl::Seconds(1);
    q.TimeRange = {absl::FromUnixSeconds(1714521600), absl::FromUnixSeconds(1714525200)};
    // Without an id the queryID member is left out, which makes this a start; with one it is a
    // poll of that query.
    q.JSON = absl::StrCat(R"({"refId":"A","format":1,"rawSql":")", TableSQL(i), "\"",
                          id.empty() ? "" : absl::StrCat(R"(,"queryID":")", id, "\""),
                          R"(,"meta":{"queryFlow":"async"}})");
    req.Queries.push_back(q);
    std::shared_ptr<backend::QueryDataResponse> resp;
    if (Error e = handler->QueryData(ctx, req, &resp)) {
      fail(absl::StrCat("query ", i, ": ", e.Text()));
      return {};
    }
    const backend::DataResponse& r = resp->Responses["A"];
    if (r.Error || r.Frames.empty() || !r.Frames[0]) {
      fail(absl::StrCat("query ", i, ": error ", r.Error ? r.Error.Text() : "no frame"));
      return {};
    }
    auto text = data::FrameToJSON(*r.Frames[0], data::IncludeAll);
    if (!text.ok()) {
      fail(text.error().Text());
      return {};
    }
    FrameView f = ReadFrame(*text);
    // A start has no ID to compare with; its caller checks the status instead.
    if (!id.empty()) {
      if (f.query_id != id) fail(absl::StrCat("query ", i, ": answer of ", f.query_id));
      if (f.status == "finished") {
        if (f.values != WantValues(i, kRows)) fail(absl::StrCat("rows of ", i, ": ", f.values));
        // Counts reads by workers and pollers alike, so one query can add several.
        ++finished_reads;
      } else if (f.status != "submitted" && f.status != "running") {
        fail(absl::StrCat("query ", i, ": status ", f.status));
      }
    }
    return f;
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&, w] {
      std::vector<int> mine;
      // Workers take disjoint strides: worker 2 starts queries 2, 7, 12 and 17.
      for (int i = w; i < kQueries; i += kWorkers) {
        FrameView f = ask(i, "");
        if (f.status != "started" || f.query_id.empty()) {
          fail(absl::StrCat("start ", i, ": ", f.status));
          continue;
        }
        // Taken only after ask and fail are done, as both may lock mu. The ID is stored in the
        // same critical section as the entry in started, so a query listed there has its ID.
        std::lock_guard<std::mutex> l(mu);
        ids[i] = f.query_id;
        started.push_back(i);
        mine.push_back(i);
      }
      for (int i : mine) {
        std::string status;
        // ids[i] is read without the lock because this thread wrote it and no other thread writes
        // that element. A failed request returns an empty status and uses up one of the 20 tries.
        for (int n = 0; n < 20 && status != "finished"; ++n) status = ask(i, ids[i]).status;
        if (status != "finished") fail(absl::StrCat("query ", i, " never finished"));
      }
    });
  }
  for (int p = 0; p < kPollers; ++p) {
    threads.emplace_back([&, p] {
      for (int n = p; n < kStatusRequests; n += kPollers) {
        // mu is passed unlocked, and the pair is a copy to use once the lock is released.
        auto [i, id] = PickStarted(mu, started, ids, n);
        ask(i, id);
      }
    });
  }
  // After the joins the shared vectors can be read without mu.
  for (auto& t : threads) t.join();

  EXPECT_THAT(failures, IsEmpty());
  // A lower bound: each worker reads its queries to the end once, and pollers may read finished
  // ones again.
  EXPECT_GE(finished_reads.load(), kQueries);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), size_t{kQueries});
  // Polls must not start executions of their own, however they interleave with the starts.
  EXPECT_EQ(Requests("StartQueryExecution").size(), size_t{kQueries});
}

}  // namespace
}  // namespace tv::athena_load
