// The SQL dialect and result rendering of athena-local: rewriting, the Athena functions on
// SQLite, column types and Athena's text forms.
#include "tools/athena-local/dialect.h"

#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tools/athena-local/civil_time.h"
#include "tools/athena-local/results.h"
#include "tools/athena-local/sqlite_functions.h"

namespace tv::athenalocal {
namespace {

using ::testing::HasSubstr;

// The case table fixes what ParseTimestamp takes: a date alone or with hours and minutes, a space
// or a T between them, a trailing Z or UTC, and a fraction, which is cut and not rounded to
// milliseconds, so .123456789 becomes .123. 2023-02-29 fails because 2023 is no leap year, and an
// offset such as +02:00 is refused rather than converted.
TEST(Timestamp, ParsesAndFormats) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: rejected
  } cases[] = {
      {"2024-05-01 13:45:30.250", "2024-05-01 13:45:30.250"},
      {"2024-05-01T13:45:30.123456789Z", "2024-05-01 13:45:30.123"},
      {"2024-05-01 13:45", "2024-05-01 13:45:00.000"},
      {"2024-05-01", "2024-05-01 00:00:00.000"},
      {"2024-02-29 00:00:00 UTC", "2024-02-29 00:00:00.000"},
      {"1969-12-31 23:59:59.999", "1969-12-31 23:59:59.999"},
      {"2023-02-29", nullptr},
      {"2024-05-01 24:00:00", nullptr},
      {"2024-05-01 13:45:30.", nullptr},
      {"2024-05-01 13:45:30 +02:00", nullptr},
      {"20240501", nullptr},
  };
  for (const auto& c : cases) {
    auto ms = ParseTimestamp(c.in);
    // A case without expected text must fail to parse; the continue keeps the empty optional from
    // being dereferenced below.
    if (!c.out) {
      EXPECT_FALSE(ms.has_value()) << c.in;
      continue;
    }
    // ASSERT rather than EXPECT, because the next line dereferences the optional.
    ASSERT_TRUE(ms.has_value()) << c.in;
    EXPECT_EQ(FormatTimestamp(*ms), c.out) << c.in;
  }
  // Pins the unit and the origin: one second after the epoch is 1000, so values are milliseconds
  // since 1970 in UTC.
  EXPECT_EQ(*ParseTimestamp("1970-01-01 00:00:01"), 1000);
}

// Literals become canonical text and intervals become calls of __interval_add. Months go into its
// second argument, since a month has no fixed length, and days or shorter units into the third as
// milliseconds: 30 minutes is 30 * 60 * 1000 = 1800000, negated for a subtraction. Chained
// intervals nest from the left. The catalog name is dropped whether quoted or not and in either
// case, while the contents of strings and comments stay untouched.
TEST(Rewrite, TranslatesAthenaConstructs) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"SELECT * FROM t WHERE ts BETWEEN TIMESTAMP '2024-05-01 00:00:00' AND TIMESTAMP "
       "'2024-05-01 01:00:00'",
       "SELECT * FROM t WHERE ts BETWEEN '2024-05-01 00:00:00.000' AND '2024-05-01 01:00:00.000'"},
      {"SELECT date '2024-05-01', 'TIMESTAMP ''x'''", "SELECT '2024-05-01', 'TIMESTAMP ''x'''"},
      {"SELECT now() - interval '1' day", "SELECT __interval_add(now(),0,-86400000)"},
      {"SELECT ts + INTERVAL '2' MONTH + INTERVAL '1' hour FROM t",
       "SELECT __interval_add(__interval_add(ts,2,0),0,3600000) FROM t"},
      {"SELECT current_timestamp - interval '30' minute",
       "SELECT __interval_add(now(),0,-1800000)"},
      {"SELECT x FROM t WHERE t.ts > date_trunc('day', now()) - interval '7' day",
       "SELECT x FROM t WHERE t.ts > __interval_add(date_trunc('day', now()),0,-604800000)"},
      {"SELECT * FROM \"AwsDataCatalog\".\"demo\".requests, awsdatacatalog.demo.x",
       "SELECT * FROM \"demo\".requests, demo.x"},
      {"SELECT CAST(x AS timestamp), try_cast(y AS bigint), CAST(z AS varchar)",
       "SELECT __cast_timestamp(x), __try_cast_bigint(y), CAST(z AS varchar)"},
      {"SELECT CAST(CAST(a AS double) AS date)", "SELECT __cast_date(__cast_double(a))"},
      {"-- TIMESTAMP 'not a literal'\nSELECT 1", "-- TIMESTAMP 'not a literal'\nSELECT 1"},
  };
  for (const auto& c : cases) {
    auto out = Rewrite(c.in);
    // Stops at the first rewrite that fails, because the comparison below dereferences the result.
    ASSERT_TRUE(out.ok()) << c.in << ": " << out.error().Text();
    EXPECT_EQ(*out, c.out);
  }
}

// Each input must fail in Rewrite itself, before SQLite sees it. An interval needs an operand on
// its left, and after 2 * x the caller is asked for parentheses. Statements that reach other
// files, ATTACH and VACUUM INTO, are refused as NOT_SUPPORTED.
TEST(Rewrite, RejectsWhatItCannotTranslate) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"SELECT TIMESTAMP '2024-05-01 25:00:00'", "INVALID_LITERAL"},
      {"SELECT date '2024-05-01 10:00:00'", "INVALID_LITERAL"},
      {"SELECT 'open", "unterminated string"},
      {"SELECT /* open", "unterminated comment"},
      {"SELECT interval '1' day", "INTERVAL"},
      {"SELECT 2 * x - interval '1' day", "parentheses"},
      {"SELECT x - interval '1' fortnight", "unknown unit"},
      {"SELECT x - interval '1.5' month", "bad amount"},
      {"SELECT CAST(x AS map(varchar, bigint))", "NOT_SUPPORTED"},
      {"ATTACH DATABASE 'x' AS y", "NOT_SUPPORTED"},
      {"VACUUM INTO '/tmp/x'", "NOT_SUPPORTED"},
  };
  for (const auto& c : cases) {
    auto out = Rewrite(c.in);
    // The streamed *out is evaluated just when the assertion fails, which is when a result exists
    // to be printed.
    ASSERT_FALSE(out.ok()) << c.in << " gave " << *out;
    // Compares a fragment, so the wording around it can change without breaking the table.
    EXPECT_THAT(out.error().Text(), HasSubstr(c.error)) << c.in;
  }
}

// Gives each test its own in-memory database with the Athena functions registered and the clock
// fixed, so that now() has one known value. Exec prepares tables in plain SQLite SQL; Query takes
// Athena SQL through the rewriting, SQLite and the rendering.
class SQLiteTest : public ::testing::Test {
 protected:
  // RegisterFunctions takes the current time in milliseconds, and its result converts to true on
  // failure, hence ASSERT_FALSE.
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    // 2024-05-01 13:45:30.250 UTC
    ASSERT_FALSE(RegisterFunctions(db_, 1714571130250));
  }
  // sqlite3_close refuses to close a connection that still has unfinalized statements, so Query
  // must finalize what it prepares.
  void TearDown() override { sqlite3_close(db_); }

  // Bypasses Rewrite and may hold several statements separated by semicolons. A failed ASSERT
  // leaves just this helper; the calling test goes on.
  void Exec(const char* sql) {
    ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
  }

  // The rendered first page of an Athena query.
  Result<std::shared_ptr<ResultSet>> Query(const std::string& athena_sql) {
    auto sql = Rewrite(athena_sql);
    // An error from the rewriting is returned as it is, so a test can compare its text.
    if (!sql.ok()) return sql.error();
    sqlite3_stmt* st = nullptr;
    // On failure sqlite3_prepare_v2 sets the statement to null, so the early return has nothing to
    // finalize.
    if (sqlite3_prepare_v2(db_, sql->c_str(), -1, &st, nullptr) != SQLITE_OK) {
      return Error::New(sqlite3_errmsg(db_));
    }
    // Reads the rows while the statement is alive; callers use the result set after the statement
    // is finalized.
    auto rs = Materialise(db_, st, false, 1 << 30);
    sqlite3_finalize(st);
    return rs;
  }
  // The column types in result order, for comparison with ElementsAre.
  static std::vector<std::string> Types(const ResultSet& rs) {
    std::vector<std::string> types;
    for (const auto& c : rs.columns) types.push_back(c.type);
    return types;
  }
  // Evaluates one expression and returns its column type and first datum, such as "bigint
  // {\"VarCharValue\":\"7\"}" for ceil(7), or "bigint {}" style text for NULL with the type that
  // applies. A failure becomes text starting with "error: ", so one table can hold both outcomes.
  std::string Scalar(const std::string& expr) {
    auto rs = Query("SELECT " + expr);
    if (!rs.ok()) return "error: " + rs.error().Text();
    std::string page;
    size_t next;
    (*rs)->AppendPage(0, false, 1, "", &page, &next);
    // Skips the nine characters of {"Data":[ and then cuts at the next ]}, which leaves the single
    // datum. A value that itself held ]} would be cut short, so the cases must avoid it.
    size_t from = page.find("{\"Data\":[") + 9;
    return (*rs)->columns[0].type + " " + page.substr(from, page.find("]}", from) - from);
  }

  sqlite3* db_ = nullptr;
};

// Time units follow the calendar. The week of Wednesday 2024-05-01 starts on Monday 04-29, and
// Sunday is day 7. Adding a month to 31 January clamps to 29 February, and date_diff agrees: from
// 31 January 00:00:00 to 29 February 00:00:00 is one month, but starting one second later it is 0.
// The last year allowed is 9999, so 2024 + 7975 passes and 2024 + 8000 fails.
TEST_F(SQLiteTest, AthenaFunctions) {
  struct Case {
    // Placed after SELECT as it stands, so a case may carry an alias, as in "FALSE AS f" or "1 >=
    // 5 err".
    const char* expr;
    const char* want;  // "<type> <first datum>"
  } cases[] = {
      {"now()", "timestamp {\"VarCharValue\":\"2024-05-01 13:45:30.250\"}"},
      {"current_timestamp", "timestamp {\"VarCharValue\":\"2024-05-01 13:45:30.250\"}"},
      {"FROM_UNIXTIME(FLOOR(TO_UNIXTIME(TIMESTAMP '2024-05-01 13:47:10')/300)*300)",
       "timestamp {\"VarCharValue\":\"2024-05-01 13:45:00.000\"}"},
      {"from_unixtime(-0.5)", "timestamp {\"VarCharValue\":\"1969-12-31 23:59:59.500\"}"},
      {"to_unixtime(TIMESTAMP '2024-05-01 00:00:00')", "double {\"VarCharValue\":\"1.7145216E9\"}"},
      {"floor(7 / 2.0)", "double {\"VarCharValue\":\"3.0\"}"},
      {"ceil(7)", "bigint {\"VarCharValue\":\"7\"}"},
      {"date_trunc('week', TIMESTAMP '2024-05-01 13:00:00')",
       "timestamp {\"VarCharValue\":\"2024-04-29 00:00:00.000\"}"},
      {"date_trunc('quarter', date '2024-05-17')", "date {\"VarCharValue\":\"2024-04-01\"}"},
      {"date_add('month', 1, TIMESTAMP '2024-01-31 10:00:00')",
       "timestamp {\"VarCharValue\":\"2024-02-29 10:00:00.000\"}"},
      {"date_diff('day', date '2024-05-01', date '2024-06-01')",
       "bigint {\"VarCharValue\":\"31\"}"},
      {"date_diff('month', TIMESTAMP '2024-01-31 00:00:00', TIMESTAMP '2024-02-29 00:00:00')",
       "bigint {\"VarCharValue\":\"1\"}"},
      {"date_diff('month', TIMESTAMP '2024-01-31 00:00:01', TIMESTAMP '2024-02-29 00:00:00')",
       "bigint {\"VarCharValue\":\"0\"}"},
      {"parse_datetime('01/05/2024 1:45 PM', 'dd/MM/yyyy h:mm a')",
       "timestamp {\"VarCharValue\":\"2024-05-01 13:45:00.000\"}"},
      {"date_parse('20240501134530', '%Y%m%d%H%i%s')",
       "timestamp {\"VarCharValue\":\"2024-05-01 13:45:30.000\"}"},
      {"date_format(TIMESTAMP '2024-05-01 13:45:30', '%Y/%m/%d %T')",
       "varchar {\"VarCharValue\":\"2024/05/01 13:45:30\"}"},
      {"format_datetime(TIMESTAMP '2024-05-01 13:45:30', 'EEE, d MMM yyyy')",
       "varchar {\"VarCharValue\":\"Wed, 1 May 2024\"}"},
      {"day_of_week(date '2024-05-05')", "bigint {\"VarCharValue\":\"7\"}"},
      {"date '2024-03-31' - interval '1' month", "date {\"VarCharValue\":\"2024-02-29\"}"},
      {"CAST('2024-05-01 13:45:30.250' AS timestamp)",
       "timestamp {\"VarCharValue\":\"2024-05-01 13:45:30.250\"}"},
      {"try_cast('x' AS bigint)", "varchar {}"},
      {"CAST('true' AS boolean) AND 1", "bigint {\"VarCharValue\":\"1\"}"},
      // Boolean literals, comparisons and casts to boolean are booleans; arithmetic on them is not.
      {"true", "boolean {\"VarCharValue\":\"true\"}"},
      {"FALSE AS f", "boolean {\"VarCharValue\":\"false\"}"},
      {"1 >= 5 err", "boolean {\"VarCharValue\":\"false\"}"},
      {"NULL = 1", "boolean {}"},
      {"'b' BETWEEN 'a' AND 'c' AND 2 > 1", "boolean {\"VarCharValue\":\"true\"}"},
      {"NOT 1 IN (2, 3)", "boolean {\"VarCharValue\":\"true\"}"},
      {"CAST('true' AS boolean)", "boolean {\"VarCharValue\":\"true\"}"},
      {"1 << 2", "bigint {\"VarCharValue\":\"4\"}"},
      {"(1 < 2) + 1", "bigint {\"VarCharValue\":\"2\"}"},
      {"CASE WHEN 1 > 0 THEN 5 END", "bigint {\"VarCharValue\":\"5\"}"},
      {"CAST('x' AS bigint)", "error: INVALID_CAST_ARGUMENT: Value cannot be cast to bigint: x"},
      {"parse_datetime('2024-05-01', 'yyyy-MM-dd Q')",
       "error: INVALID_FUNCTION_ARGUMENT: parse_datetime: pattern letter 'Q' is not supported"},
      {"to_unixtime(5)",
       "error: INVALID_FUNCTION_ARGUMENT: to_unixtime: expects a timestamp or date"},
      // Time values stay within the years that their text form holds.
      {"date_add('year', 900000000, TIMESTAMP '2024-05-01 00:00:00')",
       "error: INVALID_FUNCTION_ARGUMENT: date_add: the result is out of range"},
      {"date '2024-05-01' + interval '8000' year",
       "error: INVALID_FUNCTION_ARGUMENT: interval arithmetic: the result is out of range"},
      {"__interval_add('2024-05-01', 9223372036854775807, 0)",
       "error: INVALID_FUNCTION_ARGUMENT: interval arithmetic: the result is out of range"},
      {"__interval_add('2024-05-01', 0, 9223372036854775807)",
       "error: INVALID_FUNCTION_ARGUMENT: interval arithmetic: the result is out of range"},
      {"date_add('year', 7975, date '2024-05-01')", "date {\"VarCharValue\":\"9999-05-01\"}"},
      {"parse_datetime('999999999-01-01', 'yyyy-MM-dd')",
       "error: INVALID_FUNCTION_ARGUMENT: parse_datetime: invalid format: '999999999-01-01' does "
       "not match 'yyyy-MM-dd'"},
  };
  // EXPECT keeps going after a mismatch, and the expression in the message tells which case
  // failed.
  for (const auto& c : cases) EXPECT_EQ(Scalar(c.expr), c.want) << c.expr;
}

// Covers how declared types, stored values and names combine into Athena columns, and how a result
// is split into two pages.
TEST_F(SQLiteTest, ColumnTypesAndTextForms) {
  // The rows are chosen to strain the declared types. 'x' in the BIGINT column odd forces varchar,
  // and 40000 is above the SMALLINT limit of 32767, so small widens to bigint. The second ts is a
  // number of seconds since the epoch and must still count as a timestamp.
  Exec(
      "CREATE TABLE t (i BIGINT, d DOUBLE, v VARCHAR, b BOOLEAN, ts TIMESTAMP, dt DATE, odd "
      "BIGINT, "
      "small SMALLINT);"
      "INSERT INTO t VALUES (1, 0.5, 'a\"b', 1, '2024-05-01 13:45:30', '2024-05-01', 'x', 40000), "
      "(NULL, 1e10, NULL, 0, 1714521600, NULL, 2, 1)");
  auto rs =
      Query("SELECT i, d, v, b, ts, dt, odd, small, i + 1, d * 2, 1 AS One, ts AS \"TS\" FROM t");
  ASSERT_TRUE(rs.ok()) << rs.error().Text();
  std::vector<std::string> names, types;
  for (const auto& c : (*rs)->columns) {
    names.push_back(c.name);
    types.push_back(c.type);
  }
  // An expression without an alias is named after its zero-based position, so i + 1, the ninth
  // column, is _col8. Aliases come out in lower case, even the quoted "TS".
  EXPECT_THAT(names, ::testing::ElementsAre("i", "d", "v", "b", "ts", "dt", "odd", "small", "_col8",
                                            "_col9", "one", "ts"));
  // A declared type whose values do not fit it falls back to one that holds them all.
  EXPECT_THAT(types, ::testing::ElementsAre("bigint", "double", "varchar", "boolean", "timestamp",
                                            "date", "varchar", "bigint", "bigint", "double",
                                            "bigint", "timestamp"));
  std::string page;
  size_t next = 0;
  (*rs)->AppendPage(0, true, 2, "2.tok", &page, &next);
  // The page holds two rows, but the header takes one of them, so just one data row fits and the
  // next page starts at row 1.
  EXPECT_EQ(next, 1u);
  EXPECT_THAT(page, HasSubstr("\"NextToken\":\"2.tok\""));
  EXPECT_THAT(page, HasSubstr("{\"Data\":[{\"VarCharValue\":\"1\"},{\"VarCharValue\":\"0.5\"},"
                              "{\"VarCharValue\":\"a\\\"b\"},{\"VarCharValue\":\"true\"},"
                              "{\"VarCharValue\":\"2024-05-01 13:45:30.000\"},"
                              "{\"VarCharValue\":\"2024-05-01\"},{\"VarCharValue\":\"x\"},"
                              "{\"VarCharValue\":\"40000\"}"));
  // Text left from the first page, its NextToken included, could otherwise upset the checks below.
  page.clear();
  (*rs)->AppendPage(1, false, 1000, "", &page, &next);
  // Two rows exist, so 2 is the position past the last one. With an empty token the page must
  // carry no NextToken at all.
  EXPECT_EQ(next, 2u);
  EXPECT_THAT(page, ::testing::Not(HasSubstr("NextToken")));
  // NULL is an empty object rather than an empty string, 1e10 takes the exponent form, and the
  // number 1714521600 is rendered as the time it stands for.
  EXPECT_THAT(page, HasSubstr("{\"Data\":[{},{\"VarCharValue\":\"1.0E10\"},{},"
                              "{\"VarCharValue\":\"false\"},"
                              "{\"VarCharValue\":\"2024-05-01 00:00:00.000\"},{},"));
}

// A number in a time column counts as a time just while it is in range. One value beyond it turns
// the whole column into double.
TEST_F(SQLiteTest, NumbersBeyondTheTimeRangeAreNotTimes) {
  // 1e999 overflows to infinity when SQLite reads it, so the ts column holds one usable time and
  // one that is none; neither number in day is a possible date.
  Exec(
      "CREATE TABLE t (ts TIMESTAMP, day DATE);"
      "INSERT INTO t VALUES (1714521600, 1e300), (1e999, 9223372036854775807)");
  auto beyond = Query("SELECT ts, day FROM t");
  // The same column cut to its first row is a timestamp again: the type depends on the values in
  // the result, not on the declaration alone.
  auto fits = Query("SELECT ts FROM t LIMIT 1");
  ASSERT_TRUE(beyond.ok() && fits.ok());
  EXPECT_THAT(Types(**beyond), ::testing::ElementsAre("double", "double"));
  EXPECT_THAT(Types(**fits), ::testing::ElementsAre("timestamp"));
}

// SQLite yields 0 and 1 for comparisons, so their boolean type has to come from the query text.
// The star hides how many columns it stands for: with five result columns and three other items it
// must cover two, which puts err at index 2.
TEST_F(SQLiteTest, ComparisonsBesideAStarAreBooleans) {
  Exec(
      "CREATE TABLE req (status BIGINT, path VARCHAR);"
      "INSERT INTO req VALUES (200, '/a'), (503, NULL)");
  auto rs = Query("SELECT *, status >= 500 AS err, path IS NULL, status FROM req");
  ASSERT_TRUE(rs.ok()) << rs.error().Text();
  EXPECT_THAT(Types(**rs),
              ::testing::ElementsAre("bigint", "varchar", "boolean", "boolean", "bigint"));
  std::string page;
  size_t next = 0;
  (*rs)->AppendPage(0, false, 2, "", &page, &next);
  // The second row: 503 >= 500 and a NULL path make both comparisons true, and they must be
  // rendered as words, not as 1.
  EXPECT_THAT(page, HasSubstr("{\"Data\":[{\"VarCharValue\":\"503\"},{},"
                              "{\"VarCharValue\":\"true\"},{\"VarCharValue\":\"true\"},"
                              "{\"VarCharValue\":\"503\"}]}"));
}

// Works on the text alone. A star takes the columns that the other items leave over: t.* with five
// more items and seven columns covers two. Comparisons inside CASE, a scalar subquery or a quoted
// alias do not count, and AND is boolean just when both sides are, so "a BETWEEN 1 AND 2 AND b" is
// not. In a UNION the first SELECT is read.
TEST(BooleanColumns, ReadsTheOutermostResultList) {
  struct Case {
    const char* sql;
    // Its length is also the number of result columns handed to BooleanColumns.
    std::vector<bool> want;
  } cases[] = {
      {"SELECT true AS b, 1, x = y, x == y, x != y, x<>y, x <= y", {1, 0, 1, 1, 1, 1, 1}},
      {"SELECT *, a > b AS c FROM t", {0, 0, 0, 1}},
      {"SELECT t.*, a < b, a << b, a >> b, a -> '$.x', a ->> '$.x' FROM t", {0, 0, 1, 0, 0, 0, 0}},
      {"WITH w AS (SELECT 1 = 1) SELECT a IS NULL, a NOT LIKE 'x%', EXISTS (SELECT 1) e FROM w",
       {1, 1, 1}},
      {"SELECT DISTINCT a BETWEEN 1 AND 2 AND b, (a > 1) OR (b < 2), NOT a, a NOTNULL",
       {0, 1, 0, 1}},
      {"SELECT CASE WHEN a > 1 THEN 1 END, (SELECT a > 1), 'x' \"a = b\" FROM t", {0, 0, 0}},
      {"SELECT a = 1 FROM t UNION SELECT 5", {1}},
      // A list that does not match the columns marks none.
      {"SELECT a = 1, b FROM t", {0, 0, 0}},
      {"VALUES (1 = 1)", {0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BooleanColumns(c.sql, static_cast<int>(c.want.size())), c.want) << c.sql;
  }
}

TEST(AppendDouble, AthenaTextForm) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{1.5, "1.5"},
               {300, "300.0"},
               {0, "0.0"},
               {-2.25, "-2.25"},
               {1e-4, "1.0E-4"},
               {12345678.9, "1.23456789E7"},
               {0.001, "0.001"},
               {1.0 / 0.0, "Infinity"},
               {-1.0 / 0.0, "-Infinity"},
               {0.1 + 0.2, "0.30000000000000004"}};
  for (const auto& c : cases) {
    std::string out;
    AppendDouble(c.v, &out);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace tv::athenalocal
