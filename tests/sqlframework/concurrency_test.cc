// Many concurrent queries on one instance: every task writes only its own answer, handles are
// shared safely, and the lazily opened default handle is opened once.
#include <thread>

#include "gtest/gtest.h"
#include "sqlframework/datasource.h"
#include "test_util.h"

namespace tv::sqlitetest {
namespace {

TEST(ConcurrencyTest, ManyQueriesOnOneInstance) {
  TempDB db(SampleSchema());
  auto driver = std::make_shared<SqliteDatasource>();
  auto ds = sqlframework::NewDatasource(driver);
  ds->EnableMultipleConnections = true;
  ds->Completable = driver;
  ASSERT_TRUE(ds->NewDatasource(Context::Background(), Settings(db.path())).ok());
  std::atomic<int> n{0};
  // The hook runs on the query threads of all callers at once, so its counter has to be atomic.
  driver->SetHook([&](const Context& ctx, const std::string& op, const std::string&) {
    // Every fifth query is slow, so that tasks overlap in every phase.
    if (op == "query" && n.fetch_add(1) % 5 == 0) ctx.SleepFor(std::chrono::milliseconds(2));
    return Error();
  });

  constexpr int kCallers = 4, kQueries = 16, kRounds = 3;
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < kRounds; ++round) {
        backend::QueryDataRequest req;
        for (int i = 0; i < kQueries; ++i) {
          // Queries 0, 6 and 12 carry {"n":0}, queries 3, 9 and 15 carry {"n":1}, and the other
          // ten carry nothing. One request thus mixes the default handle with two keyed ones.
          std::string args =
              i % 3 == 0 ? R"(,"connectionArgs":{"n":)" + std::to_string(i % 2) + "}" : "";
          std::string sql = i % 2 ? "SELECT time, host, value FROM metrics ORDER BY time"
                                  : "SELECT id, name FROM people";
          // The answers are stored by refId, so the ids must differ for all sixteen to remain.
          req.Queries.push_back(Query("q" + std::to_string(i),
                                      R"({"rawSql":")" + sql + R"(","format":")" +
                                          (i % 2 ? "timeseries" : "table") + "\"" + args + "}"));
        }
        std::shared_ptr<backend::QueryDataResponse> resp;
        // Failures are counted and checked after the join. The call's error is tested first, so
        // resp is read only after a successful call.
        if (ds->QueryData(Context::Background(), req, &resp) ||
            resp->Responses.size() != kQueries) {
          ++failures;
          continue;
        }
        for (int i = 0; i < kQueries; ++i) {
          const auto& r = resp->Responses.at("q" + std::to_string(i));
          // Both statements give three rows: people has three, and the four metric points lie at
          // three times, which widening turns into three rows.
          if (r.Error || r.Frames.size() != 1 || r.Frames[0]->Rows() != 3u) ++failures;
        }
        // Completion calls interleave with the queries.
        backend::CallResourceRequest rr;
        rr.Method = "GET";
        rr.Path = rr.URL = "tables";
        if (Error err =
                ds->CallResource(Context::Background(), rr,
                                 [](const backend::CallResourceResponse&) { return Error(); })) {
          ADD_FAILURE() << err.Text();
        }
        (void)c;
      }
    });
  }
  // The instance is disposed of only after the join, when no thread uses its handles any more.
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0);
  ds->Dispose();
}

}  // namespace
}  // namespace tv::sqlitetest
