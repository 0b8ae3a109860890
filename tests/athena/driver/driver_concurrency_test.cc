// One Athena driver serving concurrent queries: every pooled connection of its database handle
// is the same adapter connection, so queries on many threads share one AsyncDB and one API.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "athena/driver/driver.h"
#include "gtest/gtest.h"
#include "tests/fakes/aws/athena_fixture.h"

namespace tv::athena::driver {
namespace {

using aws::testing::FakeAthenaSuite;

class DriverConcurrencyTest : public FakeAthenaSuite {};

TEST_F(DriverConcurrencyTest, QueriesOnManyThreadsShareOneDriver) {
  // RUNNING before SUCCEEDED makes each query wait through a poll, and three rows at page size 2
  // make reading cross a page boundary, so threads interleave in both phases.
  Script(R"({"queries": [{"sql_re": "^SELECT", "states": ["RUNNING", "SUCCEEDED"],
      "columns": [{"Name": "n", "Type": "bigint"}], "rows": [["1"], ["2"], ["3"]],
      "page_size": 2}]})");
  auto settings = std::make_shared<models::AthenaDataSourceSettings>();
  settings->Catalog = "AwsDataCatalog";
  settings->Database = "d1";
  settings->WorkGroup = "primary";
  auto d = New(Context::Background(), std::make_shared<api::API>(NewClient(), settings));
  ASSERT_TRUE(d.ok()) << d.error().Text();
  auto db = (*d)->OpenDB();
  ASSERT_TRUE(db.ok());

  constexpr int kThreads = 4, kQueries = 2;
  // Sized before the threads start: each thread writes only its own element, so no lock is needed.
  std::vector<int64_t> sums(kThreads, 0);
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is shared by reference
    // and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int q = 0; q < kQueries; ++q) {
        // The text differs per thread ("SELECT 0" to "SELECT 3"), so no two concurrent queries are
        // the same.
        auto rows = (*db)->QueryContext(Context::Background(), "SELECT " + std::to_string(t));
        if (!rows.ok()) {
          // Failures are kept as text and checked on the main thread after the join.
          errors[t] = rows.error().Text();
          return;
        }
        std::vector<sql::ScanValue> dest{sql::MakeScanValue(sql::ScanType::kNullInt64)};
        while ((*rows)->Next()) {
          if (Error e = (*rows)->Scan(dest)) errors[t] = e.Text();
          sums[t] += std::get<sql::NullInt64>(dest[0]).Int64;
        }
        // Next() also returns false when reading fails, so only Err() tells a failure from the end
        // of the rows.
        if (Error e = (*rows)->Err()) errors[t] = e.Text();
        if (Error e = (*rows)->Close()) errors[t] = e.Text();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(errors[t], "") << t;
    // Each query adds 1 + 2 + 3 = 6, so two give 12; a lost or repeated page would change the sum.
    EXPECT_EQ(sums[t], 6 * kQueries) << t;
  }
  // 4 threads with 2 queries each must give exactly 8 starts.
  EXPECT_EQ(Requests("StartQueryExecution").size(), size_t{kThreads * kQueries});
}

}  // namespace
}  // namespace tv::athena::driver
