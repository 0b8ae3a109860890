// Shared executions against the stateful fake Athena service: concurrent callers of the same read
// share one start, one wait and one read of the rows and get the same frame as a lone caller;
// what differs in text, settings or kind of statement never shares; a caller that gives up
// leaves the others running and only the last one stops the execution; a failure reaches every
// caller and the next request starts afresh; the asynchronous flow shares IDs and counts its
// cancellations.
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "athena/api/executions.h"
#include "athena/api/timed_cache.h"
#include "athena/driver/driver.h"
#include "gtest/gtest.h"
#include "sdk/data/sqlutil/frame_from_rows.h"
#include "tests/athena/driver/all_types.h"
#include "tests/fakes/aws/athena_fixture.h"

namespace tv::athena::driver {
namespace {

using api::TimedCache;
using aws::testing::FakeAthenaSuite;

class SharedExecutionsTest : public FakeAthenaSuite {
 protected:
  // A driver of the instance whose executions are `executions`, on settings changed by edit.
  std::shared_ptr<Driver> NewDriver(
      const std::shared_ptr<api::Executions>& executions,
      const std::function<void(models::AthenaDataSourceSettings&)>& edit = nullptr) {
    auto s = std::make_shared<models::AthenaDataSourceSettings>();
    s->Catalog = "AwsDataCatalog";
    s->Database = "d1";
    s->WorkGroup = "primary";
    if (edit) edit(*s);
    auto d = New(Context::Background(),
                 std::make_shared<api::API>(NewClient(), s, nullptr, nullptr, executions));
    EXPECT_TRUE(d.ok()) << d.error().Text();
    return d.ok() ? d.value() : nullptr;
  }

  struct Answer {
    std::shared_ptr<data::Frame> frame;
    std::string error;
  };
  // Runs the query through a handle of the driver and reads its rows into a frame.
  static Answer Run(Driver& d, const Context& ctx, const std::string& sql) {
    auto db = d.OpenDB();
    if (!db.ok()) return {nullptr, db.error().Text()};
    auto rows = (*db)->QueryContext(ctx, sql);
    if (!rows.ok()) return {nullptr, rows.error().Text()};
    auto res = sqlutil::FrameFromRows(**rows, -1, {});
    (void)(*rows)->Close();
    if (res.err) return {nullptr, res.err.Text()};
    return {res.frame, ""};
  }

  // Runs n callers at once; caller i runs sql_of(i) on driver_of(i) with ctx_of(i).
  static std::vector<Answer> RunAll(int n, const std::function<Driver&(int)>& driver_of,
                                    const std::function<std::string(int)>& sql_of,
                                    const std::function<Context(int)>& ctx_of = nullptr) {
    std::vector<Answer> out(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        out[i] = Run(driver_of(i), ctx_of ? ctx_of(i) : Context::Background(), sql_of(i));
      });
    }
    for (auto& t : threads) t.join();
    return out;
  }
};

TEST_F(SharedExecutionsTest, ConcurrentCallersShareOneStartOneReadAndGetTheSameFrame) {
  // Every Athena type, over three pages.
  Script(absl::StrCat(R"({"queries": [{"sql": "SELECT all", "run_ms": 600, "page_size": 2, )",
                      testing::kAllTypesColumns, ", ", testing::kAllTypesRows, "}]}"));
  auto executions = std::make_shared<api::Executions>();
  // Two drivers of one instance (two connection entries with the same settings) share too.
  auto a = NewDriver(executions), b = NewDriver(executions);
  ASSERT_TRUE(a && b);
  constexpr int kCallers = 6;
  auto answers = RunAll(
      kCallers, [&](int i) -> Driver& { return i % 2 ? *a : *b; },
      [](int) { return std::string("SELECT all"); });
  EXPECT_EQ(Requests("StartQueryExecution").size(), 1u);
  const size_t pages = Requests("GetQueryResults").size();
  EXPECT_EQ(pages, 3u);
  EXPECT_EQ(executions->Size(), 0u);  // nothing left behind

  // A lone caller afterwards starts anew and reads the same frame on the typed path.
  auto alone = Run(*a, Context::Background(), "SELECT all");
  ASSERT_EQ(alone.error, "");
  EXPECT_EQ(Requests("StartQueryExecution").size(), 2u);
  for (const Answer& got : answers) {
    ASSERT_EQ(got.error, "");
    ASSERT_EQ(got.frame->fields.size(), alone.frame->fields.size());
    EXPECT_EQ(got.frame->Rows(), 4u);
    for (size_t k = 0; k < got.frame->fields.size(); ++k) {
      EXPECT_TRUE(got.frame->fields[k]->Equals(*alone.frame->fields[k]))
          << got.frame->fields[k]->name;
    }
  }
}

TEST_F(SharedExecutionsTest, DifferentTextSettingsOrWritesNeverShare) {
  Script(R"({"queries": [{"run_ms": 400, "columns": [{"Name": "n", "Type": "bigint"}],
      "rows": [["1"]]}]})");
  auto executions = std::make_shared<api::Executions>();
  auto base = NewDriver(executions);
  auto other_db = NewDriver(executions, [](auto& s) { s.Database = "d2"; });
  auto other_wg = NewDriver(executions, [](auto& s) { s.WorkGroup = "other"; });
  auto reuse = NewDriver(executions, [](auto& s) {
    s.ResultReuseEnabled = true;
    s.ResultReuseMaxAgeInMinutes = 5;
  });
  auto other_instance = NewDriver(std::make_shared<api::Executions>());
  struct Case {
    const char* name;
    Driver* second;
    std::string first_sql, second_sql;
  };
  const Case cases[] = {
      {"text", base.get(), "SELECT 1", "SELECT 1 "},
      {"database", other_db.get(), "SELECT 1", "SELECT 1"},
      {"workgroup", other_wg.get(), "SELECT 1", "SELECT 1"},
      {"result reuse", reuse.get(), "SELECT 1", "SELECT 1"},
      {"instance", other_instance.get(), "SELECT 1", "SELECT 1"},
      {"insert", base.get(), "INSERT INTO t SELECT 1", "INSERT INTO t SELECT 1"},
      {"ctas", base.get(), "CREATE TABLE t2 AS SELECT 1", "CREATE TABLE t2 AS SELECT 1"},
      {"unload", base.get(), "UNLOAD (SELECT 1) TO 's3://b/'", "UNLOAD (SELECT 1) TO 's3://b/'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script(R"({"workgroups": {"primary": "Athena engine version 3",
        "other": "Athena engine version 3"}, "queries": [{"run_ms": 400,
        "columns": [{"Name": "n", "Type": "bigint"}], "rows": [["1"]]}]})");
    auto answers = RunAll(
        2, [&](int i) -> Driver& { return i == 0 ? *base : *c.second; },
        [&](int i) { return i == 0 ? c.first_sql : c.second_sql; });
    EXPECT_EQ(answers[0].error, "");
    EXPECT_EQ(answers[1].error, "");
    EXPECT_EQ(Requests("StartQueryExecution").size(), 2u);
  }
}

TEST_F(SharedExecutionsTest, ACallerThatGivesUpLeavesAndTheLastOneStops) {
  Script(R"({"queries": [{"sql": "SELECT slow", "run_ms": 1500,
      "columns": [{"Name": "n", "Type": "bigint"}], "rows": [["7"]]}]})");
  auto executions = std::make_shared<api::Executions>();
  auto d = NewDriver(executions);
  ASSERT_TRUE(d);
  // Caller 0 is cancelled, caller 1 reaches its deadline, caller 2 waits for the result.
  // Plain variables: lambdas below use them.
  auto cancelled_pair = Context::Background().WithCancel();
  const Context cancelled = cancelled_pair.first;
  const Context::CancelFunc cancel = cancelled_pair.second;
  auto late_pair = Context::Background().WithTimeout(std::chrono::milliseconds(500));
  const Context late = late_pair.first;
  const Context::CancelFunc cancel_late = late_pair.second;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  auto answers = RunAll(
      3, [&](int) -> Driver& { return *d; }, [](int) { return std::string("SELECT slow"); },
      [&](int i) { return i == 0   ? cancelled
                          : i == 1 ? late
                                   : Context::Background(); });
  canceller.join();
  cancel_late();
  EXPECT_EQ(answers[0].error, "context canceled");
  EXPECT_EQ(answers[1].error, "context deadline exceeded");
  ASSERT_EQ(answers[2].error, "");
  EXPECT_EQ(answers[2].frame->Rows(), 1u);
  EXPECT_EQ(Requests("StartQueryExecution").size(), 1u);
  EXPECT_EQ(Requests("StopQueryExecution").size(), 0u);

  // All of them give up: the last one to leave stops the execution, once.
  Script(R"({"queries": [{"sql": "SELECT slow", "run_ms": 5000}]})");
  auto all_pair = Context::Background().WithCancel();
  const Context all = all_pair.first;
  const Context::CancelFunc cancel_all = all_pair.second;
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    cancel_all();
  });
  answers = RunAll(
      3, [&](int) -> Driver& { return *d; }, [](int) { return std::string("SELECT slow"); },
      [&](int) { return all; });
  later.join();
  for (const Answer& a : answers) EXPECT_EQ(a.error, "context canceled");
  EXPECT_EQ(Requests("StartQueryExecution").size(), 1u);
  EXPECT_EQ(Requests("StopQueryExecution").size(), 1u);
  EXPECT_EQ(executions->Size(), 0u);
}

TEST_F(SharedExecutionsTest, AFailureReachesEveryCallerAndTheNextRequestStartsAfresh) {
  Script(R"({"queries": [{"sql": "SELECT broken", "states": ["RUNNING", "RUNNING", "FAILED"],
      "reason": "HIVE_CURSOR_ERROR: failed", "error_category": 1}]})");
  auto executions = std::make_shared<api::Executions>();
  auto d = NewDriver(executions);
  ASSERT_TRUE(d);
  auto answers = RunAll(
      4, [&](int) -> Driver& { return *d; }, [](int) { return std::string("SELECT broken"); });
  for (const Answer& a : answers) EXPECT_EQ(a.error, "HIVE_CURSOR_ERROR: failed");
  EXPECT_EQ(Requests("StartQueryExecution").size(), 1u);

  auto again = Run(*d, Context::Background(), "SELECT broken");
  EXPECT_EQ(again.error, "HIVE_CURSOR_ERROR: failed");
  EXPECT_EQ(Requests("StartQueryExecution").size(), 2u);

  // A refused start fails every caller that waited for it, with the service's error.
  Script(R"({"queries": [{"sql": "SELECT refused", "start_error": {"code":
      "InvalidRequestException", "message": "bad query", "status": 400}}],
      "faults": [{"target": "StartQueryExecution", "delay_ms": 300}]})");
  answers = RunAll(
      3, [&](int) -> Driver& { return *d; }, [](int) { return std::string("SELECT refused"); });
  for (const Answer& a : answers) EXPECT_EQ(a.error, answers[0].error);
  EXPECT_NE(answers[0].error.find("bad query"), std::string::npos) << answers[0].error;
  EXPECT_EQ(Requests("StartQueryExecution").size(), 1u);
  EXPECT_EQ(executions->Size(), 0u);
}

TEST_F(SharedExecutionsTest, TheAsynchronousFlowSharesIDsAndCountsItsCancellations) {
  Script(R"({"queries": [{"sql": "SELECT async", "run_ms": 5000}]})");
  auto executions = std::make_shared<api::Executions>();
  auto d = NewDriver(executions);
  ASSERT_TRUE(d);
  auto db = d->GetAsyncDB();
  ASSERT_TRUE(db.ok());
  const Context ctx = Context::Background();
  auto first = (*db)->StartQuery(ctx, "SELECT async", {});
  auto second = (*db)->StartQuery(ctx, "SELECT async", {});
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(Requests("StartQueryExecution").size(), 1u);

  // The cancel route goes through another API client of the instance: the first cancellation
  // only leaves, the last one stops the execution.
  auto settings = std::make_shared<models::AthenaDataSourceSettings>(
      std::dynamic_pointer_cast<AsyncDB>(*db)->API()->settings());
  api::API route(NewClient(), settings, nullptr, nullptr, executions);
  EXPECT_FALSE(route.Leave(*first));
  EXPECT_EQ(Requests("StopQueryExecution").size(), 0u);
  EXPECT_FALSE((*db)->CancelQuery(ctx, *second));
  ASSERT_EQ(Requests("StopQueryExecution").size(), 1u);
  EXPECT_EQ(Requests("StopQueryExecution")[0].Str("/QueryExecutionId"), *first);

  // After a stop the next start is a new execution; reading the rows ends a caller's hold.
  auto third = (*db)->StartQuery(ctx, "SELECT async", {});
  ASSERT_TRUE(third.ok());
  EXPECT_NE(*third, *first);
  EXPECT_EQ(executions->Size(), 2u);  // by text and by ID
}

// ---- the result cache ----

TEST(TimedCacheTest, LeastRecentlyUsedFirstOutWithinTheBound) {
  TimedCache<int> cache(100);
  const auto now = TimedCache<int>::Clock::now();
  const auto ttl = std::chrono::seconds(10);
  EXPECT_TRUE(cache.Put("a", 1, 20, ttl, now));
  EXPECT_TRUE(cache.Put("b", 2, 20, ttl, now));
  EXPECT_TRUE(cache.Put("c", 3, 20, ttl, now));
  EXPECT_FALSE(cache.Put("big", 4, 26, ttl, now));  // more than a quarter of the bound
  EXPECT_EQ(cache.Get("a", now), 1);                // a is now the most recently used
  EXPECT_TRUE(cache.Put("d", 5, 25, ttl, now));
  EXPECT_TRUE(cache.Put("e", 6, 25, ttl, now));  // 110 > 100: b goes
  EXPECT_LE(cache.Bytes(), 100u);
  EXPECT_EQ(cache.Get("b", now), std::nullopt);
  EXPECT_EQ(cache.Get("a", now), 1);
  EXPECT_EQ(cache.Get("c", now), 3);
  // Expired entries are never answered, and free their bytes.
  EXPECT_EQ(cache.Get("a", now + ttl), std::nullopt);
  EXPECT_EQ(cache.Bytes(), 70u);
  EXPECT_FALSE(cache.Put("zero", 1, 1, std::chrono::seconds(0), now));
}

TEST_F(SharedExecutionsTest, KeptResultsAnswerWithinTheirTimeAndNeverForWrites) {
  Script(R"({"queries": [{"sql_re": "", "run_ms": 50, "statistics": {"DataScannedInBytes": 42},
      "columns": [{"Name": "n", "Type": "bigint"}], "rows": [["1"], ["2"]]}]})");
  auto executions = std::make_shared<api::Executions>();
  auto d = NewDriver(executions, [](auto& s) { s.CacheTTL = absl::Milliseconds(700); });
  ASSERT_TRUE(d);
  auto first = Run(*d, Context::Background(), "SELECT kept");
  ASSERT_EQ(first.error, "");
  const std::string id =
      Requests("StartQueryExecution").size() == 1
          ? Requests("BatchGetQueryExecution").at(0).Str("/QueryExecutionIds/0").value_or("")
          : "";
  const size_t calls = Requests().size();

  // Within the time: no call at all, the same rows, the original statistics and a notice.
  auto db = d->OpenDB();
  ASSERT_TRUE(db.ok());
  auto rows = (*db)->QueryContext(Context::Background(), "SELECT kept");
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  auto again = sqlutil::FrameFromRows(**rows, -1, {});
  ASSERT_FALSE(again.err);
  data::Frames frames{again.frame};
  sqlutil::AddQueryReport((*rows)->driver_rows(), &frames);
  (void)(*rows)->Close();
  EXPECT_EQ(Requests().size(), calls);
  EXPECT_TRUE(again.frame->fields[0]->Equals(*first.frame->fields[0]));
  ASSERT_TRUE(again.frame->meta);
  ASSERT_EQ(again.frame->meta->notices.size(), 1u);
  const data::Notice& notice = again.frame->meta->notices[0];
  EXPECT_EQ(notice.severity, data::NoticeSeverityInfo);
  EXPECT_TRUE(notice.text.starts_with("Answered from the plugin's cache (result of "))
      << notice.text;
  EXPECT_TRUE(notice.text.ends_with(" UTC, query ID " + id + ")")) << notice.text;
  ASSERT_FALSE(again.frame->meta->stats.empty());
  EXPECT_EQ(again.frame->meta->stats[0].display_name, "Data scanned");
  EXPECT_EQ(again.frame->meta->stats[0].value, 42);

  // The asynchronous flow: the kept result's ID, finished at once, and its rows.
  auto async = d->GetAsyncDB();
  ASSERT_TRUE(async.ok());
  auto started = (*async)->StartQuery(Context::Background(), "SELECT kept", {});
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(*started, id);
  auto status = (*async)->QueryStatus(Context::Background(), *started);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, aws::sql::api::QueryStatus::kFinished);
  auto async_rows = (*async)->GetRows(Context::Background(), *started);
  ASSERT_TRUE(async_rows.ok());
  EXPECT_EQ(Requests().size(), calls);

  // Past the time: a new execution.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  ASSERT_EQ(Run(*d, Context::Background(), "SELECT kept").error, "");
  EXPECT_EQ(Requests("StartQueryExecution").size(), 2u);

  // Writes are never kept (nor shared); another instance keeps its own results.
  for (int i = 0; i < 2; ++i) (void)Run(*d, Context::Background(), "INSERT INTO t SELECT 1");
  EXPECT_EQ(Requests("StartQueryExecution").size(), 4u);
  auto other = NewDriver(std::make_shared<api::Executions>(),
                         [](auto& s) { s.CacheTTL = absl::Minutes(1); });
  ASSERT_EQ(Run(*other, Context::Background(), "SELECT kept").error, "");
  EXPECT_EQ(Requests("StartQueryExecution").size(), 5u);
}

TEST_F(SharedExecutionsTest, AResultLargerThanAQuarterOfTheBoundIsNotKept) {
  const std::string big(300 * 1024, 'x');
  Script(absl::StrCat(R"({"queries": [{"columns": [{"Name": "s", "Type": "varchar"}],
      "rows": [[")",
                      big, R"("]]}]})"));
  auto d = NewDriver(std::make_shared<api::Executions>(), [](auto& s) {
    s.CacheTTL = absl::Minutes(1);
    s.CacheMaxMB = 1;
  });
  ASSERT_TRUE(d);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Run(*d, Context::Background(), "SELECT big").error, "");
  EXPECT_EQ(Requests("StartQueryExecution").size(), 2u);
}

// SHOW and DESCRIBE are kept for "metadataCacheTTL" (on by default), and not when it is zero.
TEST_F(SharedExecutionsTest, ShowAndDescribeAreKeptForTheMetadataTime) {
  Script(R"({"queries": [{"columns": [{"Name": "tab_name", "Type": "string"}],
      "statement_type": "DDL", "rows": [["t1"]]}]})");
  auto d = NewDriver(std::make_shared<api::Executions>());
  ASSERT_TRUE(d);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Run(*d, Context::Background(), "SHOW TABLES").error, "");
  EXPECT_EQ(Requests("StartQueryExecution").size(), 1u);
  auto off = NewDriver(std::make_shared<api::Executions>(),
                       [](auto& s) { s.MetadataCacheTTL = absl::ZeroDuration(); });
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Run(*off, Context::Background(), "SHOW TABLES").error, "");
  EXPECT_EQ(Requests("StartQueryExecution").size(), 3u);
}

// ---- the client request token ----

// With a window, two processes (two instances) that start the same query in it get one
// execution from the service; without one, tokens are random. An execution that the token names
// and that was stopped is not used.
TEST_F(SharedExecutionsTest, TheTokenIsDerivedOnlyWithAWindowAndAStoppedAnswerStartsAnew) {
  Script(R"({"queries": [{"run_ms": 300, "columns": [{"Name": "n", "Type": "bigint"}],
      "rows": [["1"]]}]})");
  auto aligned = [](auto& s) { s.TimeAlignment = absl::Hours(1); };
  auto one = NewDriver(std::make_shared<api::Executions>(), aligned);
  auto two = NewDriver(std::make_shared<api::Executions>(), aligned);
  ASSERT_TRUE(one && two);
  auto answers = RunAll(
      2, [&](int i) -> Driver& { return i == 0 ? *one : *two; },
      [](int) { return std::string("SELECT windowed"); });
  ASSERT_EQ(answers[0].error, "");
  ASSERT_EQ(answers[1].error, "");
  auto starts = Requests("StartQueryExecution");
  ASSERT_EQ(starts.size(), 2u);
  const std::string token = starts[0].Str("/ClientRequestToken").value_or("");
  EXPECT_EQ(token, starts[1].Str("/ClientRequestToken"));
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(
      token,
      api::DerivedClientRequestToken(
          api::SharingKey(std::dynamic_pointer_cast<AsyncDB>(*one->GetAsyncDB())->API()->settings(),
                          "SELECT windowed"),
          absl::Hours(1), absl::Now()));
  std::set<std::string> ids;
  for (const auto& r : Requests("BatchGetQueryExecution")) {
    ids.insert(r.Str("/QueryExecutionIds/0").value_or(""));
  }
  EXPECT_EQ(ids.size(), 1u);

  // Stopped by one process: the other's start with the same token starts anew.
  Script(R"({"queries": [{"run_ms": 5000}]})");
  auto async_one = *one->GetAsyncDB();
  auto stopped = async_one->StartQuery(Context::Background(), "SELECT stopped", {});
  ASSERT_TRUE(stopped.ok());
  ASSERT_FALSE(async_one->CancelQuery(Context::Background(), *stopped));
  auto fresh = (*two->GetAsyncDB())->StartQuery(Context::Background(), "SELECT stopped", {});
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(*fresh, *stopped);
  starts = Requests("StartQueryExecution");
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0].Str("/ClientRequestToken"), starts[1].Str("/ClientRequestToken"));
  EXPECT_NE(starts[1].Str("/ClientRequestToken"), starts[2].Str("/ClientRequestToken"));

  // Without a window: a new token each time.
  Script(R"({"queries": [{"run_ms": 5000}]})");
  auto plain = NewDriver(std::make_shared<api::Executions>());
  auto plain_db = *plain->GetAsyncDB();
  auto p1 = plain_db->StartQuery(Context::Background(), "SELECT plain", {});
  ASSERT_TRUE(p1.ok());
  ASSERT_FALSE(plain_db->CancelQuery(Context::Background(), *p1));
  auto p2 = plain_db->StartQuery(Context::Background(), "SELECT plain", {});
  ASSERT_TRUE(p2.ok());
  starts = Requests("StartQueryExecution");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_NE(starts[0].Str("/ClientRequestToken"), starts[1].Str("/ClientRequestToken"));
  ASSERT_FALSE(plain_db->CancelQuery(Context::Background(), *p2));
}

}  // namespace
}  // namespace tv::athena::driver
