// Field types, vectors, fields, frames, labels and frame metadata.
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "sdk/data/frame.h"
#include "test_frames.h"

namespace tv::data {
namespace {

// Checks the numbering that the other helpers build on: types come in pairs, odd for the plain one
// and even for its nullable partner. For example 3 and 4 both map to 4 under NullableType and to 3
// under NonNullableType, so either function leaves a type that already fits unchanged.
TEST(FieldTypeTest, TablesAndPredicates) {
  for (int i = 1; i <= 30; ++i) {
    auto t = static_cast<FieldType>(i);
    EXPECT_EQ(Nullable(t), i % 2 == 0) << i;
    EXPECT_EQ(NullableType(t), i % 2 == 0 ? i : i + 1);
    EXPECT_EQ(NonNullableType(t), i % 2 == 1 ? i : i - 1);
    // The first 20 numbers are ten numeric types, each with its nullable partner.
    EXPECT_EQ(Numeric(t), i <= 20);
    // The last pair has names and conversions like the rest but is not reported as valid, so this
    // predicate must not be used to ask whether a type number exists.
    EXPECT_EQ(ValidFieldType(t), i <= 28);
    bool found = false;
    EXPECT_EQ(FieldTypeFromItemTypeString(ItemTypeString(t), &found), t);
    EXPECT_TRUE(found);
    // The JSON form must lead back to the same type, nullability included, so no two of the 30
    // types may share a text.
    auto back = FieldTypeFromJSON(FieldTypeToJSON(t));
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(*back, t);
  }
  EXPECT_EQ(ItemTypeString(FieldTypeNullableFloat64), "*float64");
  EXPECT_EQ(ItemTypeString(FieldTypeJSON), "json.RawMessage");
  // 31 is the first number past the table. The text functions answer it with a placeholder, while
  // the conversions below throw, so a type can be printed in an error message without raising
  // another.
  EXPECT_EQ(ItemTypeString(static_cast<FieldType>(31)), "invalid/unsupported type");
  EXPECT_EQ(ToString(FieldTypeNullableFloat64), "[]*float64");
  EXPECT_EQ(ToString(FieldTypeUnknown), "invalid/unsupported");
  EXPECT_TRUE(IsTime(FieldTypeNullableTime));
  EXPECT_TRUE(IsJSON(FieldTypeJSON));
  EXPECT_THROW(NullableType(FieldTypeUnknown), ProgrammingError);
  EXPECT_THROW(NonNullableType(static_cast<FieldType>(31)), ProgrammingError);
  // A try block instead of EXPECT_THROW because the message is checked too. ADD_FAILURE covers the
  // path on which nothing is thrown.
  try {
    NullableType(static_cast<FieldType>(40));
    ADD_FAILURE() << "no ProgrammingError for type 40";
  } catch (const ProgrammingError& e) {
    EXPECT_STREQ(e.what(), "unsupported vector ptype: 40");
  }
}

TEST(FieldTypeTest, TextLookupAndJSON) {
  struct Case {
    const char* json;
    FieldType want;  // FieldTypeUnknown: refused
  } cases[] = {
      {R"("double")", FieldTypeFloat64}, {R"("float")", FieldTypeFloat64},
      {R"("int")", FieldTypeInt64},      {R"("boolean")", FieldTypeBool},
      {R"("time")", FieldTypeTime},      {R"("json")", FieldTypeJSON},
      {R"("*enum")", FieldTypeNullableEnum}, {R"("Int8")", FieldTypeUnknown},
      {R"("")", FieldTypeUnknown},       {"7", FieldTypeUnknown},
  };
  // "double" and "float" are both accepted for float64, and a leading "*" makes the type nullable.
  // Matching respects case, so "Int8" is refused, as are the empty name and JSON that is not a
  // string.
  for (const auto& c : cases) {
    auto r = FieldTypeFromJSON(c.json);
    if (c.want == FieldTypeUnknown) {
      EXPECT_FALSE(r.ok()) << c.json;
    } else {
      ASSERT_TRUE(r.ok()) << c.json;
      EXPECT_EQ(*r, c.want) << c.json;
    }
  }
  EXPECT_EQ(FieldTypeFromJSON(R"("Int8")").error().Text(), "unknown field type: Int8");
  // Starts as true so that the check below proves the lookup itself cleared it. The returned type
  // alone does not reveal a failure, because an unknown name yields the perfectly usable nullable
  // string type: callers must read the flag.
  bool found = true;
  EXPECT_EQ(FieldTypeFromItemTypeString("nope", &found), FieldTypeNullableString);
  EXPECT_FALSE(found);
}

TEST(FieldTypeTest, FieldTypeForValues) {
  EXPECT_EQ(FieldTypeFor(Value()), FieldTypeUnknown);
  EXPECT_EQ(FieldTypeFor(Value(int8_t{1})), FieldTypeInt8);
  // The type comes from the kind of the Value and not from its content, so an empty optional still
  // knows that it is a float64. A Value that holds nothing at all, as in the first check, has no
  // type.
  EXPECT_EQ(FieldTypeFor(Value(std::optional<double>())), FieldTypeNullableFloat64);
  EXPECT_EQ(FieldTypeFor(Value(EnumItemIndex{1})), FieldTypeEnum);
  EXPECT_EQ(FieldTypeFor(Value(std::optional<EnumItemIndex>())), FieldTypeNullableEnum);
  EXPECT_EQ(FieldTypeOf<std::optional<Time>>(), FieldTypeNullableTime);
  EXPECT_EQ(FieldTypeOf<char*>(), FieldTypeUnknown);
  static_assert(ValidFieldType<std::optional<RawJSON>>());
  // EnumItemIndex is refused here even though FieldTypeFor maps it to a type above, just as the
  // numbered form of the predicate stops at 28 of 30.
  static_assert(!ValidFieldType<EnumItemIndex>());
  static_assert(!ValidFieldType<std::vector<char>>());
}

// Every vector behaves the same way: one typed test per member of the family, driven by the
// frame that holds all 30 types.
TEST(VectorTest, FamilyOperations) {
  auto frame = testing::AllTypesFrame();
  for (auto& fp : frame->fields) {
    Field& f = *fp;
    SCOPED_TRACE(f.name);
    const bool nullable = f.Nullable();
    // Both values are copied out before the column changes. The frame has three rows, and the
    // lengths and indexes below are counted from that.
    Value v0 = f.At(0);
    Value v2 = f.At(2);
    // Insert at the length appends; beyond it fails and changes nothing.
    f.Insert(3, v0);
    EXPECT_EQ(f.Len(), 4u);
    // The length is now 4, so 5 is the first index that leaves a gap. The length is checked again
    // afterwards because a refused insert must not have moved anything.
    EXPECT_THROW(f.Insert(5, v0), ProgrammingError);
    EXPECT_EQ(f.Len(), 4u);
    try {
      f.Insert(9, v0);
      ADD_FAILURE() << "no ProgrammingError for index 9";
    } catch (const ProgrammingError& e) {
      EXPECT_STREQ(e.what(), "Invalid index; vector length should be greater or equal to that index");
    }
    // Insert in the middle shifts up; Delete shifts down.
    f.Insert(1, v2);
    EXPECT_TRUE(f.At(1) == v2);
    // Written as original rows, the column is now 0, 2, 1, 2, 0. Deleting index 1 gives 0, 1, 2,
    // 0, and deleting index 3 then brings back the original three rows.
    f.Delete(1);
    f.Delete(3);
    EXPECT_EQ(f.Len(), 3u);
    // Extend appends nulls (or zero values); Grow reserves without changing the length.
    f.Extend(2);
    EXPECT_EQ(f.Len(), 5u);
    EXPECT_EQ(f.NilAt(4), nullable);
    // ConcreteAt returns the value in its plain kind with a flag for presence. For a null it still
    // returns a zero value of the right type, which is used with SetConcrete below.
    auto [zero, present] = f.ConcreteAt(4);
    EXPECT_EQ(present, !nullable);
    EXPECT_EQ(FieldTypeFor(zero), NonNullableType(f.Type()));
    f.Grow(100);
    // Grow counts additional elements: 5 present plus 100 more. It is not a target for the total
    // capacity.
    EXPECT_GE(f.Capacity(), 105u);
    EXPECT_EQ(f.Len(), 5u);
    // A negative count is ignored by Grow, which only reserves, but refused by Extend, which would
    // have to change the length.
    f.Grow(-3);
    EXPECT_THROW(f.Extend(-1), ProgrammingError);
    // Set and SetConcrete: nullable vectors take the optional kind or no value, and the plain
    // kind through SetConcrete.
    f.Set(4, v0);
    // Plain float columns are let off because a NaN in row 0 would not equal itself. Nullable
    // float columns get no such exemption, since the type of their value is the nullable one.
    EXPECT_TRUE(f.At(4) == v0 || FieldTypeFor(v0) == FieldTypeFloat32 ||
                FieldTypeFor(v0) == FieldTypeFloat64);
    if (nullable) {
      f.Set(4, Value());
      EXPECT_TRUE(f.NilAt(4));
      f.SetConcrete(4, zero);
      EXPECT_FALSE(f.NilAt(4));
      EXPECT_THROW(f.Append(zero), ProgrammingError);  // plain kind into a nullable vector
    } else {
      // A plain vector has no way to represent a missing value, so it refuses one where a nullable
      // vector would store a null.
      EXPECT_THROW(f.Append(Value()), ProgrammingError);
      EXPECT_FALSE(f.NilAt(4));
    }
    // Out-of-range indexes and wrong kinds are programming errors and store nothing.
    EXPECT_THROW(f.At(5), ProgrammingError);
    // The length is 5, so index 5 is the nearest one out of range.
    EXPECT_THROW(f.Set(5, v0), ProgrammingError);
    EXPECT_THROW(f.NilAt(99), ProgrammingError);
    EXPECT_THROW(f.PointerAt(5), ProgrammingError);
    EXPECT_THROW(f.Delete(5), ProgrammingError);
    // An int8 value is wrong for every column except int8 itself, which gets an int16 instead. The
    // nullable int8 column must refuse the plain int8 as well, because it takes only the optional
    // kind.
    Value wrong = f.Type() == FieldTypeInt8 ? Value(int16_t{1}) : Value(int8_t{1});
    EXPECT_THROW(f.Set(0, wrong), ProgrammingError);
    EXPECT_THROW(f.Append(wrong), ProgrammingError);
    EXPECT_EQ(f.Len(), 5u);
    // Clear keeps the storage.
    size_t cap = f.Capacity();
    // Clear is called on the vector beneath the field. Equal capacity afterwards means that a
    // column can be refilled without allocating again.
    f.vector().Clear();
    EXPECT_EQ(f.Len(), 0u);
    EXPECT_EQ(f.Capacity(), cap);
  }
}

TEST(VectorTest, NullableFloat64Details) {
  auto f = NewField("x", std::nullopt, std::vector<std::optional<double>>{1.5, std::nullopt});
  EXPECT_EQ(f->Type(), FieldTypeNullableFloat64);
  EXPECT_EQ(std::get<std::optional<double>>(f->At(0)), 1.5);
  EXPECT_FALSE(std::get<std::optional<double>>(f->At(1)).has_value());
  auto [v, ok] = f->ConcreteAt(1);
  EXPECT_FALSE(ok);
  // The zero comes with ok == false, so a caller that ignores the flag would mistake a null for a
  // real 0.
  EXPECT_EQ(std::get<double>(v), 0.0);
  // PointerAt refers to the slot itself.
  auto ref = std::get<NullableRef<double>>(f->PointerAt(1));
  // The slot was null: writing through the reference has to set the value and also mark it as
  // present.
  ref.Set(2.5);
  EXPECT_EQ(std::get<std::optional<double>>(f->At(1)), 2.5);
  auto plain = NewField("y", std::nullopt, std::vector<int64_t>{1});
  *std::get<int64_t*>(plain->PointerAt(0)) = 9;
  EXPECT_EQ(std::get<int64_t>(plain->At(0)), 9);
  // A bool column must hand out a real bool pointer, so its elements cannot be packed into bits
  // the way std::vector<bool> does it.
  auto b = NewField("b", std::nullopt, std::vector<bool>{false});
  *std::get<bool*>(b->PointerAt(0)) = true;
  EXPECT_EQ(std::get<bool>(b->At(0)), true);
}

// A text column keeps its texts back to back until a slot reference is asked for: every
// operation, in the dense form and in the slot form, must leave the same elements as a plain
// list of optional texts, and the text total (which the Arrow encoder lays texts out by) must
// follow every change while the column is dense.
TEST(VectorTest, TextVectorsMatchAListOfTextsInBothForms) {
  using S = std::optional<std::string>;
  NullableStringVector v;
  std::vector<S> model;
  // Compares the vector with the model after a step. The ASSERTs inside return from the lambda
  // only, so a mismatch is reported and the following steps still run.
  auto check = [&](const std::string& name) {
    SCOPED_TRACE(name);
    ASSERT_EQ(v.Len(), model.size());
    size_t total = 0;
    for (size_t i = 0; i < model.size(); ++i) {
      EXPECT_EQ(std::get<S>(v.At(i)), model[i]) << i;
      EXPECT_EQ(v.NilAt(i), !model[i].has_value()) << i;
      total += model[i] ? model[i]->size() : 0;
    }
    if (v.dense()) {
      // The total is offered only in the dense form; in the slot form TextBytes is empty and
      // callers have to add up the texts themselves.
      ASSERT_TRUE(v.TextBytes().has_value());
      EXPECT_EQ(*v.TextBytes(), total);
      // There is one end offset per element, nulls included, so element numbers index it directly.
      EXPECT_EQ(v.ends().size(), model.size());
    } else {
      EXPECT_FALSE(v.TextBytes().has_value());
    }
  };
  // 40 characters do not fit a string's inline buffer, and they make up most of the total on which
  // the limits below depend.
  const std::string long_text(40, 'x');
  // Each step changes the vector and the model in the same way. The steps build on one another:
  // their indexes assume the elements left by the earlier ones, and the byte limits further down
  // assume the running total, so a new step belongs at the end unless both are worked out again.
  std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"AppendValue", [&] { v.AppendValue("abc"), model.push_back("abc"); }},
      {"AppendNull", [&] { v.AppendNull(), model.push_back(std::nullopt); }},
      {"Append", [&] { v.Append(Value(S(long_text))), model.push_back(long_text); }},
      {"Append null", [&] { v.Append(Value(S())), model.push_back(std::nullopt); }},
      {"Insert", [&] { v.Insert(1, Value(S("hello"))), model.insert(model.begin() + 1, "hello"); }},
      {"Insert first", [&] { v.Insert(0, Value(S(""))), model.insert(model.begin(), ""); }},
      {"Insert at the end", [&] { v.Insert(v.Len(), Value(S("z"))), model.push_back("z"); }},
      {"Set shorter", [&] { v.Set(1, Value(S("a"))), model[1] = "a"; }},
      {"Set longer in the middle",
       [&] { v.Set(2, Value(S("hello, world"))), model[2] = "hello, world"; }},
      {"Set same length", [&] { v.Set(2, Value(S("HELLO, WORLD"))), model[2] = "HELLO, WORLD"; }},
      {"Set null", [&] { v.Set(3, Value(S())), model[3] = std::nullopt; }},
      {"Set last", [&] { v.Set(v.Len() - 1, Value(S("last"))), model.back() = "last"; }},
      {"Set to a text of its own", [&] { v.Set(0, v.At(4)), model[0] = model[4]; }},
      {"SetConcrete", [&] { v.SetConcrete(4, Value(std::string("zz"))), model[4] = "zz"; }},
      {"Delete", [&] { v.Delete(1), model.erase(model.begin() + 1); }},
      {"Delete last", [&] { v.Delete(v.Len() - 1), model.pop_back(); }},
      {"Extend", [&] { v.Extend(2), model.resize(model.size() + 2); }},
      {"AppendFrom", [&] { v.AppendFrom(v, 2), model.push_back(model[2]); }},
      {"Truncate", [&] { v.Truncate(v.Len() - 1), model.pop_back(); }},
      {"a refused value",
       [&] { EXPECT_THROW(v.Append(Value(std::optional<double>(1.5))), ProgrammingError); }},
  };
  // The dense form as it is; the slot form after a reference; and the slot form reached when
  // the texts outgrow the dense form's 32-bit offsets (a lower limit here), by an append, an
  // insert and a longer text set in the middle.
  constexpr size_t kMax = NullableStringVector::kMaxDenseBytes;
  struct Mode {
    const char* name;
    bool reference;
    size_t limit;
  };
  // The limits are picked by the running total. It reaches 43 bytes when the long text is appended
  // (over 40), 48 when "hello" is inserted (over 45), and 54 when "hello" becomes "hello, world"
  // (over 50; it was 47 before). Each limit is thus first passed by a different kind of operation.
  for (const Mode& m :
       {Mode{"dense", false, kMax}, Mode{"slots", true, kMax}, Mode{"over 40 bytes", false, 40},
        Mode{"over 45 bytes", false, 45}, Mode{"over 50 bytes", false, 50}}) {
    // One vector serves all modes, so Clear must also undo the slot form that the previous mode
    // left behind.
    v.Clear();
    model.clear();
    v.SetMaxDenseBytesForTesting(m.limit);
    for (auto& [name, step] : steps) {
      step();
      // True once at most: after the first step there is an element 0 to refer to, and from then
      // on the vector is no longer dense.
      if (m.reference && v.dense()) {
        // The first reference turns the column into its slot form, and writes reach it.
        auto ref = std::get<NullableRef<std::string>>(v.PointerAt(0));
        ref.Set(std::string("through a reference"));
        model[0] = "through a reference";
        ASSERT_FALSE(v.dense());
      }
      check(absl::StrCat(m.name, ": ", name));
    }
    // Once in slots, the vector stays there: deleting and truncating do not bring the dense form
    // back, only Clear does.
    EXPECT_EQ(v.dense(), m.limit == kMax && !m.reference) << m.name;
    auto clone = v.Clone();
    auto& c = static_cast<NullableStringVector&>(*clone);
    // A clone is rebuilt densely from any form. In the modes with a low limit the final texts add
    // up to 54 bytes, above that limit, so this also shows that the clone does not take over the
    // lowered limit.
    EXPECT_TRUE(c.dense());
    for (size_t i = 0; i < model.size(); ++i) EXPECT_EQ(std::get<S>(c.At(i)), model[i]);
  }
  // The limit survives Clear and has to be put back by hand.
  v.SetMaxDenseBytesForTesting(kMax);
  v.Clear();
  EXPECT_TRUE(v.dense());
  EXPECT_EQ(v.TextBytes(), 0u);
  // Plain JSON columns: zero values from Extend, texts kept as they are.
  JSONVector j;
  j.AppendValue(RawJSON{"[1]"});
  j.Extend(1);
  // Inserting at 1 pushes the zero value from Extend to index 2, where it reads as an empty text.
  j.Insert(1, Value(RawJSON{"{}"}));
  EXPECT_EQ(j.Get(0), "[1]");
  EXPECT_EQ(j.Get(1), "{}");
  EXPECT_EQ(j.Get(2), "");
}

// A column's own texts appended to it while its byte buffer grows: each is read from the block
// that the buffer leaves behind, which must still hold it when it is copied (AddressSanitizer
// reports a read of a freed block; without it the copy's first bytes are the allocator's).
TEST(VectorTest, TextsAppendedFromTheirOwnColumn) {
  using S = std::optional<std::string>;
  const std::string a(24, 'a');
  // A field onto itself, three times: the buffer grows during each copy.
  auto f = NewField("s", std::nullopt, std::vector<S>{a, std::nullopt, "b"});
  std::vector<S> want = {a, std::nullopt, "b"};
  for (int round = 0; round < 3; ++round) {
    // Source and destination are the same field, so the number of elements to copy has to be fixed
    // before the first append; a loop that followed the growing length would never reach its end.
    // The column goes from 3 to 6, 12 and 24 elements.
    f->AppendAll(f.get());
    // The model needs a real copy, because inserting a std::vector's own range into itself is
    // undefined.
    const std::vector<S> before = want;
    want.insert(want.end(), before.begin(), before.end());
  }
  ASSERT_EQ(f->Len(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(std::get<S>(f->At(i)), want[i]) << i;
  // An element appended from a view of itself, into a buffer that is full, for both text kinds.
  StringVector s;
  s.AppendText(a);
  s.AppendText(s.Get(0));
  EXPECT_EQ(s.Get(1), a);
  NullableJSONVector j;
  j.AppendValue(RawJSON{a});
  // The nullable kind gets the same check, because it has to keep its record of present values in
  // step with the bytes.
  j.AppendText(j.Get(0));
  EXPECT_EQ(j.Get(1), a);
  // And one that the dense form cannot hold any more: the column turns into slots while the text
  // is still read from the dense form.
  NullableStringVector over;
  // A limit of 25 bytes holds the first text of 24 but not a second one, which would bring the
  // total to 48.
  over.SetMaxDenseBytesForTesting(a.size() + 1);
  over.AppendText(a);
  over.AppendText(over.Get(0));
  EXPECT_FALSE(over.dense());
  EXPECT_EQ(over.Get(1), a);
}

// A time column keeps Unix nanoseconds and one zone until a slot reference is asked for or a
// value does not fit that form: every operation, in the dense form and after each way into the
// slot form, must leave the same elements (instants and zones) as a plain list of optional
// times, and the dense form must describe them exactly.
std::string TimeText(const Time& t) {
  // Prints the instant in UTC followed by the zone's name, so a failure shows which of the two
  // differs.
  return absl::StrCat(absl::FormatTime(absl::RFC3339_full, t.instant, absl::UTCTimeZone()), " ",
                      t.zone.name());
}

// The zone counts as part of the value: the same instant in two zones is not the same Time here.
bool SameTime(const Time& a, const Time& b) { return a.instant == b.instant && a.zone == b.zone; }

// Compares a vector with the model through each way of reading it: At, NilAt, ConcreteAt and Get,
// and in the dense form also the raw nanoseconds and the zone. It serves plain and nullable
// vectors; for a plain one each model entry must hold a value.
template <typename V>
void CheckTimes(const V& v, const std::vector<std::optional<Time>>& model) {
  ASSERT_EQ(v.Len(), model.size());
  for (size_t i = 0; i < model.size(); ++i) {
    SCOPED_TRACE(i);
    // Get and ConcreteAt return a default Time for a null, so that is what they are compared with.
    // Only At and NilAt show that the value is missing.
    const Time want = model[i].value_or(Time());
    std::optional<Time> got;
    if constexpr (V::kIsNullable) {
      got = std::get<std::optional<Time>>(v.At(i));
    } else {
      got = std::get<Time>(v.At(i));
    }
    ASSERT_EQ(got.has_value(), model[i].has_value());
    if (got) {
      EXPECT_TRUE(SameTime(*got, want)) << TimeText(*got) << " want " << TimeText(want);
    }
    EXPECT_EQ(v.NilAt(i), !model[i].has_value());
    std::pair<Value, bool> concrete = v.ConcreteAt(i);
    EXPECT_EQ(concrete.second, model[i].has_value());
    EXPECT_TRUE(SameTime(std::get<Time>(concrete.first), want));
    EXPECT_TRUE(SameTime(v.Get(i), want)) << TimeText(v.Get(i));
    if (v.dense()) {
      ASSERT_EQ(v.nanos().size(), model.size());
      // For a null the expected number is 0, the epoch, so a null slot may not keep the
      // nanoseconds of a value that was there before.
      EXPECT_EQ(v.nanos()[i], absl::ToUnixNanos(want.instant));
      // The zone is compared only where there is a value, because a column of nothing but nulls
      // has no zone yet.
      if (model[i]) {
        EXPECT_TRUE(v.zone() == model[i]->zone);
      }
    }
  }
}

// Runs every operation on a time vector whose values are in zone, with the slot form entered by
// into_slots (after the first step; none: the vector stays dense throughout).
template <typename V>
void RunTimeSteps(absl::TimeZone zone, absl::TimeZone other) {
  using Opt = std::optional<Time>;
  // A part in nanoseconds can turn a negative second back towards zero: at(-1, 999'999'999) is -1
  // nanosecond, which would expose rounding in the wrong direction before the epoch.
  auto at = [&](int64_t seconds, int64_t nanos = 0) {
    return Time(absl::FromUnixSeconds(seconds) + absl::Nanoseconds(nanos), zone);
  };
  // A null where the vector holds nulls, else t.
  auto null_or = [](const Time& t) { return V::kIsNullable ? Opt() : Opt(t); };
  // Append, Insert and Set take the optional kind on a nullable vector and the plain kind
  // otherwise. Dereferencing is fine in the plain case, since null_or gives a plain vector a real
  // time instead of a null.
  auto val = [](const Opt& t) {
    if constexpr (V::kIsNullable) {
      return Value(t);
    } else {
      return Value(*t);
    }
  };
  // The same vector goes through all the ways below, so what one of them leaves behind must be
  // gone after Clear.
  V v;
  std::vector<Opt> model;
  const Time first = at(1'700'000'000, 123'456'789);
  V source;  // another vector in the same zone, for AppendFrom
  // A day before the epoch with 7 odd nanoseconds, in the same zone as v, so taking it over does
  // not force v out of the dense form.
  source.AppendValue(at(-86400, 7));
  // A time in the other zone. Its instant would fit the nanoseconds, so the zone alone is what
  // makes it unfit for a column in the first zone.
  const Time second_zone(absl::FromUnixSeconds(1'600'000'000), other);
  V other_zone;
  other_zone.AppendValue(second_zone);

  // Appends through the typed calls AppendNull and AppendValue, whereas the "Append" steps go
  // through a Value.
  auto put = [&](const Opt& t) {
    if constexpr (V::kIsNullable) {
      if (!t) return v.AppendNull();
    }
    v.AppendValue(*t);
  };
  // As with the texts, each step changes vector and model together and relies on the positions
  // left by the earlier ones. Values in these steps stay inside the nanosecond range and in one
  // zone, so none of them may push the vector out of the dense form; only the ways listed further
  // down do that.
  std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"AppendValue", [&] { v.AppendValue(first), model.push_back(first); }},
      {"AppendNull", [&] { put(null_or(at(5))), model.push_back(null_or(at(5))); }},
      {"Append", [&] { v.Append(val(at(-1, 999'999'999))), model.push_back(at(-1, 999'999'999)); }},
      {"Append null", [&] { v.Append(val(null_or(at(6)))), model.push_back(null_or(at(6))); }},
      {"AppendUnixNanos", [&] { v.AppendUnixNanos(42, zone), model.push_back(at(0, 42)); }},
      {"Insert", [&] { v.Insert(1, val(at(10))), model.insert(model.begin() + 1, at(10)); }},
      {"Insert first",
       [&] { v.Insert(0, val(null_or(at(11)))), model.insert(model.begin(), null_or(at(11))); }},
      {"Insert at the end", [&] { v.Insert(v.Len(), val(at(12))), model.push_back(at(12)); }},
      {"Set", [&] { v.Set(1, val(at(13, 1))), model[1] = at(13, 1); }},
      {"Set null", [&] { v.Set(2, val(null_or(at(14)))), model[2] = null_or(at(14)); }},
      {"SetConcrete", [&] { v.SetConcrete(2, Value(at(15))), model[2] = at(15); }},
      {"Delete", [&] { v.Delete(1), model.erase(model.begin() + 1); }},
      {"Delete last", [&] { v.Delete(v.Len() - 1), model.pop_back(); }},
      {"Extend", [&] { v.Extend(2), model.resize(model.size() + 2, null_or(Time())); }},
      {"AppendFrom itself", [&] { v.AppendFrom(v, 1), model.push_back(model[1]); }},
      {"AppendFrom another", [&] { v.AppendFrom(source, 0), model.push_back(at(-86400, 7)); }},
      {"Truncate", [&] { v.Truncate(v.Len() - 1), model.pop_back(); }},
      {"Grow",
       [&] {
         v.Grow(100);
         // Like Field::Grow, this counts from the current length: room for 100 more elements and
         // not for 100 in total.
         EXPECT_GE(v.Cap(), v.Len() + 100);
       }},
      {"refused values",
       [&] {
         EXPECT_THROW(v.Append(Value(1.5)), ProgrammingError);
         // The first index Set refuses is the length itself. Insert accepts that one as an append,
         // so it is tried one further.
         EXPECT_THROW(v.Set(v.Len(), val(at(1))), ProgrammingError);
         EXPECT_THROW(v.Insert(v.Len() + 1, val(at(1))), ProgrammingError);
       }},
  };

  // The ways into the slot form.
  const absl::Time year_3000 = absl::FromCivil(absl::CivilSecond(3000, 1, 1, 0, 0, 0), zone);
  // Nanoseconds in an int64 reach from the year 1677 to 2262, so this date lies below the range
  // and the year 3000 above it.
  const absl::Time year_1500 = absl::FromCivil(absl::CivilSecond(1500, 6, 1, 0, 0, 0), zone);
  // Each entry breaks one condition of the dense form and updates the model to match. It runs when
  // the vector holds just its first element, so almost all steps are then repeated on slots. The
  // null function of "none" becomes an empty std::function, which tests as false.
  std::vector<std::pair<const char*, std::function<void()>>> into_slots = {
      {"none", nullptr},
      {"a write through a reference",
       [&] {
         if constexpr (V::kIsNullable) {
           std::get<NullableRef<Time>>(v.PointerAt(0)).Set(at(99));
         } else {
           *std::get<Time*>(v.PointerAt(0)) = at(99);
         }
         model[0] = at(99);
       }},
      {"a time after the nanosecond range",
       [&] { v.AppendValue(Time(year_3000, zone)), model.push_back(Time(year_3000, zone)); }},
      {"a time before the nanosecond range",
       [&] { v.Set(0, val(Time(year_1500, zone))), model[0] = Time(year_1500, zone); }},
      {"a part below a nanosecond",
       [&] {
         // absl::Time resolves quarters of a nanosecond, so 5.25 is a real value that an int64
         // count would cut to 5.
         const Time t(absl::FromUnixNanos(5) + absl::Nanoseconds(0.25), zone);
         v.Insert(0, val(t)), model.insert(model.begin(), t);
       }},
      {"a second zone", [&] { v.AppendFrom(other_zone, 0), model.push_back(second_zone); }},
  };
  for (auto& [way, into] : into_slots) {
    SCOPED_TRACE(way);
    v.Clear();
    model.clear();
    EXPECT_TRUE(v.dense());
    for (auto& [name, step] : steps) {
      SCOPED_TRACE(name);
      step();
      // Runs the way in only once: afterwards the vector is in slots and no step leads back.
      if (into && v.dense()) {
        into();
        ASSERT_FALSE(v.dense());
      }
      CheckTimes(v, model);
    }
    EXPECT_EQ(v.dense(), into == nullptr);
    // A copy is dense when its elements allow.
    auto clone = v.Clone();
    // Reading through a const reference to the concrete type gives access to dense(), and
    // CheckTimes must find the same elements whichever form the copy took.
    const auto& c = static_cast<const V&>(*clone);
    CheckTimes(c, model);
    // Only these two are certain to allow a dense copy, since at(99) fits the form. Elsewhere it
    // depends on whether the odd value outlives the steps: the year 3000 is still there at the
    // end, while the year 1500 has moved to index 1 and is overwritten by "Set".
    if (std::string_view(way) == "none" || std::string_view(way) == "a write through a reference") {
      EXPECT_TRUE(c.dense());
    }
  }
  // Clear returns to the dense form, and the next present value gives the column its zone.
  v.Clear();
  EXPECT_TRUE(v.dense());
  v.AppendValue(second_zone);
  EXPECT_TRUE(v.dense());
  // The column had used another zone before; Clear has to forget it, or this value would force the
  // slot form.
  EXPECT_TRUE(v.zone() == other);
  // Truncating to nothing must release the zone as well: the next value is in the first zone again
  // and the vector is expected to stay dense.
  v.Truncate(0);
  v.AppendValue(at(1));
  EXPECT_TRUE(v.dense());
  CheckTimes(v, {at(1)});
  // New vectors of a length hold nulls or zero values (the epoch in UTC).
  auto fresh = v.NewOfLen(3);
  // The new vector takes its type from v but neither its elements nor its zone.
  const auto& f = static_cast<const V&>(*fresh);
  EXPECT_TRUE(f.dense());
  CheckTimes(f, std::vector<Opt>(3, null_or(Time())));
}

TEST(VectorTest, TimeVectorsMatchAListOfTimesInBothForms) {
  const absl::TimeZone new_york = testing::Zone("America/New_York");
  const absl::TimeZone kolkata = testing::Zone("Asia/Kolkata");
  {
    SCOPED_TRACE("nullable");
    RunTimeSteps<NullableTimeVector>(new_york, kolkata);
  }
  {
    // Zero values (Extend) are in UTC: a plain column in UTC stays dense.
    SCOPED_TRACE("plain");
    RunTimeSteps<TimeVector>(absl::UTCTimeZone(), new_york);
  }
  // Nulls give a column no zone; a zero value in a column of another zone is one it cannot hold.
  NullableTimeVector n;
  n.AppendNull();
  n.AppendValue(Time(absl::FromUnixSeconds(1), kolkata));
  n.Extend(1);
  EXPECT_TRUE(n.dense());
  // The leading null did not fix a zone, and the null added by Extend did not disturb the one set
  // by the value between them.
  EXPECT_TRUE(n.zone() == kolkata);
  n.SetConcrete(2, Value(Time()));
  EXPECT_FALSE(n.dense());
  CheckTimes(n, {std::nullopt, Time(absl::FromUnixSeconds(1), kolkata), Time()});
  TimeVector p;
  p.AppendValue(Time(absl::FromUnixSeconds(1), kolkata));
  // Unlike the nullable vector above, a plain one has to store a real zero time here, and its UTC
  // zone clashes with the column's.
  p.Extend(1);
  EXPECT_FALSE(p.dense());
  CheckTimes(p, {Time(absl::FromUnixSeconds(1), kolkata), Time()});
}

TEST(FieldTest, FloatAt) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::unique_ptr<Field> field;
    size_t row;
    double want;      // NaN: expect NaN
    bool want_error;
  };
  // The checks after the loop pick cases by index, for example 9 for the JSON column, so new cases
  // belong at the end of the list.
  std::vector<Case> cases;
  cases.push_back({NewField("i", std::nullopt, std::vector<std::optional<int32_t>>{std::nullopt}), 0, nan, false});
  // A null bool counts as 0, while null numbers and null texts become NaN.
  cases.push_back({NewField("b", std::nullopt, std::vector<std::optional<bool>>{std::nullopt}), 0, 0, false});
  cases.push_back({NewField("b", std::nullopt, std::vector<bool>{true}), 0, 1, false});
  cases.push_back({NewField("s", std::nullopt, std::vector<std::string>{"abc"}), 0, 0, true});
  // Texts are parsed as numbers, exponent included; one that is not a number, like "abc" above, is
  // an error and not NaN.
  cases.push_back({NewField("s", std::nullopt, std::vector<std::string>{"-1.5e3"}), 0, -1500, false});
  cases.push_back({NewField("s", std::nullopt, std::vector<std::optional<std::string>>{std::nullopt}), 0, nan, false});
  // The largest uint64 has no exact double. The conversion and the literal both round to 2^64, so
  // they compare equal.
  cases.push_back({NewField("u", std::nullopt, std::vector<uint64_t>{UINT64_MAX}), 0, 18446744073709551615.0, false});
  cases.push_back({NewField("t", std::nullopt, std::vector<Time>{Time(absl::FromUnixNanos(1'999'999))}), 0, 1, false});
  // Times are given in milliseconds and cut towards zero: -1'999'999 nanoseconds give -1, where
  // rounding down would give -2.
  cases.push_back({NewField("t", std::nullopt, std::vector<Time>{Time(absl::FromUnixNanos(-1'999'999))}), 0, -1, false});
  // JSON is refused even though this text would parse as a number, and an enum is refused although
  // its item is an integer.
  cases.push_back({NewField("j", std::nullopt, std::vector<RawJSON>{{"1"}}), 0, 0, true});
  cases.push_back({NewField("e", std::nullopt, std::vector<EnumItemIndex>{EnumItemIndex{1}}), 0, 0, true});
  for (const Case& c : cases) {
    SCOPED_TRACE(ToString(c.field->Type()));
    auto r = c.field->FloatAt(c.row);
    EXPECT_EQ(!r.ok(), c.want_error);
    if (!r.ok()) continue;
    // NaN needs its own branch, since EXPECT_EQ on two NaNs fails.
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(*r));
    } else {
      EXPECT_EQ(*r, c.want);
    }
  }
  EXPECT_EQ(cases[9].field->FloatAt(0).error().Text(), "unsupported field type data.FieldType");
  auto no = cases[0].field->NullableFloatAt(0);
  ASSERT_TRUE(no.ok());
  // Where FloatAt reports a null as NaN, this variant returns success with an empty optional, so a
  // null and a stored NaN can be told apart.
  EXPECT_FALSE(no->has_value());
  auto yes = cases[2].field->NullableFloatAt(0);
  ASSERT_TRUE(yes.ok());
  EXPECT_EQ(**yes, 1);
  EXPECT_FALSE(cases[3].field->NullableFloatAt(0).ok());
  auto nullable_json = NewField("j", std::nullopt, std::vector<std::optional<RawJSON>>{std::nullopt});
  // The value is null, but the type is unsupported, and that decides: the answer is an error and
  // not an empty optional.
  EXPECT_FALSE(nullable_json->NullableFloatAt(0).ok());
}

TEST(FieldTest, AppendAllAndNewFieldFromFieldType) {
  auto a = NewField("a", std::nullopt, std::vector<std::optional<std::string>>{"x"});
  auto b = NewField("b", std::nullopt, std::vector<std::optional<std::string>>{std::nullopt, "y"});
  a->AppendAll(b.get());
  // A null source is ignored and leaves the field as it is.
  a->AppendAll(nullptr);
  ASSERT_EQ(a->Len(), 3u);
  EXPECT_TRUE(a->NilAt(1));
  EXPECT_EQ(*std::get<std::optional<std::string>>(a->At(2)), "y");
  auto other = NewField("c", std::nullopt, std::vector<int64_t>{1});
  EXPECT_THROW(a->AppendAll(other.get()), ProgrammingError);
  // The type mismatch has to be noticed before anything is appended, so the length is still 3.
  EXPECT_EQ(a->Len(), 3u);

  auto f = NewFieldFromFieldType(FieldTypeNullableTime, 2);
  EXPECT_EQ(f->Len(), 2u);
  // A nullable field made with a length starts out with nulls, a plain one with zero values such
  // as the empty string below.
  EXPECT_TRUE(f->NilAt(1));
  auto g = NewFieldFromFieldType(FieldTypeString, 1);
  EXPECT_EQ(std::get<std::string>(g->At(0)), "");
  EXPECT_THROW(NewFieldFromFieldType(FieldTypeUnknown, 1), ProgrammingError);
}

TEST(FrameTest, RowLength) {
  Frame empty;
  EXPECT_EQ(empty.Rows(), 0u);
  ASSERT_TRUE(empty.RowLen().ok());
  EXPECT_EQ(*empty.RowLen(), 0u);

  Frame f;
  f.fields.push_back(NewField("a", std::nullopt, std::vector<int64_t>{1, 2, 3}));
  f.fields.push_back(NewField("b", std::nullopt, std::vector<int64_t>{1, 2}));
  // Rows returns the first field's length without comparing the others, so it still gives 3 for an
  // uneven frame. Code that needs all columns to agree must call RowLen and handle its error.
  EXPECT_EQ(f.Rows(), 3u);
  EXPECT_EQ(f.RowLen().error().Text(),
            "frame has different field lengths, field 0 is len 3 but field 1 is len 2");
  f.fields[1] = nullptr;
  EXPECT_EQ(f.RowLen().error().Text(), "frame's field at index 1 is nil");
  f.fields[0] = nullptr;
  // Rows has no way to report an error, so it answers 0 for a null first field where RowLen would
  // fail.
  EXPECT_EQ(f.Rows(), 0u);
}

TEST(FrameTest, RowOperations) {
  Frame f("f");
  f.fields.push_back(NewField("t", std::nullopt, std::vector<int64_t>{}));
  f.fields.push_back(NewField("v", std::nullopt, std::vector<std::optional<double>>{}));
  // Each value must have the exact kind of its column: an optional double for the nullable column
  // and a plain int64 for the other. An empty Value stands for a null.
  f.AppendRow({int64_t{1}, std::optional<double>(1.5)});
  f.AppendRow({int64_t{3}, Value()});
  f.InsertRow(1, {int64_t{2}, std::optional<double>(2.5)});
  ASSERT_EQ(*f.RowLen(), 3u);
  // The field index comes first and the row second, here and in the other accessors of the frame.
  EXPECT_EQ(std::get<int64_t>(f.At(0, 1)), 2);
  EXPECT_TRUE(f.NilAt(1, 2));
  // A bad row leaves the frame unchanged.
  EXPECT_THROW(f.AppendRow({int64_t{4}, 4.0}), ProgrammingError);
  // The row before this one had a valid first value and a bad second one, and this row is too
  // short. Both must be refused before column 0 is touched, or the columns would end up with
  // different lengths.
  EXPECT_THROW(f.AppendRow({int64_t{4}}), ProgrammingError);
  EXPECT_EQ(*f.RowLen(), 3u);
  f.SetRow(2, {int64_t{30}, std::optional<double>(3.5)});
  std::vector<Value> row = f.RowCopy(2);
  EXPECT_EQ(std::get<int64_t>(row[0]), 30);
  f.DeleteRow(0);
  EXPECT_EQ(*f.RowLen(), 2u);
  // After the delete the rows are (2, 2.5) and (30, 3.5), so field 1 at row 1 is 3.5.
  EXPECT_EQ(*f.FloatAt(1, 1), 3.5);
  f.Extend(2);
  EXPECT_EQ(*f.RowLen(), 4u);
  f.SetRowCapacity(100);
  // The capacity is counted on top of the rows present: 4 plus 100.
  EXPECT_GE(f.fields[0]->Capacity(), 104u);
  // A requested type that no field has, here bool, is passed over and does not empty the result.
  EXPECT_EQ(f.TypeIndices({FieldTypeNullableFloat64, FieldTypeBool}), std::vector<size_t>{1});
  EXPECT_TRUE(Frame().TypeIndices({FieldTypeInt64}).empty());
  auto [field, idx] = f.FieldByName("v");
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(field, f.fields[1].get());
  // Names are matched with their case. A missing field is reported by the index -1.
  EXPECT_EQ(f.FieldByName("V").second, -1);
  EXPECT_EQ(f.SetFieldNames({"a"}).Text(),
            "can not set field names, number of names 1 does not match frame field length 2");
  EXPECT_TRUE(f.SetFieldNames({"a", "b"}).ok());
  EXPECT_EQ(f.fields[1]->name, "b");
  f.Clear();
  EXPECT_EQ(*f.RowLen(), 0u);
}

TEST(FrameTest, EmptyCopyAndFilter) {
  Frame f("n");
  f.ref_id = "A";
  f.meta = FrameMeta{};
  f.fields.push_back(NewField("k", Labels{{"a", "1"}}, std::vector<std::string>{"x", "y", "x"}));
  f.fields.push_back(NewField("v", std::nullopt, std::vector<std::optional<int32_t>>{1, std::nullopt, 3}));
  // Set on the source so that the check further down proves EmptyCopy leaves the config out.
  f.fields[1]->config = FieldConfig{};
  auto e = f.EmptyCopy();
  EXPECT_EQ(e->name, "n");
  EXPECT_EQ(e->ref_id, "A");
  // The copy takes over the name, the ref id, the types and the labels, but not the frame's meta.
  EXPECT_FALSE(e->meta.has_value());
  ASSERT_EQ(e->fields.size(), 2u);
  EXPECT_EQ(e->fields[1]->Type(), FieldTypeNullableInt32);
  EXPECT_EQ(e->fields[0]->Len(), 0u);
  EXPECT_EQ(e->fields[0]->labels, (Labels{{"a", "1"}}));
  EXPECT_EQ(e->fields[1]->labels, Labels{});  // present but empty
  EXPECT_FALSE(e->fields[1]->config.has_value());

  auto kept = f.FilterRowsByField(0, [](const Value& v) -> Result<bool> {
    return std::get<std::string>(v) == "x";
  });
  ASSERT_TRUE(kept.ok());
  ASSERT_EQ(*(*kept)->RowLen(), 2u);
  // Rows 0 and 2 have "x", so the kept row 1 is the source's row 2, with 3 in the other column.
  // The null of row 1 is gone with its row.
  EXPECT_EQ(std::get<std::optional<int32_t>>((*kept)->At(1, 1)), 3);
  // An error from the callback ends the filter and is passed on unchanged.
  auto failed = f.FilterRowsByField(0, [](const Value&) -> Result<bool> {
    return Error::New("boom");
  });
  EXPECT_EQ(failed.error().Text(), "boom");
  f.fields[1]->Extend(1);
  // The callback accepts everything, so the failure can only come from the lengths, now 3 and 4: a
  // row that does not exist in all fields cannot be copied.
  EXPECT_FALSE(f.FilterRowsByField(0, [](const Value&) -> Result<bool> { return true; }).ok());
}

TEST(FrameTest, MetaHelpersAndStringTable) {
  Frame f("tbl");
  // Without meta the type is empty; asking for it does not require the meta to be there.
  EXPECT_EQ(f.TypeInfo().first, "");
  // The frame has no meta yet, so the first call must create it. The second call adds to the list
  // and does not replace it.
  f.AppendNotices({{NoticeSeverityError, "bad", "", InspectTypeNone}});
  f.AppendNotices({{NoticeSeverityInfo, "fine", "", InspectTypeNone}});
  ASSERT_TRUE(f.meta.has_value());
  EXPECT_EQ(f.meta->notices.size(), 2u);
  f.meta->type = "timeseries-long";
  f.meta->type_version = {0, 1};
  EXPECT_EQ(f.TypeInfo().first, "timeseries-long");
  EXPECT_EQ(f.TypeInfo().second.String(), "0.1");
  f.fields.push_back(NewField("v", std::nullopt, std::vector<std::optional<double>>{1.5, std::nullopt, 3}));
  // The row limit of 2 is below the 3 rows, which is what brings out the "..." checked below,
  // while the heading still states the full size. The single field is within its limit of 5.
  auto s = f.StringTable(5, 2);
  ASSERT_TRUE(s.ok());
  EXPECT_NE(s->find("Dimensions: 1 Fields by 3 Rows"), std::string::npos) << *s;
  EXPECT_NE(s->find("null"), std::string::npos) << *s;
  EXPECT_NE(s->find("[]*float64"), std::string::npos) << *s;
  EXPECT_NE(s->find("..."), std::string::npos) << *s;
}

TEST(LabelsTest, TextFingerprintAndSets) {
  // With no labels nothing is hashed, so the result is the start value of 64-bit FNV.
  EXPECT_EQ(Labels{}.Fingerprint().value, 0xcbf29ce484222325ULL);
  EXPECT_EQ(Labels{}.Fingerprint().String(), "cbf29ce484222325");
  Labels l{{"b", "2"}, {"a", "1"}};
  // The labels were given as b, a: text and fingerprint go by sorted names, so the order in which
  // labels are added does not matter.
  EXPECT_EQ(l.String(), "a=1, b=2");
  EXPECT_EQ(Labels{}.String(), "");
  // FNV-1 over "a" 0xFF "1" 0xFF "b" 0xFF "2" 0xFF, computed independently.
  uint64_t h = 0xcbf29ce484222325ULL;
  // Each name and value is closed by 0xFF, so that "ab" with "c" cannot run together like "a" with
  // "bc". The literal is split because a hex escape would otherwise swallow the digit or letter b
  // after it. unsigned char keeps 0xFF from being sign-extended in the xor.
  for (unsigned char c : std::string("a\xff" "1\xff" "b\xff" "2\xff")) {
    // Multiplying before the xor is what makes this FNV-1; the other order would be FNV-1a and
    // give different values.
    h *= 0x100000001b3ULL;
    h ^= c;
  }
  EXPECT_EQ(l.Fingerprint().value, h);
  EXPECT_NE(l.Fingerprint(), (Labels{{"a", "1"}, {"b", "3"}}).Fingerprint());
  EXPECT_EQ((Labels{{"x", "0"}}).Fingerprint().String().size(), 16u);
  EXPECT_TRUE(l.Equals(Labels{{"a", "1"}, {"b", "2"}}));
  EXPECT_FALSE(l.Equals(Labels{{"a", "1"}}));
  EXPECT_TRUE(l.Contains(Labels{{"a", "1"}}));
  // Contains needs the name and the value to match, and it works in one direction only: the larger
  // set contains the smaller.
  EXPECT_FALSE(l.Contains(Labels{{"a", "2"}}));
  EXPECT_FALSE((Labels{{"a", "1"}}).Contains(l));
  EXPECT_EQ(l.ToJSON(), R"({"a":"1","b":"2"})");
}

TEST(FrameMetaTest, JSONAndTypes) {
  FrameMeta m;
  m.executed_query_string = "SELECT 1";
  // The type version is written even when it is 0.0, while fields that are empty are left out.
  EXPECT_EQ(*FrameMetaToJSON(m), R"({"typeVersion":[0,0],"executedQueryString":"SELECT 1"})");
  m.type = std::string(kFrameTypeNumericLong);
  m.notices.push_back({NoticeSeverityWarning, "w", "http://x", InspectTypeMeta});
  // With no link and no inspect target, the expected text for this notice holds only its severity
  // and text.
  m.notices.push_back({NoticeSeverityInfo, "i", "", InspectTypeNone});
  m.unique_row_id_fields = {0, 2};
  m.preferred_visualization = "table";
  m.custom = RawJSON{R"({"a":1})"};
  m.stats.push_back(QueryStat{});
  m.stats[0].display_name = "rows";
  m.stats[0].value = 12;
  std::string json = *FrameMetaToJSON(m);
  // Compared as text, so the order of the keys is part of the check, and so is the spelling
  // "preferredVisualisationType", which differs from the member's name. The custom JSON is
  // embedded as it is and not as a quoted string.
  EXPECT_EQ(json,
            R"({"type":"numeric-long","typeVersion":[0,0],"custom":{"a":1},)"
            R"("stats":[{"displayName":"rows","value":12}],)"
            R"("notices":[{"severity":"warning","text":"w","link":"http://x","inspect":1},)"
            R"({"severity":"info","text":"i"}],"preferredVisualisationType":"table",)"
            R"("executedQueryString":"SELECT 1","uniqueRowIdFields":[0,2]})");
  auto back = FrameMetaFromJSON(json);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  // Reading the text back must give an equal value, so nothing that was left out when writing may
  // carry information.
  EXPECT_EQ(*back, m);
  EXPECT_EQ(FrameMetaFromJSON(R"({"notices":[{"severity":"fatal"}]})").error().Text(),
            "unrecognized notice severity fatal");
  // JSON cannot express NaN, so writing must fail and not produce a document that no parser
  // accepts.
  m.stats[0].value = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(FrameMetaToJSON(m).ok());

  EXPECT_TRUE(IsKnownType("log-lines"));
  EXPECT_FALSE(IsKnownType("table"));
  EXPECT_TRUE(IsTimeSeries("timeseries-multi"));
  EXPECT_TRUE(IsNumeric("numeric-wide"));
  // The name need not be a known type: the part before the dash is enough for a kind. A log type
  // is known, as checked above, yet has no kind.
  EXPECT_EQ(Kind("timeseries-many"), "timeseries");
  EXPECT_EQ(Kind("log-lines"), "");
  FrameTypeVersion v01{0, 1}, v10{1, 0};
  // The first number decides before the second, so 0.1 comes before 1.0. The order is strict: a
  // version is not less than itself.
  EXPECT_TRUE(v01.Less(v10));
  EXPECT_TRUE(v10.Greater(v01));
  EXPECT_FALSE(v01.Less(v01));
  EXPECT_TRUE(FrameTypeVersion{}.IsZero());
  // A severity outside the enumeration gives an empty text and does not throw.
  EXPECT_EQ(NoticeSeverityString(static_cast<NoticeSeverity>(7)), "");
  EXPECT_EQ(InspectTypeString(InspectTypeStats), "stats");
}

}  // namespace
}  // namespace tv::data
