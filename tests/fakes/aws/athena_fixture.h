// A GoogleTest suite around the fake AWS endpoint with its stateful Athena service
// (fake_athena.py): one endpoint per suite, a script per test, a signed Athena client for it and
// the request log as received.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/str_cat.h"
#include "aws/athena/client.h"
#include "aws/config/config.h"
#include "core/json_read.h"
#include "gtest/gtest.h"
#include "simdjson.h"
#include "tests/fakes/aws/fake_aws.h"
#include "tests/test_paths.h"

namespace tv::aws::testing {

inline constexpr char kFakeAKID[] = "AKIDFAKEATHENA";
inline constexpr char kFakeSecret[] = "fake-athena-secret-key";

class FakeAthenaSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto f = FakeAWS::Start(tv::testpaths::kPython,
                            tv::testpaths::Source("tests/fakes/aws/fake_aws.py"));
    ASSERT_TRUE(f.ok()) << f.error().Text();
    fake_ = f.value().release();
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }

  // athena: the JSON text of the script's "athena" member; rules: its "rules" array.
  static void Script(const std::string& athena, const std::string& rules = "[]") {
    Error e = fake_->SetScript(absl::StrCat(R"({"credentials": {")", kFakeAKID,
                                            R"(": {"secret": ")", kFakeSecret, R"("}}, "rules": )",
                                            rules, R"(, "athena": )", athena, "}"));
    ASSERT_FALSE(e) << e.Text();
  }

  // A client for the fake with quick retries.
  static std::shared_ptr<athena::Client> NewClient(int attempts = 3) {
    auto cfg = LoadDefaultConfig(
        Context::Background(),
        {WithRegion("eu-west-1"), WithBaseEndpoint(fake_->URL()),
         WithCredentialsProvider(NewStaticCredentialsProvider(kFakeAKID, kFakeSecret, "")),
         WithRetryOptions({attempts, absl::Milliseconds(2), absl::Milliseconds(10)}),
         WithEnvironment([](std::string_view) { return std::string(); })});
    EXPECT_TRUE(cfg.ok()) << cfg.error().Text();
    auto c = athena::NewFromConfig(cfg.value());
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.value();
  }

  // The requests received since the script was set; only those of one operation when given.
  static std::vector<ReceivedRequest> Requests(std::string_view operation = "") {
    std::vector<ReceivedRequest> out;
    auto all = fake_->ReceivedRequests();
    EXPECT_TRUE(all.ok()) << all.error().Text();
    if (!all.ok()) return out;
    for (ReceivedRequest& r : *all) {
      if (operation.empty() || r.operation == operation) out.push_back(std::move(r));
    }
    return out;
  }

  // Starts a query on the fake directly (no API layer) and returns its ID.
  static std::string StartQuery(athena::Client& client, const std::string& sql) {
    athena::StartQueryExecutionInput in;
    in.QueryString = sql;
    auto out = client.StartQueryExecution(Context::Background(), in);
    EXPECT_TRUE(out.ok()) << out.error().Text();
    return out.ok() && out->QueryExecutionId ? *out->QueryExecutionId : "";
  }

  static inline FakeAWS* fake_ = nullptr;
};

}  // namespace tv::aws::testing
