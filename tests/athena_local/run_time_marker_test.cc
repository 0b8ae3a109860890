// The minimum-run-time marker of a query: found in comments only, its duration read and bounded.
#include "tools/athena-local/run_time_marker.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tv::athenalocal {
namespace {

TEST(MinRunTimeMarker, OnlyInComments) {
  struct Case {
    const char* sql;
    absl::Duration want;  // InfiniteDuration: no marker
  } cases[] = {
      {"SELECT 1 -- athena-local:min-run-time=20s", absl::Seconds(20)},
      {"/* athena-local:min-run-time=500ms */ SELECT 1", absl::Milliseconds(500)},
      {"/*athena-local:min-run-time=1.5s*/SELECT 1", absl::Milliseconds(1500)},
      {"SELECT 1 -- slow panel athena-local:min-run-time=2m\n-- athena-local:min-run-time=1s",
       absl::Minutes(2)},
      {"SELECT 1 -- athena-local:min-run-time=0s", absl::ZeroDuration()},
      {"SELECT 1", absl::InfiniteDuration()},
      // Text that only looks like the marker: in a literal, a quoted name, after a quote with a
      // doubled quote inside.
      {"SELECT '-- athena-local:min-run-time=5s'", absl::InfiniteDuration()},
      {"SELECT 1 AS \"/* athena-local:min-run-time=5s */\"", absl::InfiniteDuration()},
      {"SELECT 'it''s -- athena-local:min-run-time=5s'", absl::InfiniteDuration()},
      {"SELECT 'it''s' -- athena-local:min-run-time=3s", absl::Seconds(3)},
      {"SELECT 'unterminated -- athena-local:min-run-time=5s", absl::InfiniteDuration()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto got = MinRunTimeMarker(c.sql);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->value_or(absl::InfiniteDuration()), c.want);
  }
}

TEST(MinRunTimeMarker, BadDurationsAreErrors) {
  for (const char* sql :
       {"SELECT 1 -- athena-local:min-run-time=", "SELECT 1 -- athena-local:min-run-time=soon",
        "SELECT 1 /* athena-local:min-run-time=-1s */",
        "SELECT 1 -- athena-local:min-run-time=2h"}) {
    SCOPED_TRACE(sql);
    auto got = MinRunTimeMarker(sql);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().Text(), ::testing::HasSubstr("needs a duration such as 500ms"));
  }
}

}  // namespace
}  // namespace tv::athenalocal
