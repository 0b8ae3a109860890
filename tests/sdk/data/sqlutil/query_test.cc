/*
 * Checks how a query's JSON body is read into a Query, how the format option is read from and
 * written to JSON, and how a Query is written back. DQ supplies the envelope around a body: ref
 * ID, interval, point limit and time range are fixed there, so a test can tell what GetQuery takes
 * from the envelope and what it takes from the body. Failed parses are checked for a sentinel, a
 * downstream mark and a fixed message prefix together. The format cases are also run directly,
 * without an envelope.
 */
#include "sdk/data/sqlutil/query.h"

#include <gtest/gtest.h>

#include "sdk/data/sqlutil/macros.h"
#include "sdk/errorsource/errorsource.h"

namespace tv::sqlutil {
namespace {

backend::DataQuery DQ(std::string json) {
  backend::DataQuery q;
  q.RefID = "A";
  q.MaxDataPoints = 100;
  q.Interval = absl::Seconds(30);
  q.TimeRange.From = absl::FromUnixSeconds(1000);
  q.TimeRange.To = absl::FromUnixSeconds(2000);
  q.JSON = std::move(json);
  return q;
}

TEST(GetQuery, ReadsMembersWithoutRegardToCase) {
  // RAWSQL stands before rawSql in the body, so a reader that simply took the first key matching
  // without case would return "ignored".
  auto q = GetQuery(DQ(R"({"RAWSQL":"ignored","rawSql":"select 1","Format":"table",
      "connectionArgs":{"region": "us-east-1" },"fillmode":{"mode":2,"value":7.5},
      "schema":"s","TABLE":"t","column":"c","unknown":[1,2]})"));
  ASSERT_TRUE(q.ok()) << q.error().Text();
  EXPECT_EQ(q->RawSQL, "select 1") << "an exact key match is preferred";
  EXPECT_EQ(q->Format, FormatOptionTable);
  // The body has a space after the colon and another before the closing brace. Neither is expected
  // back, so the object is kept as compacted JSON text.
  EXPECT_EQ(q->ConnectionArgs, R"({"region":"us-east-1"})");
  ASSERT_TRUE(q->FillMissing.has_value());
  EXPECT_EQ(q->FillMissing->Mode, data::FillModeValue);
  EXPECT_EQ(q->FillMissing->Value, 7.5);
  EXPECT_EQ(q->Schema, "s");
  EXPECT_EQ(q->Table, "t");
  EXPECT_EQ(q->Column, "c");
  EXPECT_EQ(q->RefID, "A");
  EXPECT_EQ(q->Interval, absl::Seconds(30));
  EXPECT_EQ(q->MaxDataPoints, 100);
  EXPECT_EQ(q->TimeRange.To, absl::FromUnixSeconds(2000));
}

TEST(GetQuery, AbsentFillModeAndNullBody) {
  auto q = GetQuery(DQ(R"({"rawSql":"x"})"));
  ASSERT_TRUE(q.ok());
  EXPECT_FALSE(q->FillMissing.has_value());
  EXPECT_EQ(q->Format, FormatOptionTimeSeries);
  // A body of JSON null counts as an empty one: members read from the body keep their defaults,
  // while RefID still comes from the envelope.
  auto null_body = GetQuery(DQ("null"));
  ASSERT_TRUE(null_body.ok());
  EXPECT_EQ(null_body->RawSQL, "");
  EXPECT_EQ(null_body->RefID, "A");
}

TEST(GetQuery, ErrorsAreDownstreamAndWrapTheSentinel) {
  // In order: a cut-off object, a number where text belongs, an array at the top level, a format
  // above the maximum, and text where the fill mode belongs.
  for (const char* body :
       {"{", R"({"rawSql": 5})", "[1]", R"({"format": 5})", R"({"fillMode": {"Mode": "x"}})"}) {
    auto q = GetQuery(DQ(body));
    ASSERT_FALSE(q.ok()) << body;
    EXPECT_TRUE(Is(q.error(), ErrorJSON())) << body;
    EXPECT_TRUE(backend::IsDownstreamError(q.error())) << body;
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test.
    EXPECT_EQ(q.error().Text().rfind("error unmarshaling query JSON to the Query Model: ", 0), 0u)
        << q.error().Text();
  }
  EXPECT_EQ(GetQuery(DQ(R"({"format": 5})")).error().Text(),
            "error unmarshaling query JSON to the Query Model: invalid format value: 5 (max: 4)");
}

TEST(FormatQueryOption, ReadsNumbersAndTexts) {
  // Texts are trimmed and lowercased before they are matched, so " Table" gives 1 and " CHART " is
  // reported as chart. Digits in quotes count as the number, so "3" gives 3.
  struct Case {
    const char* json;
    int want;  // -1: error
    const char* error;
  } cases[] = {
      {"0", 0, ""},
      {"4", 4, ""},
      {R"("TimeSeries ")", 0, ""},
      {R"("")", 0, ""},
      {R"(" Table")", 1, ""},
      {R"("logs")", 2, ""},
      {R"("3")", 3, ""},
      {R"("multi")", 4, ""},
      {"null", 0, ""},
      {"5", -1, "invalid format value: 5 (max: 4)"},
      {R"("chart")", -1, "invalid format value: chart"},
      {R"(" CHART ")", -1, "invalid format value: chart"},
      {"-1", -1, "cannot unmarshal number into a value of type string"},
      {"1.5", -1, "cannot unmarshal number into a value of type string"},
      {"{}", -1, "cannot unmarshal object into a value of type string"},
  };
  for (const Case& c : cases) {
    auto f = FormatQueryOptionFromJSON(c.json);
    if (c.want < 0) {
      ASSERT_FALSE(f.ok()) << c.json;
      EXPECT_EQ(f.error().Text(), c.error) << c.json;
    } else {
      ASSERT_TRUE(f.ok()) << c.json << ": " << f.error().Text();
      EXPECT_EQ(static_cast<int>(*f), c.want) << c.json;
    }
  }
  JsonWriter w;
  WriteFormatQueryOption(w, FormatOptionMulti);
  EXPECT_EQ(w.str(), "4");
}

TEST(Query, JSONFormAndWithSQL) {
  Query q;
  q.RawSQL = "select";
  q.Format = FormatOptionTable;
  // Unset connection arguments are still written, as null, whereas the fill mode and the table are
  // left out until they are set.
  EXPECT_EQ(QueryToJSON(q), R"({"rawSql":"select","format":1,"connectionArgs":null})");
  q.FillMissing = data::FillMissing{data::FillModeNull, 0};
  q.Table = "t";
  q.ConnectionArgs = R"({"a":"b"})";
  EXPECT_EQ(
      QueryToJSON(q),
      R"({"rawSql":"select","format":1,"connectionArgs":{"a":"b"},"fillMode":{"Mode":1,"Value":0},"table":"t"})");
  // WithSQL returns a changed copy. The original keeps its own text, and the other members, such
  // as the table, come along.
  Query r = q.WithSQL("other");
  EXPECT_EQ(r.RawSQL, "other");
  EXPECT_EQ(q.RawSQL, "select");
  EXPECT_EQ(r.Table, "t");
}

}  // namespace
}  // namespace tv::sqlutil
