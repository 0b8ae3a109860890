// FieldConfig and its JSON form.
#include <limits>

#include "gtest/gtest.h"
#include "sdk/data/field_config.h"

namespace tv::data {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The rows pin both edges where the notation changes: 1e20 prints in full but 1e21 as "1e+21", and
// 0.0001 stays plain but 0.00001 becomes "1e-05", with a two-digit exponent. JSON has no token for
// infinity or NaN, so those rows expect null.
TEST(ConfFloat64Test, Text) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {123.5, "123.5"},   {1e21, "1e+21"},        {1e20, "100000000000000000000"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"},     {-2.5e-7, "-2.5e-07"},
      {0, "0"},           {kInf, "null"},         {-kInf, "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {0.1 + 0.2, "0.30000000000000004"},         {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  // Several rows share the text "null", so a failure there names the expected text but not which
  // input produced it.
  for (const auto& c : cases) EXPECT_EQ(ConfFloat64ToJSON(c.v), c.want) << c.want;
  // Reading null gives minus infinity, so +infinity and NaN do not survive a write and a read,
  // while -infinity does.
  EXPECT_EQ(*ConfFloat64FromJSON("null"), -kInf);
  EXPECT_EQ(*ConfFloat64FromJSON("1e+21"), 1e21);
  EXPECT_FALSE(ConfFloat64FromJSON("\"1\"").ok());
}

TEST(FieldConfigTest, OnlyUnit) {
  FieldConfig c;
  c.unit = "ms";
  EXPECT_EQ(*FieldConfigToJSON(c), R"({"unit":"ms"})");
  EXPECT_EQ(*FieldConfigToJSON(FieldConfig{}), "{}");
}

// Fills the fields with values whose text form is easy to get wrong. The round-trip test spells
// out the resulting JSON in full, so a change here needs the same change there; the mappings test
// reuses the three mappings.
FieldConfig FullConfig() {
  FieldConfig c;
  c.display_name = "Temp";
  c.display_name_from_ds = "temp_c";
  c.path = "a.b";
  c.description = "the <temperature>";
  c.SetFilterable(true);
  c.writeable = false;
  c.unit = "celsius";
  c.SetDecimals(2).SetMin(-40).SetMax(1e21);
  c.interval = 60000;
  ValueMapper values;
  // Key "1" goes in before "0", yet the expected text lists "0" first, so output follows key
  // order. The index 0 here and the empty color below are left out of the text.
  values.values["1"] = {"one", "green", 0};
  values.values["0"] = {"zero", "", 2};
  RangeValueMapper range;
  range.to = 10.5;
  range.result.text = "low";
  SpecialValueMapper special;
  special.match = "null";
  special.result = {"none", "gray", 0};
  c.mappings.resize(3);
  c.mappings[0] = values;
  c.mappings[1] = range;
  c.mappings[2] = special;
  // The base step starts at -infinity, which is written as "value":null and read back as
  // -infinity, so the final equality check can hold.
  c.thresholds = ThresholdsConfig{"absolute", {{-kInf, "green", ""}, {80, "red", "hot"}}};
  c.color = {{"mode", RawJSON{R"("fixed")"}}, {"fixedColor", RawJSON{R"("blue")"}}};
  DataLink link;
  link.title = "details";
  link.target_blank = true;
  link.url = "http://example.test/x?a=1&b=2";
  InternalDataLink in;
  in.query = RawJSON{R"({"expr":"up"})"};
  in.datasource_uid = "uid1";
  in.datasource_name = "ds";
  in.transformations.push_back({"regex", "f", "(.*)", "v"});
  // 1500 ms after the epoch must print as 00:00:01.5Z, keeping the fraction without trailing
  // zeros.
  in.time_range = TimeRange{absl::FromUnixSeconds(0), absl::FromUnixMillis(1500)};
  link.internal = in;
  c.links.push_back(link);
  c.no_value = "-";
  c.type_config = FieldTypeConfig{EnumFieldConfig{{"a", "b"}, {}, {"i1"}, {}}};
  c.custom = {{"width", RawJSON{"100"}}, {"align", RawJSON{R"("auto")"}}};
  return c;
}

TEST(FieldConfigTest, FullConfigExactTextAndRoundTrip) {
  FieldConfig c = FullConfig();
  auto json = FieldConfigToJSON(c);
  ASSERT_TRUE(json.ok()) << json.error().Text();
  EXPECT_EQ(*json,
            R"({"displayName":"Temp","displayNameFromDS":"temp_c","path":"a.b",)"
            R"("description":"the \u003ctemperature\u003e","filterable":true,"writeable":false,)"
            R"("unit":"celsius","decimals":2,"min":-40,"max":1e+21,"interval":60000,)"
            R"("mappings":[{"type":"value","options":{"0":{"text":"zero","index":2},)"
            R"("1":{"text":"one","color":"green"}}},)"
            R"({"type":"range","options":{"to":10.5,"result":{"text":"low"}}},)"
            R"({"type":"special","options":{"match":"null","result":{"text":"none","color":"gray"}}}],)"
            R"("thresholds":{"mode":"absolute","steps":[{"value":null,"color":"green"},)"
            R"({"value":80,"color":"red","state":"hot"}]},)"
            R"("color":{"fixedColor":"blue","mode":"fixed"},)"
            R"("links":[{"title":"details","targetBlank":true,"url":"http://example.test/x?a=1\u0026b=2",)"
            R"("internal":{"query":{"expr":"up"},"datasourceUid":"uid1","datasourceName":"ds",)"
            R"x("transformations":[{"type":"regex","field":"f","expression":"(.*)","mapValue":"v"}],)x"
            R"("timeRange":{"from":"1970-01-01T00:00:00Z","to":"1970-01-01T00:00:01.5Z"}}}],)"
            R"("noValue":"-","type":{"enum":{"text":["a","b"],"icon":["i1"]}},)"
            R"("custom":{"align":"auto","width":100}})");
  auto back = FieldConfigFromJSON(*json);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, c);

  // Keys from the host match without regard to letter case.
  auto loose = FieldConfigFromJSON(R"({"UNIT":"s","Decimals":1,"unknown":3})");
  // The key "unknown" is skipped here, whereas the threshold reader rejects a key it does not
  // know.
  ASSERT_TRUE(loose.ok());
  EXPECT_EQ(loose->unit, "s");
  EXPECT_EQ(loose->decimals, 1);

  QueryStat s;
  // Assigning through the base reference replaces just the FieldConfig part of s and leaves its
  // own members, such as value, alone.
  static_cast<FieldConfig&>(s) = FieldConfig{};
  s.unit = "rows";
  s.value = 0.5;
  JsonWriter w;
  ASSERT_TRUE(WriteQueryStatJSON(w, s).ok());
  EXPECT_EQ(w.str(), R"({"unit":"rows","value":0.5})");
}

TEST(FieldConfigTest, WriteErrors) {
  FieldConfig c;
  // Raw JSON is checked when written, so malformed custom text fails the whole write instead of
  // ending up in the output.
  c.custom["x"] = RawJSON{"{bad"};
  EXPECT_FALSE(FieldConfigToJSON(c).ok());
  FieldConfig d;
  // An infinite interval is an error, unlike an infinite threshold value, which becomes null.
  d.interval = kInf;
  EXPECT_FALSE(FieldConfigToJSON(d).ok());
}

TEST(ThresholdTest, Reading) {
  auto t = ThresholdFromJSON(R"({"color":"red","value":null})");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->value, -kInf);
  EXPECT_EQ(t->color, "red");
  // A string in "value" is not an error: it falls back to -infinity, as null does, and the other
  // keys are still read.
  auto s = ThresholdFromJSON(R"({"value":"high","state":"x"})");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->value, -kInf);
  EXPECT_EQ(s->state, "x");
  EXPECT_EQ(ThresholdFromJSON(R"({"value":5})")->value, 5);
  EXPECT_EQ(ThresholdFromJSON(R"({"value":1,"extra":true})").error().Text(),
            "unexpected field: extra");
}

TEST(ValueMappingsTest, RoundTripAndUnknownKind) {
  ValueMappings m = FullConfig().mappings;
  JsonWriter w;
  WriteValueMappingsJSON(w, m);
  auto back = ValueMappingsFromJSON(w.str());
  ASSERT_TRUE(back.ok()) << back.error().Text();
  // This must stop the test on a mismatch, since the lines below index three elements.
  ASSERT_EQ(back->size(), 3u);
  EXPECT_TRUE(std::holds_alternative<ValueMapper>((*back)[0]));
  EXPECT_TRUE(std::holds_alternative<RangeValueMapper>((*back)[1]));
  EXPECT_TRUE(std::holds_alternative<SpecialValueMapper>((*back)[2]));
  EXPECT_EQ(*back, m);
  // The "type" text picks which variant alternative is built, so an unlisted kind fails with its
  // name in the message.
  EXPECT_EQ(ValueMappingsFromJSON(R"([{"type":"regex","options":{"pattern":"x"}}])").error().Text(),
            "unknown mapping type: regex");
  // The top level has to be an array; a single mapping object is refused even though its type is
  // known.
  EXPECT_FALSE(ValueMappingsFromJSON(R"({"type":"value"})").ok());
}

}  // namespace
}  // namespace tv::data
