// QueryData end to end on one instance over SQLite: shaping by format, macros, per-query errors,
// crashed tasks, the row limit and the retry and timeout paths.
#include "sqlframework/datasource.h"

#include <cstdlib>
#include <stdexcept>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/config/config.h"
#include "sdk/data/frame.h"
#include "test_util.h"

namespace tv::sqlitetest {
namespace {

using sqlframework::SQLDatasource;
using ::testing::HasSubstr;

// The driver is kept beside the datasource so that a test can set hooks on it and count its
// connects.
struct Instance {
  std::shared_ptr<SqliteDatasource> driver;
  std::shared_ptr<SQLDatasource> ds;
};

// Builds a datasource over SQLite and initialises it with the given settings. Pass a driver to set
// hooks on it or to use a subclass. The returned ds is the object that NewDatasource was called
// on, and the queries run on it. A failure is recorded with EXPECT, since ASSERT cannot be used in
// a function that returns a value.
Instance NewTestInstance(const backend::DataSourceInstanceSettings& s,
                         std::shared_ptr<SqliteDatasource> driver = nullptr,
                         const Context& ctx = Context::Background()) {
  if (!driver) driver = std::make_shared<SqliteDatasource>();
  auto ds = sqlframework::NewDatasource(driver);
  ds->Completable = driver;
  auto inst = ds->NewDatasource(ctx, s);
  EXPECT_TRUE(inst.ok()) << inst.error().Text();
  return {driver, ds};
}

// Sends all queries in one request and returns the response. The call's own error is dropped when
// call_err is null, so a test that cares about it has to pass a pointer; errors of single queries
// are found in the response.
std::shared_ptr<backend::QueryDataResponse> RunQueries(SQLDatasource& ds,
                                                       std::vector<backend::DataQuery> queries,
                                                       Error* call_err = nullptr,
                                                       const Context& ctx = Context::Background()) {
  backend::QueryDataRequest req;
  req.Queries = std::move(queries);
  std::shared_ptr<backend::QueryDataResponse> resp;
  Error err = ds.QueryData(ctx, req, &resp);
  if (call_err) *call_err = err;
  return resp;
}

TEST(QueryDataTest, TableQueryTypesEveryDeclaredKind) {
  TempDB db(SampleSchema());
  auto inst = NewTestInstance(Settings(db.path()));
  auto resp = RunQueries(*inst.ds, {Query("A", R"({"rawSql":"SELECT * FROM people ORDER BY id",
                                            "format":"table"})")});
  const auto& r = resp->Responses.at("A");
  ASSERT_FALSE(r.Error) << r.Error.Text();
  // The source reads "plugin" on a successful answer as well, so it says something about a failure
  // only when Error is set.
  EXPECT_EQ(r.ErrorSource.String(), "plugin");
  ASSERT_EQ(r.Frames.size(), 1u);
  const data::Frame& f = *r.Frames[0];
  EXPECT_EQ(f.name, "A");
  EXPECT_EQ(f.meta->preferred_visualization, "table");
  EXPECT_EQ(f.meta->executed_query_string, "SELECT * FROM people ORDER BY id");
  ASSERT_EQ(f.fields.size(), 5u);
  EXPECT_EQ(f.fields[0]->Type(), data::FieldTypeNullableInt64);
  EXPECT_EQ(f.fields[1]->Type(), data::FieldTypeNullableString);
  // SQLite has no storage class for booleans or times, so the stored values alone could not give
  // these two field types.
  EXPECT_EQ(f.fields[2]->Type(), data::FieldTypeNullableBool);
  EXPECT_EQ(f.fields[3]->Type(), data::FieldTypeNullableTime);
  EXPECT_EQ(f.fields[4]->Type(), data::FieldTypeNullableString);  // BLOB: default rules
  ASSERT_EQ(f.Rows(), 3u);
  // At takes the field first and the row second: At(1, 0) is the name in the first row, and At(1,
  // 2) the one in the third.
  EXPECT_EQ(data::ValueString(f.At(1, 0)), "ann");
  EXPECT_TRUE(f.NilAt(1, 2));
  EXPECT_EQ(std::get<std::optional<bool>>(f.At(2, 0)), std::optional<bool>(true));
  EXPECT_EQ(std::get<std::optional<data::Time>>(f.At(3, 1))->instant,
            absl::FromUnixSeconds(946782245));  // 2000-01-02 03:04:05 UTC
  EXPECT_EQ(std::get<std::optional<data::Time>>(f.At(3, 0))->instant, absl::UnixEpoch());
  EXPECT_EQ(data::ValueString(f.At(4, 1)), "x");
}

TEST(QueryDataTest, EmptyResultsByFormat) {
  TempDB db(SampleSchema());
  auto inst = NewTestInstance(Settings(db.path()));
  // No metric is above 100, so the statement is valid and returns columns without rows.
  const std::string sql = "SELECT * FROM metrics WHERE value > 100";
  auto resp =
      RunQueries(*inst.ds, {Query("T", R"({"rawSql":")" + sql + R"(","format":"table"})"),
                            Query("S", R"({"rawSql":")" + sql + R"(","format":"timeseries"})"),
                            Query("M", R"({"rawSql":")" + sql + R"(","format":"multi"})")});
  // A table without rows is a frame without rows.
  const auto& t = resp->Responses.at("T");
  ASSERT_FALSE(t.Error);
  ASSERT_EQ(t.Frames.size(), 1u);
  // The columns are known without any row, so all three fields are present.
  EXPECT_EQ(t.Frames[0]->fields.size(), 3u);
  EXPECT_EQ(t.Frames[0]->Rows(), 0u);
  // Series without rows give the error frame and no error.
  for (const char* ref : {"S", "M"}) {
    const auto& r = resp->Responses.at(ref);
    EXPECT_FALSE(r.Error) << ref << ": " << r.Error.Text();
    ASSERT_EQ(r.Frames.size(), 1u) << ref;
    EXPECT_EQ(r.Frames[0]->name, ref);
    // The frame has no fields, but it still carries the statement that was run.
    EXPECT_TRUE(r.Frames[0]->fields.empty());
    EXPECT_EQ(r.Frames[0]->meta->executed_query_string, sql);
  }
}

TEST(QueryDataTest, TimeSeriesIsWidenedWithTheNullFillOfTheDriver) {
  TempDB db(SampleSchema());
  auto inst = NewTestInstance(Settings(db.path()));
  // The query names no format, and the checks below show that it is then treated as a time series.
  auto resp = RunQueries(
      *inst.ds,
      {Query("A", R"({"rawSql":"SELECT time, host, value FROM metrics ORDER BY time"})")});
  const auto& r = resp->Responses.at("A");
  ASSERT_FALSE(r.Error) << r.Error.Text();
  ASSERT_EQ(r.Frames.size(), 1u);
  const data::Frame& f = *r.Frames[0];
  EXPECT_EQ(f.meta->type, "timeseries-wide");
  EXPECT_EQ(f.meta->preferred_visualization, "graph");
  ASSERT_EQ(f.fields.size(), 3u);  // time, value{host=a}, value{host=b}
  // Four points at three times for two hosts leave 3 * 2 - 4 = 2 gaps, one in each value field,
  // checked below.
  ASSERT_EQ(f.Rows(), 3u);
  EXPECT_EQ(f.fields[1]->labels->at("host"), "a");
  EXPECT_TRUE(f.NilAt(1, 2));  // host a has no point at 00:02: null fill
  EXPECT_TRUE(f.NilAt(2, 1));

  // A query's own fill mode wins over the driver's.
  resp = RunQueries(*inst.ds,
                    {Query("B", R"({"rawSql":"SELECT time, host, value FROM metrics ORDER BY time",
                                       "fillMode":{"mode":2,"value":-1}})")});
  // The cell for host a at the third time was null above and now holds -1, the value from the
  // query.
  const data::Frame& g = *resp->Responses.at("B").Frames[0];
  EXPECT_EQ(data::ValueString(g.At(1, 2)), "-1");
}

TEST(QueryDataTest, MultiSplitsPerSeriesAndRefusesNullTimes) {
  TempDB db(SampleSchema());
  auto inst = NewTestInstance(Settings(db.path()));
  auto resp = RunQueries(
      *inst.ds, {Query("A", R"({"rawSql":"SELECT time, host, value FROM metrics ORDER BY time",
                                            "format":"multi"})")});
  const auto& r = resp->Responses.at("A");
  ASSERT_FALSE(r.Error) << r.Error.Text();
  // One frame for each host.
  ASSERT_EQ(r.Frames.size(), 2u);
  for (const auto& f : r.Frames) {
    EXPECT_EQ(f->meta->type, "timeseries-multi");
    ASSERT_EQ(f->fields.size(), 2u);
    // The time field is not nullable here, unlike in a table, which is why a null time cannot be
    // accepted further down.
    EXPECT_EQ(f->fields[0]->Type(), data::FieldTypeTime);
  }
  // The rows add up to the four stored points, so this format fills no gaps; the wide frame has
  // six cells for the same data.
  EXPECT_EQ(r.Frames[0]->Rows() + r.Frames[1]->Rows(), 4u);

  resp = RunQueries(
      *inst.ds,
      {Query("N",
             R"({"rawSql":"SELECT time, host, value FROM metrics UNION ALL SELECT NULL, 'c', 1.0",
                                       "format":"multi"})")});
  const auto& n = resp->Responses.at("N");
  // A single row with a null time fails the whole query, although the other rows could be split.
  ASSERT_TRUE(n.Error);
  EXPECT_EQ(n.Error.Text(),
            "can not convert to wide series, input has null time values: Could not process SQL "
            "results");
  EXPECT_EQ(n.ErrorSource.String(), "plugin");
}

TEST(QueryDataTest, MacrosAreExpandedAndTheirErrorsAreDownstream) {
  TempDB db(SampleSchema());
  auto inst = NewTestInstance(Settings(db.path()));
  // The first query is well formed, the second never closes its bracket, and the third passes two
  // arguments to a macro that takes one.
  auto resp = RunQueries(
      *inst.ds,
      {Query(
           "A",
           R"({"rawSql":"SELECT time, value, $__interval_ms AS ms FROM metrics WHERE $__timeFilter(time) AND host = 'a'",
                      "format":"table"})"),
       Query("B", R"({"rawSql":"SELECT $__timeFilter(time FROM metrics"})"),
       Query("C", R"({"rawSql":"SELECT $__timeFilter(a, b) FROM metrics"})")});
  const auto& a = resp->Responses.at("A");
  ASSERT_FALSE(a.Error) << a.Error.Text();
  // The frame reports the statement after expansion, so the interval and both ends of the time
  // range can be read from it.
  EXPECT_THAT(a.Frames[0]->meta->executed_query_string,
              HasSubstr("30000 AS ms FROM metrics WHERE time >= "
                        "'2024-01-01T00:00:00Z' AND time <= '2024-01-01T01:00:00Z'"));
  EXPECT_EQ(a.Frames[0]->Rows(), 2u);

  const auto& b = resp->Responses.at("B");
  EXPECT_EQ(b.Error.Text(),
            "Could not apply macros: failed to parse macro arguments (missing close bracket?)");
  EXPECT_EQ(b.ErrorSource.String(), "downstream");
  // A query that fails at the macro step still answers with a frame, though one without fields.
  ASSERT_EQ(b.Frames.size(), 1u);
  EXPECT_TRUE(b.Frames[0]->fields.empty());
  const auto& c = resp->Responses.at("C");
  EXPECT_THAT(c.Error.Text(), HasSubstr("Could not apply macros: unexpected number of arguments"));
  EXPECT_EQ(c.ErrorSource.String(), "downstream");
}

TEST(QueryDataTest, OneFailingQueryLeavesTheOthersIntact) {
  TempDB db(SampleSchema());
  auto inst = NewTestInstance(Settings(db.path()));
  Error call_err;
  auto resp =
      RunQueries(*inst.ds,
                 {Query("ok", R"({"rawSql":"SELECT id FROM people","format":"table"})"),
                  Query("bad", R"({"rawSql":"SELECT * FROM nosuchtable","format":"table"})"),
                  Query("json", R"({"rawSql": 5})")},
                 &call_err);
  // The call itself succeeds even though two of the three queries fail; their errors are found
  // only in the responses.
  EXPECT_FALSE(call_err);  // Errors is off
  ASSERT_EQ(resp->Responses.size(), 3u);
  EXPECT_EQ(resp->Responses.at("ok").Frames[0]->Rows(), 3u);
  const auto& bad = resp->Responses.at("bad");
  EXPECT_EQ(bad.Error.Text(), "error querying the database: no such table: nosuchtable");
  // The driver's text is appended to a wrapper error that can still be found with Is, so callers
  // need not compare texts.
  EXPECT_TRUE(Is(bad.Error, sqlframework::ErrorQuery()));
  EXPECT_EQ(bad.ErrorSource.String(), "plugin");
  // The status stays at zero on a failed query.
  EXPECT_EQ(bad.Status.value(), 0);
  EXPECT_EQ(bad.Frames[0]->meta->executed_query_string, "SELECT * FROM nosuchtable");
  // A query model that cannot be read counts as the plugin's error, without frames.
  const auto& js = resp->Responses.at("json");
  // The model wants a string for rawSql and gets the number 5, so this query fails before any SQL
  // is run.
  EXPECT_THAT(js.Error.Text(), HasSubstr("error unmarshaling query JSON to the Query Model"));
  EXPECT_EQ(js.ErrorSource.String(), "plugin");
  EXPECT_TRUE(js.Frames.empty());
}

TEST(QueryDataTest, RequestShapes) {
  TempDB db(SampleSchema());
  // With Errors on, the call error joins every failed query's error.
  auto inst = NewTestInstance(Settings(db.path(), R"("errors":true)"));
  Error call_err;
  auto resp = RunQueries(*inst.ds,
                         {Query("A", R"({"rawSql":"SELECT * FROM nope1"})"),
                          Query("B", R"({"rawSql":"SELECT * FROM nope2"})")},
                         &call_err);
  ASSERT_TRUE(call_err);
  // The joined text has one line for each failed query, in the order of the request.
  EXPECT_EQ(call_err.Text(),
            "error querying the database: no such table: nope1\nerror querying the database: no "
            "such table: nope2");
  // The responses are filled in even when the call returns an error.
  EXPECT_EQ(resp->Responses.size(), 2u);

  // No queries: an empty answer. The same refId twice: both run, one entry remains.
  EXPECT_TRUE(RunQueries(*inst.ds, {})->Responses.empty());
  // The responses are keyed by refId, so the two answers share one entry. Which of them stays is
  // not checked.
  resp = RunQueries(*inst.ds, {Query("A", R"({"rawSql":"SELECT 1","format":"table"})"),
                               Query("A", R"({"rawSql":"SELECT 2","format":"table"})")});
  ASSERT_EQ(resp->Responses.size(), 1u);
  EXPECT_FALSE(resp->Responses.at("A").Error);
}

TEST(QueryDataTest, ForwardedHeadersReachTheDriverInTheConnectionArguments) {
  TempDB db(SampleSchema());
  auto driver = std::make_shared<SqliteDatasource>();
  auto ds = sqlframework::NewDatasource(driver);
  // This has to be on for the query's arguments to open a handle of their own; the helper above
  // leaves it off, so the datasource is built by hand.
  ds->EnableMultipleConnections = true;
  ASSERT_TRUE(
      ds->NewDatasource(Context::Background(), Settings(db.path(), R"("forwardHeaders":true)"))
          .ok());
  std::mutex mu;
  std::vector<std::string> connect_args;
  // The hook is set after NewDatasource, so the first connect of the default handle is not
  // recorded and exactly one connect is expected below.
  driver->SetHook([&](const Context&, const std::string& op, const std::string& args) {
    std::lock_guard<std::mutex> l(mu);
    // For a connect, the last hook argument holds the connection arguments.
    if (op == "connect") connect_args.push_back(args);
    return Error();
  });
  backend::QueryDataRequest req;
  backend::SetHTTPHeader(&req.Headers, "X-Id", "7");
  req.Queries = {Query(
      "A", R"({"rawSql":"SELECT id FROM people","format":"table","connectionArgs":{"db":"x"}})")};
  std::shared_ptr<backend::QueryDataResponse> resp;
  ASSERT_FALSE(ds->QueryData(Context::Background(), req, &resp));
  EXPECT_FALSE(resp->Responses.at("A").Error);
  // The list is read without the lock because QueryData has returned and its query is finished.
  ASSERT_EQ(connect_args.size(), 1u);
  // The headers are added under a key of their own beside the query's "db" argument, each name
  // with a list of values.
  EXPECT_EQ(connect_args[0], R"({"db":"x","tavolin-http-headers":{"X-Id":["7"]}})");
}

// A driver whose query hook throws for one refId.
class ThrowingDriver final : public SqliteDatasource, public sqlframework::QueryMutator {
 public:
  // The exception leaves from inside the query's own task; every other query passes through
  // unchanged.
  std::pair<Context, backend::DataQuery> MutateQuery(const Context& ctx,
                                                     const backend::DataQuery& q) override {
    if (q.RefID == "boom") throw std::runtime_error("exploded");
    return {ctx, q};
  }
};

TEST(QueryDataTest, ACrashedTaskAnswersOnlyItsOwnQuery) {
  TempDB db(SampleSchema());
  LogCapture logs;
  auto inst = NewTestInstance(Settings(db.path()), std::make_shared<ThrowingDriver>());
  auto resp = RunQueries(*inst.ds, {Query("boom", R"({"rawSql":"SELECT 1"})"),
                                    Query("fine", R"({"rawSql":"SELECT id FROM people",
                                               "format":"table"})")});
  const auto& boom = resp->Responses.at("boom");
  // The text of the exception becomes part of the query's error.
  EXPECT_EQ(boom.Error.Text(), "SQL datasource query execution panic: exploded");
  EXPECT_EQ(boom.ErrorSource.String(), "plugin");
  EXPECT_TRUE(boom.Frames.empty());
  // The second query shares the request with the crashed one and still returns its three rows.
  EXPECT_EQ(resp->Responses.at("fine").Frames[0]->Rows(), 3u);
  // The log entry names the refId, which tells a maintainer which query crashed.
  EXPECT_EQ(logs.Count("\"panic\":\"exploded\",\"refID\":\"boom\""), 1);
  EXPECT_EQ(logs.Count("Panic stack trace"), 1);
}

TEST(RowLimitTest, Resolution) {
  TempDB db(SampleSchema());
  // Builds a new datasource for each call and returns the limit it settled on. Row limiting is
  // switched on by calling SetDefaultRowLimit, so with enable false the fallback is ignored. A
  // result of -1 means no limit.
  auto limit_of = [&](const std::string& extra, bool enable, int64_t fallback, const Context& ctx) {
    auto driver = std::make_shared<SqliteDatasource>();
    auto ds = sqlframework::NewDatasource(driver);
    if (enable) ds->SetDefaultRowLimit(fallback);
    EXPECT_TRUE(ds->NewDatasource(ctx, Settings(db.path(), extra)).ok());
    return ds->GetRowLimit();
  };
  const Context bg = Context::Background();
  // All four values are set, with 2 as the row limit, so a result of 2 below can only come from
  // this configuration.
  config::TavolinCfg cfg(
      std::map<std::string, std::string>{{"TV_SQL_MAX_OPEN_CONNS_DEFAULT", "1"},
                                         {"TV_SQL_MAX_IDLE_CONNS_DEFAULT", "1"},
                                         {"TV_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT", "1"},
                                         {"TV_SQL_ROW_LIMIT", "2"}});
  const Context with_cfg = config::WithTavolinCfg(bg, cfg);

  EXPECT_EQ(limit_of("", false, 0, with_cfg), -1);  // row limiting off
  // The datasource's own setting of 5 wins over the 2 in the configuration.
  EXPECT_EQ(limit_of(R"("rowLimit":5)", true, -1, with_cfg), 5);
  EXPECT_EQ(limit_of("", true, -1, with_cfg), 2);
  // Without a configuration the fallback given to SetDefaultRowLimit is used.
  EXPECT_EQ(limit_of("", true, 9, bg), 9);
  EXPECT_EQ(limit_of("", true, -1, bg), -1);
  {
    // The row limit is read on its own: missing pool defaults neither drop it nor log.
    LogCapture logs;
    auto only = [&](std::map<std::string, std::string> values) {
      return config::WithTavolinCfg(bg, config::TavolinCfg(std::move(values)));
    };
    EXPECT_EQ(limit_of("", true, 9, only({})), 9);
    EXPECT_EQ(limit_of("", true, -1, only({{"TV_SQL_ROW_LIMIT", "4"}})), 4);
    EXPECT_EQ(limit_of("", true, -1,
                       only({{"TV_SQL_ROW_LIMIT", "4"}, {"TV_SQL_MAX_IDLE_CONNS_DEFAULT", "1"}})),
              4);
    EXPECT_EQ(logs.Count("failed setting row limit"), 0);
    // A limit that is no integer is logged and skipped, which leaves the fallback of 9.
    EXPECT_EQ(limit_of("", true, 9, only({{"TV_SQL_ROW_LIMIT", "many"}})), 9);
    EXPECT_EQ(logs.Count("failed setting row limit from sql config: "
                         "RowLimit in config is not a valid integer"),
              1);
  }
  // The variable is picked up by the next datasource that is created, and its 3 wins over the 2 in
  // the configuration.
  setenv("TV_DATAPROXY_ROW_LIMIT", "3", 1);
  EXPECT_EQ(limit_of("", true, -1, with_cfg), 3);
  // The variable does not switch row limiting on by itself.
  EXPECT_EQ(limit_of("", false, -1, with_cfg), -1);
  {
    LogCapture logs;
    setenv("TV_DATAPROXY_ROW_LIMIT", "x", 1);
    // An unreadable variable is logged, and the search goes on to the configuration, which gives
    // 2.
    EXPECT_EQ(limit_of("", true, -1, with_cfg), 2);
    EXPECT_EQ(logs.Count("failed setting row limit from environment variable: "), 1);
  }
  // The environment belongs to the whole process, so a value left behind would reach the
  // datasource below and later tests.
  unsetenv("TV_DATAPROXY_ROW_LIMIT");

  // The limit applies with its notice.
  auto driver = std::make_shared<SqliteDatasource>();
  auto ds = sqlframework::NewDatasource(driver);
  // The fallback of -1 switches limiting on without setting a number, so the 2 from the
  // configuration applies.
  ds->SetDefaultRowLimit(-1);
  ASSERT_TRUE(ds->NewDatasource(with_cfg, Settings(db.path())).ok());
  auto resp =
      RunQueries(*ds, {Query("A", R"({"rawSql":"SELECT id FROM people","format":"table"})")});
  const data::Frame& f = *resp->Responses.at("A").Frames[0];
  // The table has three people, and the third is cut off.
  EXPECT_EQ(f.Rows(), 2u);
  ASSERT_EQ(f.meta->notices.size(), 1u);
  EXPECT_EQ(f.meta->notices[0].text,
            "Results have been limited to 2 because the SQL row limit was reached");
}

// ---- retries and timeouts, driven by the fault hook ----

TEST(RetryTest, RetryableQueryErrorsReconnectAndRetry) {
  TempDB db(SampleSchema());
  struct Case {
    std::string name;
    std::string extra;
    int failures;  // queries that fail before the hook lets them through
    bool want_ok;
    // Counts the first attempt too, so it is one more than the number of retries.
    int want_queries;
    // Compared only when the query is expected to fail, so it has no effect in the "recovers"
    // case.
    std::string want_source;
  };
  // With two retries a query that keeps failing runs 1 + 2 = 3 times. One that fails once runs
  // twice. An error whose text matches nothing in retryOn runs once, whatever the number of
  // retries.
  const std::vector<Case> cases = {
      {"recovers", R"("retries":2,"retryOn":["locked"])", 1, true, 2, "plugin"},
      {"exhausted", R"("retries":2,"retryOn":["locked"])", 5, false, 3, "downstream"},
      {"no retries", R"("retries":0,"retryOn":["locked"])", 1, false, 1, "downstream"},
      {"not retryable", R"("retries":2,"retryOn":["other"])", 1, false, 1, "plugin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto driver = std::make_shared<SqliteDatasource>();
    auto inst = NewTestInstance(Settings(db.path(), c.extra), driver);
    std::atomic<int> queries{0};
    driver->SetHook([&](const Context&, const std::string& op, const std::string&) {
      if (op != "query") return Error();
      // fetch_add returns the count before this query: with failures at 1 the first query sees 0
      // and fails, and the second sees 1 and passes.
      return queries.fetch_add(1) < c.failures ? Error::New("database is locked") : Error();
    });
    // Taken after the instance exists, so the connect made while building it is not counted.
    const int connects_before = driver->connects();
    auto resp = RunQueries(*inst.ds, {Query("A", R"({"rawSql":"SELECT id FROM people",
                                              "format":"table"})")});
    const auto& r = resp->Responses.at("A");
    EXPECT_EQ(queries.load(), c.want_queries);
    EXPECT_EQ(driver->connects() - connects_before, c.want_queries - 1);  // one per retry
    if (c.want_ok) {
      EXPECT_FALSE(r.Error) << r.Error.Text();
      EXPECT_EQ(r.Frames[0]->Rows(), 3u);
    } else {
      EXPECT_EQ(r.Error.Text(), "error querying the database: database is locked");
      // The same driver error is downstream when retryOn matches it and the plugin's when it does
      // not. The case without retries shows that the match decides this and not the number of
      // retries.
      EXPECT_EQ(r.ErrorSource.String(), c.want_source);
    }
    // The n-th retry says "Retrying n times", as the connector's connect retries do.
    for (int n = 1; n <= 2; ++n) {
      // Three queries mean two retries, so both messages appear once. With two queries only the
      // first appears, and with one query neither does.
      EXPECT_EQ(logs.Count(absl::StrCat("query failed: error querying the database: database is "
                                        "locked. Retrying ",
                                        n, " times")),
                n < c.want_queries ? 1 : 0)
          << n;
    }
    EXPECT_EQ(logs.Count("Retrying 0 times"), 0);
  }
}

TEST(RetryTest, TimedOutQueriesRetryWithAFreshDeadline) {
  TempDB db(SampleSchema());
  // The number of queries that hang: with 1 the first retry succeeds, with 5 every attempt runs
  // into its deadline.
  for (int slow : {1, 5}) {
    SCOPED_TRACE(slow);
    LogCapture logs;
    auto driver = std::make_shared<SqliteDatasource>();
    auto inst = NewTestInstance(Settings(db.path(), R"("timeoutMs":100,"retries":2)"), driver);
    std::atomic<int> queries{0};
    driver->SetHook([&](const Context& ctx, const std::string& op, const std::string&) {
      // The operation is tested first, so connects and pings do not use up the count.
      if (op != "query" || queries.fetch_add(1) >= slow) return Error();
      ctx.SleepFor(std::chrono::seconds(5));  // stopped by the deadline
      return ctx.Err();
    });
    auto start = std::chrono::steady_clock::now();
    auto resp = RunQueries(*inst.ds, {Query("A", R"({"rawSql":"SELECT id FROM people",
                                              "format":"table"})")});
    // Three attempts of 100 ms stay far below four seconds, while a single sleep that ignored its
    // deadline would take five.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    const auto& r = resp->Responses.at("A");
    if (slow == 1) {
      EXPECT_FALSE(r.Error) << r.Error.Text();
      // The second query can succeed only with a deadline of its own, since the first one had
      // already passed when it started.
      EXPECT_EQ(queries.load(), 2);
      EXPECT_EQ(logs.Count("connection timed out. retrying 1 times"), 1);
      EXPECT_EQ(logs.Count("connection timed out. retrying 2 times"), 0);
    } else {
      EXPECT_EQ(logs.Count("connection timed out. retrying 1 times"), 1);
      EXPECT_EQ(logs.Count("connection timed out. retrying 2 times"), 1);
      EXPECT_EQ(r.Error.Text(), "error querying the database: context deadline exceeded");
      // The timeout can still be found with Is beneath the query error that wraps it.
      EXPECT_TRUE(Is(r.Error, DeadlineExceeded()));
      EXPECT_EQ(r.ErrorSource.String(), "downstream");  // a timeout
      // One first attempt and two retries, all of them timed out.
      EXPECT_EQ(queries.load(), 3);
    }
  }
}

TEST(RetryTest, ARunningStatementIsStoppedAtTheDeadline) {
  TempDB db(SampleSchema());
  auto inst = NewTestInstance(Settings(db.path(), R"("timeoutMs":200)"));
  auto start = std::chrono::steady_clock::now();
  // The recursion has no end condition, so the count never finishes by itself and only an
  // interrupt can stop the statement.
  auto resp = RunQueries(
      *inst.ds,
      {Query(
          "A",
          R"({"rawSql":"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c","format":"table"})")});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  const auto& r = resp->Responses.at("A");
  // The deadline passes while the result is being read, so the text speaks of processing results
  // and not of querying the database, as it does when the query call itself fails.
  EXPECT_EQ(r.Error.Text(), "context deadline exceeded: Could not process SQL results");
  EXPECT_TRUE(Is(r.Error, DeadlineExceeded()));
  EXPECT_EQ(r.ErrorSource.String(), "downstream");
}

TEST(RetryTest, CancelledQueryIsDownstream) {
  TempDB db(SampleSchema());
  auto driver = std::make_shared<SqliteDatasource>();
  auto inst = NewTestInstance(Settings(db.path()), driver);
  auto [ctx, cancel_ctx] = Context::Background().WithCancel();
  auto cancel = cancel_ctx;  // a structured binding cannot be captured by every compiler
  // Cancelling from inside the hook places the cancel exactly at the start of the query, without
  // any sleep. The hook then returns the context's error as a driver would.
  driver->SetHook([&](const Context& c, const std::string& op, const std::string&) {
    if (op != "query") return Error();
    cancel();
    return c.Err();
  });
  auto resp = RunQueries(*inst.ds, {Query("A", R"({"rawSql":"SELECT 1"})")}, nullptr, ctx);
  const auto& r = resp->Responses.at("A");
  // A cancelled query reports the bare context error, without the prefix that other query errors
  // get.
  EXPECT_EQ(r.Error.Text(), "context canceled");
  EXPECT_EQ(r.ErrorSource.String(), "downstream");
}

// ---- health ----

TEST(HealthTest, OkMissingFileAndHooks) {
  TempDB db(SampleSchema());
  auto inst = NewTestInstance(Settings(db.path()));
  std::shared_ptr<backend::CheckHealthResult> res;
  // The call returns no error whether the check passes or fails; the outcome is in res.
  EXPECT_FALSE(inst.ds->CheckHealth(Context::Background(), {}, &res));
  EXPECT_EQ(res->Status, static_cast<int>(backend::HealthStatus::kOk));
  EXPECT_EQ(res->Message, "Data source is working");

  // Building the instance succeeds although the file cannot be opened, since a failed first
  // connect is put off until the handle is needed.
  auto missing = NewTestInstance(Settings(db.path() + ".missing"));
  // The metric is shared by the whole process and other tests may add to it, so the count is
  // compared before and after. The labels must match those of the second reading exactly.
  auto before =
      sqlframework::RequestDurationSeconds()
          .WithLabelValues({"Test_DB", "sqlite-test-datasource", "downstream", "health", "error"})
          .Snapshot()
          .sample_count;
  EXPECT_FALSE(missing.ds->CheckHealth(Context::Background(), {}, &res));
  EXPECT_EQ(res->Status, static_cast<int>(backend::HealthStatus::kError));
  // The driver's own message is passed on as the health message.
  EXPECT_EQ(res->Message,
            "sqlite: open \"" + db.path() + ".missing\": unable to open database file");
  EXPECT_EQ(
      sqlframework::RequestDurationSeconds()
          .WithLabelValues({"Test_DB", "sqlite-test-datasource", "downstream", "health", "error"})
          .Snapshot()
          .sample_count,
      before + 1);

  // A failing pre-check ends the check before any connection attempt.
  auto driver = std::make_shared<SqliteDatasource>();
  auto ds = sqlframework::NewDatasource(driver);
  // The hook is set on the object directly, and its result is returned as the answer to the check.
  ds->PreCheckHealth = [](const Context&, const backend::CheckHealthRequest&) {
    return backend::CheckHealthResult{static_cast<int>(backend::HealthStatus::kError), "pre", ""};
  };
  // The path points to a file that cannot be opened, so a check that went past the hook would
  // report a different message.
  ASSERT_TRUE(ds->NewDatasource(Context::Background(), Settings(db.path() + ".missing")).ok());
  const int connects = driver->connects();
  EXPECT_FALSE(ds->CheckHealth(Context::Background(), {}, &res));
  EXPECT_EQ(res->Message, "pre");
  EXPECT_EQ(driver->connects(), connects);
}

TEST(HealthTest, RetriedPingReconnectsEachTime) {
  TempDB db(SampleSchema());
  LogCapture logs;
  auto driver = std::make_shared<SqliteDatasource>();
  auto inst = NewTestInstance(Settings(db.path(), R"("retries":2,"retryOn":["busy"])"), driver);
  // Only pings fail; each reconnect succeeds and leads to another failing ping.
  driver->SetHook([](const Context&, const std::string& op, const std::string&) {
    return op == "ping" ? Error::New("server busy") : Error();
  });
  const int connects = driver->connects();
  std::shared_ptr<backend::CheckHealthResult> res;
  EXPECT_FALSE(inst.ds->CheckHealth(Context::Background(), {}, &res));
  EXPECT_EQ(res->Message, "server busy");
  // Two retries, each with a new connection.
  EXPECT_EQ(driver->connects() - connects, 2);
  EXPECT_EQ(logs.Count("connect failed: server busy. Retrying 1 times"), 1);
  // Exactly one such line is expected in the whole log, even with two reconnects.
  EXPECT_EQ(logs.Count("connect failed: "), 1);
}

}  // namespace
}  // namespace tv::sqlitetest
