// Query parsing with header forwarding, the run's error table, shaping helpers and metrics.
#include "sqlframework/query.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/config/config.h"
#include "sdk/data/timeseries.h"
#include "sdk/errorsource/errorsource.h"
#include "sqlframework/metrics.h"
#include "test_util.h"

namespace tv::sqlitetest {
namespace {

using ::testing::HasSubstr;

// Each case forwards the same two headers into different connection arguments. Where the key is
// absent, the member is placed just before the closing brace and the rest of the object keeps its
// own text, so the spacing inside { "z": [1, 2] } survives. Where the key is present, the whole
// object is re-encoded, so 1.50 comes back as 1.5.
TEST(ApplyHeadersTest, FastAndSlowPaths) {
  HttpHeader h;
  // Added in lower case on purpose: the expected JSON holds X-Id, so the test also covers the
  // canonical spelling of header names.
  h.Add("x-id", "1");
  h.Add("Authorization", "Bearer <a&b>");
  const std::string hj = R"({"Authorization":["Bearer \u003ca\u0026b\u003e"],"X-Id":["1"]})";
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", R"({"tavolin-http-headers":)" + hj + "}"},
      {" {} ", R"({"tavolin-http-headers":)" + hj + "}"},
      {R"({"a":1})", R"({"a":1,"tavolin-http-headers":)" + hj + "}"},
      {R"(  { "z": [1, 2] }  )", R"({"z": [1, 2],"tavolin-http-headers":)" + hj + "}"},
      // Already carrying the key: decoded, replaced and written back with sorted keys.
      {R"({"z":1.50,"tavolin-http-headers":"old","a":{"y":1,"b":true}})",
       R"({"a":{"b":true,"y":1},"tavolin-http-headers":)" + hj + R"(,"z":1.5})"},
  };
  // A fresh query is built for each case because ApplyHeaders rewrites ConnectionArgs in place.
  for (const Case& c : cases) {
    sqlutil::Query q;
    q.ConnectionArgs = c.in;
    sqlframework::ApplyHeaders(Context::Background(), q, h);
    EXPECT_EQ(q.ConnectionArgs, c.want) << c.in;
  }

  // Arguments that are no object are left unchanged, with a warning.
  LogCapture logs;
  sqlutil::Query q;
  q.ConnectionArgs = "[1]";
  sqlframework::ApplyHeaders(Context::Background(), q, h);
  EXPECT_EQ(q.ConnectionArgs, "[1]");
  // ApplyHeaders has no error to hand back here, so the log line is the sign that the headers were
  // not applied.
  EXPECT_EQ(logs.Count("Failed to apply headers: "), 1);
}

TEST(GetQueryTest, ParseErrorsAreThePluginsAndHeadersAreForwardedOnRequest) {
  HttpHeader h;
  h.Add("X-A", "v");
  backend::DataQuery dq = Query("A", R"({"rawSql":"SELECT 1","connectionArgs":{"db":"x"}})");
  // The last argument switches forwarding on; the db member stays first and the headers follow it.
  auto q = sqlframework::GetQuery(Context::Background(), dq, h, true);
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->ConnectionArgs, R"({"db":"x","tavolin-http-headers":{"X-A":["v"]}})");
  // Parsing the same dq again with forwarding off gives the bare arguments, which also shows that
  // the first call left no headers behind in dq.
  q = sqlframework::GetQuery(Context::Background(), dq, h, false);
  EXPECT_EQ(q->ConnectionArgs, R"({"db":"x"})");

  // A lone opening brace is truncated JSON, so parsing fails before any database is involved and
  // the error is attributed to the plugin.
  auto bad = sqlframework::GetQuery(Context::Background(), Query("A", "{"), h, false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(backend::SourceOf(bad.error())->String(), "plugin");
}

// The function changes the frame it is given and returns an Error that tests as false on success.
// The cases cover the three refusals (null frame, no time field, null time) and the two accepted
// kinds of time field.
TEST(FixFrameForLongToMultiTest, Cases) {
  EXPECT_EQ(sqlframework::FixFrameForLongToMulti(nullptr).Text(),
            "can not convert to wide series, input is nil");
  auto no_time = data::NewFrame("", data::NewField("v", std::nullopt, std::vector<double>{1}));
  EXPECT_EQ(sqlframework::FixFrameForLongToMulti(no_time.get()).Text(),
            "can not convert to wide series, input is missing a time field");

  using OT = std::optional<data::Time>;
  // The time field is of the nullable type but holds no null, which is the one situation where it
  // can be turned into a plain time field.
  auto nullable = data::NewFrame(
      "",
      data::NewField("t", data::Labels{{"k", "v"}}, std::vector<OT>{data::Time(absl::UnixEpoch())}),
      data::NewField("v", std::nullopt, std::vector<double>{1}));
  ASSERT_FALSE(sqlframework::FixFrameForLongToMulti(nullable.get()));
  // The field has been replaced by one of the non-nullable type, so its name and labels have to be
  // carried over; the next checks guard that.
  EXPECT_EQ(nullable->fields[0]->Type(), data::FieldTypeTime);
  EXPECT_EQ(nullable->fields[0]->name, "t");
  EXPECT_EQ(nullable->fields[0]->labels->at("k"), "v");
  EXPECT_EQ(nullable->meta->type, "timeseries-long");
  EXPECT_EQ(nullable->meta->type_version.String(), "0.1");

  auto with_null =
      data::NewFrame("", data::NewField("t", std::nullopt, std::vector<OT>{std::nullopt}));
  EXPECT_EQ(sqlframework::FixFrameForLongToMulti(with_null.get()).Text(),
            "can not convert to wide series, input has null time values");

  // A plain time field stays; the layout is still marked for splitting.
  auto plain = data::NewFrame(
      "",
      data::NewField("t", std::nullopt, std::vector<data::Time>{data::Time(absl::UnixEpoch())}));
  ASSERT_FALSE(sqlframework::FixFrameForLongToMulti(plain.get()));
  EXPECT_EQ(plain->meta->type, "timeseries-long");
}

TEST(MetricsTest, LabelSanitising) {
  // The leading digit is dropped and the space turns into an underscore, so "1 db" gives "_db".
  EXPECT_EQ(sqlframework::SanitizeLabelName("1 db"), "_db");
  // The hyphen and the accented letter are dropped, the space becomes an underscore, and the digit
  // stays because it is not in first place.
  EXPECT_EQ(sqlframework::SanitizeLabelName("My-DB 2é"), "MyDB_2");
  LogCapture logs;
  // An empty name and a name with nothing usable both end as an empty label. Each logs its own
  // reason plus one shared warning, hence the count of 2 at the end.
  EXPECT_EQ(sqlframework::NewMetrics("", "t", "query").DSName, "");
  EXPECT_EQ(sqlframework::NewMetrics("%%", "t", "query").DSName, "");
  EXPECT_EQ(logs.Count("label name cannot be empty: "), 1);
  // The backslashes are part of the searched text: the quotes around the name appear escaped in
  // the captured log line.
  EXPECT_EQ(logs.Count(R"(label name only contains invalid chars: \"%%\")"), 1);
  EXPECT_EQ(logs.Count("Failed to sanitize datasource name for prometheus label"), 2);
}

TEST(MetricsTest, SizeHistogramDefinitions) {
  const auto& rows = sqlframework::ResponseRows().layout();
  // The row bounds are the powers of ten from 1 to 1e8; the cell bounds go on to 1e10.
  EXPECT_EQ(rows.upper_bounds,
            (std::vector<double>{1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000}));
  EXPECT_EQ(rows.native_histogram_bucket_factor, 1.1);
  EXPECT_EQ(rows.native_histogram_max_bucket_number, 100u);
  EXPECT_EQ(rows.native_histogram_min_reset_duration, absl::Hours(1));
  EXPECT_EQ(sqlframework::ResponseCells().layout().upper_bounds.back(), 1e10);
  EXPECT_EQ(sqlframework::RequestDurationSeconds().layout().upper_bounds, metrics::DefBuckets());
}

TEST(MetricsTest, LargeResponseThresholds) {
  sqlframework::ResponseObservation obs;
  obs.Settings.Type = "large-test";
  obs.Settings.UID = "u1";
  obs.Rows = 1000;
  // The label values are positional: datasource type, app URL, datasource UID. The app URL comes
  // from the configuration attached to the context below.
  auto count = [] {
    return sqlframework::LargeResponsesTotal()
        .WithLabelValues({"large-test", "http://app", "u1"})
        .Value();
  };
  const Context ctx = config::WithTavolinCfg(
      Context::Background(),
      config::TavolinCfg(std::map<std::string, std::string>{{"TV_APP_URL", "http://app"}}));
  LogCapture logs;
  // The counter is shared by the whole process, so the test compares against its starting value
  // instead of expecting an absolute number.
  double before = count();
  // The thresholds are given as bytes, then rows. A limit is reached at equality: 1000 rows trip
  // 1000 but not 1001, and a limit of 0 is switched off.
  EXPECT_TRUE(sqlframework::Observe(ctx, {0, 1000}, obs));
  EXPECT_FALSE(sqlframework::Observe(ctx, {0, 1001}, obs));
  EXPECT_FALSE(sqlframework::Observe(ctx, {0, 0}, obs));
  obs.Bytes = 10;
  // Now only the byte limit is active, so the 1000 rows no longer matter and 10 bytes against 10
  // decide.
  EXPECT_TRUE(sqlframework::Observe(ctx, {10, 0}, obs));
  // Two of the four observations returned true, and just those two raise the counter and write a
  // log line.
  EXPECT_EQ(count(), before + 2);
  EXPECT_EQ(logs.Count(R"("large datasource response")"), 2);
  EXPECT_EQ(
      logs.Count(R"("app_url":"http://app","datasource_type":"large-test","datasource_uid":"u1")"),
      2);
}

TEST(RunTest, DurationsAndErrorSources) {
  TempDB db(SampleSchema());
  auto driver = std::make_shared<SqliteDatasource>();
  auto s = Settings(db.path());
  // The space becomes an underscore in the metric label, which is why the histogram below is
  // looked up under "run_test".
  s.Name = "run test";
  auto handle = driver->Connect(Context::Background(), s, "");
  ASSERT_TRUE(handle.ok());
  auto q = sqlframework::NewQuery(*handle, s, {}, std::nullopt, -1);
  // Reads how many durations were recorded for one pair of error source and status; the other
  // labels are fixed for this test.
  auto hist = [](const char* source, const char* status) {
    return sqlframework::RequestDurationSeconds()
        .WithLabelValues({"run_test", "sqlite-test-datasource", source, "query", status})
        .Snapshot()
        .sample_count;
  };
  sqlutil::Query sq;
  sq.RefID = "A";
  sq.Format = sqlutil::FormatOptionTable;
  sq.RawSQL = "SELECT * FROM people";
  auto [frames, err] = q.Run(Context::Background(), sq, nullptr, {});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(hist("downstream", "ok"), 1u);  // the call
  EXPECT_EQ(hist("plugin", "ok"), 1u);      // the conversion
  EXPECT_EQ(sqlframework::ResponseRows()
                    .WithLabelValues({"sqlite-test-datasource"})
                    .Snapshot()
                    .sample_count > 0,
            true);

  // A database error classified by the error mutator.
  struct Mutator : sqlframework::QueryErrorMutator {
    // Wraps whatever error it receives as downstream, so the test can tell the mutator's verdict
    // from the default one.
    Error MutateQueryError(const Error& e) override { return backend::DownstreamError(e); }
  } mutator;
  sq.RawSQL = "SELEC nonsense";
  std::tie(frames, err) = q.Run(Context::Background(), sq, &mutator, {});
  EXPECT_THAT(err.Text(), HasSubstr("error querying the database: near \"SELEC\""));
  EXPECT_EQ(backend::SourceOf(err)->String(), "downstream");
  EXPECT_EQ(hist("downstream", "error"), 1u);
  // The same bad statement without a mutator is attributed to the plugin, and its duration is
  // counted under that source, apart from the earlier downstream one.
  std::tie(frames, err) = q.Run(Context::Background(), sq, nullptr, {});
  EXPECT_EQ(backend::SourceOf(err)->String(), "plugin");
  EXPECT_EQ(hist("plugin", "error"), 1u);
  // A failed run still returns one frame, which carries the SQL that was sent.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]->meta->executed_query_string, "SELEC nonsense");

  // A failing conversion: a value the column's declared type cannot hold.
  sq.RawSQL = "SELECT 'x' AS t FROM people";
  sq.RawSQL = "SELECT born FROM people";
  {
    // SQLite stores the text in a TIMESTAMP column without complaint, so the failure appears only
    // when the driver reads the cell as a time.
    TempDB bad({"CREATE TABLE t (born TIMESTAMP)", "INSERT INTO t VALUES ('not a time')"});
    auto h2 = driver->Connect(Context::Background(), Settings(bad.path()), "");
    ASSERT_TRUE(h2.ok());
    auto q2 = sqlframework::NewQuery(*h2, s, {}, std::nullopt, -1);
    sq.RawSQL = "SELECT born FROM t";
    std::tie(frames, err) = q2.Run(Context::Background(), sq, nullptr, {});
    // The driver's message comes first and the framework's own text is appended after it.
    EXPECT_EQ(err.Text(),
              "sqlite: column \"born\": cannot read \"not a time\" as a time: Could not process "
              "SQL results");
    EXPECT_EQ(backend::SourceOf(err)->String(), "downstream");  // a deferred rows error
  }
}

TEST(RunTest, TimeSeriesTooLargeToReshapeIsTheQuerysError) {
  // Rows each with a new time and a new label set: 8,000 of them would reshape into 8,000 series
  // of 8,000 times. A few rows of two series reshape as before.
  TempDB db({"CREATE TABLE s (time TIMESTAMP, host TEXT, value REAL)",
             "INSERT INTO s WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
             "WHERE i < 8000) SELECT 1704067200 + i, 'h' || i, i FROM n",
             "CREATE TABLE small (time TIMESTAMP, host TEXT, value REAL)",
             "INSERT INTO small VALUES (1704067200, 'a', 1), (1704067200, 'b', 2), "
             "(1704067260, 'a', 3)"});
  auto driver = std::make_shared<SqliteDatasource>();
  auto s = Settings(db.path());
  auto handle = driver->Connect(Context::Background(), s, "");
  ASSERT_TRUE(handle.ok());
  auto q = sqlframework::NewQuery(*handle, s, {}, std::nullopt, -1);
  sqlutil::Query sq;
  sq.RefID = "A";
  sq.Format = sqlutil::FormatOptionTimeSeries;

  sq.RawSQL = "SELECT time, host, value FROM s ORDER BY time";
  auto [frames, err] = q.Run(Context::Background(), sq, nullptr, {});
  // Matched by identity with Is as well as by text, because callers may depend on the error kind
  // while the wording gives the user a way out.
  EXPECT_TRUE(Is(err, data::ErrWideFrameTooLarge())) << err.Text();
  EXPECT_THAT(err.Text(), HasSubstr("aggregate the rows into fewer series"));
  EXPECT_THAT(err.Text(), HasSubstr("use the table or multi-frame format"));
  EXPECT_EQ(backend::SourceOf(err)->String(), "downstream");

  sq.RawSQL = "SELECT time, host, value FROM small ORDER BY time";
  std::tie(frames, err) = q.Run(Context::Background(), sq, nullptr, {});
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]->meta->type, "timeseries-wide");
  // The three long rows hold two hosts and two distinct times, so they reshape into one time field
  // plus two value fields, with two rows.
  EXPECT_EQ(frames[0]->fields.size(), 3u);  // time, value{host=a}, value{host=b}
  EXPECT_EQ(frames[0]->Rows(), 2u);
}

}  // namespace
}  // namespace tv::sqlitetest
