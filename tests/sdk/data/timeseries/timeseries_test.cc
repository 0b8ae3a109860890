/*
 * Checks how long time series frames are turned into one wide frame or into one frame per series,
 * along with the classification, field sorting and fill values that go with it. LongFrame and
 * MultiInput build a fresh input on each call, so a test can damage one field and expect the
 * matching error without touching other cases. Times are whole seconds, which keeps the expected
 * rows easy to follow by hand. Many failures are compared by their full text, so rewording a
 * message in the library means changing it here too.
 */
#include "sdk/data/timeseries.h"

#include <gtest/gtest.h>

namespace tv::data {
namespace {

absl::Time T(int s) { return absl::FromUnixSeconds(s); }
std::vector<Time> Times(std::vector<int> secs) {
  std::vector<Time> out;
  for (int s : secs) out.emplace_back(T(s));
  return out;
}

// time, host (text) and a plain float64 "value": (1, a, 1), (1, b, 2), (2, a, 3).
Frame LongFrame() {
  Frame f("long");
  f.ref_id = "A";
  f.fields.push_back(NewField<Time>("time", std::nullopt, Times({1, 1, 2})));
  f.fields.push_back(NewField<std::string>("host", std::nullopt, {"a", "b", "a"}));
  f.fields.push_back(NewField<double>("value", std::nullopt, {1, 2, 3}));
  return f;
}

// Finds a series by field name and host label. The result refers into the frame, so the frame must
// outlive it. A miss records a test failure and returns the first field, because a reference has
// to refer to something; the frame therefore needs at least one field.
const Field& ByLabel(const Frame& f, const std::string& name, const std::string& label) {
  for (const auto& fld : f.fields) {
    // The time field may have no labels at all, so their presence is tested before they are read.
    // The host key is likewise tested before at(), which throws for a missing key.
    if (fld->name == name && fld->labels && fld->labels->count("host") &&
        fld->labels->at("host") == label) {
      return *fld;
    }
  }
  ADD_FAILURE() << "no field " << name << "{host=" << label << "}";
  return *f.fields[0];
}

TEST(TimeSeriesSchema, Classifies) {
  Frame f = LongFrame();
  TimeSeriesSchema s = GetTimeSeriesSchema(f);
  EXPECT_EQ(s.Type, TimeSeriesTypeLong);
  EXPECT_EQ(s.TimeIndex, 0u);
  EXPECT_EQ(s.FactorIndices, std::vector<size_t>{1});
  EXPECT_EQ(s.ValueIndices, std::vector<size_t>{2});

  // The value stands before the time here, so the time index must be found by type and not assumed
  // to be 0. With no text field there is no factor, which makes the frame wide.
  Frame wide;
  wide.fields.push_back(NewField<double>("v", std::nullopt, {1}));
  wide.fields.push_back(NewField<std::optional<Time>>("t", std::nullopt, {Time(T(1))}));
  wide.fields.push_back(NewField<Time>("t2", std::nullopt, Times({1})));
  s = GetTimeSeriesSchema(wide);
  EXPECT_EQ(s.Type, TimeSeriesTypeWide);
  EXPECT_EQ(s.TimeIndex, 1u);
  EXPECT_TRUE(s.TimeIsNullable);
  EXPECT_EQ(s.ValueIndices, (std::vector<size_t>{0, 2})) << "further time fields are values";

  // A time and a text without any value field is neither long nor wide.
  Frame not_ts;
  not_ts.fields.push_back(NewField<Time>("t", std::nullopt, Times({1})));
  not_ts.fields.push_back(NewField<std::string>("s", std::nullopt, {"x"}));
  EXPECT_EQ(GetTimeSeriesSchema(not_ts).Type, TimeSeriesTypeNot);
  EXPECT_EQ(GetTimeSeriesSchema(Frame()).Type, TimeSeriesTypeNot);
  EXPECT_EQ(TimeSeriesTypeString(TimeSeriesTypeWide), "wide");
}

TEST(LongToWide, FillModes) {
  // fill: nullable?, value at label b row 1 (null when absent)
  struct Case {
    const char* name;
    // Having no fill at all differs from filling with null: the first keeps the value type as it
    // is, the second makes it nullable.
    std::optional<FillMissing> fill;
    // Whether the value fields of the wide frame are expected to be nullable.
    bool nullable;
    // The value expected for host b at time 2, the one combination LongFrame has no row for. An
    // empty optional means null.
    std::optional<double> gap;
  } cases[] = {
      {"no fill", std::nullopt, false, 0.0},
      {"null", FillMissing{FillModeNull, 0}, true, std::nullopt},
      {"unknown mode acts as null", FillMissing{static_cast<FillMode>(9), 0}, true, std::nullopt},
      {"value", FillMissing{FillModeValue, 7}, false, 7.0},
      {"previous", FillMissing{FillModePrevious, 0}, true, 2.0},
  };
  // The rows (1, a, 1), (1, b, 2), (2, a, 3) become times 1 and 2, with a = 1, 3 and b = 2, gap.
  // The gap is 0 without a fill, 7 with the fixed value, and 2 with the previous one.
  for (const Case& c : cases) {
    Frame in = LongFrame();
    auto wide = LongToWide(in, c.fill);
    ASSERT_TRUE(wide.ok()) << c.name << ": " << wide.error().Text();
    const Frame& w = **wide;
    EXPECT_EQ(w.name, "long");
    // The name is carried over to the wide frame, the ref ID is not.
    EXPECT_EQ(w.ref_id, "");
    ASSERT_EQ(w.fields.size(), 3u) << c.name;
    EXPECT_EQ(w.fields[0]->Type(), FieldTypeTime);
    EXPECT_EQ(w.fields[0]->name, "time");
    EXPECT_EQ(std::get<Time>(w.At(0, 1)).instant, T(2));
    ASSERT_TRUE(w.meta.has_value());
    EXPECT_EQ(w.meta->type, "timeseries-wide");
    EXPECT_EQ(w.meta->type_version, (FrameTypeVersion{0, 1}));
    const Field& a = ByLabel(w, "value", "a");
    const Field& b = ByLabel(w, "value", "b");
    // Comparing addresses proves that the series found by label is the very field at index 1.
    EXPECT_EQ(&a, w.fields[1].get()) << "label a sorts before b";
    EXPECT_EQ(b.Nullable(), c.nullable) << c.name;
    // std::get throws when asked for an alternative the value doesn't hold, so the two kinds of
    // field have to be read in separate branches.
    if (c.nullable) {
      EXPECT_EQ(std::get<std::optional<double>>(a.At(1)), 3.0);
      EXPECT_EQ(std::get<std::optional<double>>(b.At(0)), 2.0);
      EXPECT_EQ(std::get<std::optional<double>>(b.At(1)), c.gap) << c.name;
    } else {
      EXPECT_EQ(std::get<double>(a.At(1)), 3.0);
      // Both non-nullable cases set a gap value, so the optional is never empty when it is read
      // here.
      EXPECT_EQ(std::get<double>(b.At(1)), *c.gap) << c.name;
    }
  }
}

TEST(LongToWide, SeriesFirstSeenLater) {
  // Host b has no row at time 1, so its series starts with a gap and there is no earlier value to
  // repeat.
  Frame in("x");
  in.fields.push_back(NewField<Time>("time", std::nullopt, Times({1, 2, 2})));
  in.fields.push_back(NewField<std::string>("host", std::nullopt, {"a", "a", "b"}));
  in.fields.push_back(NewField<int64_t>("value", std::nullopt, {1, 2, 3}));
  // The fill value is a double but the field holds int64, so 7.9 has to be converted before it can
  // be stored.
  auto v = LongToWide(in, FillMissing{FillModeValue, 7.9});
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(std::get<int64_t>(ByLabel(**v, "value", "b").At(0)), 7) << "truncated toward zero";
  // With nothing before it to copy, the previous mode leaves null, just as the null mode does. The
  // real value 3 in the next row must be untouched.
  for (FillMode m : {FillModeNull, FillModePrevious}) {
    auto w = LongToWide(in, FillMissing{m, 0});
    ASSERT_TRUE(w.ok());
    EXPECT_TRUE(ByLabel(**w, "value", "b").NilAt(0));
    EXPECT_EQ(std::get<std::optional<int64_t>>(ByLabel(**w, "value", "b").At(1)), 3);
  }
}

TEST(LongToWide, NullableValuesBoolFactorsAndOverwrites) {
  // The first two rows share time 1 and the label true, so both go to the same cell. The third has
  // a null label and a null value at time 5.
  Frame in;
  in.fields.push_back(
      NewField<std::optional<Time>>("t", std::nullopt, {Time(T(1)), Time(T(1)), Time(T(5))}));
  in.fields.push_back(
      NewField<std::optional<bool>>("up", std::nullopt, {true, true, std::nullopt}));
  in.fields.push_back(NewField<std::optional<float>>("v", std::nullopt, {1.f, 2.f, std::nullopt}));
  auto w = LongToWide(in, std::nullopt);
  ASSERT_TRUE(w.ok()) << w.error().Text();
  ASSERT_EQ((*w)->fields.size(), 3u);
  // Series are ordered by label text and false sorts before true, although the true rows come
  // first in the input.
  const Field& f_false = *(*w)->fields[1];
  const Field& f_true = *(*w)->fields[2];
  EXPECT_EQ(f_false.labels->at("up"), "false") << "a null bool factor reads false";
  EXPECT_EQ(f_true.labels->at("up"), "true");
  EXPECT_EQ(std::get<std::optional<float>>(f_true.At(0)), 2.f) << "a later row overwrites";
  // Row 1 is time 5, where the input itself held a null for this series.
  EXPECT_TRUE(f_false.NilAt(1));
  EXPECT_EQ(f_true.Type(), FieldTypeNullableFloat32);
}

// Every row a new time and a new label: n long rows would become n series x n times.
Frame SquareFrame(int n) {
  std::vector<int> secs;
  std::vector<std::string> hosts;
  std::vector<double> values;
  // Row i gets time i, host h followed by i, and value i. No time or label repeats, so n rows need
  // n x (n + 1) cells once the time field is counted.
  for (int i = 0; i < n; ++i) {
    secs.push_back(i);
    hosts.push_back("h" + std::to_string(i));
    values.push_back(i);
  }
  Frame f("square");
  f.fields.push_back(NewField<Time>("time", std::nullopt, Times(secs)));
  f.fields.push_back(NewField<std::string>("host", std::nullopt, hosts));
  f.fields.push_back(NewField<double>("value", std::nullopt, values));
  return f;
}

TEST(LongToWide, BoundedBeforeAllocating) {
  // 8,000 rows of new label sets would give 8,000 x 8,001 cells (about 0.5 GB): refused by the
  // default bound, with the size, the limit and what to do instead.
  auto big = LongToWide(SquareFrame(8000), FillMissing{FillModeNull, 0});
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(Is(big.error(), ErrWideFrameTooLarge()));
  EXPECT_EQ(big.error().Text(),
            "can not convert to wide series: 8000 series over 8000 times would make a wide frame "
            "of 64008000 cells, more than the limit of 50000000; aggregate the rows into fewer "
            "series (fewer distinct label values per time), or use the table or multi-frame "
            "format");

  // The bound counts the time field and every series: 2 times x (1 + 2 series) = 6 cells.
  EXPECT_TRUE(LongToWide(LongFrame(), std::nullopt, 6).ok());
  auto over = LongToWide(LongFrame(), std::nullopt, 5);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(Is(over.error(), ErrWideFrameTooLarge()));

  // Input errors come first: an unsorted frame reports its order, not its size.
  Frame backwards = SquareFrame(100);
  // Ninety-nine rows at time 5 and one appended at time 1 make 100, matching the other fields, so
  // that a length error can't hide the order error. With 100 series the limit of 10 cells would be
  // exceeded as well, so both faults are present and the test shows which one wins.
  backwards.fields[0] = NewField<Time>("time", std::nullopt, Times(std::vector<int>(99, 5)));
  backwards.fields[0]->Append(Value(Time(T(1))));
  auto unsorted = LongToWide(backwards, std::nullopt, 10);
  ASSERT_FALSE(unsorted.ok());
  EXPECT_FALSE(Is(unsorted.error(), ErrWideFrameTooLarge()));
}

TEST(LongToWide, Failures) {
  Frame wide;
  wide.fields.push_back(NewField<Time>("t", std::nullopt, Times({1})));
  wide.fields.push_back(NewField<double>("v", std::nullopt, {1}));
  EXPECT_EQ(
      LongToWide(wide, std::nullopt).error().Text(),
      "can not convert to wide series, expected long format series input but got wide series");

  Frame empty = LongFrame();
  // Clearing keeps the fields and their types. The frame is still classified as long, and the
  // missing rows are what is reported.
  for (auto& f : empty.fields) f->vector().Clear();
  EXPECT_EQ(LongToWide(empty, std::nullopt).error().Text(),
            "can not convert to wide series, input fields have no rows");

  Frame ragged = LongFrame();
  // Lengthens the value field alone, to 4 against 3 in the others.
  ragged.fields[2]->Extend(1);
  EXPECT_EQ(LongToWide(ragged, std::nullopt).error().Text(),
            "frame has different field lengths, field 0 is len 3 but field 2 is len 4");

  Frame backwards = LongFrame();
  backwards.fields[0] = NewField<Time>("time", std::nullopt, Times({2, 2, 1}));
  EXPECT_EQ(LongToWide(backwards, std::nullopt).error().Text(),
            "unable to process the data because it is not sorted in ascending order by time, "
            "please updated your query to sort the data by time if possible");

  Frame null_time = LongFrame();
  // The times around the null do ascend, so the null is the only fault.
  null_time.fields[0] =
      NewField<std::optional<Time>>("time", std::nullopt, {Time(T(1)), std::nullopt, Time(T(2))});
  EXPECT_EQ(LongToWide(null_time, std::nullopt).error().Text(),
            "unable to process the data to wide series because input has null time values, make "
            "sure all time values are not null");
}

TEST(SortWideFrameFields, OrdersByNameThenLabels) {
  // Builds a one-row value field, since only names and labels matter for the order.
  auto field = [](std::string name, std::optional<Labels> labels) {
    return NewField<double>(std::move(name), std::move(labels), {1});
  };
  Frame f;
  f.fields.push_back(field("b", std::nullopt));
  f.fields.push_back(NewField<Time>("time", std::nullopt, Times({1})));
  f.fields.push_back(field("a", Labels{{"x", "2"}, {"y", "1"}}));
  f.fields.push_back(field("a", Labels{{"x", "1"}, {"y", "2"}}));
  f.fields.push_back(field("a", std::nullopt));
  // The result is an error that tests false on success. With factors y, x the y label is compared
  // first, so {x=2, y=1} comes before {x=1, y=2}. The time field moves to the front, and a field
  // without labels comes before those of the same name with labels.
  ASSERT_FALSE(SortWideFrameFields(f, {"y", "x"}));
  std::vector<std::string> order;
  for (const auto& fld : f.fields) {
    order.push_back(fld->name + (fld->labels ? "{" + fld->labels->String() + "}" : ""));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"time", "a", "a{x=2, y=1}", "a{x=1, y=2}", "b"}));
  // Sorts the same frame again. Now x=1 comes before x=2 in the label text, which swaps the two
  // labelled fields.
  ASSERT_FALSE(SortWideFrameFields(f, {}));
  EXPECT_EQ(f.fields[2]->labels->String(), "x=1, y=2") << "without factors, by label text";

  Frame long_frame = LongFrame();
  EXPECT_EQ(SortWideFrameFields(long_frame, {}).Text(),
            "field sorting for a wide time series frame called on a series that is not a wide "
            "frame");
}

TEST(GetMissing, ValueModeConversions) {
  FillMissing fm{FillModeValue, -3.7};
  // The one-row field only tells GetMissing which type to produce. fm is captured by reference, so
  // the later changes to its value take effect in the calls that follow them.
  auto conv = [&](FieldType t) { return GetMissing(fm, *NewFieldFromFieldType(t, 1), 0); };
  // Cutting toward zero gives -3, where rounding down would give -4.
  EXPECT_EQ(std::get<int8_t>(*conv(FieldTypeInt8)), -3);
  EXPECT_EQ(std::get<std::optional<int32_t>>(*conv(FieldTypeNullableInt32)), -3);
  EXPECT_EQ(std::get<float>(*conv(FieldTypeFloat32)), -3.7f);
  EXPECT_EQ(std::get<double>(*conv(FieldTypeFloat64)), -3.7);
  // A number has no counterpart in a text field, so there is no fill value at all.
  EXPECT_EQ(conv(FieldTypeString), std::nullopt);
  fm.Value = 9223372036854775808.0 * 1.5;  // above 2^63
  // 1.5 x 2^63 is exact as a double and fits uint64 but not int64, so the conversion must not pass
  // through a signed integer.
  EXPECT_EQ(std::get<uint64_t>(*conv(FieldTypeUint64)), uint64_t{13835058055282163712u});
  fm.Value = 1000;
  EXPECT_EQ(std::get<int8_t>(*conv(FieldTypeInt8)), 127) << "saturates outside the range";
  FillMissing prev{FillModePrevious, 0};
  auto f = NewField<std::optional<double>>("v", std::nullopt, {4.0});
  // In previous mode the last argument is the row to copy. Row -1 stands for no earlier row and
  // gives nothing.
  EXPECT_EQ(GetMissing(prev, *f, -1), std::nullopt);
  EXPECT_EQ(std::get<std::optional<double>>(*GetMissing(prev, *f, 0)), 4.0);
}

// time, host and two value fields cpu and mem over hosts h1 and h2.
Frames MultiInput() {
  auto f = std::make_shared<Frame>("in");
  f->ref_id = "R";
  // Host comes before time, h2 before h1, and mem before cpu, so an output sorted by name and
  // label can't be the input order passed through.
  f->fields.push_back(NewField<std::string>("host", std::nullopt, {"h2", "h1", "h2", "h1"}));
  f->fields.push_back(NewField<Time>("time", std::nullopt, Times({1, 1, 2, 2})));
  f->fields.push_back(NewField<double>("mem", std::nullopt, {10, 20, 30, 40}));
  // The null belongs to h2 at time 2.
  f->fields.push_back(
      NewField<std::optional<int64_t>>("cpu", std::nullopt, {1, 2, std::nullopt, 4}));
  FrameMeta m;
  // LongToMulti relies on this type mark, whereas LongToWide accepts LongFrame, which has no
  // metadata.
  m.type = "timeseries-long";
  f->meta = m;
  return Frames{f};
}

TEST(LongToMulti, OneFramePerSeries) {
  Frames in = MultiInput();
  auto out = LongToMulti(&in);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  // Two value fields times two hosts make four frames, each with its own time field and one value
  // field.
  ASSERT_EQ(out->size(), 4u);
  std::vector<std::string> order;
  for (const auto& f : *out) {
    ASSERT_EQ(f->fields.size(), 2u);
    EXPECT_EQ(f->ref_id, "R");
    EXPECT_EQ(f->name, "");
    EXPECT_EQ(f->meta->type, "timeseries-multi");
    EXPECT_EQ(f->meta->type_version, (FrameTypeVersion{0, 1}));
    EXPECT_EQ(f->fields[0]->name, "time");
    // The time field may have absent or empty labels; either passes.
    EXPECT_FALSE(f->fields[0]->labels.has_value() && !f->fields[0]->labels->empty());
    order.push_back(f->fields[1]->name + "{" + f->fields[1]->labels->String() + "}");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"cpu{host=h1}", "cpu{host=h2}", "mem{host=h1}",
                                             "mem{host=h2}"}));
  // Second in the order just checked. Host h2 has input rows 0 and 2, so this frame has times 1
  // and 2 with the values 1 and null.
  const Frame& cpu_h2 = *(*out)[1];
  EXPECT_EQ(cpu_h2.fields[1]->Type(), FieldTypeNullableInt64);
  // A null value keeps its row and is not dropped.
  EXPECT_EQ(cpu_h2.Rows(), 2u);
  EXPECT_TRUE(cpu_h2.fields[1]->NilAt(1));
  EXPECT_EQ(std::get<Time>(cpu_h2.At(0, 1)).instant, T(2));
}

TEST(LongToMulti, Failures) {
  EXPECT_EQ(LongToMulti(nullptr).error().Text(), "frames may not be nil");
  Frames none;
  EXPECT_EQ(LongToMulti(&none).error().Text(), "missing frame, must be at least one frame");
  Frames null_frame{nullptr};
  EXPECT_EQ(LongToMulti(&null_frame).error().Text(), "frame 0 must not be nil");
  Frames wide = MultiInput();
  wide[0]->meta->type = "timeseries-wide";
  EXPECT_EQ(LongToMulti(&wide).error().Text(), "frame 0 is missing long type indicator");

  // A frame without fields is not an error. It gives one frame without fields that still carries
  // the ref ID.
  Frames no_fields = MultiInput();
  no_fields[0]->fields.clear();
  auto r = LongToMulti(&no_fields);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_TRUE((*r)[0]->fields.empty());
  EXPECT_EQ((*r)[0]->ref_id, "R");

  Frames nil_field = MultiInput();
  // Leaves an empty pointer at index 2 without shifting the fields behind it, which is why the
  // message names position 2.
  nil_field[0]->fields[2].reset();
  EXPECT_EQ(LongToMulti(&nil_field).error().Text(), "frame 0 has a nil field at 2");
  Frames ragged = MultiInput();
  ragged[0]->fields[3]->Extend(1);
  EXPECT_EQ(LongToMulti(&ragged).error().Text(),
            "frame 0 has mismatched field lengths: frame has different field lengths, field 0 is "
            "len 4 but field 3 is len 5");
  Frames no_time = MultiInput();
  // Only a non-nullable time field counts here, even when no entry is null. LongToWide, in
  // contrast, accepts a nullable one without nulls.
  no_time[0]->fields[1] =
      NewField<std::optional<Time>>("time", std::nullopt, {Time(), Time(), Time(), Time()});
  EXPECT_EQ(LongToMulti(&no_time).error().Text(), "frame 0 is missing a []time.Time field");
  Frames no_values = MultiInput();
  // Keeps only host and time, so no value field is left to make a series from.
  no_values[0]->fields.resize(2);
  EXPECT_EQ(LongToMulti(&no_values).error().Text(), "frame is missing a numeric value field");
  Frames no_rows = MultiInput();
  // A long frame without rows gives one frame without fields, where LongToWide reports an error
  // for the same situation.
  for (auto& f : no_rows[0]->fields) f->vector().Clear();
  r = LongToMulti(&no_rows);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_TRUE((*r)[0]->fields.empty());
}

}  // namespace
}  // namespace tv::data
