/*
 * Feeds scripted result sets from an in-memory SQL driver through the conversion of rows to a data
 * frame, then checks the frame's types, values, notices and errors. The fixture's tests share one
 * registered driver, and each run installs its own script before opening and querying, so a run
 * depends on nothing an earlier one scripted. Two routes are covered: one picks a converter for
 * each column from the caller's list or from the defaults, the other is switched on by a dynamic
 * converter and finds the types from the values. The last tests need no database and check the
 * default converters and the error frame directly.
 */
#include "sdk/data/sqlutil/frame_from_rows.h"

#include <gtest/gtest.h>

#include "memdriver.h"
#include "sdk/errorsource/errorsource.h"

namespace tv::sqlutil {
namespace {

using sql::ScanType;
using sql::Value;
using sql::testing::MemColumn;
using sql::testing::MemDriver;
using sql::testing::MemResultSet;
using sql::testing::MemScript;

// Each row lists its values in column order. An empty row list still gives a result set with
// columns, which the failure tests use to show errors that come from the columns alone.
MemResultSet Set(std::vector<MemColumn> cols, std::vector<std::vector<Value>> rows) {
  MemResultSet rs;
  rs.columns = std::move(cols);
  rs.rows = std::move(rows);
  return rs;
}

// Runs one scripted query on a fresh handle and converts its rows.
class FrameFromRowsTest : public ::testing::Test {
 protected:
  // Shared by the whole suite because the driver is registered once under a fixed name. State set
  // on it outlives a test, so a test must install its own script through Run.
  static std::shared_ptr<MemDriver> driver_;
  static void SetUpTestSuite() { driver_ = sql::testing::RegisterMemDriver("frame-from-rows"); }

  // The script has to be set before the query runs. A limit of -1 reads everything and 0 reads
  // nothing. The result carries both a frame and an error, and a caller must check both, since a
  // failure partway through the rows can still return a frame.
  FrameFromRowsResult Run(MemScript script, int64_t limit, std::vector<Converter> converters = {},
                          int64_t capacity = 0) {
    driver_->SetScript("", std::move(script));
    auto db = *sql::Open("frame-from-rows", "");
    auto rows = db->Query("q").value();
    return FrameFromRowsWithCapacity(*rows, limit, capacity, converters);
  }
  // Values restart at 0 in each result set, so n = 5 with two sets gives ten rows, 0 to 4 twice.
  static MemScript Ints(size_t n, size_t sets = 1) {
    MemScript s;
    for (size_t k = 0; k < sets; ++k) {
      std::vector<std::vector<Value>> rows;
      for (size_t i = 0; i < n; ++i) rows.push_back({int64_t(i)});
      s.sets.push_back(Set({{"n", "bigint", true, true, ScanType::kNullInt64}}, rows));
    }
    return s;
  }
};
std::shared_ptr<MemDriver> FrameFromRowsTest::driver_;

// Returns an empty string when there is no notice, which lets the limit cases compare one text
// whether or not they expect a notice. It looks at the first notice alone.
std::string LimitNotice(const data::Frame& f) {
  if (!f.meta || f.meta->notices.empty()) return "";
  EXPECT_EQ(f.meta->notices[0].severity, data::NoticeSeverityWarning);
  return f.meta->notices[0].text;
}

TEST_F(FrameFromRowsTest, RowLimitAndNotice) {
  // The limit counts rows across all result sets: with two sets of 3 and a limit of 5, the second
  // set supplies 2 rows. The notice depends on reaching the limit, not on losing rows, so 2 rows
  // with a limit of 2 still get it. A limit of 0 gives no notice.
  struct Case {
    size_t rows, sets;
    int64_t limit;
    size_t want_rows;
    bool notice;
  } cases[] = {
      {2, 1, 2, 2, true},     // exactly the limit
      {5, 1, 2, 2, true},     // more rows than the limit
      {5, 2, -1, 10, false},  // every row of every result set
      {3, 2, 5, 5, true},     // the limit reached in the second result set
      {5, 1, 0, 0, false},    // a limit of 0 reads nothing
      {0, 1, 3, 0, false},
  };
  for (const Case& c : cases) {
    auto r = Run(Ints(c.rows, c.sets), c.limit);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.frame->Rows(), c.want_rows) << c.rows << "/" << c.limit;
    EXPECT_EQ(LimitNotice(*r.frame), c.notice
                                         ? absl::StrCat("Results have been limited to ", c.limit,
                                                        " because the SQL row limit was reached")
                                         : "");
    // The conversion leaves the name and ref id empty.
    EXPECT_EQ(r.frame->name, "");
    EXPECT_EQ(r.frame->ref_id, "");
  }
}

TEST_F(FrameFromRowsTest, LimitStopsReading) {
  size_t produced = 0;
  MemScript s;
  MemResultSet rs;
  rs.columns = {{"n", "bigint", true, true, ScanType::kNullInt64}};
  rs.generated_rows = 1000;
  // Counts the rows the driver is asked to make. Of the 1000 available exactly 2 may be produced,
  // so the reader must stop at the limit without fetching a third row to see whether more exist.
  rs.generator = [&](size_t i, std::vector<Value>& dest) {
    ++produced;
    dest[0] = int64_t(i);
  };
  s.sets.push_back(rs);
  auto r = Run(s, 2);
  EXPECT_EQ(r.frame->Rows(), 2u);
  EXPECT_EQ(produced, 2u);
}

TEST_F(FrameFromRowsTest, NullableColumnsAndNulls) {
  absl::TimeZone plus2 = absl::FixedTimeZone(7200);
  sql::Time t(absl::FromUnixSeconds(1700000000), plus2);
  MemScript s;
  // The first row has a value in every column and the second is all null, so one script checks
  // both the converted values and the null handling of each scan type.
  s.sets.push_back(Set({{"s", "varchar", true, true, ScanType::kNullString},
                        {"ti", "tinyint", true, true, ScanType::kNullInt16},
                        {"r", "real", true, true, ScanType::kNullFloat64},
                        {"ts", "timestamp", true, true, ScanType::kNullTime},
                        {"b", "boolean", true, true, ScanType::kNullBool},
                        {"by", "byte", true, true, ScanType::kNullByte},
                        {"any", "whatever", false, true, ScanType::kAny}},
                       {{std::string("x"), int8_t{-3}, 0.1f, t, true, uint8_t{233}, int64_t{5}},
                        {Value(), Value(), Value(), Value(), Value(), Value(), Value()}}));
  auto r = Run(s, -1);
  ASSERT_FALSE(r.err) << r.err.Text();
  const data::Frame& f = *r.frame;
  ASSERT_EQ(f.fields.size(), 7u);
  // Bytes and columns of no particular type both become nullable strings, and the int8 value from
  // the driver is widened to the int16 its scan type asks for.
  const data::FieldType want[] = {data::FieldTypeNullableString,  data::FieldTypeNullableInt16,
                                  data::FieldTypeNullableFloat64, data::FieldTypeNullableTime,
                                  data::FieldTypeNullableBool,    data::FieldTypeNullableString,
                                  data::FieldTypeNullableString};
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(f.fields[i]->Type(), want[i]) << f.fields[i]->name;
    EXPECT_TRUE(f.fields[i]->NilAt(1)) << f.fields[i]->name;
  }
  EXPECT_EQ(f.fields[6]->name, "any");
  EXPECT_EQ(std::get<std::optional<std::string>>(f.At(0, 0)), "x");
  EXPECT_EQ(std::get<std::optional<int16_t>>(f.At(1, 0)), -3);
  // A plain cast of 0.1f to double gives about 0.10000000149, which would fail here. The
  // conversion has to keep the decimal value that the float prints as.
  EXPECT_EQ(std::get<std::optional<double>>(f.At(2, 0)), 0.1);
  auto got_t = std::get<std::optional<data::Time>>(f.At(3, 0));
  EXPECT_EQ(got_t->instant, t.instant);
  // The instant alone would compare equal in another zone, so the zone is checked separately.
  EXPECT_EQ(got_t->zone, plus2);
  // The byte is taken as a character code and written as UTF-8: 233 is U+00E9, which becomes the
  // two bytes C3 A9.
  EXPECT_EQ(std::get<std::optional<std::string>>(f.At(5, 0)), "\xC3\xA9");
  EXPECT_EQ(std::get<std::optional<std::string>>(f.At(6, 0)), "5");
}

TEST_F(FrameFromRowsTest, ConverterSelection) {
  Converter by_name;
  by_name.Name = "ts by name";
  by_name.InputColumnName = "ts";
  // With this scan type the converter receives the driver's value unchanged inside the variant,
  // which is why the function below can take it out with std::get<Value>.
  by_name.InputScanType = ScanType::kAny;
  by_name.FrameConverter.FieldType = data::FieldTypeString;
  // This form of converter also receives the column, so its result can include the database type:
  // "timestamp" and "2024" give "timestamp:2024".
  by_name.FrameConverter.ConvertWithColumn = [](sql::ScanValue& in, const sql::ColumnType& col) {
    return Result<data::Value>(
        data::Value(col.DatabaseTypeName + ":" + sql::ValueText(std::get<Value>(in))));
  };
  Converter by_type;
  by_type.Name = "by type";
  // Matches on the database type instead of the column name. "^time" matches "timestamp", so this
  // converter fits both columns of the script.
  by_type.InputTypeRegex = std::make_shared<RE2>("^time");
  by_type.InputScanType = ScanType::kAny;
  by_type.FrameConverter.FieldType = data::FieldTypeInt64;
  by_type.FrameConverter.ConverterFunc = [](sql::ScanValue&) {
    return Result<data::Value>(data::Value(int64_t{-1}));
  };
  MemScript s;
  s.sets.push_back(Set({{"ts", "timestamp", true, true, ScanType::kNullTime},
                        {"other", "timestamp", true, true, ScanType::kNullTime}},
                       {{std::string("2024"), Value()}}));
  // Both converters fit the ts column, so the order of the list decides. With the name converter
  // first, ts goes to it, while the other column fails the name match and falls through to the
  // type converter.
  auto r = Run(s, -1, {by_type, by_name});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.frame->fields[0]->Type(), data::FieldTypeInt64) << "the earlier converter wins";
  r = Run(s, -1, {by_name, by_type});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::get<std::string>(r.frame->At(0, 0)), "timestamp:2024");
  // The input here is null, yet the result is -1: a custom converter is called for nulls too and
  // must handle them itself.
  EXPECT_EQ(std::get<int64_t>(r.frame->At(1, 0)), -1);

  // The function still returns an int64 while the field is now bool. The mismatch is reported as
  // an error naming the converter, and no frame is returned.
  Converter wrong_kind = by_type;
  wrong_kind.FrameConverter.FieldType = data::FieldTypeBool;
  r = Run(s, -1, {wrong_kind});
  EXPECT_EQ(r.frame, nullptr);
  EXPECT_EQ(r.err.Text(),
            "converter \"by type\" returned a value of type int64 for a field of type bool");
}

TEST_F(FrameFromRowsTest, Failures) {
  // There are no rows, so the duplicate has to be found from the column list before any row is
  // read.
  MemScript dup;
  dup.sets.push_back(
      Set({{"a", "", true, true, ScanType::kAny}, {"a", "", true, true, ScanType::kAny}}, {}));
  auto r = Run(dup, -1);
  EXPECT_EQ(r.frame, nullptr);
  EXPECT_EQ(r.err.Text(),
            "duplicate column names are not allowed, found identical name \"a\" at column "
            "indices 0 and 1");
  EXPECT_TRUE(backend::IsDownstreamError(r.err));

  MemScript unknown;
  unknown.sets.push_back(Set({{"id", "uuid", true, true, ScanType::kNone}}, {}));
  r = Run(unknown, -1);
  EXPECT_EQ(r.err.Text(), "type \"uuid\" is not supported (column \"id\")");
  // The error can be recovered as its own type, which gives callers the column name without
  // parsing the message. ASSERT guards the dereference that follows.
  ASSERT_NE(As<ColumnTypeNotSupported>(r.err), nullptr);
  EXPECT_EQ(As<ColumnTypeNotSupported>(r.err)->Column, "id");

  MemScript bad_scan;
  bad_scan.sets.push_back(
      Set({{"n", "bigint", true, true, ScanType::kNullInt64}}, {{std::string("x")}}));
  r = Run(bad_scan, -1);
  EXPECT_EQ(r.frame, nullptr);
  // The exact wording is left open; the test needs just the part that names the column index.
  EXPECT_NE(r.err.Text().find("Scan error on column index 0"), std::string::npos);

  // Unlike the failures above, an error during reading keeps what was already converted: the 3
  // rows read before the break come back together with the error.
  MemScript broken = Ints(5);
  broken.row_error = Error::New("connection reset");
  broken.row_error_after = 3;
  r = Run(broken, -1);
  ASSERT_NE(r.frame, nullptr);
  EXPECT_EQ(r.frame->Rows(), 3u);
  EXPECT_EQ(r.err.Text(), "connection reset");
  EXPECT_TRUE(backend::IsDownstreamError(r.err));
}

TEST_F(FrameFromRowsTest, CapacityIsReserved) {
  auto r = Run(Ints(3), -1, {}, 1000);
  ASSERT_FALSE(r.err);
  // At least, not exactly, because a container may reserve more than it is asked for.
  EXPECT_GE(r.frame->fields[0]->Capacity(), 1000u);
}

TEST_F(FrameFromRowsTest, DynamicPathDetectsKinds) {
  absl::Time t = absl::FromUnixSeconds(10);
  // The flag is all this converter sets. Having it in the list switches the whole conversion to
  // the route that detects types from values.
  Converter dynamic;
  dynamic.Dynamic = true;
  Converter over;
  over.Name = "override";
  over.InputColumnName = "o";
  over.FrameConverter.FieldType = data::FieldTypeNullableInt64;
  // An override works beside detection and sets its column's type itself. It tests for null first,
  // because std::get<int64_t> throws on an empty value.
  over.FrameConverter.ConverterFunc = [](sql::ScanValue& in) -> Result<data::Value> {
    const Value& v = std::get<Value>(in);
    if (std::holds_alternative<std::monostate>(v)) return data::Value();
    return data::Value(std::optional<int64_t>(std::get<int64_t>(v) * 10));
  };
  MemScript s;
  // The first value that isn't null decides a column's type: num starts with a null and becomes
  // numeric from the 3 in row 1. Integers and floats share float64, so the 1.5f of the second set
  // fits the same field.
  s.sets.push_back(Set({{"num", "", true, true, ScanType::kAny},
                        {"tm", "", true, true, ScanType::kAny},
                        {"raw", "", true, true, ScanType::kAny},
                        {"txt", "", true, true, ScanType::kAny},
                        {"nulls", "", true, true, ScanType::kAny},
                        {"o", "", true, true, ScanType::kAny}},
                       {{Value(), sql::Time(t), sql::Bytes{"ab"}, true, Value(), int64_t{1}},
                        {int64_t{3}, Value(), Value(), std::string("s"), Value(), int64_t{2}}}));
  s.sets.push_back(Set({{"num", "", true, true, ScanType::kAny}}, {{1.5f}}));
  auto r = Run(s, -1, {dynamic, over});
  ASSERT_FALSE(r.err) << r.err.Text();
  const data::Frame& f = *r.frame;
  ASSERT_EQ(f.Rows(), 3u) << "rows of every result set are kept";
  EXPECT_EQ(f.fields[0]->Type(), data::FieldTypeNullableFloat64);
  EXPECT_EQ(f.fields[1]->Type(), data::FieldTypeNullableTime);
  EXPECT_EQ(f.fields[2]->Type(), data::FieldTypeNullableString);
  EXPECT_EQ(f.fields[3]->Type(), data::FieldTypeNullableString);
  // A column with nothing but nulls offers no value to detect from and falls back to nullable
  // string.
  EXPECT_EQ(f.fields[4]->Type(), data::FieldTypeNullableString);
  EXPECT_EQ(f.fields[5]->Type(), data::FieldTypeNullableInt64);
  EXPECT_EQ(std::get<std::optional<double>>(f.At(0, 1)), 3.0);
  EXPECT_EQ(std::get<std::optional<double>>(f.At(0, 2)), 1.5);
  EXPECT_EQ(std::get<std::optional<std::string>>(f.At(2, 0)), "ab");
  EXPECT_EQ(std::get<std::optional<std::string>>(f.At(3, 0)), "true");
  EXPECT_EQ(std::get<std::optional<int64_t>>(f.At(5, 1)), 20);
  EXPECT_EQ(f.meta, std::nullopt);

  // Once the integer has made the column numeric, a later string is an error; the column is not
  // turned into text.
  MemScript mixed;
  mixed.sets.push_back(
      Set({{"n", "", true, true, ScanType::kAny}}, {{int64_t{1}}, {std::string("x")}}));
  r = Run(mixed, -1, {dynamic});
  EXPECT_EQ(r.frame, nullptr);
  EXPECT_EQ(r.err.Text(),
            "conversion error, expected int or float input but got type string for value \"x\"");
  EXPECT_TRUE(Is(r.err, ErrConversion()));
  r = Run(Ints(5), 2, {dynamic});
  EXPECT_EQ(r.frame->Rows(), 2u);
  EXPECT_EQ(r.frame->meta, std::nullopt) << "the dynamic path adds no notice";
}

TEST(DefaultConverter, ChoosesByScanTypeAndNullability) {
  // A nullable column uses a nullable converter where one exists. int8, uint64 and float32 have
  // none, so they keep a plain field even when the flag is true. Scan types that can themselves
  // hold null give a nullable field even when the flag is false. Names are compared exactly,
  // including their mixed letter case.
  struct Case {
    bool nullable;
    ScanType scan;
    const char* name;
    data::FieldType type;
  } cases[] = {
      {true, ScanType::kInt64, "NULLABLE int64 converter", data::FieldTypeNullableInt64},
      {true, ScanType::kString, "nullable string converter", data::FieldTypeNullableString},
      {true, ScanType::kFloat64, "NULLABLE decimal converter", data::FieldTypeNullableFloat64},
      {true, ScanType::kNullInt16, "NULLABLE int16 converter", data::FieldTypeNullableInt16},
      {true, ScanType::kNullByte, "nullable byte converter", data::FieldTypeNullableString},
      {true, ScanType::kTime, "NULLABLE time.Time converter", data::FieldTypeNullableTime},
      {true, ScanType::kInt8, "Default converter for c", data::FieldTypeInt8},
      {true, ScanType::kUint64, "Default converter for c", data::FieldTypeUint64},
      {true, ScanType::kFloat32, "Default converter for c", data::FieldTypeFloat32},
      {false, ScanType::kInt64, "Default converter for c", data::FieldTypeInt64},
      {false, ScanType::kNullInt32, "NULLABLE int32 converter", data::FieldTypeNullableInt32},
      {false, ScanType::kAny, "[any] String converter", data::FieldTypeNullableString},
      {true, ScanType::kBytes, "[bytes] String converter", data::FieldTypeNullableString},
  };
  for (const Case& c : cases) {
    Converter conv = NewDefaultConverter("c", c.nullable, c.scan);
    EXPECT_EQ(conv.Name, c.name) << sql::ScanTypeName(c.scan);
    EXPECT_EQ(conv.FrameConverter.FieldType, c.type) << sql::ScanTypeName(c.scan);
  }
  // The list's length and the position of its entries are fixed here, so adding or reordering
  // converters needs a change to these lines.
  EXPECT_EQ(NullableConverters().size(), 8u);
  EXPECT_EQ(NullableConverters()[1].InputTypeName, "DOUBLE");
}

TEST(ErrorFrame, NamedAfterTheQuery) {
  Query q;
  q.RefID = "B";
  q.RawSQL = "select broken";
  auto f = ErrorFrameFromQuery(q);
  EXPECT_EQ(f->name, "B");
  EXPECT_TRUE(f->fields.empty());
  // ASSERT because the next line dereferences the optional.
  ASSERT_TRUE(f->meta.has_value());
  EXPECT_EQ(f->meta->executed_query_string, "select broken");
}

}  // namespace
}  // namespace tv::sqlutil
