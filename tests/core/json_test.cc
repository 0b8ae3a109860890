#include <gtest/gtest.h>

#include "core/json_read.h"
#include "core/json_writer.h"

namespace tv {
namespace {

TEST(JsonWriterTest, NestingAndEscapes) {
  JsonWriter w;
  w.BeginObject()
      .Key("a")
      .String("<x&y>\"\\\n\x01")
      .Key("b")
      .BeginArray()
      .Int(-1)
      .Uint(2)
      .Double(0.5)
      .Bool(true)
      .Null()
      .EndArray()
      .Key("c")
      .BeginObject()
      .EndObject()
      .Key("d")
      .String("\xe2\x80\xa8 bad:\xff")
      .EndObject();
  EXPECT_EQ(w.str(),
            R"({"a":"\u003cx\u0026y\u003e\"\\\n\u0001","b":[-1,2,0.5,true,null],"c":{},)"
            R"("d":"\u2028 bad:\ufffd"})");
}

TEST(JsonWriterTest, HtmlEscapingCanBeOff) {
  JsonWriter w(false);
  w.String("<a&b>");
  EXPECT_EQ(w.str(), "\"<a&b>\"");
}

TEST(JsonReadTest, FieldPrefersExactKeyThenIgnoresCase) {
  simdjson::dom::parser p;
  auto doc = json::Parse(p, R"({"RAWSQL":"upper","rawSql":"exact","Format":1})");
  ASSERT_TRUE(doc.ok());
  simdjson::dom::object obj = doc->get_object().value();
  EXPECT_EQ(std::string_view(json::Field(obj, "rawSql")->get_string().value()), "exact");
  EXPECT_EQ(json::Field(obj, "format")->get_int64().value(), 1);
  EXPECT_FALSE(json::Field(obj, "missing").has_value());
  EXPECT_FALSE(json::Parse(p, "{bad").ok());
}

}  // namespace
}  // namespace tv
