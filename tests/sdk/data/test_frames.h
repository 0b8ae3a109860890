// Frames used by several data tests.
#pragma once

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "sdk/data/frame.h"

namespace tv::data::testing {

// When the named zone can't be loaded, the result is a fixed offset of 5 h 30 min (19,800 s)
// whatever the name was. Instants are unaffected, but tests that print local times depend on the
// zone data being installed.
inline absl::TimeZone Zone(const char* name) {
  absl::TimeZone tz;
  if (!absl::LoadTimeZone(name, &tz)) return absl::FixedTimeZone(5 * 3600 + 30 * 60);
  return tz;
}

// Three rows of every one of the 30 field types; nullable fields hold a null in row 1. Values
// include the extremes of each kind, NaN and infinities, empty and non-ASCII text, times with
// sub-millisecond parts in several zones and before 1970.
inline std::shared_ptr<Frame> AllTypesFrame() {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // The fraction is 123 ms plus 456,789 ns, so a format that keeps only milliseconds visibly loses
  // digits.
  const absl::Time t0 = absl::FromUnixNanos(1'700'000'000'123'456'789);
  // The second time is 1.5 ms before the epoch, where rounding down gives -2 ms and cutting toward
  // zero gives -1 ms. The third is built from an instant alone, with no zone passed.
  const Time times[] = {Time(t0, Zone("America/New_York")),
                        Time(absl::FromUnixNanos(-1'500'000), Zone("Asia/Kolkata")),
                        Time(absl::FromUnixSeconds(1))};
  auto frame = std::make_shared<Frame>("all types");
  frame->ref_id = "A";
  // Moves ownership of the field into the frame. The order of the calls fixes each field's index,
  // and the code further down addresses fields by index, so a new field belongs at the end.
  auto add = [&](std::unique_ptr<Field> f) { frame->fields.push_back(std::move(f)); };
  add(NewField("int8", std::nullopt, std::vector<int8_t>{-128, 0, 127}));
  add(NewField("*int8", std::nullopt, std::vector<std::optional<int8_t>>{-1, std::nullopt, 5}));
  add(NewField("int16", std::nullopt, std::vector<int16_t>{-32768, 1, 32767}));
  add(NewField("*int16", std::nullopt, std::vector<std::optional<int16_t>>{2, std::nullopt, -2}));
  add(NewField("int32", std::nullopt, std::vector<int32_t>{INT32_MIN, 0, INT32_MAX}));
  add(NewField("*int32", std::nullopt, std::vector<std::optional<int32_t>>{7, std::nullopt, 8}));
  add(NewField("int64", std::nullopt, std::vector<int64_t>{INT64_MIN, 42, INT64_MAX}));
  // The first value is -(2^53 + 1), which a double can't hold exactly, so a detour through
  // floating point changes it.
  add(NewField("*int64", std::nullopt,
               std::vector<std::optional<int64_t>>{-9007199254740993, std::nullopt, 3}));
  add(NewField("uint8", std::nullopt, std::vector<uint8_t>{0, 128, 255}));
  add(NewField("*uint8", std::nullopt, std::vector<std::optional<uint8_t>>{1, std::nullopt, 2}));
  add(NewField("uint16", std::nullopt, std::vector<uint16_t>{0, 1, 65535}));
  add(NewField("*uint16", std::nullopt,
               std::vector<std::optional<uint16_t>>{9, std::nullopt, 10}));
  add(NewField("uint32", std::nullopt, std::vector<uint32_t>{0, 1, UINT32_MAX}));
  add(NewField("*uint32", std::nullopt,
               std::vector<std::optional<uint32_t>>{11, std::nullopt, 12}));
  add(NewField("uint64", std::nullopt, std::vector<uint64_t>{0, 1, UINT64_MAX}));
  // 2^63 is one more than the largest int64, so a detour through a signed type shows up as a
  // negative number.
  add(NewField("*uint64", std::nullopt,
               std::vector<std::optional<uint64_t>>{uint64_t{1} << 63, std::nullopt, 13}));
  // 1.1f is not exactly 1.1. Widened to double it prints extra digits, so text output has to be
  // made from the float itself.
  add(NewField("float32", std::nullopt,
               std::vector<float>{1.1f, std::numeric_limits<float>::quiet_NaN(), -1e-30f}));
  add(NewField("*float32", std::nullopt,
               std::vector<std::optional<float>>{static_cast<float>(-kInf), std::nullopt, 0.5f}));
  add(NewField("float64", std::nullopt, std::vector<double>{1.5, kNaN, kInf}));
  add(NewField("*float64", std::nullopt,
               std::vector<std::optional<double>>{-kInf, std::nullopt, 1e-7}));
  // The second text holds a two-byte UTF-8 letter, quotes, angle brackets and an ampersand, and
  // the third a line break, so a writer's escaping is put to the test.
  add(NewField("string", std::nullopt,
               std::vector<std::string>{"", "héllo \"wörld\" <&>", "line\nbreak"}));
  add(NewField("*string", std::nullopt,
               std::vector<std::optional<std::string>>{"a", std::nullopt, ""}));
  // std::vector<bool> packs its elements into bits and hands out proxy objects, so generic code
  // that binds a bool& to an element doesn't work for this type.
  add(NewField("bool", std::nullopt, std::vector<bool>{true, false, true}));
  add(NewField("*bool", std::nullopt,
               std::vector<std::optional<bool>>{false, std::nullopt, true}));
  add(NewField("time", std::nullopt, std::vector<Time>{times[0], times[1], times[2]}));
  add(NewField("*time", std::nullopt,
               std::vector<std::optional<Time>>{times[1], std::nullopt, times[0]}));
  // The second value is the JSON text null in a field that can't hold nulls. It is a value, unlike
  // the missing entry in the nullable field that follows.
  add(NewField("json", std::nullopt,
               std::vector<RawJSON>{{R"({"a":[1,2]})"}, {"null"}, {R"("x")"}}));
  add(NewField("*json", std::nullopt,
               std::vector<std::optional<RawJSON>>{RawJSON{"[]"}, std::nullopt,
                                                   RawJSON{"{\"k\":true}"}}));
  // The config set further down names only two enum texts, low and high, so index 65535 has no
  // text to go with it.
  add(NewField("enum", std::nullopt,
               std::vector<EnumItemIndex>{EnumItemIndex{0}, EnumItemIndex{1},
                                          EnumItemIndex{65535}}));
  add(NewField("*enum", std::nullopt,
               std::vector<std::optional<EnumItemIndex>>{EnumItemIndex{2}, std::nullopt,
                                                         EnumItemIndex{3}}));
  // Labels (present, present but empty, absent) and configs on a few fields.
  frame->fields[0]->labels = Labels{{"host", "a"}, {"dc", "eu<1>"}};
  // A label set that is present but empty has to stay distinct from the absent one that the later
  // fields have.
  frame->fields[1]->labels = Labels{};
  FieldConfig cfg;
  cfg.unit = "ms";
  // The maximum of 1e21 is beyond the range of any 64-bit integer, so it can't pass through one on
  // its way to text.
  cfg.SetDecimals(2).SetMin(-1).SetMax(1e21);
  cfg.type_config = FieldTypeConfig{EnumFieldConfig{{"low", "high"}, {"red"}, {}, {}}};
  // Index 28 is the non-nullable enum field, counting from 0 in the order of the add calls. The
  // enum texts and colours belong to it.
  frame->fields[28]->config = cfg;
  // Index 18 is the non-nullable float64 field. It gets a config with nothing set, which differs
  // from having no config.
  frame->fields[18]->config = FieldConfig{};
  FrameMeta meta;
  meta.type = std::string(kFrameTypeTimeSeriesWide);
  meta.type_version = {0, 1};
  meta.executed_query_string = "SELECT 1";
  meta.custom = RawJSON{R"({"queryID":"q-1","status":"started"})"};
  meta.notices.push_back({NoticeSeverityWarning, "careful", "", InspectTypeData});
  frame->meta = meta;
  return frame;
}

}  // namespace tv::data::testing
