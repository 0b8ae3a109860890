// A GoogleTest suite around the fake AWS endpoint with its stateful Athena service
// (fake_athena.py): one endpoint per suite, a script per test, a signed Athena client for it and
// the request log as received. TV_PYTHON and TV_FAKE_AWS come from the test's compile
// definitions.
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

namespace tv::aws::testing {

inline constexpr char kFakeAKID[] = "AKIDFAKEATHENA";
inline constexpr char kFakeSecret[] = "fake-athena-secret-key";

// One request as the fake received it.
struct ReceivedRequest {
  std::string target;      // "AmazonAthena.GetQueryResults"
  std::string operation;   // "GetQueryResults"
  std::string body;        // the JSON body
  std::string signature;   // "ok" when botocore verified it
  std::string validation;  // botocore's service-model report, empty when valid
  std::string region;      // the region of the signature's scope

  // The member at a JSON pointer ("/QueryExecutionContext/Database") when it is a string.
  std::optional<std::string> Str(std::string_view pointer) const {
    simdjson::dom::parser p;
    auto doc = json::Parse(p, body);
    if (!doc.ok()) return std::nullopt;
    auto v = doc->at_pointer(pointer);
    if (v.error() || !v.is_string()) return std::nullopt;
    return std::string(v.get_string().value());
  }
  // True when the body has a member at the pointer (of any type).
  bool Has(std::string_view pointer) const {
    simdjson::dom::parser p;
    auto doc = json::Parse(p, body);
    return doc.ok() && !doc->at_pointer(pointer).error();
  }
  // The member as JSON text ("" when absent).
  std::string Raw(std::string_view pointer) const {
    simdjson::dom::parser p;
    auto doc = json::Parse(p, body);
    if (!doc.ok()) return "";
    auto v = doc->at_pointer(pointer);
    return v.error() ? "" : json::Minify(v.value());
  }
};

class FakeAthenaSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto f = FakeAWS::Start(TV_PYTHON, TV_FAKE_AWS);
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
    auto text = fake_->Requests();
    EXPECT_TRUE(text.ok());
    if (!text.ok()) return out;
    simdjson::dom::parser p;
    auto doc = json::Parse(p, *text);
    EXPECT_TRUE(doc.ok());
    if (!doc.ok()) return out;
    for (auto e : doc->get_array()) {
      ReceivedRequest r;
      r.target = std::string(e["target"].get_string().value());
      r.operation = r.target.substr(r.target.find('.') + 1);
      r.body = std::string(e["body"].get_string().value());
      r.signature = std::string(e["signature"].get_string().value());
      for (auto v : e["validation"].get_array())
        r.validation += std::string(v.get_string().value());
      auto region = e["scope"]["region"];
      if (!region.error() && region.is_string()) {
        r.region = std::string(region.get_string().value());
      }
      if (!operation.empty() && r.operation != operation) continue;
      out.push_back(std::move(r));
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
