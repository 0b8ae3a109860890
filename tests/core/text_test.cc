#include "core/text.h"

#include <gtest/gtest.h>

#include "core/percent.h"

#include <cmath>
#include <limits>
#include <utility>

namespace tv {
namespace {

TEST(TextTest, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\t", "\"line\\nnext\\t\""},
      {std::string("\x01", 1), "\"\\x01\""},
      {"\xff", "\"\\xff\""},
      {"héllo", "\"héllo\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(TextTest, FloatForms) {
  struct Case {
    double v;
    std::string v_form, json_form;
  } cases[] = {
      {0, "0", "0"},
      {1.5, "1.5", "1.5"},
      {100000, "100000", "100000"},
      {1e6, "1e+06", "1000000"},
      {123456789, "1.23456789e+08", "123456789"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-05", "0.00001"},
      {1e-7, "1e-07", "1e-7"},
      {1e21, "1e+21", "1e+21"},
      {-2.5, "-2.5", "-2.5"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.v), c.v_form) << c.v;
    EXPECT_EQ(FormatFloatJSON(c.v), c.json_form) << c.v;
  }
  EXPECT_EQ(FormatFloat(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FormatFloat(NAN), "NaN");
}

TEST(TextTest, Durations) {
  struct Case {
    int64_t ns;
    std::string want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1500, "1.5µs"},
      {1500000, "1.5ms"},
      {1000000000, "1s"},
      {123500000000, "2m3.5s"},
      {3600000000000, "1h0m0s"},
      {-1500000, "-1.5ms"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDurationNanos(c.ns), c.want) << c.ns;
}

TEST(TextTest, RFC3339Nano) {
  absl::Time t = absl::FromUnixNanos(1700000000123000000);
  EXPECT_EQ(FormatRFC3339Nano(t, absl::UTCTimeZone()), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(FormatRFC3339Nano(t, absl::FixedTimeZone(2 * 3600)), "2023-11-15T00:13:20.123+02:00");
  EXPECT_EQ(FormatRFC3339Nano(absl::FromUnixSeconds(0), absl::UTCTimeZone()),
            "1970-01-01T00:00:00Z");
}

// The two forms differ on "+" and on malformed escapes only.
TEST(TextTest, PercentDecode) {
  struct Case {
    const char* in;
    std::optional<std::string> query, strict;
  } cases[] = {
      {"a%20b%2Fc", "a b/c", "a b/c"},
      {"p%40ss+word", "p@ss word", "p@ss+word"},
      {"100%", "100%", std::nullopt},
      {"%4", "%4", std::nullopt},
      {"%zz1", "%zz1", std::nullopt},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PercentDecode(c.in, PercentForm::kQuery), c.query) << c.in;
    EXPECT_EQ(PercentDecode(c.in, PercentForm::kStrict), c.strict) << c.in;
    EXPECT_EQ(QueryUnescape(c.in), *c.query) << c.in;
  }
}

TEST(TextTest, RedactURLPassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:secret@host:8080/p?q=1", "http://user:xxxxx@host:8080/p?q=1"},
      {"https://user:p%40ss:w@[::1]/", "https://user:xxxxx@[::1]/"},
      {"user:secret@proxy:3128", "user:xxxxx@proxy:3128"},
      {"http://user@host/", "http://user@host/"},
      {"http://host/path?email=a:b@c", "http://host/path?email=a:b@c"},
      {"http://host:80/", "http://host:80/"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactURLPassword(in), want) << in;
}

}  // namespace
}  // namespace tv
