// Conversion of Athena's typed texts: every type with its errors, and the time layouts with
// zones (local zone from TZ, set by the test).
#include "resultreader/convert.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <variant>

#include "absl/time/civil_time.h"
#include "gtest/gtest.h"
#include "resultreader/column_kind.h"

namespace tv::resultreader {
namespace {

// Sets TZ for one test and restores it afterwards.
class ScopedTZ {
 public:
  // The old value is copied into a string before setenv runs, because the pointer that getenv
  // returns may stop being valid once the environment changes.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
  }
  ~ScopedTZ() {
    // An absent TZ and an empty one are different settings, so a variable that was not set is
    // removed again rather than set to "".
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }

 private:
  std::optional<std::string> old_;
};

// A failed load marks the test as failed but does not stop it; absl then leaves UTC in tz, so
// later comparisons run against UTC.
absl::TimeZone Zone(const char* name) {
  absl::TimeZone tz;
  EXPECT_TRUE(absl::LoadTimeZone(name, &tz)) << name;
  return tz;
}

// One present value of a kind, as a reader decodes it.
Error Convert(TextDecoder& d, ColumnKind kind, std::string_view text, sql::Value* out) {
  // Passing the address of the text is what marks the value as present; a missing value goes in as
  // a null pointer, as in KindsAndZeroValues.
  return DecodeValue(kind, d, &text, MissingValues::kNull, out);
}

// A row expects either a value or an error: when error is set, want stays empty and is not looked
// at.
struct Case {
  const char* type;
  const char* text;
  // The literal's C++ type is part of the expectation, hence int8_t{127} and 0.1f rather than
  // plain 127 and 0.1.
  sql::Value want;
  const char* error;  // exact error text, or null
};

TEST(ConvertTest, ValuesByTypeName) {
  // Integer rows sit on the limits of their width: tinyint takes 127 and refuses 128.
  // Floating-point rows separate the two ends of the range: 1e400 is an error, while 1e-400
  // quietly becomes 0. The bound follows the column's own type, so 1e39 fails as real although a
  // double could hold it. Forms that C's strtod would accept, such as 0x1p3 and nan(1), are syntax
  // errors here.
  const Case cases[] = {
      {"tinyint", "-128", int8_t{-128}, nullptr},
      {"tinyint", "+127", int8_t{127}, nullptr},
      {"tinyint", "128", {}, "strconv.ParseInt: parsing \"128\": value out of range"},
      {"smallint", "-32768", int16_t{-32768}, nullptr},
      {"smallint", "32768", {}, "strconv.ParseInt: parsing \"32768\": value out of range"},
      {"integer", "2147483647", int32_t{2147483647}, nullptr},
      {"integer", "1.5", {}, "strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {"bigint", "-9223372036854775808", std::numeric_limits<int64_t>::min(), nullptr},
      {"bigint",
       "9223372036854775808",
       {},
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"bigint", "", {}, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"bigint", "-", {}, "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {"bigint", " 1", {}, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
      {"double", "0.125", 0.125, nullptr},
      {"double", "0.1", 0.1, nullptr},
      {"double", "-007.250", -7.25, nullptr},
      {"double", "123456789.012345", 123456789.012345, nullptr},
      {"double", "0.30000000000000004", 0.30000000000000004, nullptr},
      {"double", "1.", 1.0, nullptr},
      {"double", "1.2.3", {}, "strconv.ParseFloat: parsing \"1.2.3\": invalid syntax"},
      {"double", "-1.5E-5", -1.5e-5, nullptr},
      {"double", "Infinity", std::numeric_limits<double>::infinity(), nullptr},
      {"double", "-infinity", -std::numeric_limits<double>::infinity(), nullptr},
      {"double", "+Inf", std::numeric_limits<double>::infinity(), nullptr},
      {"double", "1e400", {}, "strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {"double", "1e-400", 0.0, nullptr},
      {"double", "abc", {}, "strconv.ParseFloat: parsing \"abc\": invalid syntax"},
      {"double", "0x1p3", {}, "strconv.ParseFloat: parsing \"0x1p3\": invalid syntax"},
      {"double", "nan(1)", {}, "strconv.ParseFloat: parsing \"nan(1)\": invalid syntax"},
      {"double", "1.5x", {}, "strconv.ParseFloat: parsing \"1.5x\": invalid syntax"},
      {"real", "0.1", 0.1f, nullptr},
      {"float", "-INFINITY", -std::numeric_limits<float>::infinity(), nullptr},
      {"real", "1e39", {}, "strconv.ParseFloat: parsing \"1e39\": value out of range"},
      {"boolean", "true", true, nullptr},
      {"boolean", "false", false, nullptr},
      {"boolean", "TRUE", {}, "unknown value `TRUE` for boolean"},
      {"boolean", "1", {}, "unknown value `1` for boolean"},
      {"varchar", "a\tb", std::string("a\tb"), nullptr},
      {"decimal", "12.50", std::string("12.50"), nullptr},
      {"array", "[1, 2]", std::string("[1, 2]"), nullptr},
      {"interval day to second", "1 00:00:00.000", std::string("1 00:00:00.000"), nullptr},
      {"unknown", "", std::string(""), nullptr},
      // Types the reader does not know keep their text as the service sent it.
      {"decimal(10,2)", "1.00", std::string("1.00"), nullptr},
      {"uuid", "x", std::string("x"), nullptr},
      {"VARCHAR", "x", std::string("x"), nullptr},
  };
  // One decoder serves the whole table, so a row that fails must not disturb the rows after it.
  // Its zone has no effect here, as no row is a time.
  TextDecoder conv(absl::UTCTimeZone());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.text);
    // Starting from a text that no row expects exposes a conversion that reports success without
    // writing its result.
    sql::Value got = std::string("stale");
    Error err = Convert(conv, ColumnKindOf(c.type), c.text, &got);
    if (c.error) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.error);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    // Comparing the index separately makes a wrong type visible as such, for example an int64_t
    // 127 where a tinyint should give int8_t 127.
    EXPECT_EQ(got.index(), c.want.index());
    EXPECT_EQ(got, c.want);
  }
}

// NaN compares unequal to itself, so these texts cannot be rows of the table above, which checks
// with EXPECT_EQ.
TEST(ConvertTest, NaNInAnyCase) {
  TextDecoder conv(absl::UTCTimeZone());
  for (const char* text : {"NaN", "nan", "NAN"}) {
    sql::Value v;
    ASSERT_FALSE(Convert(conv, ColumnKind::kFloat64, text, &v));
    EXPECT_TRUE(std::isnan(std::get<double>(v)));
    // v still holds the double from the step before; the conversion has to replace it with a
    // float, or std::get<float> throws.
    ASSERT_FALSE(Convert(conv, ColumnKind::kFloat32, text, &v));
    EXPECT_TRUE(std::isnan(std::get<float>(v)));
  }
  sql::Value v;
  // A sign is refused before NaN, although the table above accepts one before infinity.
  EXPECT_TRUE(Convert(conv, ColumnKind::kFloat64, "-NaN", &v));
}

TEST(ConvertTest, TimesInTheLocalZone) {
  // TZ has to be set before LocalTimeZone() is called below, since that call reads the variable to
  // pick the zone.
  ScopedTZ tz("America/New_York");
  TextDecoder conv(absl::LocalTimeZone());
  const absl::TimeZone ny = Zone("America/New_York");
  struct TimeCase {
    const char* text;
    absl::CivilSecond civil;
    int64_t nanos;
  };
  // A time without a date lands on 1 January of year 0. Fractions of three, six or nine digits are
  // scaled to nanoseconds: .250 gives 250000000 and .123456 gives 123456000.
  const TimeCase cases[] = {
      {"2024-05-01", absl::CivilSecond(2024, 5, 1), 0},
      {"13:45:30.250", absl::CivilSecond(0, 1, 1, 13, 45, 30), 250000000},
      {"2024-05-01 13:45:30.123456789", absl::CivilSecond(2024, 5, 1, 13, 45, 30), 123456789},
      {"2024-05-01 13:45:30.123456", absl::CivilSecond(2024, 5, 1, 13, 45, 30), 123456000},
      {"2024-05-01 13:45:30.250", absl::CivilSecond(2024, 5, 1, 13, 45, 30), 250000000},
      {"2024-02-29 00:00:00.000", absl::CivilSecond(2024, 2, 29), 0},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.text);
    sql::Value v;
    Error err = Convert(conv, ColumnKind::kTime, c.text, &v);
    ASSERT_FALSE(err) << err.Text();
    const auto& t = std::get<sql::Time>(v);
    // The expected instant comes from the zone's rules for that very date, so the year 0 row uses
    // New York's old local mean time, not a modern offset of four or five hours.
    EXPECT_EQ(t.instant, absl::FromCivil(c.civil, ny) + absl::Nanoseconds(c.nanos));
    EXPECT_EQ(t.zone, ny);
  }
}

TEST(ConvertTest, TimesAroundOffsetChanges) {
  // Days with a change of offset (New York, spring and autumn 2024) and days around them, each
  // read twice (the second time from the converter's remembered midnights).
  ScopedTZ tz("America/New_York");
  TextDecoder conv(absl::LocalTimeZone());
  const absl::TimeZone ny = Zone("America/New_York");
  using CS = absl::CivilSecond;
  // Adding the time of day to midnight is wrong on these days: noon on 2024-03-10 is 16:00 UTC,
  // but midnight (05:00 UTC) plus twelve hours gives 17:00. Two entries have no single instant.
  // 02:30 on 2024-03-10 is skipped, and FromCivil gives the moment of the change, 07:00 UTC; 01:30
  // on 2024-11-03 occurs twice, and it takes the first, 05:30 UTC. The 1883 entry falls minutes
  // after New York left local mean time, a change that is not a whole hour.
  const CS civils[] = {
      CS(2024, 3, 9, 23, 59, 59), CS(2024, 3, 10, 0, 0, 0),  CS(2024, 3, 10, 1, 59, 59),
      CS(2024, 3, 10, 2, 30, 0),  CS(2024, 3, 10, 3, 0, 0),  CS(2024, 3, 10, 12, 0, 0),
      CS(2024, 3, 11, 0, 0, 1),   CS(2024, 11, 3, 0, 30, 0), CS(2024, 11, 3, 1, 30, 0),
      CS(2024, 11, 3, 2, 0, 0),   CS(2024, 11, 3, 23, 0, 0), CS(1883, 11, 18, 12, 5, 0),
  };
  // The decoder lives outside both loops so that what it remembers carries over. Round one already
  // returns to some days, with five entries on 2024-03-10.
  for (int round = 0; round < 2; ++round) {
    for (const absl::CivilSecond& c : civils) {
      std::string text = absl::FormatCivilTime(c);  // 2024-03-10T02:30:00
      // With a four-digit year the T is at index 10, where the decoder's layout has a blank.
      text[10] = ' ';
      // The layout requires a fraction; without one the text is refused, as the first row of
      // TimeErrors shows.
      text += ".125";
      SCOPED_TRACE(text);
      sql::Value v;
      ASSERT_FALSE(Convert(conv, ColumnKind::kTime, text, &v));
      EXPECT_EQ(std::get<sql::Time>(v).instant, absl::FromCivil(c, ny) + absl::Milliseconds(125));
    }
  }
}

TEST(ConvertTest, TimesWithZoneNames) {
  // Tokyo is none of the zones named in the texts, so a decoder that ignored the name and used its
  // own zone would give a different instant: 04:45:30 UTC instead of 11:45:30 UTC for Berlin.
  ScopedTZ tz("Asia/Tokyo");
  TextDecoder conv(absl::LocalTimeZone());
  const absl::CivilSecond civil(2024, 5, 1, 13, 45, 30);
  // The names cover no slash, one slash, and two slashes with an underscore.
  for (const char* zone : {"UTC", "Europe/Berlin", "America/Argentina/Buenos_Aires"}) {
    SCOPED_TRACE(zone);
    sql::Value v;
    std::string text = std::string("2024-05-01 13:45:30.250 ") + zone;
    ASSERT_FALSE(Convert(conv, ColumnKind::kTime, text, &v));
    const auto& t = std::get<sql::Time>(v);
    EXPECT_EQ(t.instant, absl::FromCivil(civil, Zone(zone)) + absl::Milliseconds(250));
    // The value carries the zone named in the text, not the decoder's local one.
    EXPECT_EQ(t.zone.name(), zone);
  }
  // The date alone with a zone.
  sql::Value v;
  ASSERT_FALSE(Convert(conv, ColumnKind::kTime, "2024-05-01 Europe/Berlin", &v));
  // A date alone means midnight in the named zone, here 22:00 UTC on 30 April.
  EXPECT_EQ(std::get<sql::Time>(v).instant,
            absl::FromCivil(absl::CivilSecond(2024, 5, 1), Zone("Europe/Berlin")));
}

TEST(ConvertTest, TimeErrors) {
  TextDecoder conv(absl::UTCTimeZone());
  struct ErrCase {
    const char* text;
    const char* error;
  };
  // The messages quote the full date-and-time layout even for a text as short as 2024/05/01 or an
  // empty one. Fractions are not of free length: .2500 is read as .250 with a "0" left over. Bad
  // zone names fall into two groups: an absolute path or one with ".." is an invalid name, while
  // +02:00 and file:/etc/passwd are merely unknown zones.
  const ErrCase cases[] = {
      {"2024-05-01 13:45:30",
       "parsing time \"2024-05-01 13:45:30\" as \"2006-01-02 15:04:05.000\": cannot parse \"\" "
       "as \".000\""},
      {"2024-05-01 13:45:30.2500", "parsing time \"2024-05-01 13:45:30.2500\": extra text: \"0\""},
      {"2024-05-01 13:45:30.250 +02:00",
       "cannot load timezone \"+02:00\": unknown time zone +02:00"},
      {"2024-05-01 13:45:30.250 Mars/Olympus",
       "cannot load timezone \"Mars/Olympus\": unknown time zone Mars/Olympus"},
      {"2024-05-01 13:45:30.250 ../../../etc/passwd",
       "cannot load timezone \"../../../etc/passwd\": invalid location name"},
      {"2024-05-01 13:45:30.250 file:/etc/passwd",
       "cannot load timezone \"file:/etc/passwd\": unknown time zone file:/etc/passwd"},
      {"2024-05-01 13:45:30.250 /etc/localtime",
       "cannot load timezone \"/etc/localtime\": invalid location name"},
      {"2024-13-01 00:00:00.000", "parsing time \"2024-13-01 00:00:00.000\": month out of range"},
      {"2023-02-29 00:00:00.000", "parsing time \"2023-02-29 00:00:00.000\": day out of range"},
      {"2024-05-01 24:00:00.000", "parsing time \"2024-05-01 24:00:00.000\": hour out of range"},
      {"2024/05/01",
       "parsing time \"2024/05/01\" as \"2006-01-02 15:04:05.000\": cannot parse \"/05/01\" as "
       "\"-\""},
      // A trailing blank carries no zone; the text is then read as it is.
      {"2024-05-01 ",
       "parsing time \"2024-05-01 \" as \"2006-01-02 15:04:05.000\": cannot parse \"\" as "
       "\"15\""},
      {"", "parsing time \"\" as \"2006-01-02 15:04:05.000\": cannot parse \"\" as \"2006\""},
  };
  for (const ErrCase& c : cases) {
    SCOPED_TRACE(c.text);
    sql::Value v;
    Error err = Convert(conv, ColumnKind::kTime, c.text, &v);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.error);
  }
}

TEST(ConvertTest, KindsAndZeroValues) {
  EXPECT_EQ(KindOf("tinyint"), ColumnKind::kInt8);
  EXPECT_EQ(KindOf("real"), ColumnKind::kFloat32);
  EXPECT_EQ(KindOf("timestamp with time zone"), ColumnKind::kTime);
  EXPECT_EQ(KindOf("interval year to month"), ColumnKind::kText);
  // KindOf reports a name it does not know as nullopt, whereas ColumnKindOf falls back to text;
  // the unknown types in ValuesByTypeName rely on that fallback.
  EXPECT_EQ(KindOf("varchar(20)"), std::nullopt);
  EXPECT_EQ(ColumnKindOf("varchar(20)"), ColumnKind::kText);
  TextDecoder conv(absl::UTCTimeZone());
  // Each zero has the type of its kind, so a missing tinyint becomes int8_t{0} and not a general
  // integer zero.
  const struct {
    ColumnKind kind;
    sql::Value zero;
  } zeros[] = {{ColumnKind::kInt8, int8_t{0}},
               {ColumnKind::kFloat32, 0.0f},
               {ColumnKind::kBool, false},
               {ColumnKind::kTime, sql::Time()},
               {ColumnKind::kText, std::string()}};
  for (const auto& z : zeros) {
    // No kind in the list yields an int64_t, so a call that leaves v untouched cannot pass.
    sql::Value v = int64_t{7};
    ASSERT_FALSE(DecodeValue(z.kind, conv, nullptr, MissingValues::kZero, &v));
    EXPECT_EQ(v, z.zero);
    // v now holds the zero from the call before, so this also checks that a missing value
    // overwrites it with the default-constructed Value.
    ASSERT_FALSE(DecodeValue(z.kind, conv, nullptr, MissingValues::kNull, &v));
    EXPECT_EQ(v, sql::Value());
  }
}

}  // namespace
}  // namespace tv::resultreader
