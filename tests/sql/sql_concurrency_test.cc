/*
 * Runs the SQL handle against the in-memory driver with more than one thread at work. The first
 * test lets eight threads share a pool of two connections and checks the sum of all rows and the
 * pool counters; the second cancels a query's context while its rows are half read. Each test
 * registers a driver under its own name and gives it a script before it opens the handle.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "memdriver.h"
#include "sql/sql.h"

namespace tv::sql {
namespace {

TEST(DBConcurrency, QueriesShareALimitedPool) {
  auto d = testing::RegisterMemDriver("concurrency-test");
  testing::MemScript s;
  testing::MemResultSet rs;
  rs.columns = {{"n", "bigint", true, true, ScanType::kNullInt64}};
  for (int64_t i = 0; i < 50; ++i) rs.rows.push_back({i});
  s.sets.push_back(rs);
  d->SetScript("", s);
  auto db = *Open("concurrency-test", "");
  db->SetMaxOpenConns(2);
  std::atomic<int64_t> total{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        auto rows = db->Query("q");
        // A failed ASSERT leaves only this lambda, so the other threads go on and the total falls
        // short.
        ASSERT_TRUE(rows.ok()) << rows.error().Text();
        std::vector<ScanValue> dest = {NullInt64{}};
        while ((*rows)->Next()) {
          ASSERT_FALSE((*rows)->Scan(dest));
          total += std::get<NullInt64>(dest[0]).Int64;
        }
        EXPECT_LE(db->Stats().OpenConnections, 2);
      }
    });
  }
  for (auto& t : threads) t.join();
  // One query yields 0 to 49, which sums to 1225; 160 queries make 196000.
  EXPECT_EQ(total.load(), 8 * 20 * (49 * 50 / 2));
  EXPECT_LE(d->opened(), 2);
  // No thread calls Close, so reading to the end or dropping the rows has to free the connection.
  EXPECT_EQ(db->Stats().InUse, 0);
}

TEST(DBConcurrency, CancellingTheQueryContextStopsIteration) {
  auto d = testing::RegisterMemDriver("cancel-test");
  testing::MemScript s;
  testing::MemResultSet rs;
  rs.columns = {{"n", "bigint", true, true, ScanType::kNullInt64}};
  rs.generated_rows = 1000000;
  rs.generator = [](size_t i, std::vector<Value>& dest) { dest[0] = static_cast<int64_t>(i); };
  s.sets.push_back(rs);
  d->SetScript("", s);
  auto db = *Open("cancel-test", "");
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto rows = db->QueryContext(ctx, "q").value();
  ASSERT_TRUE(rows->Next());
  std::thread canceller([c = cancel] { c(); });
  // Joining here puts the cancel before the next call to Next, so the count below does not depend
  // on timing.
  canceller.join();
  int more = 0;
  while (rows->Next()) ++more;
  EXPECT_LT(more, 64) << "the context is looked at every 64 rows";
  EXPECT_TRUE(Is(rows->Err(), ContextCanceled()));
  EXPECT_EQ(db->Stats().InUse, 0) << "the rows closed themselves";
}

}  // namespace
}  // namespace tv::sql
