#include "core/error.h"

#include <gtest/gtest.h>

namespace tv {
namespace {

struct CodePayload {
  int code;
};

TEST(ErrorTest, WrapTextAndCausesThroughManyLevels) {
  Error sentinel = Error::New("no rows");
  Error e = Wrap(Wrapf(sentinel, "query %s", "A"), "run");
  EXPECT_EQ(e.Text(), "run: query A: no rows");
  EXPECT_TRUE(Is(e, sentinel));
  EXPECT_FALSE(Is(e, Error::New("no rows")));  // same text, other identity
  EXPECT_FALSE(Wrap(Error(), "ctx"));
}

TEST(ErrorTest, TwoCausesAreBothSearched) {
  Error a = Error::New("a");
  Error b = Error::New("b").WithPayload(CodePayload{7});
  Error both = Error::WithCauses("x: a: b", {a, b});
  EXPECT_TRUE(Is(both, a));
  ASSERT_NE(As<CodePayload>(both), nullptr);
  EXPECT_EQ(As<CodePayload>(both)->code, 7);
}

TEST(ErrorTest, PayloadCopyKeepsIdentityAndMatchKeysCompareEqual) {
  Error sentinel = Error::New("s");
  Error tagged = sentinel.WithPayload(CodePayload{1});
  EXPECT_TRUE(Is(Wrap(tagged, "c"), sentinel));
  Error k1 = Error::New("x").WithMatchKey("source:downstream");
  Error k2 = Error::New("y").WithMatchKey("source:downstream");
  Error k3 = Error::New("y").WithMatchKey("source:plugin");
  EXPECT_TRUE(Is(Wrap(k1, "w"), k2));
  EXPECT_FALSE(Is(k1, k3));
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<int> ok = 3;
  Result<int> bad = Error::New("boom");
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 3);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "boom");
}

// Reading the value of a failed Result is a programming error, never a made-up default.
TEST(ErrorTest, ValueOfAnErrorThrows) {
  Result<int> bad = Error::New("boom");
  try {
    (void)bad.value();
    ADD_FAILURE() << "no BadResultAccess";
  } catch (const BadResultAccess& e) {
    EXPECT_STREQ(e.what(), "Result value read from an error: boom");
  }
  EXPECT_THROW((void)*bad, BadResultAccess);
  EXPECT_THROW((void)std::move(bad).value(), BadResultAccess);
  const Result<std::string> cbad = Error::New("x");
  EXPECT_THROW((void)cbad->size(), std::logic_error);
}

// T need not be default-constructible, and a value is constructed only when there is one.
struct Counted {
  explicit Counted(int v) : v(v) { ++made; }
  int v;
  static inline int made = 0;
};

TEST(ErrorTest, ResultNeedsNoDefaultConstructor) {
  Result<Counted> bad = Error::New("no");
  EXPECT_EQ(Counted::made, 0);
  Result<Counted> good = Counted(7);
  EXPECT_EQ(good->v, 7);
  EXPECT_EQ(std::move(good).value().v, 7);
}

}  // namespace
}  // namespace tv
