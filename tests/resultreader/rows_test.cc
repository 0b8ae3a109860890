// The result reader against the stateful fake Athena service: paging, the header row, the three
// repairs, missing values, errors and early ends, with every GetQueryResults request checked by
// botocore's model and signature verification.
#include "resultreader/rows.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/errorsource/errorsource.h"
#include "sdk/log/log.h"
#include "tests/fakes/aws/athena_fixture.h"

namespace tv::resultreader {
namespace {

using aws::testing::FakeAthenaSuite;

class RowsTest : public FakeAthenaSuite {
 protected:
  // Scripts one query with the given plan members (JSON text inside the query object) and the
  // faults (a JSON array), starts it and opens a reader on it.
  Result<std::unique_ptr<Rows>> Open(const std::string& plan, Options opts = {},
                                     const std::string& faults = "[]") {
    Script(R"({"queries": [{"sql": "q", "states": ["SUCCEEDED"], )" + plan + R"(}], "faults": )" +
           faults + "}");
    client_ = NewClient();
    std::string id = StartQuery(*client_, "q");
    return NewRows(Context::Background(), client_, id, opts);
  }

  // Every row as texts ("<null>" for null), read to the end.
  static std::vector<std::vector<std::string>> ReadAll(Rows& r, Error* end = nullptr) {
    std::vector<std::vector<std::string>> out;
    std::vector<sql::Value> dest(r.Columns().size());
    while (true) {
      Error err = r.Next(dest);
      if (err) {
        if (end) *end = err;
        break;
      }
      std::vector<std::string> row;
      for (const auto& v : dest) row.push_back(sql::ValueText(v));
      out.push_back(row);
    }
    return out;
  }

  std::shared_ptr<aws::athena::Client> client_;
};

using Table = std::vector<std::vector<std::string>>;

TEST_F(RowsTest, PagesInOrderWithTheHeaderOnlyOnTheFirstPage) {
  // Five rows, two per page with the header: pages [header, 1], [2, 3], [4, 5].
  auto r = Open(R"("columns": [{"Name": "n", "Type": "bigint"}, {"Name": "s", "Type": "varchar"}],
      "rows": [["1", "a"], ["2", null], ["3", "c"], ["4", "d"], ["5", "e"]], "page_size": 2)");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)->Columns(), (std::vector<std::string>{"n", "s"}));
  EXPECT_EQ((*r)->ColumnTypeDatabaseTypeName(0), "bigint");
  EXPECT_EQ((*r)->ColumnTypeDatabaseTypeName(7), "");
  Error end;
  EXPECT_EQ(ReadAll(**r, &end),
            (Table{{"1", "a"}, {"2", "<nil>"}, {"3", "c"}, {"4", "d"}, {"5", "e"}}));
  EXPECT_TRUE(Is(end, sql::EndOfRows()));
  EXPECT_EQ((*r)->page_count(), 2);

  auto reqs = Requests("GetQueryResults");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_FALSE(reqs[0].Has("/NextToken"));
  EXPECT_EQ(reqs[1].Str("/NextToken"), reqs[0].Str("/QueryExecutionId").value() + "/1");
  EXPECT_EQ(reqs[2].Str("/NextToken"), reqs[0].Str("/QueryExecutionId").value() + "/2");
  for (const auto& q : reqs) {
    EXPECT_EQ(q.signature, "ok");
    EXPECT_EQ(q.validation, "");
    EXPECT_FALSE(q.Has("/MaxResults"));
  }
}

TEST_F(RowsTest, HeaderShapes) {
  const std::string cols = R"("ColumnInfo": [{"Name": "a", "Type": "varchar"}])";
  struct Case {
    const char* name;
    std::string pages;
    Table want;
    size_t requests;
  };
  const Case cases[] = {
      // A second page starting with the names keeps that row.
      {"header on page two kept",
       R"([{"ResultSet": {"Rows": [{"Data": [{"VarCharValue": "a"}]}, {"Data": [{"VarCharValue": "1"}]}],
           "ResultSetMetadata": {)" +
           cols + R"(}}},
          {"ResultSet": {"Rows": [{"Data": [{"VarCharValue": "a"}]}, {"Data": [{"VarCharValue": "2"}]}],
           "ResultSetMetadata": {)" +
           cols + R"(}}}])",
       {{"1"}, {"a"}, {"2"}},
       2},
      // A first page holding only the header ends the result, NextToken or not.
      {"header-only first page",
       R"([{"ResultSet": {"Rows": [{"Data": [{"VarCharValue": "a"}]}], "ResultSetMetadata": {)" +
           cols + R"(}}},
          {"ResultSet": {"Rows": [{"Data": [{"VarCharValue": "1"}]}], "ResultSetMetadata": {)" +
           cols + R"(}}}])",
       {},
       1},
      // A first row that differs from the names (or is missing) is data.
      {"no header",
       R"([{"ResultSet": {"Rows": [{"Data": [{}]}, {"Data": [{"VarCharValue": "A"}]}],
           "ResultSetMetadata": {)" +
           cols + R"(}}}])",
       {{"<nil>"}, {"A"}},
       1},
      // An empty page in the middle ends the result even with a NextToken.
      {"empty page ends",
       R"([{"ResultSet": {"Rows": [{"Data": [{"VarCharValue": "1"}]}], "ResultSetMetadata": {)" +
           cols + R"(}}},
          {"ResultSet": {"Rows": [], "ResultSetMetadata": {)" +
           cols + R"(}}},
          {"ResultSet": {"Rows": [{"Data": [{"VarCharValue": "3"}]}], "ResultSetMetadata": {)" +
           cols + R"(}}}])",
       {{"1"}},
       2},
      // An empty NextToken is no further page.
      {"empty next token",
       R"([{"ResultSet": {"Rows": [{"Data": [{"VarCharValue": "1"}]}], "ResultSetMetadata": {)" +
           cols + R"(}}, "NextToken": ""}])",
       {{"1"}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Open(R"("pages": )" + c.pages);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(ReadAll(**r), c.want);
    EXPECT_EQ(Requests("GetQueryResults").size(), c.requests);
  }
}

TEST_F(RowsTest, Repairs) {
  // More values than columns in the first row: text columns _col1 and _col2.
  auto r = Open(R"("pages": [{"ResultSet": {"Rows": [
      {"Data": [{"VarCharValue": "1"}, {"VarCharValue": "x"}, {"VarCharValue": "y"}]}],
      "ResultSetMetadata": {"ColumnInfo": [{"Name": "n", "Type": "integer"}]}}}])");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)->Columns(), (std::vector<std::string>{"n", "_col1", "_col2"}));
  EXPECT_EQ((*r)->ColumnTypeDatabaseTypeName(2), "string");
  std::vector<sql::Value> dest(3);
  ASSERT_FALSE((*r)->Next(dest));
  EXPECT_EQ(dest[0], sql::Value(int32_t{1}));
  EXPECT_EQ(dest[2], sql::Value(std::string("y")));

  // Tab-joined values under three columns: split and trimmed where the pieces fit; a row with a
  // different piece count and a row whose only value is missing stay as they are.
  r = Open(R"("header": false, "columns": [{"Name": "x"}, {"Name": "y"}, {"Name": "z"}],
      "rows": [["a\tb\t c"], ["a \t b\t\tc"], ["a\tb"], [null]])");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(ReadAll(**r), (Table{{"a", "b", "c"},
                                 {"a \t b\t\tc", "<nil>", "<nil>"},
                                 {"a\tb", "<nil>", "<nil>"},
                                 {"<nil>", "<nil>", "<nil>"}}));

  // An INSERT: no rows, one column "rows", an update count.
  r = Open(R"("header": false, "columns": [{"Name": "rows", "Type": "bigint"}], "rows": [],
      "update_count": 12)");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  std::vector<sql::Value> one(1);
  ASSERT_FALSE((*r)->Next(one));
  EXPECT_EQ(one[0], sql::Value(int64_t{12}));
  EXPECT_TRUE(Is((*r)->Next(one), sql::EndOfRows()));

  // An update count of 0 gives no row.
  r = Open(R"("header": false, "columns": [{"Name": "rows", "Type": "bigint"}], "rows": [],
      "update_count": 0)");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(Is((*r)->Next(one), sql::EndOfRows()));
}

TEST_F(RowsTest, ANextTokenThatNeverChangesEndsThePaging) {
  Script(R"({"queries": []})", R"([{"match": {"target": "AmazonAthena.GetQueryResults"},
      "responses": [{"json": {"NextToken": "again", "ResultSet": {
          "ResultSetMetadata": {"ColumnInfo": [{"Name": "n", "Type": "bigint"}]},
          "Rows": [{"Data": [{"VarCharValue": "1"}]}]}}}]}])");
  client_ = NewClient();
  auto r = NewRows(Context::Background(), client_, "q-1");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  Error end;
  EXPECT_EQ(ReadAll(**r, &end), (Table{{"1"}, {"1"}}));
  EXPECT_NE(end.Text().find("answered with the NextToken it was sent"), std::string::npos)
      << end.Text();
  EXPECT_TRUE(backend::IsDownstreamError(end));
  EXPECT_EQ(Requests("GetQueryResults").size(), 2u);
}

TEST_F(RowsTest, MissingValuesAndUnknownTypes) {
  std::string logged;
  auto prev = log::SetDefaultLogger(log::NewJsonLogger(
      log::Level::kDebug, [&logged](std::string_view line) { logged.append(line); }));
  const std::string plan = R"("columns": [{"Name": "i", "Type": "integer"},
      {"Name": "u", "Type": "uuid"}, {"Name": "b", "Type": "boolean"}],
      "rows": [[null, null, null], ["1", "x", "true"]])";
  auto r = Open(plan);
  ASSERT_TRUE(r.ok());
  std::vector<sql::Value> dest(3);
  ASSERT_FALSE((*r)->Next(dest));
  EXPECT_EQ(dest, (std::vector<sql::Value>{{}, {}, {}}));
  // A type the reader does not know is read as its text; the reader logs nothing (the driver
  // names such a type when it describes the column).
  ASSERT_FALSE((*r)->Next(dest));
  EXPECT_EQ(dest, (std::vector<sql::Value>{int32_t{1}, std::string("x"), true}));
  log::SetDefaultLogger(prev);
  EXPECT_EQ(logged.find("column type is not known"), std::string::npos) << logged;

  // Missing values read as zero values when asked.
  r = Open(plan, Options{MissingValues::kZero});
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE((*r)->Next(dest));
  EXPECT_EQ(dest, (std::vector<sql::Value>{int32_t{0}, std::string(), false}));
}

TEST_F(RowsTest, RowsWiderThanTheColumnsAreAnError) {
  // The second row has more values than the columns: an error, not a crash.
  auto r = Open(R"("header": false, "columns": [{"Name": "a"}], "rows": [["1"], ["2", "3"]])");
  ASSERT_TRUE(r.ok());
  std::vector<sql::Value> dest(1);
  ASSERT_FALSE((*r)->Next(dest));
  EXPECT_EQ((*r)->Next(dest).Text(), "result row has 2 values but the result has 1 columns");
}

TEST_F(RowsTest, FetchErrors) {
  const std::string three = R"("columns": [{"Name": "a"}], "rows": [["1"], ["2"], ["3"]],
      "page_size": 2)";
  // The first page fails: no reader.
  auto r = Open(three, {}, R"([{"target": "GetQueryResults", "calls": [1],
      "error": {"code": "InvalidRequestException", "message": "no such"}}])");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("no such"), std::string::npos) << r.error().Text();

  // A later page fails: Next returns the error and the reader is at its end.
  r = Open(three, {}, R"([{"target": "GetQueryResults", "calls": [2],
      "error": {"code": "InvalidRequestException", "message": "token gone"}}])");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  std::vector<sql::Value> dest(1);
  ASSERT_FALSE((*r)->Next(dest));
  Error err = (*r)->Next(dest);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("token gone"), std::string::npos) << err.Text();
  EXPECT_TRUE(Is((*r)->Next(dest), sql::EndOfRows()));

  // Throttling, a 5xx answer and a dropped connection on later pages are retried by the
  // client; the rows come out whole.
  r = Open(R"("columns": [{"Name": "a"}], "rows": [["1"], ["2"], ["3"], ["4"]], "page_size": 2)",
           {}, R"([{"target": "GetQueryResults", "calls": [2],
                    "error": {"code": "ThrottlingException", "message": "slow", "status": 400}},
                   {"target": "GetQueryResults", "calls": [3],
                    "error": {"code": "InternalServerException", "message": "oops",
                              "status": 500}},
                   {"target": "GetQueryResults", "calls": [5], "drop": true}])");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(ReadAll(**r), (Table{{"1"}, {"2"}, {"3"}, {"4"}}));
  EXPECT_EQ(Requests("GetQueryResults").size(), 6u);
}

TEST_F(RowsTest, CloseAndEarlyStopFetchNothingMore) {
  auto r = Open(R"("columns": [{"Name": "a"}], "rows": [["1"], ["2"], ["3"]], "page_size": 2)");
  ASSERT_TRUE(r.ok());
  std::vector<sql::Value> dest(1);
  ASSERT_FALSE((*r)->Next(dest));
  EXPECT_FALSE((*r)->Close());
  EXPECT_TRUE(Is((*r)->Next(dest), sql::EndOfRows()));
  EXPECT_EQ(Requests("GetQueryResults").size(), 1u);
  EXPECT_FALSE((*r)->Close());
}

TEST_F(RowsTest, TypedValuesThroughThePage) {
  auto r = Open(R"("columns": [{"Name": "t", "Type": "tinyint"}, {"Name": "r", "Type": "real"},
      {"Name": "ts", "Type": "timestamp with time zone"}, {"Name": "d", "Type": "double"}],
      "rows": [["-5", "0.5", "2024-05-01 13:45:30.250 UTC", "Infinity"]])");
  ASSERT_TRUE(r.ok());
  std::vector<sql::Value> dest(4);
  ASSERT_FALSE((*r)->Next(dest));
  EXPECT_EQ(dest[0], sql::Value(int8_t{-5}));
  EXPECT_EQ(dest[1], sql::Value(0.5f));
  EXPECT_EQ(std::get<sql::Time>(dest[2]).instant,
            absl::FromCivil(absl::CivilSecond(2024, 5, 1, 13, 45, 30), absl::UTCTimeZone()) +
                absl::Milliseconds(250));
  EXPECT_EQ(dest[3], sql::Value(std::numeric_limits<double>::infinity()));
}

}  // namespace
}  // namespace tv::resultreader
