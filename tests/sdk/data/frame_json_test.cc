// Frame JSON: expected bytes for the edge cases, and written-then-read frames for every type.
#include <cmath>
#include <limits>

#include "absl/strings/str_cat.h"

#include "gtest/gtest.h"
#include "sdk/data/frame_json.h"
#include "test_frames.h"

namespace tv::data {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Uses EXPECT rather than ASSERT because a function that returns a value can't contain ASSERT. On
// a write error it records the failure and returns an empty string, so the caller's byte
// comparison fails too, with the error text already logged.
std::string ToJSON(const Frame& f, FrameInclude inc = IncludeAll) {
  auto r = FrameToJSON(f, inc);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : "";
}

TEST(FrameJSONTest, EdgeCaseBytes) {
  // JSON has no NaN or infinity, so such values are written as null and their row numbers are
  // listed under the field's entities. Here rows 1 and 2 are null in the values, and the entities
  // read NaN [1] and Inf [2].
  Frame a("A");
  a.ref_id = "B";
  a.fields.push_back(NewField("x", std::nullopt,
                              std::vector<double>{1, std::numeric_limits<double>::quiet_NaN(), kInf}));
  EXPECT_EQ(ToJSON(a),
            R"({"schema":{"name":"A","refId":"B","fields":[{"name":"x","type":"number",)"
            R"("typeInfo":{"frame":"float64"}}]},"data":{"values":[[1,null,null]],)"
            R"("entities":[{"NaN":[1],"Inf":[2]}]}})");

  // A true null in a nullable field gets no entity, which keeps it distinct from a null that
  // stands for -Inf. Entities hold one slot per field, so the string field without special values
  // takes a null slot. An empty field name is left out of the schema.
  Frame s;
  s.fields.push_back(NewField("", std::nullopt,
                              std::vector<std::optional<std::string>>{"a", std::nullopt}));
  s.fields.push_back(NewField("n", std::nullopt, std::vector<std::optional<double>>{-kInf, 2}));
  EXPECT_EQ(ToJSON(s),
            R"({"schema":{"fields":[{"type":"string","typeInfo":{"frame":"string","nullable":true}},)"
            R"({"name":"n","type":"number","typeInfo":{"frame":"float64","nullable":true}}]},)"
            R"("data":{"values":[["a",null],[null,2]],"entities":[null,{"NegInf":[0]}]}})");

  // Times are split into whole milliseconds, rounded down, and a remainder in nanoseconds.
  // 1,500,000 ns gives 1 and 500000; -1,500,000 ns gives -2 and 500000, so the remainder stays
  // positive. The integer field has a null slot in nanos. Its labels are present but empty and are
  // written as {}, while nullopt labels are left out.
  Frame t;
  t.fields.push_back(NewField("t", std::nullopt,
                              std::vector<Time>{Time(absl::FromUnixNanos(1'500'000)),
                                                Time(absl::FromUnixNanos(-1'500'000))}));
  t.fields.push_back(NewField("c", Labels{}, std::vector<int64_t>{1, 2}));
  EXPECT_EQ(ToJSON(t),
            R"({"schema":{"fields":[{"name":"t","type":"time","typeInfo":{"frame":"time.Time"}},)"
            R"({"name":"c","type":"number","typeInfo":{"frame":"int64"},"labels":{}}]},)"
            R"("data":{"values":[[1,-2],[1,2]],"nanos":[[500000,500000],null]}})");

  Frame empty;
  EXPECT_EQ(ToJSON(empty), R"({"schema":{"fields":[]},"data":{"values":[]}})");
  EXPECT_EQ(ToJSON(a, IncludeDataOnly),
            R"({"data":{"values":[[1,null,null]],"entities":[{"NaN":[1],"Inf":[2]}]}})");
  EXPECT_EQ(ToJSON(empty, IncludeSchemaOnly), R"({"schema":{"fields":[]}})");
  // A value outside the named include options writes neither part, yet still gives a valid JSON
  // object.
  EXPECT_EQ(ToJSON(a, static_cast<FrameInclude>(9)), "{}");

  Frames two{std::make_shared<Frame>("one"), std::make_shared<Frame>("two")};
  EXPECT_EQ(*two.MarshalJSON(),
            R"([{"schema":{"name":"one","fields":[]},"data":{"values":[]}},)"
            R"({"schema":{"name":"two","fields":[]},"data":{"values":[]}}])");
}

TEST(FrameJSONTest, EveryTypeRoundTrips) {
  auto frame = testing::AllTypesFrame();
  std::string json = ToJSON(*frame);
  auto back = FrameFromJSON(json);
  ASSERT_TRUE(back.ok()) << back.error().Text() << "\n" << json;
  EXPECT_TRUE((*back)->Equals(*frame)) << json << "\n" << ToJSON(**back);
  // Times come back in the local zone, same instant.
  auto t = std::get<Time>((*back)->fields[24]->At(0));
  // Index 24 must remain a non-nullable time field of AllTypesFrame: std::get throws when the
  // value holds another alternative, so inserting a field before it breaks this check.
  EXPECT_EQ(t.zone.name(), absl::LocalTimeZone().name());
  // And written again, the bytes are the same.
  EXPECT_EQ(ToJSON(**back), json);

  Frames list{frame, std::make_shared<Frame>("second")};
  Frames read;
  ASSERT_TRUE(read.UnmarshalJSON(*list.MarshalJSON()).ok());
  ASSERT_EQ(read.size(), 2u);
  EXPECT_TRUE(read[0]->Equals(*frame));
  EXPECT_EQ(read[1]->name, "second");

  // The same bytes also go through the member functions, which fill an existing frame instead of
  // returning a new one.
  Frame f;
  ASSERT_TRUE(f.UnmarshalJSON(*frame->MarshalJSON()).ok());
  EXPECT_TRUE(f.Equals(*frame));
}

TEST(FrameJSONTest, ReadingErrors) {
  // Two fields with different rules: a is unsigned and refuses null, b is a nullable int8. The
  // type key is absent, so reading has to work from typeInfo alone.
  const char* kSchema = R"("schema":{"fields":[{"name":"a","typeInfo":{"frame":"uint64"}},)"
                        R"({"name":"b","typeInfo":{"frame":"int8","nullable":true}}]})";
  // Puts the data after the schema. The order matters to the reader: the case with data first
  // fails because no fields exist yet to receive the values.
  auto with_data = [&](const std::string& data) {
    return absl::StrCat("{", kSchema, R"(,"data":)", data, "}");
  };
  // The first value array sets the row count, so a shorter second array fails with "expected
  // array" and a longer one with "expected close array". Numbers are checked against the field's
  // type: 300 does not fit int8, while the largest uint64, 18446744073709551615, is accepted even
  // as a quoted string.
  struct Case {
    std::string json;
    std::string error;  // empty: must succeed
  } cases[] = {
      {R"({"schema":{"fields":[]},"extra":1})", "unexpected field: extra"},
      {absl::StrCat(R"({"data":{"values":[[1],[2]]},)", kSchema, "}"),
       "fields is nil, malformed key order or frame without schema"},
      {with_data(R"({"values":[[1,2],[3]]})"), "expected array"},
      {with_data(R"({"values":[[1],[3,4]]})"), "expected close array"},
      {with_data(R"({"values":[["abc"],[1]]})"), "cannot parse string"},
      {with_data(R"({"values":[["18446744073709551615"],[null]]})"), ""},
      {with_data(R"({"values":[[1],[300]]})"), "value 300 overflows the field's integer type"},
      {with_data(R"({"values":[[-1],[1]]})"), "cannot read -1 as an unsigned integer"},
      {with_data(R"({"values":[[null],[1]]})"), "null in non-nullable field \"a\""},
      {with_data(R"({"values":[[1],[1]],"entities":[{"NaN":[0]}]})"),
       "entities given for field \"a\" of type []uint64"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"decimal"}}]}})", "unknown field type: decimal"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"float64"}}]},"data":{"values":[[1]],"entities":[{"Inf":[5]}]}})",
       "row index 5 out of range for 1 rows"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"time.Time"}}]},"data":{"values":[[1]],"nanos":[[1,2]]}})",
       "expected close array"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"string"}}]},"data":{"values":[[1]]}})",
       "cannot read 1 as a string"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"float64"}}]},"data":{"values":[[1],[2]]}})",
       "data has 2 value arrays for 1 fields"},
      {"[1,", ""},  // a parse error: any text
  };
  for (const Case& c : cases) {
    auto r = FrameFromJSON(c.json);
    // This entry has to be tested before the empty-error branch: its error is empty because the
    // wording is left open, but it must fail.
    if (c.json == "[1,") {
      EXPECT_FALSE(r.ok());
    } else if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.json << ": " << r.error().Text();
    } else {
      // ASSERT stops here on an unexpected success, since the next line reads an error that would
      // not exist.
      ASSERT_FALSE(r.ok()) << c.json;
      EXPECT_EQ(r.error().Text(), c.error) << c.json;
    }
  }
  // Entities and nanos on reading.
  auto f = FrameFromJSON(
      R"({"schema":{"fields":[{"typeInfo":{"frame":"float32","nullable":true}},{"typeInfo":{"frame":"time.Time"}}]},)"
      R"("data":{"values":[[null,null,1],[1,2,3]],"entities":[{"Inf":[0],"Weird":[1]},null],"nanos":[null,[5,0,7]]}})");
  ASSERT_TRUE(f.ok()) << f.error().Text();
  const Frame& fr = **f;
  // Entities replace the null in their row: row 0 becomes +Inf. The unknown key "Weird" turns row
  // 1 into NaN instead of failing.
  EXPECT_EQ(*std::get<std::optional<float>>(fr.At(0, 0)), std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(*std::get<std::optional<float>>(fr.At(0, 1))));
  // The nanos are added to the milliseconds: 3 ms plus 7 ns is 3,000,007 ns, and in row 0, 1 ms
  // plus 5 ns is 1,000,005 ns.
  EXPECT_EQ(std::get<Time>(fr.At(1, 2)).instant, absl::FromUnixNanos(3'000'007));
  EXPECT_EQ(std::get<Time>(fr.At(1, 0)).instant, absl::FromUnixNanos(1'000'005));
}

TEST(FrameJSONTest, WritingErrors) {
  Frame uneven;
  uneven.fields.push_back(NewField("a", std::nullopt, std::vector<int64_t>{1}));
  uneven.fields.push_back(NewField("b", std::nullopt, std::vector<int64_t>{}));
  EXPECT_EQ(FrameToJSON(uneven, IncludeAll).error().Text(),
            "frame has different field lengths, field 0 is len 1 but field 1 is len 0");
  // Schema only needs no equal lengths.
  EXPECT_TRUE(FrameToJSON(uneven, IncludeSchemaOnly).ok());
  Frame bad_json;
  // Raw JSON text is checked when written, so a broken element fails the whole frame instead of
  // spoiling the output.
  bad_json.fields.push_back(NewField("j", std::nullopt, std::vector<RawJSON>{{"{oops"}}));
  EXPECT_FALSE(FrameToJSON(bad_json, IncludeAll).ok());
  // The zero value of a JSON element has no text of its own and is written as null.
  Frame zero;
  zero.fields.push_back(NewFieldFromFieldType(FieldTypeJSON, 1));
  EXPECT_EQ(*FrameToJSON(zero, IncludeDataOnly), R"({"data":{"values":[[null]]}})");
}

}  // namespace
}  // namespace tv::data
