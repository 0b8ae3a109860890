/*
 * Checks the expansion of $__ macros in query text, the splitting of macro arguments, and the
 * parsing and formatting of time intervals. The expansion tests wrap their text in a query with a
 * fixed time range, interval, table and column, so the expected strings can be written out in
 * full. Interpolation returns a text together with an error, and on failure the text holds
 * whatever had been expanded by then; the tests check both halves. Expansion goes by macro name,
 * longer names first, which explains many of the partial results.
 */
#include "sdk/data/sqlutil/macros.h"

#include <gtest/gtest.h>

#include "sdk/errorsource/errorsource.h"

namespace tv::sqlutil {
namespace {

// The values are chosen to show rounding and zones. The start is at +02:00 with a fraction of a
// second, and is expected as 2023-12-31T22:00:00Z: moved to UTC, fraction dropped. The interval of
// 1999.9 ms is expected as 1999 in milliseconds and as 1s when formatted, so neither rounds up.
Query MakeQuery(std::string sql) {
  Query q;
  q.RawSQL = std::move(sql);
  // 2024-01-01T00:00:00.900+02:00 to 2024-01-01T01:00:00Z
  q.TimeRange.From =
      absl::FromCivil(absl::CivilSecond(2024, 1, 1, 0, 0, 0), absl::FixedTimeZone(2 * 3600)) +
      absl::Milliseconds(900);
  q.TimeRange.To = absl::FromCivil(absl::CivilSecond(2024, 1, 1, 1, 0, 0), absl::UTCTimeZone());
  q.Interval = absl::Microseconds(1999900);
  q.Table = "tbl";
  q.Column = "col";
  return q;
}

TEST(Interpolate, DefaultMacros) {
  // Empty parentheses count as one empty argument, so $__timeFilter() expands with a blank column
  // instead of failing. A name must end where the macro ends, so $__tableX is left alone. In the
  // last case $__table also stays as it was, because the longer timeFilter is handled first and
  // its missing bracket ends the expansion.
  struct Case {
    const char* sql;
    const char* want;
    const char* error;
  } cases[] = {
      {"WHERE $__timeFilter(time)",
       "WHERE time >= '2023-12-31T22:00:00Z' AND time <= '2024-01-01T01:00:00Z'", ""},
      {"$__timeFrom( t ) AND $__timeTo(t)",
       "t >= '2023-12-31T22:00:00Z' AND t <= '2024-01-01T01:00:00Z'", ""},
      {"$__interval_ms", "1999", ""},
      {"$__interval / $__interval_ms", "1s / 1999", ""},
      {"GROUP BY $__timeGroup(ts, 'week')", "GROUP BY ", ""},
      {"$__timeGroup(ts, day)", "datepart(day, ts),datepart(month, ts),datepart(year, ts)", ""},
      {"$__timeGroup(ts, year)", "datepart(year, ts)", ""},
      {"SELECT * FROM $__table JOIN $__table", "SELECT * FROM tbl JOIN tbl", ""},
      {"$__column, $__tableX", "col, $__tableX", ""},
      {"$__timeFilter()", " >= '2023-12-31T22:00:00Z' AND  <= '2024-01-01T01:00:00Z'", ""},
      {"a $__timeFilter(a,b)", "a $__timeFilter(a,b)",
       "unexpected number of arguments: expected 1 argument, received 2"},
      {"$__timeGroup(a)", "$__timeGroup(a)",
       "unexpected number of arguments: expected 2 arguments, received 1"},
      {"$__table WHERE $__timeFilter(x", "$__table WHERE $__timeFilter(x",
       "failed to parse macro arguments (missing close bracket?)"},
  };
  for (const Case& c : cases) {
    auto [sql, err] = Interpolate(Context::Background(), MakeQuery(c.sql), {});
    EXPECT_EQ(sql, c.want) << c.sql;
    EXPECT_EQ(err.Text(), c.error) << c.sql;
  }
  EXPECT_TRUE(Is(Interpolate(Context::Background(), MakeQuery("$__timeTo(a,b)"), {}).second,
                 ErrorBadArgumentCount()));
}

TEST(Interpolate, DriverMacrosReplaceDefaultsAndSeeTheCurrentText) {
  Macros m;
  std::vector<std::vector<std::string>> seen_args;
  std::vector<std::string> seen_sql;
  // Replaces the built-in macro of that name. interval_ms is a separate name and keeps its
  // built-in result, 1999.
  m["interval"] = [](const Query&, const std::vector<std::string>&) -> Result<std::string> {
    return std::string("DRIVER");
  };
  // Records its arguments and the query text at the moment of the call, to show what a driver
  // macro can see while expansion is under way.
  m["f"] = [&](const Query& q, const std::vector<std::string>& args) -> Result<std::string> {
    seen_args.push_back(args);
    seen_sql.push_back(q.RawSQL);
    return std::string("F");
  };
  auto [sql, err] = Interpolate(Context::Background(),
                                MakeQuery("$__interval $__interval_ms $__f(g(x, y), z) $__f"), m);
  EXPECT_FALSE(err);
  EXPECT_EQ(sql, "DRIVER 1999 F F");
  ASSERT_EQ(seen_args.size(), 2u);
  // The comma inside g(x, y) does not split, because it sits in nested brackets. The second use
  // has no brackets and gets an empty list, unlike (), which gives one empty argument.
  EXPECT_EQ(seen_args[0], (std::vector<std::string>{"g(x, y)", "z"}));
  EXPECT_TRUE(seen_args[1].empty());
  // Longer names expand first, so the interval macros are already expanded when f runs.
  EXPECT_EQ(seen_sql[0], "DRIVER 1999 $__f(g(x, y), z) $__f");

  Macros failing;
  failing["boom"] = [](const Query&, const std::vector<std::string>&) -> Result<std::string> {
    return Error::New("boom failed");
  };
  auto [partial, boom] = Interpolate(Context::Background(), MakeQuery("$__table $__boom"), failing);
  EXPECT_EQ(boom.Text(), "boom failed");
  EXPECT_EQ(partial, "tbl $__boom") << "the longer name table expands before boom";

  // The unbalanced bracket in the name makes the macro's pattern invalid. This is an error even
  // though the query uses no macro, and the text comes back unchanged.
  Macros bad;
  bad["bad("] = [](const Query&, const std::vector<std::string>&) -> Result<std::string> {
    return std::string();
  };
  auto [text, pattern_err] = Interpolate(Context::Background(), MakeQuery("x"), bad);
  EXPECT_TRUE(pattern_err);
  EXPECT_EQ(text, "x");
}

// Each expansion replaces every copy of its source text, so nested macros double the text at
// each level; the expansion is bounded and follows the query's context.
TEST(Interpolate, NestedMacrosAreBounded) {
  std::string sql = "x";
  // timeFilter writes its argument twice, so 22 levels would leave 2^22 = 4,194,304 copies of x.
  // That alone fills the 4 MiB bound, and the time texts push it over. The query is just 338 bytes
  // long, so 64 times its length is far below the 4 MiB minimum, and the minimum applies.
  for (int i = 0; i < 22; ++i) sql = "$__timeFilter(" + sql + ")";
  sql = "SELECT " + sql;
  auto [partial, err] = Interpolate(Context::Background(), MakeQuery(sql), {});
  ASSERT_TRUE(err) << "expanded to " << partial.size() << " bytes";
  EXPECT_TRUE(Is(err, ErrorExpansionTooLong()));
  EXPECT_EQ(err.Text(), "macro expansion too long: the expanded query would exceed 4194304 bytes");
  const backend::ErrorSource* source = backend::SourceOf(err);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->String(), "downstream");
  // The text returned with the error must respect the bound as well, not just a successful result.
  EXPECT_LE(partial.size(), MaxExpandedLength(sql.size()));

  // Two levels expand as they always have: the inner text is replaced in both copies.
  auto [two, two_err] =
      Interpolate(Context::Background(), MakeQuery("$__timeFrom($__timeTo(t))"), {});
  // timeFrom is the longer name and expands first, carrying the inner macro along as its column.
  // timeTo then expands inside that result, which gives the odd but expected double comparison.
  EXPECT_FALSE(two_err) << two_err.Text();
  EXPECT_EQ(two, "t <= '2024-01-01T01:00:00Z' >= '2023-12-31T22:00:00Z'");
}

TEST(Interpolate, TheBoundIsSixtyFourTimesTheQueryAndAtLeastFourMiB) {
  EXPECT_EQ(MaxExpandedLength(0), size_t{4} << 20);
  // 64 times 100 KiB is 6400 KiB. The two rules meet at a query of 64 KiB, where 64 times the
  // length equals 4 MiB.
  EXPECT_EQ(MaxExpandedLength(100 << 10), size_t{6400} << 10);
  // The macro text is 6 bytes long, so the result has query_length - 6 + expansion bytes. For the
  // third case that is 102400 - 6 + 6451206 = 6553600, exactly the bound and still accepted; the
  // fourth is one byte longer and fails.
  struct Case {
    size_t query_length;  // padded with spaces after the macro
    size_t expansion;
    bool ok;
  } cases[] = {
      {6, size_t{4} << 20, true},
      {6, (size_t{4} << 20) + 1, false},
      {100 << 10, (size_t{6400} << 10) - (100 << 10) + 6, true},
      {100 << 10, (size_t{6400} << 10) - (100 << 10) + 7, false},
  };
  for (const Case& c : cases) {
    Macros m;
    m["big"] = [&](const Query&, const std::vector<std::string>&) -> Result<std::string> {
      return std::string(c.expansion, 'b');
    };
    std::string sql = "$__big" + std::string(c.query_length - 6, ' ');
    auto [out, err] = Interpolate(Context::Background(), MakeQuery(sql), m);
    EXPECT_EQ(!err, c.ok) << c.query_length << " " << c.expansion;
    // On failure the size equals that of the query, so the oversized expansion was not applied.
    EXPECT_EQ(out.size(), c.ok ? c.query_length - 6 + c.expansion : c.query_length);
  }
}

TEST(Interpolate, StopsWhenTheContextEnds) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  int calls = 0;
  Macros m;
  // The init capture gives the lambda its own copy of cancel, because a structured binding can't
  // be captured directly before C++20.
  m["stop"] = [&, cancel = cancel](const Query&,
                                   const std::vector<std::string>&) -> Result<std::string> {
    ++calls;
    cancel();
    return std::string("s");
  };
  auto [partial, err] = Interpolate(ctx, MakeQuery("$__stop(1) $__stop(2) $__table"), m);
  EXPECT_TRUE(Is(err, ContextCanceled())) << err.Text();
  EXPECT_EQ(calls, 1);
  // table is the longer name and is already expanded when stop runs. The first stop call ends the
  // context but its result is still put in; the check before the second call then ends the
  // expansion, so calls stays at 1.
  EXPECT_EQ(partial, "s $__stop(2) tbl");
}

TEST(MacroArgs, NestingTrimmingAndQuotes) {
  std::vector<std::string> args;
  size_t consumed = 0;
  EXPECT_FALSE(ParseMacroArgs("(f(x, y), ' a,b' ) rest", &args, &consumed));
  // Quotes do not protect a comma: ' a,b' is split into two arguments. Spaces are trimmed at the
  // ends of each argument, while the space after the opening quote is kept.
  EXPECT_EQ(args, (std::vector<std::string>{"f(x, y)", "' a", "b'"}));
  // The count includes both outer brackets, so it points just past the closing one, at " rest".
  EXPECT_EQ(consumed, 18u);
  EXPECT_FALSE(ParseMacroArgs("()", &args, &consumed));
  EXPECT_EQ(args, std::vector<std::string>{""});
  // Text that does not start with a bracket has no arguments. This is not an error, but it must
  // clear the result left by the previous call.
  EXPECT_FALSE(ParseMacroArgs(" (x)", &args, &consumed));
  EXPECT_EQ(consumed, 0u);
  EXPECT_TRUE(args.empty());
  // The no-break space (C2 A0) is trimmed like a plain space, and the multi-byte letters stay
  // whole.
  EXPECT_FALSE(ParseMacroArgs("(\xC2\xA0\xC3\xA9t\xC3\xA9 )", &args, &consumed));
  EXPECT_EQ(args, std::vector<std::string>{"\xC3\xA9t\xC3\xA9"});
  EXPECT_TRUE(ParseMacroArgs("(a, (b)", &args, &consumed));
}

TEST(Intervals, FormatInterval) {
  // The result is the largest unit that fits, with the rest cut off: 90 seconds gives 1m and 36
  // hours gives 1d. Anything below a millisecond, including zero and negative values, becomes 1ms,
  // so the output is never a zero interval.
  struct Case {
    absl::Duration d;
    const char* want;
  } cases[] = {
      {absl::ZeroDuration(), "1ms"},      {absl::Milliseconds(1), "1ms"},
      {absl::Microseconds(999), "1ms"},   {-absl::Hours(3), "1ms"},
      {absl::Milliseconds(500), "500ms"}, {absl::Seconds(59), "59s"},
      {absl::Seconds(90), "1m"},          {absl::Hours(36), "1d"},
      {absl::Hours(24 * 400), "1y"},      {absl::Hours(5) + absl::Minutes(59), "5h"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatInterval(c.d), c.want) << c.d;
}

TEST(Intervals, ParseDuration) {
  // Months and years have fixed average lengths here: 31557600 s is 365.25 days, and a month is a
  // twelfth of that, 2629800 s. Too large a value can fail at two points: the 20-digit count does
  // not fit an integer, while 9999999999999d parses as a number but overflows as a duration.
  // 3000000h is also too long, as 64-bit nanoseconds end near 2562047 hours.
  struct Case {
    const char* text;
    absl::Duration want;
    const char* error;
  } cases[] = {
      {"2w", absl::Hours(336), ""},
      {"1h30m", absl::Minutes(90), ""},
      {"3d", absl::Hours(72), ""},
      {"1M", absl::Seconds(2629800), ""},
      {"1y", absl::Seconds(31557600), ""},
      {"1.5s", absl::Milliseconds(1500), ""},
      {"-2ms", absl::Milliseconds(-2), ""},
      {"1us", absl::Microseconds(1), ""},
      {"1\xC2\xB5s", absl::Microseconds(1), ""},
      {"0", absl::ZeroDuration(), ""},
      {"", absl::ZeroDuration(), "empty input"},
      {"d", absl::ZeroDuration(), "strconv.Atoi: parsing \"\": invalid syntax"},
      {"99999999999999999999d", absl::ZeroDuration(),
       "strconv.Atoi: parsing \"99999999999999999999\": value out of range"},
      {"9999999999999d", absl::ZeroDuration(), "time: duration out of range \"9999999999999d\""},
      {"1x", absl::ZeroDuration(), "time: unknown unit \"x\" in duration \"1x\""},
      {"10", absl::ZeroDuration(), "time: missing unit in duration \"10\""},
      {"-", absl::ZeroDuration(), "time: invalid duration \"-\""},
      {"1.2.3s", absl::ZeroDuration(), "time: missing unit in duration \"1.2.3s\""},
      {".s", absl::ZeroDuration(), "time: invalid duration \".s\""},
      {"3000000h", absl::ZeroDuration(), "time: invalid duration \"3000000h\""},
  };
  for (const Case& c : cases) {
    auto d = ParseDuration(c.text);
    if (*c.error) {
      ASSERT_FALSE(d.ok()) << c.text;
      EXPECT_EQ(d.error().Text(), c.error) << c.text;
      EXPECT_TRUE(backend::IsDownstreamError(d.error())) << c.text;
    } else {
      ASSERT_TRUE(d.ok()) << c.text << ": " << d.error().Text();
      EXPECT_EQ(*d, c.want) << c.text;
    }
  }
}

TEST(Intervals, ParseIntervalUsesTheLocalCalendar) {
  absl::TimeZone utc = absl::UTCTimeZone();
  absl::Time jan15 = absl::FromCivil(absl::CivilSecond(2024, 1, 15, 12, 0, 0), utc);
  // Unlike ParseDuration, this adds the unit to a given date and measures the distance. From 15
  // January a month is 31 days, from 15 February 2023 it is 28, and the year from January 2024
  // crosses 29 February and has 366.
  EXPECT_EQ(*ParseIntervalAt("1M", jan15, utc), absl::Hours(24 * 31));
  absl::Time feb15 = absl::FromCivil(absl::CivilSecond(2023, 2, 15, 0, 0, 0), utc);
  EXPECT_EQ(*ParseIntervalAt("1M", feb15, utc), absl::Hours(24 * 28));
  EXPECT_EQ(*ParseIntervalAt("1y", jan15, utc), absl::Hours(24 * 366));
  EXPECT_EQ(*ParseIntervalAt("2w", jan15, utc), absl::Hours(24 * 14));
  EXPECT_EQ(*ParseIntervalAt("90s", jan15, utc), absl::Seconds(90));
  // A day that crosses a daylight-saving change is 23 hours long.
  absl::TimeZone ny;
  // The zone has to be found in the time zone database of the machine running the test.
  ASSERT_TRUE(absl::LoadTimeZone("America/New_York", &ny));
  absl::Time before_dst = absl::FromCivil(absl::CivilSecond(2024, 3, 9, 12, 0, 0), ny);
  EXPECT_EQ(*ParseIntervalAt("1d", before_dst, ny), absl::Hours(23));
  EXPECT_EQ(ParseInterval("").error().Text(), "empty input");
  EXPECT_TRUE(backend::IsDownstreamError(ParseInterval("5q").error()));
  // 999999 weeks is about 168 million hours, far more than 64-bit nanoseconds can hold, so it must
  // fail instead of wrapping round.
  EXPECT_FALSE(ParseIntervalAt("999999w", jan15, utc).ok());
}

}  // namespace
}  // namespace tv::sqlutil
