// Arrow IPC encoding: our files are decoded by the reference JavaScript Arrow reader
// (tests/peers/arrow_read.mjs) and compared value by value with the frames they came from.
#include "sdk/data/arrow.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "core/json_read.h"
#include "gtest/gtest.h"
#include "sdk/data/frame_json.h"
#include "test_frames.h"
#include "tests/test_paths.h"

namespace tv::data {
namespace {

using simdjson::dom::element;
namespace fs = std::filesystem;

// ---- the peer ----

bool PeerMissing(std::string* why) {
  // The shell builtin's exit status is the answer and its output is discarded. A shell that cannot
  // be started returns -1, which also counts as a missing peer.
  if (std::system("command -v node >/dev/null 2>&1") != 0) {
    *why = "node is not installed";
    return true;
  }
  // Only the directory's presence is tested. A package that is there but fails to load passes this
  // check and shows up later as a nonzero exit status in Describe.
  if (!fs::exists(fs::path(tv::testpaths::Source("tests/peers")) / "node_modules" /
                  "apache-arrow")) {
    *why = "tests/peers/node_modules is missing (run npm install in tests/peers)";
    return true;
  }
  return false;
}

// Skips the test when the peer is missing, except under CI where that is a failure.
#define REQUIRE_PEER()                                                     \
  do {                                                                     \
    std::string why;                                                       \
    if (PeerMissing(&why)) {                                               \
      if (std::getenv("CI") != nullptr) FAIL() << "Arrow peer: " << why;   \
      GTEST_SKIP() << "Arrow peer: " << why;                               \
    }                                                                      \
  } while (0)

// Fixture that writes frames to Arrow files, runs the Node reader once over them and hands back
// its JSON. The element Describe returns points into parser_, so it lives as long as the fixture
// and only until parser_ parses again: finish with one result before calling Describe a second
// time.
class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side from overwriting each other's
    // frame0.arrow. Tests within one process run in turn, and TearDown empties the name between
    // them.
    dir_ = fs::path(::testing::TempDir()) / absl::StrCat("arrow_peer_", getpid());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Encodes every frame, runs the peer over the files and returns its description array.
  element Describe(const std::vector<const Frame*>& frames) {
    // The script is named relative to its own directory, hence the cd. The single quotes keep a
    // path with spaces in one argument, so the paths themselves must not contain a single quote.
    std::string cmd =
        absl::StrCat("cd '", tv::testpaths::Source("tests/peers"), "' && node arrow_read.mjs");
    // Files are passed in the order of the frames, and callers rely on that: they compare
    // files.at(i) with the i-th frame they gave.
    for (size_t i = 0; i < frames.size(); ++i) {
      auto bytes = MarshalArrow(*frames[i]);
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // good result.
      EXPECT_TRUE(bytes.ok()) << bytes.error().Text();
      fs::path p = dir_ / absl::StrCat("frame", i, ".arrow");
      // The stream is a temporary that is flushed and closed at the end of this statement, so the
      // file is complete before the peer opens it. Binary mode rules out newline translation.
      std::ofstream(p, std::ios::binary) << *bytes;
      absl::StrAppend(&cmd, " '", p.string(), "'");
    }
    // Only standard output is captured. What the peer writes to standard error goes to the test's
    // own log and cannot spoil the JSON.
    FILE* pipe = popen(cmd.c_str(), "r");
    std::string out;
    char buf[65536];
    // The pipe is read to its end before pclose. Closing it earlier would break it under a peer
    // that is still writing, and the exit status checked below would then report a failure of the
    // test's own making.
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    // pclose returns the wait status, which is 0 only for a normal exit with code 0, so a peer
    // killed by a signal fails here too.
    EXPECT_EQ(pclose(pipe), 0) << out;
    auto doc = json::Parse(parser_, out);
    EXPECT_TRUE(doc.ok()) << out;
    simdjson::dom::array files = doc->get_array().value();
    for (element d : files) {
      std::string_view err;
      // The check is inverted on purpose: finding an "error" string means the peer could not read
      // that file. An absent key leaves the lookup unsuccessful, which is the good case, and on
      // failure err holds the peer's message.
      EXPECT_NE(d["error"].get(err), simdjson::SUCCESS) << err;
    }
    return *doc;
  }

  fs::path dir_;
  // Owns the memory behind the parsed document, which is why it is a member and not a local of
  // Describe.
  simdjson::dom::parser parser_;
};

// Gives a JSON string without its quotes and anything else as compact JSON, so the number 12 and
// the string "12" both come out as 12. Comparisons through this function therefore do not depend
// on which of the two the peer chose.
std::string Str(element e) {
  std::string_view s;
  return e.get_string().get(s) == simdjson::SUCCESS ? std::string(s) : json::Minify(e);
}

// A sorted map makes the comparison independent of key order. Callers compare the whole map, so an
// unexpected extra key fails as surely as a missing one.
std::map<std::string, std::string> Meta(element e) {
  std::map<std::string, std::string> out;
  simdjson::dom::object obj = e.get_object().value();
  for (auto [k, v] : obj) out[std::string(k)] = Str(v);
  return out;
}

// The Arrow type the peer must report for each field type.
struct ArrowType {
  std::string name;
  // 0 means that neither the width nor the sign is checked, which is how the types other than Int
  // are described.
  int bit_width = 0;
  bool is_signed = false;
  // -1 means not checked. 0 could not serve for that, because it is a real value in Arrow, where
  // it stands for half precision.
  int precision = -1;
};

// Nullability is stripped first because Arrow records it on the field and not in the type;
// ExpectFrame checks it separately. Among the types in AllTypesFrame, JSON is the one that falls
// to the default and is expected as Binary.
ArrowType Expected(FieldType t) {
  switch (NonNullableType(t)) {
    case FieldTypeInt8: return {"Int", 8, true};
    case FieldTypeInt16: return {"Int", 16, true};
    case FieldTypeInt32: return {"Int", 32, true};
    case FieldTypeInt64: return {"Int", 64, true};
    case FieldTypeUint8: return {"Int", 8, false};
    case FieldTypeUint16: return {"Int", 16, false};
    case FieldTypeUint32: return {"Int", 32, false};
    case FieldTypeUint64: return {"Int", 64, false};
    // The same Arrow type as uint16. Only the "tstype" metadata, "enum" against "number", tells
    // the two columns apart.
    case FieldTypeEnum: return {"Int", 16, false};
    // Arrow numbers its float precisions 1 for single and 2 for double. The width stays 0, so
    // ExpectFrame skips the integer checks.
    case FieldTypeFloat32: return {"Float", 0, false, 1};
    case FieldTypeFloat64: return {"Float", 0, false, 2};
    case FieldTypeString: return {"Utf8"};
    case FieldTypeBool: return {"Bool"};
    case FieldTypeTime: return {"Timestamp"};
    default: return {"Binary"};
  }
}

// The "tstype" text expected in a field's metadata. Numeric covers integers and floats, plain or
// nullable, before the switch is reached; JSON ends up as "other".
std::string TsType(FieldType t) {
  if (Numeric(t)) return "number";
  switch (NonNullableType(t)) {
    case FieldTypeString: return "string";
    case FieldTypeBool: return "boolean";
    case FieldTypeTime: return "time";
    case FieldTypeEnum: return "enum";
    default: return "other";
  }
}

// Compares one decoded cell with the frame's element.
void ExpectCell(const Field& f, size_t i, element got) {
  SCOPED_TRACE(absl::StrCat("field ", f.name, " row ", i));
  // A null ends the comparison here: whatever value the column stores beneath a null is of no
  // interest to a reader.
  if (f.NilAt(i)) {
    EXPECT_TRUE(got.is_null()) << json::Minify(got);
    return;
  }
  // ASSERT returns from this function only, so the caller's loop still goes on to the remaining
  // rows.
  ASSERT_FALSE(got.is_null());
  // The visitor is called with the concrete vector type. ElementType is the plain type for
  // nullable vectors as well, so one branch serves both forms, and nulls have already been dealt
  // with above.
  VisitVector(f.vector(), [&](const auto& v) {
    using T = typename std::decay_t<decltype(v)>::ElementType;
    // Binding to a const reference also works when Get returns a temporary, whose life is then
    // extended to the end of the lambda.
    const auto& x = v.Get(i);
    if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
      // Compared as decimal text because a double holds integers exactly only up to 2^53:
      // 9007199254740993 read as a double would become 9007199254740992 and hide an error.
      EXPECT_EQ(Str(got), std::to_string(x));
    } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      // Integers of 32 bits or fewer fit a double exactly. bool is kept out of this branch because
      // it counts as integral in C++ but arrives as a JSON boolean.
      EXPECT_EQ(got.get_double().value(), static_cast<double>(x));
    } else if constexpr (std::is_same_v<T, EnumItemIndex>) {
      EXPECT_EQ(got.get_double().value(), static_cast<double>(static_cast<uint16_t>(x)));
    } else if constexpr (std::is_floating_point_v<T>) {
      // JSON has no literals for NaN and the infinities, so they are expected as strings. NaN also
      // needs its own test because it is not equal to itself.
      if (std::isnan(x)) {
        EXPECT_EQ(Str(got), "NaN");
      } else if (std::isinf(x)) {
        EXPECT_EQ(Str(got), x > 0 ? "Infinity" : "-Infinity");
      } else {
        // Casting back to T matters for float32: 0.1f travels as a double near 0.100000001 and
        // matches only once it is narrowed again.
        EXPECT_EQ(static_cast<T>(got.get_double().value()), x);
      }
    } else if constexpr (std::is_same_v<T, bool>) {
      EXPECT_EQ(got.get_bool().value(), x);
    } else if constexpr (std::is_same_v<T, std::string>) {
      EXPECT_EQ(Str(got), x);
    } else if constexpr (std::is_same_v<T, Time>) {
      // Only the instant is compared, in Unix nanoseconds, since the encoded column carries no
      // zone.
      EXPECT_EQ(Str(got), std::to_string(absl::ToUnixNanos(x.instant)));
    } else {
      EXPECT_EQ(Str(got), x);
    }
  });
}

// Checks everything the peer decoded from one file against the frame.
void ExpectFrame(const Frame& frame, element got) {
  size_t rows = frame.Rows();
  // A frame without rows must still give a readable file: a schema and no record batch.
  EXPECT_EQ(got["numRecordBatches"].get_int64().value(), rows > 0 ? 1 : 0);
  EXPECT_EQ(got["numRows"].get_uint64().value(), rows);
  std::map<std::string, std::string> want_meta = {{"name", frame.name}, {"refId", frame.ref_id}};
  // "meta" is expected only when the frame has it, while "name" and "refId" are expected even when
  // they are empty.
  if (frame.meta) want_meta["meta"] = *FrameMetaToJSON(*frame.meta);
  EXPECT_EQ(Meta(got["metadata"]), want_meta);
  simdjson::dom::array fields = got["fields"].get_array().value();
  simdjson::dom::array columns = got["columns"].get_array().value();
  // Fatal, because the loop below indexes the peer's arrays by the frame's field numbers.
  ASSERT_EQ(fields.size(), frame.fields.size());
  for (size_t k = 0; k < frame.fields.size(); ++k) {
    const Field& f = *frame.fields[k];
    SCOPED_TRACE(f.name);
    element gf = fields.at(k).value();
    EXPECT_EQ(Str(gf["name"]), f.name);
    // The flag follows the field's type and not its contents, so a nullable column that happens to
    // hold no null is still marked nullable.
    EXPECT_EQ(gf["nullable"].get_bool().value(), f.Nullable());
    ArrowType at = Expected(f.Type());
    element gt = gf["type"];
    EXPECT_EQ(Str(gt["name"]), at.name) << Str(gt["text"]);
    if (at.bit_width) {
      EXPECT_EQ(gt["bitWidth"].get_int64().value(), at.bit_width);
      EXPECT_EQ(gt["isSigned"].get_bool().value(), at.is_signed);
    }
    if (at.precision >= 0) {
      EXPECT_EQ(gt["precision"].get_int64().value(), at.precision);
    }
    if (at.name == "Timestamp") {
      EXPECT_EQ(gt["unit"].get_int64().value(), 3);  // nanosecond
      EXPECT_TRUE(gt["timezone"].is_null());
    }
    std::map<std::string, std::string> want = {{"tstype", TsType(f.Type())}};
    // Labels that are present but empty still produce a "labels" entry, "{}"; absent labels
    // produce none. EdgeCases checks both.
    if (f.labels) want["labels"] = f.labels->ToJSON();
    if (f.config) want["config"] = *FieldConfigToJSON(*f.config);
    EXPECT_EQ(Meta(gf["metadata"]), want);
    element col = columns.at(k).value();
    simdjson::dom::array values = col["values"].get_array().value();
    ASSERT_EQ(values.size(), f.Len());
    size_t nulls = 0;
    for (size_t i = 0; i < f.Len(); ++i) {
      nulls += f.NilAt(i);
      ExpectCell(f, i, values.at(i).value());
    }
    // Arrow stores a null count next to the validity bitmap, so the cells can all be right while
    // the count is wrong.
    EXPECT_EQ(col["nullCount"].get_uint64().value(), nulls);
  }
}

TEST_F(PeerTest, EveryFieldTypeWithNullsLabelsConfigsAndMeta) {
  // This must stand in the test body itself: FAIL and GTEST_SKIP return from the function that
  // contains them, so in a helper they would not stop the test.
  REQUIRE_PEER();
  auto frame = testing::AllTypesFrame();
  ASSERT_EQ(frame->fields.size(), 30u);
  // Field t-1 has type t, so the frame holds each of the 30 types exactly once and the comparison
  // passes through every case of Expected.
  for (int t = 1; t <= 30; ++t) EXPECT_EQ(frame->fields[t - 1]->Type(), t);
  // A second, longer frame exercises bitmaps over several bytes and the empty-row case.
  auto big = std::make_shared<Frame>("big");
  auto b = std::make_unique<Field>(NewVector(FieldTypeNullableBool, 0), "b");
  auto s = std::make_unique<Field>(NewVector(FieldTypeNullableString, 0), "s");
  // 77 rows need a bitmap of 10 bytes with only 5 bits used in the last one (9 * 8 + 5). The nulls
  // fall on multiples of 3 and of 5, so the two columns have different bitmaps, and the present
  // texts have lengths from 1 to 76.
  for (int i = 0; i < 77; ++i) {
    b->Append(i % 3 == 0 ? Value() : Value(std::optional<bool>(i % 2 == 0)));
    s->Append(i % 5 == 0 ? Value() : Value(std::optional<std::string>(std::string(i, 'x'))));
  }
  // The same texts in the slot form that a slot reference turns a text column into.
  auto slots = s->Copy();
  slots->name = "slots";
  // Called only for its side effect: asking for a reference turns the column into slots. The copy
  // was made first, so the column s itself stays as it was.
  slots->PointerAt(0);
  ASSERT_FALSE(static_cast<const NullableStringVector&>(slots->vector()).dense());
  // A time column in its dense form (Unix nanoseconds in one zone, with nulls) and the same
  // times in the slot form.
  auto t = std::make_unique<Field>(NewVector(FieldTypeNullableTime, 0), "t");
  const absl::TimeZone zone = testing::Zone("America/New_York");
  for (int i = 0; i < 77; ++i) {
    // The product is 0 at row 20, so times lie on both sides of the epoch: about 231 days after it
    // at row 0 and 648 days before it at row 76, with odd nanoseconds. All of them are far inside
    // the int64 range.
    const absl::Time at = absl::FromUnixNanos(int64_t{-1'000'000'007} * (i - 20) * 1'000'003);
    t->Append(i % 4 == 1 ? Value() : Value(std::optional<Time>(Time(at, zone))));
  }
  ASSERT_TRUE(static_cast<const NullableTimeVector&>(t->vector()).dense());
  auto time_slots = t->Copy();
  time_slots->name = "time slots";
  time_slots->PointerAt(0);
  ASSERT_FALSE(static_cast<const NullableTimeVector&>(time_slots->vector()).dense());
  // The copies above had to be taken before these moves, which leave the local pointers null.
  big->fields.push_back(std::move(b));
  big->fields.push_back(std::move(s));
  big->fields.push_back(std::move(slots));
  big->fields.push_back(std::move(t));
  big->fields.push_back(std::move(time_slots));
  // EmptyCopy keeps the field types but no rows. It also gives each field labels that are present,
  // if only empty, and drops the configs, so the expected metadata differs from that of the first
  // frame.
  auto empty_rows = testing::AllTypesFrame()->EmptyCopy();

  element got = Describe({frame.get(), big.get(), empty_rows.get()});
  simdjson::dom::array files = got.get_array().value();
  ASSERT_EQ(files.size(), 3u);
  ExpectFrame(*frame, files.at(0).value());
  ExpectFrame(*big, files.at(1).value());
  ExpectFrame(*empty_rows, files.at(2).value());
}

TEST_F(PeerTest, EdgeCases) {
  REQUIRE_PEER();
  // No fields: only "name" and "refId", no record batch.
  Frame bare("A");
  bare.ref_id = "B";
  // A nullable float64 [1.5, null]: one null, metadata holds only "tstype".
  Frame nullable_float("nf");
  nullable_float.fields.push_back(
      NewField("v", std::nullopt, std::vector<std::optional<double>>{1.5, std::nullopt}));
  // 1970-01-01T00:00:01Z in a far zone is 1e9 nanoseconds.
  Frame zoned("t");
  zoned.fields.push_back(NewField(
      "t", std::nullopt,
      std::vector<Time>{Time(absl::FromUnixSeconds(1), testing::Zone("Pacific/Chatham"))}));
  // Labels present but empty give "{}"; only ExecutedQueryString in the metadata.
  Frame labelled("l");
  labelled.fields.push_back(NewField("x", Labels{}, std::vector<int64_t>{1}));
  labelled.fields.push_back(NewField("y", std::nullopt, std::vector<int64_t>{2}));
  FrameMeta meta;
  meta.executed_query_string = "SELECT \"a\" FROM t";
  labelled.meta = meta;

  element got = Describe({&bare, &nullable_float, &zoned, &labelled});
  simdjson::dom::array files = got.get_array().value();
  for (size_t i = 0; i < 4; ++i) {
    // The list repeats the order passed to Describe; the two must be changed together.
    ExpectFrame(*std::vector<const Frame*>{&bare, &nullable_float, &zoned, &labelled}[i],
                files.at(i).value());
  }
  // ExpectFrame builds its expectations with the library's own JSON writers, so a change in those
  // would pass unnoticed there. The literals from here on pin the text itself.
  EXPECT_EQ(Meta(files.at(0)["metadata"]),
            (std::map<std::string, std::string>{{"name", "A"}, {"refId", "B"}}));
  EXPECT_EQ(files.at(0)["numRecordBatches"].get_int64().value(), 0);
  EXPECT_EQ(Meta(files.at(1)["fields"].at(0)["metadata"]),
            (std::map<std::string, std::string>{{"tstype", "number"}}));
  EXPECT_EQ(files.at(1)["columns"].at(0)["nullCount"].get_int64().value(), 1);
  EXPECT_EQ(Str(files.at(2)["columns"].at(0)["values"].at(0)), "1000000000");
  EXPECT_EQ(Meta(files.at(3)["fields"].at(0)["metadata"])["labels"], "{}");
  EXPECT_EQ(Meta(files.at(3)["fields"].at(1)["metadata"]).count("labels"), 0u);
  EXPECT_EQ(Meta(files.at(3)["metadata"])["meta"],
            R"({"typeVersion":[0,0],"executedQueryString":"SELECT \"a\" FROM t"})");
}

// ---- without the peer ----

TEST(ArrowTest, FileFraming) {
  auto frame = testing::AllTypesFrame();
  auto bytes = MarshalArrow(*frame);
  ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
  const std::string& b = *bytes;
  // 8 bytes of opening magic with its padding, 4 of footer length and 6 of closing magic make 18.
  // The fixed offsets read below depend on this, so the check is fatal.
  ASSERT_GT(b.size(), 18u);
  // The explicit length is needed because the literal holds zero bytes, at which a plain C string
  // would end.
  EXPECT_EQ(b.substr(0, 8), std::string("ARROW1\0\0", 8));
  EXPECT_EQ(b.substr(b.size() - 6), "ARROW1");
  // The schema message follows the magic: continuation marker, then an 8-aligned length.
  EXPECT_EQ(b.substr(8, 4), std::string("\xff\xff\xff\xff"));
  int32_t len;
  // Offset 12 is the 8 bytes of magic plus the 4-byte marker. memcpy avoids an unaligned read; the
  // value is little-endian in the file, so the test expects a little-endian host.
  std::memcpy(&len, b.data() + 12, 4);
  // The 8 counts the marker and the length field themselves. With them the message ends on an
  // 8-byte boundary, where the next part can start aligned.
  EXPECT_EQ((8 + len) % 8, 0);
  // The footer length sits before the trailing magic and points inside the file.
  int32_t footer;
  // 10 bytes from the end: 4 of length followed by the 6 of "ARROW1".
  std::memcpy(&footer, b.data() + b.size() - 10, 4);
  EXPECT_GT(footer, 0);
  EXPECT_LT(static_cast<size_t>(footer), b.size());
}

TEST(ArrowTest, Errors) {
  Frame uneven("u");
  uneven.fields.push_back(NewField("a", std::nullopt, std::vector<int64_t>{1, 2}));
  uneven.fields.push_back(NewField("b", std::nullopt, std::vector<int64_t>{1, 2, 3}));
  auto r = MarshalArrow(uneven);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "frame has different field lengths, field 0 is len 2 but field 1 is len 3");

  Frame holey("h");
  holey.fields.push_back(nullptr);
  EXPECT_EQ(MarshalArrow(holey).error().Text(), "frame's field at index 0 is nil");

  // One null frame fails the whole list, although the frame before it could be encoded.
  Frames list{std::make_shared<Frame>("ok"), nullptr};
  auto lr = list.MarshalArrow();
  ASSERT_FALSE(lr.ok());
  EXPECT_EQ(lr.error().Text(), "frame can not be nil");

  // A time beyond what int64 nanoseconds can hold is refused rather than wrapped.
  Frame far("far");
  // 10^10 seconds are 10^19 nanoseconds, while an int64 ends near 9.22 * 10^18.
  far.fields.push_back(NewField("t", std::nullopt,
                                std::vector<Time>{Time(absl::FromUnixSeconds(10'000'000'000))}));
  auto fr = MarshalArrow(far);
  ASSERT_FALSE(fr.ok());
  EXPECT_NE(fr.error().Text().find("outside the range of nanosecond timestamps"),
            std::string::npos);
  // So is one that comes after times the column held as nanoseconds.
  Frame later("later");
  later.fields.push_back(
      NewField("t", std::nullopt,
               std::vector<std::optional<Time>>{Time(absl::FromUnixSeconds(1)), std::nullopt,
                                                Time(absl::FromUnixSeconds(-10'000'000'000))}));
  auto lr_far = MarshalArrow(later);
  ASSERT_FALSE(lr_far.ok());
  // The row in the message counts from 0 and includes nulls: the bad time follows one time and one
  // null, hence row 2.
  EXPECT_NE(lr_far.error().Text().find("field \"t\" row 2 is outside the range"), std::string::npos)
      << lr_far.error().Text();

  // Invalid custom metadata JSON aborts the encoding.
  Frame bad_meta("m");
  bad_meta.meta = FrameMeta{};
  // Raw JSON is placed inside the larger meta document, so a broken piece would spoil the whole
  // text.
  bad_meta.meta->custom = RawJSON{"{not json"};
  EXPECT_FALSE(MarshalArrow(bad_meta).ok());
}

// A frame large enough that every kind of column spans several large blocks, with texts both
// inside and beyond a string's inline buffer.
std::shared_ptr<Frame> LargeFrame() {
  constexpr size_t kRows = 300'000;
  std::vector<std::optional<std::string>> texts;
  std::vector<RawJSON> docs;
  std::vector<int64_t> ints;
  std::vector<std::optional<Time>> times;
  for (size_t i = 0; i < kRows; ++i) {
    // Lengths run from 0 to 39, and row 40 is an empty text that is not null, which must stay
    // distinct from the nulls at multiples of 7.
    texts.push_back(i % 7 == 0 ? std::nullopt
                               : std::optional<std::string>(std::string(i % 40, 'a' + i % 26)));
    docs.push_back(RawJSON{absl::StrCat("{\"n\":", i, "}")});
    ints.push_back(static_cast<int64_t>(i) * 31);
    times.push_back(i % 5 == 0 ? std::nullopt
                               : std::optional<Time>(Time(absl::FromUnixSeconds(1'700'000'000 + i))));
  }
  auto f = std::make_shared<Frame>("large");
  f->fields.push_back(NewField("text", std::nullopt, texts));
  f->fields.push_back(NewField("doc", std::nullopt, docs));
  // The pieces test reads this column as fields[2], so the order of these four lines matters.
  f->fields.push_back(NewField("n", std::nullopt, ints));
  f->fields.push_back(NewField("t", std::nullopt, times));
  return f;
}

TEST(ArrowTest, PiecesJoinToTheFileAndViewTheColumnsWhileTheyLive) {
  using Make = std::shared_ptr<Frame> (*)();
  // The casts give both functions one pointer type for the list. Each call of make builds a fresh
  // frame, so the one encoded for want shares no ownership with the one whose lifetime is watched.
  for (Make make : {Make(&testing::AllTypesFrame), Make(&LargeFrame)}) {
    auto want = MarshalArrow(*make());
    ASSERT_TRUE(want.ok()) << want.error().Text();
    auto frame = make();
    const std::string name = frame->name;
    // A weak pointer observes the frame without owning it. As the only strong one is moved into
    // the call below, whatever keeps the frame alive afterwards must be the pieces.
    std::weak_ptr<Frame> alive = frame;
    std::vector<Piece> pieces(1);
    pieces[0].owned = "kept";  // pieces are appended
    // An error converts to true, so false means success.
    ASSERT_FALSE(MarshalArrowPieces(std::move(frame), &pieces));
    std::string joined;
    size_t views = 0;
    for (size_t i = 1; i < pieces.size(); ++i) {
      joined += pieces[i].bytes();
      // A piece with keep set refers to the frame's own storage and shares in its ownership; the
      // others carry their bytes themselves.
      views += pieces[i].keep != nullptr;
    }
    EXPECT_EQ(pieces[0].bytes(), "kept");
    // A plain comparison instead of EXPECT_EQ, so that a mismatch does not print megabytes of
    // binary data.
    EXPECT_TRUE(joined == *want) << name;
    if (name == "large") {
      // The values, times, text offsets and text bytes of its columns, in place.
      EXPECT_GE(views, 6u);
      // This takes a share in the frame, so it must stay inside this block: held any longer, it
      // would keep the frame alive past the expiry checks below.
      auto f = alive.lock();
      ASSERT_TRUE(f);
      const auto& n = dynamic_cast<const TypedVector<int64_t, false>&>(f->fields[2]->vector());
      const auto* values = reinterpret_cast<const char*>(n.values().data());
      bool viewed = false;
      // Addresses are compared and not contents, since a copy would have equal bytes. One piece
      // has to start exactly at the column's first value.
      for (const Piece& p : pieces) viewed |= p.bytes().data() == values;
      EXPECT_TRUE(viewed) << "the integer column is sent from its own storage";
    }
    // Views hold the frame; a frame without large columns is copied whole and let go at once.
    EXPECT_EQ(alive.expired(), views == 0) << name;
    pieces.clear();
    EXPECT_TRUE(alive.expired()) << "the last piece lets go of the frame";
  }

  // A failed encoding appends nothing.
  auto far = std::make_shared<Frame>("far");
  // The good column stands before the bad one, so an encoder that appended its pieces column by
  // column would leave some behind.
  far->fields.push_back(NewField("n", std::nullopt, std::vector<int64_t>(5000, 1)));
  far->fields.push_back(NewField(
      "t", std::nullopt, std::vector<Time>(5000, Time(absl::FromUnixSeconds(10'000'000'000)))));
  std::vector<Piece> none;
  EXPECT_NE(MarshalArrowPieces(far, &none).Text().find("outside the range"), std::string::npos);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(MarshalArrowPieces(nullptr, &none).Text(), "frame can not be nil");
}

TEST(ArrowTest, FramesKeepOrder) {
  Frames list{std::make_shared<Frame>("one"), std::make_shared<Frame>("two")};
  auto r = list.MarshalArrow();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  // The names differ, so swapped results would show. Equality also means that encoding in a list
  // gives the same bytes as encoding alone.
  EXPECT_EQ((*r)[0], *MarshalArrow(*list[0]));
  EXPECT_EQ((*r)[1], *MarshalArrow(*list[1]));
}

}  // namespace
}  // namespace tv::data
