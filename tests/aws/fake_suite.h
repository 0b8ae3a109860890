// A GoogleTest suite that shares one fake AWS endpoint, started once per suite.
#pragma once

#include "gtest/gtest.h"
#include "tests/fakes/aws/fake_aws.h"
#include "tests/test_paths.h"

namespace tv::aws {

class FakeAWSSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto f = testing::FakeAWS::Start(tv::testpaths::kPython,
                                     tv::testpaths::Source("tests/fakes/aws/fake_aws.py"));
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
