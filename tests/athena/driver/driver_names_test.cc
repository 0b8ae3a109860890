// Driver names in a fresh process: the first two drivers are athena-1 and athena-2. This program
// holds no other test, so that no driver exists before this one runs.
#include <memory>

#include "athena/driver/driver.h"
#include "gtest/gtest.h"

namespace tv::athena::driver {
namespace {

TEST(DriverNamesTest, CountFromOne) {
  auto settings = std::make_shared<models::AthenaDataSourceSettings>();
  auto api = std::make_shared<api::API>(nullptr, settings);
  auto a = New(Context::Background(), api);
  auto b = New(Context::Background(), api);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(std::dynamic_pointer_cast<Driver>(*a)->name(), "athena-1");
  EXPECT_EQ(std::dynamic_pointer_cast<Driver>(*b)->name(), "athena-2");
  EXPECT_TRUE(sql::Drivers().empty());
}

}  // namespace
}  // namespace tv::athena::driver
