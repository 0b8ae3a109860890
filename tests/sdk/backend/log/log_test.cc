#include "sdk/log/log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "core/json_read.h"

namespace tv::log {
namespace {

std::string StripTimestamp(std::string s) {
  static const std::regex ts(R"("@timestamp":"[^"]*")");
  return std::regex_replace(s, ts, R"("@timestamp":"T")");
}

TEST(LogTest, RecordFormat) {
  struct Case {
    Args args;
    std::string want;
  } cases[] = {
      {MakeArgs("refID", "A", "status", 500, "ok", true, "error", Error::New("boom")),
       R"({"@level":"info","@message":"m","@timestamp":"T","refID":"A","status":500,"ok":true,"error":"boom"})"},
      {MakeArgs("a", 1.5, "dangling"),
       R"({"@level":"info","@message":"m","@timestamp":"T","a":1.5,"EXTRA_VALUE_AT_END":"dangling"})"},
      {MakeArgs(7, "seven"), R"({"@level":"info","@message":"m","@timestamp":"T","7":"seven"})"},
      {MakeArgs("bad", NAN),
       R"({"@level":"info","@message":"m","@timestamp":"T","@warn":"logging contained values that don't serialize to json"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StripTimestamp(FormatRecord(Level::kInfo, "m", c.args)), c.want);
  }
}

TEST(LogTest, TimestampShape) {
  std::string rec = FormatRecord(Level::kDebug, "x", {});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(rec, m, std::regex(R"re("@timestamp":"([^"]*)")re")));
  EXPECT_TRUE(std::regex_match(m[1].str(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4}))")))
      << m[1];
}

TEST(LogTest, LevelsWithAndContextAttributes) {
  std::vector<std::string> lines;
  auto logger = NewJsonLogger(Level::kDebug, [&](std::string_view l) { lines.emplace_back(l); });
  logger->Trace("hidden");
  Context ctx = WithContextualAttributes(Context::Background(), MakeArgs("pluginId", "p"));
  logger->With(MakeArgs("dsName", "d"))->FromContext(ctx)->Warn("shown", "k", "v");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].back(), '\n');
  simdjson::dom::parser p;
  auto doc = json::Parse(p, lines[0]);
  ASSERT_TRUE(doc.ok());
  auto obj = doc->get_object().value();
  EXPECT_EQ(std::string_view(obj["@level"].get_string().value()), "warn");
  EXPECT_EQ(std::string_view(obj["dsName"].get_string().value()), "d");
  EXPECT_EQ(std::string_view(obj["pluginId"].get_string().value()), "p");
  EXPECT_EQ(std::string_view(obj["k"].get_string().value()), "v");
  EXPECT_EQ(logger->GetLevel(), Level::kDebug);
}

}  // namespace
}  // namespace tv::log
