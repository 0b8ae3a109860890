// Many queries of one instance at once through both paths, and first queries racing to open a
// missing default asynchronous database.
#include <atomic>
#include <thread>
#include <vector>

#include "aws/awsds/async/datasource.h"
#include "gtest/gtest.h"
#include "tests/aws/awsds_async/test_driver.h"

namespace tv::aws::awsds::async {
namespace {

using testing::Instance;
using testing::Query;
using testing::Settings;

// The extra text lands inside the outer object after the meta key, so it has to begin with a
// comma.
std::string AsyncJSON(const std::string& extra = "") {
  return R"({"rawSql":"SELECT n FROM t","format":1,"meta":{"queryFlow":"async"})" + extra + "}";
}

TEST(AsyncConcurrencyTest, RacingFirstQueriesOpenTheMissingDefaultDatabaseOnce) {
  // The race exists only until the database is open, so each round needs a new instance.
  for (int round = 0; round < 5; ++round) {
    Instance inst(Settings(), true, /*fail_opens=*/1);  // not ready at creation
    constexpr int kCallers = 8;
    std::atomic<int> ready{0};
    std::atomic<int> errors{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] {
        // A spin barrier: each thread counts itself and then waits until all eight have arrived,
        // so that their first queries fall together.
        ++ready;
        while (ready.load() < kCallers) std::this_thread::yield();
        std::shared_ptr<backend::QueryDataResponse> resp;
        // A failure can show up in two places, as the error of the whole call or inside a single
        // response, and both are counted.
        if (inst.ds->QueryData(Context::Background(),
                               inst.Request({Query("A", AsyncJSON()), Query("B", AsyncJSON())}),
                               &resp)) {
          ++errors;
          return;
        }
        for (const auto& [ref, r] : resp->Responses) {
          if (r.Error) ++errors;
        }
      });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(inst.driver->opens(), 2);  // the failed one at creation, then exactly one
    // Eight callers send two queries each, so 16 starts show that no query was lost while the
    // database was being opened.
    EXPECT_EQ(inst.driver->default_db->starts(), 2 * kCallers);
  }
}

TEST(AsyncConcurrencyTest, BothPathsAtOnce) {
  Instance inst;
  inst.driver->default_db->SetRows({"n"}, {{int64_t{1}}, {int64_t{2}}, {int64_t{3}}});
  constexpr int kCallers = 6;
  constexpr int kRounds = 10;
  std::atomic<int> bad{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    // The caller number is captured by value because the loop goes on changing it. The rest is
    // captured by reference and stays alive until the joins below.
    callers.emplace_back([&, c] {
      for (int i = 0; i < kRounds; ++i) {
        std::vector<backend::DataQuery> qs;
        backend::HeaderMap headers;
        // Rotates the kind of request by caller and round: caller 0 goes through 0, 1, 2, 0 while
        // caller 1 goes through 1, 2, 0, 1, so the kinds overlap on the one instance.
        const int kind = (c + i) % 3;
        for (int q = 0; q < 4; ++q) {
          const std::string ref(1, static_cast<char>('A' + q));
          if (kind == 0) qs.push_back(Query(ref, AsyncJSON()));                        // start
          if (kind == 1) qs.push_back(Query(ref, AsyncJSON(R"(,"queryID":"done")")));  // read
          if (kind == 2) qs.push_back(Query(ref, AsyncJSON()));  // synchronous (alert)
        }
        if (kind == 2) headers["FromAlert"] = "true";
        std::shared_ptr<backend::QueryDataResponse> resp;
        // The order matters: the response is looked at only when the call returned no error.
        if (inst.ds->QueryData(Context::Background(), inst.Request(qs, headers), &resp) ||
            resp->Responses.size() != 4) {
          ++bad;
          return;
        }
        for (const auto& [ref, r] : resp->Responses) {
          if (r.Error || r.Frames.size() != 1) {
            ++bad;
            continue;
          }
          // Metadata and row count tell the paths apart. A start must say "started", a read by ID
          // must give the exact finished text and three rows, and a synchronous answer must have
          // three rows and no custom metadata.
          const std::string custom = r.Frames[0]->meta ? r.Frames[0]->meta->custom.bytes : "";
          const size_t rows = r.Frames[0]->Rows();
          if (kind == 0 && custom.find("\"started\"") == std::string::npos) ++bad;
          if (kind == 1 && (custom != R"({"queryID":"done","status":"finished"})" || rows != 3))
            ++bad;
          if (kind == 2 && (!custom.empty() || rows != 3)) ++bad;
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Both paths share the database opened at creation, so 60 requests add no further open.
  EXPECT_EQ(inst.driver->opens(), 1);
}

}  // namespace
}  // namespace tv::aws::awsds::async
