// A GoogleTest suite that shares one fake AWS endpoint, started once per suite (TV_PYTHON and
// TV_FAKE_AWS come from the test's compile definitions).
#pragma once

#include "gtest/gtest.h"
#include "tests/fakes/aws/fake_aws.h"

namespace tv::aws {

class FakeAWSSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto f = testing::FakeAWS::Start(TV_PYTHON, TV_FAKE_AWS);
    ASSERT_TRUE(f.ok()) << f.error().Text();
    fake_ = f.value().release();
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  static inline testing::FakeAWS* fake_ = nullptr;
};

}  // namespace tv::aws
