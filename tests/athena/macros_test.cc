#include "athena/macros/macros.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "sdk/errorsource/errorsource.h"

namespace tv::athena {
namespace {

// The process's local zone during these tests: five and a half hours east of UTC, without
// daylight saving time, so calendar intervals are fixed and the local bounds are easy to see.
class AthenaMacrosTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setenv("TZ", "Asia/Kolkata", 1); }
};

absl::Time UTC(int y, int mo, int d, int h, int mi, int s) {
  return absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), absl::UTCTimeZone());
}

sqlutil::Query MakeQuery(std::string sql) {
  sqlutil::Query q;
  q.RawSQL = std::move(sql);
  q.TimeRange.From = UTC(2024, 5, 1, 13, 45, 30) + absl::Milliseconds(123);
  q.TimeRange.To = UTC(2024, 5, 2, 1, 2, 3);
  q.Interval = absl::Seconds(30);
  return q;
}

TEST_F(AthenaMacrosTest, Expansions) {
  struct Case {
    const char* sql;
    const char* want;
  } cases[] = {
      // The filter prints the range in the local zone, every other macro in UTC.
      {"WHERE $__timeFilter(ts)",
       "WHERE ts BETWEEN TIMESTAMP '2024-05-01 19:15:30' AND TIMESTAMP '2024-05-02 06:32:03'"},
      {"$__timeFilter(ts, 'yyyy-MM-dd HH:mm:ss')",
       "TIMESTAMP ts BETWEEN TIMESTAMP '2024-05-01 19:15:30' AND TIMESTAMP '2024-05-02 06:32:03'"},
      {"$__timeFilter(ts, 'dd/MM/yyyy', extra)",
       "parse_datetime(ts,'dd/MM/yyyy') BETWEEN TIMESTAMP '2024-05-01 19:15:30' AND TIMESTAMP "
       "'2024-05-02 06:32:03'"},
      {"$__timeFilter()",
       " BETWEEN TIMESTAMP '2024-05-01 19:15:30' AND TIMESTAMP '2024-05-02 06:32:03'"},
      {"$__timeFrom() AND $__timeTo",
       "TIMESTAMP '2024-05-01 13:45:30' AND TIMESTAMP "
       "'2024-05-02 01:02:03'"},
      {"$__timeFrom(a, b) $__timeTo(c)",
       "TIMESTAMP '2024-05-01 13:45:30' TIMESTAMP '2024-05-02 01:02:03'"},
      {"$__dateFilter(day)", "day BETWEEN date '2024-05-01' AND date '2024-05-02'"},
      {"$__dateFilter()", " BETWEEN date '2024-05-01' AND date '2024-05-02'"},
      {"$__unixEpochFilter(epoch)", "epoch BETWEEN 1714571130 AND 1714611723"},
      {"$__parseTime(ts)", "TIMESTAMP ts"},
      {"$__parseTime(ts, '')", "parse_datetime(ts,'')"},
      {"$__parseTime(ts, 'dd/MM')", "parse_datetime(ts,'dd/MM')"},
      {"$__parseTime(ts, 'dd/MM', x)", "TIMESTAMP ts"},
      {"$__timeGroup(ts, '5m')", "FROM_UNIXTIME(FLOOR(TO_UNIXTIME(ts)/300)*300)"},
      {"$__timeGroup(ts, 1d)", "FROM_UNIXTIME(FLOOR(TO_UNIXTIME(ts)/86400)*86400)"},
      {"$__timeGroup(ts, ''2w'')", "FROM_UNIXTIME(FLOOR(TO_UNIXTIME(ts)/1.2096e+06)*1.2096e+06)"},
      {"$__timeGroup(ts, 500ms)", "FROM_UNIXTIME(FLOOR(TO_UNIXTIME(ts)/0.5)*0.5)"},
      {"$__timeGroup(ts, 1m, 'yyyy-MM-dd HH:mm:ss')",
       "FROM_UNIXTIME(FLOOR(TO_UNIXTIME(TIMESTAMP ts)/60)*60)"},
      {"$__timeGroup(ts, 1m, 'dd/MM')",
       "FROM_UNIXTIME(FLOOR(TO_UNIXTIME(parse_datetime(ts,'dd/MM'))/60)*60)"},
      // With a fourth argument the third is no format.
      {"$__timeGroup(ts, 1m, 'dd/MM', x)", "FROM_UNIXTIME(FLOOR(TO_UNIXTIME(ts)/60)*60)"},
      {"$__unixEpochGroup(epoch, 1h)", "FROM_UNIXTIME(FLOOR(epoch/3600)*3600)"},
      {"$__unixEpochGroup(epoch, 1h, 'dd')",
       "FROM_UNIXTIME(FLOOR(parse_datetime(epoch,'dd')/3600)*3600)"},
      {"$__rawTimeFrom()", "'2024-05-01 13:45:30'"},
      {"$__rawTimeTo", "'2024-05-02 01:02:03'"},
      {"$__rawTimeFrom(yyyy)", "2024"},
      {"$__rawTimeTo(a, b)", "'2024-05-02 01:02:03'"},
      {"'$__rawTimeFrom(yyyy-MM-dd''T''HH:mm:ss.SSS)'", "'2024-05-01''T''13:45:30.123'"},
      // The generic macros stay available beside the Athena ones.
      {"SELECT $__timeGroup(ts, 30s), $__interval_ms FROM t WHERE $__timeFilter(ts)",
       "SELECT FROM_UNIXTIME(FLOOR(TO_UNIXTIME(ts)/30)*30), 30000 FROM t WHERE ts BETWEEN "
       "TIMESTAMP '2024-05-01 19:15:30' AND TIMESTAMP '2024-05-02 06:32:03'"},
  };
  for (const Case& c : cases) {
    auto [sql, err] = sqlutil::Interpolate(Context::Background(), MakeQuery(c.sql), AthenaMacros());
    EXPECT_FALSE(err) << c.sql << ": " << err.Text();
    EXPECT_EQ(sql, c.want) << c.sql;
  }
}

TEST_F(AthenaMacrosTest, ArgumentCountErrors) {
  struct Case {
    const char* sql;
    const char* message;
  } cases[] = {
      {"$__timeFilter", "expected at least one argument"},
      {"$__parseTime", "expected at least one argument"},
      {"$__unixEpochFilter", "expected one argument"},
      {"$__unixEpochFilter(a, b)", "expected one argument"},
      {"$__dateFilter(a, b)", "expected 1 argument, received 2"},
      {"$__dateFilter", "expected 1 argument, received 0"},
      {"$__timeGroup(ts)", "macro $__timeGroup needs time column and interval"},
      {"$__unixEpochGroup", "macro $__timeGroup needs time column and interval"},
  };
  for (const Case& c : cases) {
    auto [sql, err] = sqlutil::Interpolate(Context::Background(), MakeQuery(c.sql), AthenaMacros());
    EXPECT_EQ(err.Text(), std::string(c.message) + ": unexpected number of arguments") << c.sql;
    EXPECT_TRUE(Is(err, sqlutil::ErrorBadArgumentCount())) << c.sql;
    EXPECT_TRUE(backend::IsDownstreamError(err)) << c.sql;
    EXPECT_EQ(sql, c.sql);
  }
}

TEST_F(AthenaMacrosTest, IntervalErrorsNameTheArgumentAsWritten) {
  for (const char* arg : {"5x", "'5x'", "''"}) {
    std::string sql = std::string("$__timeGroup(ts, ") + arg + ")";
    auto [out, err] = sqlutil::Interpolate(Context::Background(), MakeQuery(sql), AthenaMacros());
    ASSERT_TRUE(err) << sql;
    EXPECT_TRUE(err.Text().starts_with(std::string("error parsing interval ") + arg + ": "))
        << err.Text();
    EXPECT_FALSE(Is(err, sqlutil::ErrorBadArgumentCount()));
    EXPECT_TRUE(backend::IsDownstreamError(err)) << sql;
  }
}

TEST_F(AthenaMacrosTest, RawTimeFormats) {
  const absl::Time t = UTC(2024, 5, 1, 13, 45, 30) + absl::Milliseconds(123);  // a Wednesday
  const absl::Time night = UTC(2024, 1, 7, 0, 5, 9);                           // a Sunday
  struct Case {
    absl::Time t;
    const char* format;
    const char* want;
  } cases[] = {
      {t, "yyyy-MM-dd HH:mm:ss", "2024-05-01 13:45:30"},
      {t, "ddd|dd|d", " 1|01|1"},
      {t, "hh:mm a", "01:45 pm"},
      {night, "hh h:m:s a", "12 12:5:9 am"},
      {night, "HH:mm:ss", "00:05:09"},
      {t, "yy", "24"},
      {t, "y", "24"},
      {t, "ss.SSS", "30.123"},
      {t, "ss,SSS", "30,123"},
      {t, "ssSSS", "30000"},
      {t, "MMMM MMM MM M", "May May 05 5"},
      {night, "MMMM|MMM|MM|M", "January|Jan|01|1"},
      {t, "MMMMM", "May5"},
      {t, "EEEE E", "Wednesday Wed"},
      {night, "E, dd MMM", "Sun, 07 Jan"},
      {t, "ZZ Z zz:zz zzzz z", "+0000 +00 Z Z UTC"},
      // Each token is replaced once, at its first occurrence, in the fixed order.
      {t, "yyyy yyyy", "2024 2424y"},
      {t, "dd dd", "01 1d"},
      // The a of "aa" is taken by the lower-case am/pm first.
      {t, "aa", "pma"},
      // With a and aa, the M of the upper-case AM/PM becomes the month unless an M came first.
      {t, "a aa", "pm P5"},
      {t, "M a aa", "5 pm PM"},
      {t, "a aaM", "pm P05"},
      {t, "'yyyy-MM-dd''T''HH'", "'2024-05-01''T''13'"},
      {t, "[]-/ 1234 #", "[]-/ 1234 #"},
      {t, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRawTime(c.t, c.format), c.want) << c.format;
  }
  absl::TimeZone kolkata;
  ASSERT_TRUE(absl::LoadTimeZone("Asia/Kolkata", &kolkata));
  EXPECT_EQ(FormatRawTime(t, "HH:mm ZZ Z zz:zz zzzz z", kolkata),
            "19:15 +0530 +05 +05:30 +0530 IST");
}

TEST_F(AthenaMacrosTest, AthenaMacrosReplaceTheGenericOnes) {
  const sqlutil::Macros& m = AthenaMacros();
  EXPECT_EQ(m.size(), 10u);
  for (const char* name :
       {"dateFilter", "parseTime", "unixEpochFilter", "timeFilter", "rawTimeFrom", "timeFrom",
        "timeGroup", "unixEpochGroup", "rawTimeTo", "timeTo"}) {
    EXPECT_EQ(m.count(name), 1u) << name;
  }
}

// Alignment widens the range to whole multiples (from down, to up) and leaves exact multiples
// and a zero alignment alone; two refreshes a few seconds apart then expand to the same SQL.
TEST_F(AthenaMacrosTest, AlignedTimeRanges) {
  struct Case {
    absl::Time from, to;
    absl::Duration alignment;
    absl::Time want_from, want_to;
  } cases[] = {
      {UTC(2024, 5, 1, 13, 45, 30), UTC(2024, 5, 1, 19, 45, 30), absl::Minutes(1),
       UTC(2024, 5, 1, 13, 45, 0), UTC(2024, 5, 1, 19, 46, 0)},
      {UTC(2024, 5, 1, 13, 45, 0), UTC(2024, 5, 1, 19, 46, 0), absl::Minutes(1),
       UTC(2024, 5, 1, 13, 45, 0), UTC(2024, 5, 1, 19, 46, 0)},
      {UTC(2024, 5, 1, 13, 45, 0) + absl::Nanoseconds(1), UTC(2024, 5, 1, 13, 59, 59),
       absl::Minutes(15), UTC(2024, 5, 1, 13, 45, 0), UTC(2024, 5, 1, 14, 0, 0)},
      {UTC(1969, 12, 31, 23, 59, 30), UTC(1970, 1, 1, 0, 0, 30), absl::Minutes(1),
       UTC(1969, 12, 31, 23, 59, 0), UTC(1970, 1, 1, 0, 1, 0)},
      {UTC(2024, 5, 1, 13, 45, 30), UTC(2024, 5, 1, 19, 45, 30), absl::ZeroDuration(),
       UTC(2024, 5, 1, 13, 45, 30), UTC(2024, 5, 1, 19, 45, 30)},
  };
  for (const Case& c : cases) {
    backend::TimeRange r;
    r.From = c.from;
    r.To = c.to;
    backend::TimeRange got = AlignTimeRange(r, c.alignment);
    EXPECT_EQ(got.From, c.want_from) << absl::FormatTime(c.from);
    EXPECT_EQ(got.To, c.want_to) << absl::FormatTime(c.to);
  }

  const sqlutil::Macros aligned = AlignedMacros(AthenaMacros(), absl::Minutes(1));
  auto expand = [&](absl::Time now) {
    sqlutil::Query q = MakeQuery("SELECT * FROM t WHERE $__timeFilter(ts) AND $__timeTo()");
    q.TimeRange.From = now - absl::Hours(6);
    q.TimeRange.To = now;
    auto [sql, err] = sqlutil::Interpolate(Context::Background(), q, aligned);
    EXPECT_FALSE(err) << err.Text();
    return sql;
  };
  const absl::Time now = UTC(2024, 5, 1, 13, 45, 10);
  EXPECT_EQ(expand(now), expand(now + absl::Seconds(7) + absl::Milliseconds(431)));
  EXPECT_NE(expand(now), expand(now + absl::Minutes(1)));
  EXPECT_NE(expand(now).find("TIMESTAMP '2024-05-01 13:46:00'"), std::string::npos) << expand(now);
}

}  // namespace
}  // namespace tv::athena
