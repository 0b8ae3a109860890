// The shared resource routes and response helpers, on a recording response writer.
#include "aws/sql/routes/routes.h"

#include <mutex>

#include "gtest/gtest.h"

namespace tv::aws::sql {
namespace {

using backend::resource::HttpRequest;

// Follows the usual HTTP writer rule: the first status sticks, and a body written before any
// status implies 200. A status of 0 therefore means the handler answered nothing.
class RecordingWriter final : public backend::resource::ResponseWriter {
 public:
  HttpHeader& Header() override { return header; }
  void WriteHeader(int code) override {
    // After Write has implied 200, a late WriteHeader(500) leaves 200 recorded.
    if (status == 0) status = code;
  }
  void Write(std::string_view bytes) override {
    if (status == 0) status = 200;
    body.append(bytes);
  }
  void Flush() override {}

  HttpHeader header;
  int status = 0;
  std::string body;
};

// Records its arguments before it answers, so a test can tell a call that failed here from one
// that was never made.
class FakeResources final : public api::Resources {
 public:
  Error CancelQuery(const Context&, const api::Options& options,
                    const std::string& query_id) override {
    cancel_options = options;
    cancelled.push_back(query_id);
    return cancel_err;
  }
  Result<std::vector<std::string>> Databases(const Context&, const api::Options& options) override {
    database_options.push_back(options);
    // The options are already recorded at this point, so failing calls lengthen database_options
    // too.
    if (databases_err) return databases_err;
    // The angle brackets in the second name exercise the escaping of the JSON encoder.
    return std::vector<std::string>{"db1", "db<2>"};
  }
  Result<std::vector<std::string>> Regions(const Context&) override {
    if (regions_err) return regions_err;
    return regions;
  }

  std::vector<std::string> regions{"us-east-1", "eu-west-1"};
  // A default Error is false and means success; a test sets one to make the matching call fail.
  Error regions_err, databases_err, cancel_err;
  std::vector<api::Options> database_options;
  api::Options cancel_options;
  std::vector<std::string> cancelled;
};

struct Answer {
  int status;
  std::string body;
  std::string content_type;
};

class RoutesTest : public ::testing::Test {
 protected:
  // Builds a new handler for each request, so the only state carried from one Call to the next is
  // in api_. A body of nullopt is a request without a body, which is distinct from an empty
  // string.
  Answer Call(const std::string& path, std::optional<std::string> body) {
    auto routes = routes::ResourceHandler(api_).Routes();
    HttpRequest r;
    r.method = "POST";
    r.path = path;
    r.body = std::move(body);
    RecordingWriter w;
    routes.at(path)(w, r);
    return {w.status, w.body, w.header.Get("Content-Type")};
  }

  // Shared with the handler, so a change made between two calls shows in the next answer. Each
  // test gets a new fixture and starts with empty records.
  std::shared_ptr<FakeResources> api_ = std::make_shared<FakeResources>();
};

TEST_F(RoutesTest, Regions) {
  Answer a = Call("/regions", std::nullopt);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"(["us-east-1","eu-west-1"])");
  EXPECT_EQ(a.content_type, "application/json");

  api_->regions.clear();
  // This route doesn't decode its body, so text that isn't JSON does no harm; an empty list is
  // encoded as [] and not as null.
  EXPECT_EQ(Call("/regions", "ignored").body, "[]");

  api_->regions_err = Error::New("no \"client\"");
  a = Call("/regions", std::nullopt);
  EXPECT_EQ(a.status, 400);
  // An error is sent as a JSON string with its quotes escaped, yet without the JSON content type.
  EXPECT_EQ(a.body, R"("no \"client\"")");
  EXPECT_EQ(a.content_type, "");
}

TEST_F(RoutesTest, DatabasesTakeTheBodyAsOptions) {
  // A null value is accepted and becomes an empty string, whereas a number or an array is refused.
  Answer a = Call("/databases", R"({"region":"eu-west-1","catalog":"c","x":null})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"(["db1","db\u003c2\u003e"])");
  ASSERT_EQ(api_->database_options.size(), 1u);
  EXPECT_EQ(api_->database_options[0],
            (api::Options{{"catalog", "c"}, {"region", "eu-west-1"}, {"x", ""}}));

  // No body and an empty body both mean empty options.
  EXPECT_EQ(Call("/databases", std::nullopt).status, 200);
  EXPECT_EQ(Call("/databases", "").status, 200);
  // Index 0 holds the options of the first call above.
  EXPECT_EQ(api_->database_options.at(1), api::Options{});
  EXPECT_EQ(api_->database_options.at(2), api::Options{});

  api_->databases_err = Error::New("AccessDenied");
  EXPECT_EQ(Call("/databases", "{}").status, 400);
  EXPECT_EQ(Call("/databases", "{}").body, R"("AccessDenied")");
}

TEST_F(RoutesTest, UndecodableBodiesAnswer400WithAJSONStringAndCallNothing) {
  // In order: two values of the wrong type, a top-level array, a truncated object and plain text.
  for (const char* body : {R"({"region": 1})", R"({"region": ["a"]})", "[1]", "{", "not json"}) {
    for (const char* path : {"/databases", "/cancel"}) {
      Answer a = Call(path, body);
      EXPECT_EQ(a.status, 400) << path << " " << body;
      // Fatal, because front() on an empty string is undefined.
      ASSERT_FALSE(a.body.empty());
      EXPECT_EQ(a.body.front(), '"') << a.body;
      EXPECT_EQ(a.content_type, "");
    }
  }
  // Checked after all ten requests: decoding fails before the resources are reached.
  EXPECT_TRUE(api_->database_options.empty());
  EXPECT_TRUE(api_->cancelled.empty());
}

TEST_F(RoutesTest, Cancel) {
  Answer a = Call("/cancel", R"({"queryId":"q-1","region":"us-east-2"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"("Successfully canceled")");
  EXPECT_EQ(a.content_type, "application/json");
  EXPECT_EQ(api_->cancelled, std::vector<std::string>{"q-1"});
  EXPECT_EQ(api_->cancel_options.at("region"), "us-east-2");

  // The body key is "queryId"; the query model's "queryID" is not it.
  for (const char* body : {R"({"queryId":""})", R"({"queryID":"q-2"})", "{}"}) {
    // A missing key and an empty value give the same answer.
    a = Call("/cancel", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.body, R"("empty queryID")") << body;
  }
  EXPECT_EQ(Call("/cancel", std::nullopt).body, R"("empty queryID")");

  // Here the ID is valid, so the error comes from the resource call itself.
  api_->cancel_err = Error::New("InvalidRequestException: not running");
  a = Call("/cancel", R"({"queryId":"q-3"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, R"("InvalidRequestException: not running")");
}

TEST(SendResourcesTest, EncodingErrorAnswers500) {
  RecordingWriter w;
  // The last argument is an empty error, so only the encoding fails; that gives 500, where a
  // failed resource call gives 400.
  routes::SendResources(
      w, [](JsonWriter&) { return Error::New("json: unsupported value: NaN"); }, Error());
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, R"("json: unsupported value: NaN")");
  EXPECT_EQ(w.header.Get("Content-Type"), "");

  // A second writer is needed because the first keeps its 500 and would append to its body.
  RecordingWriter w2;
  routes::SendResources(w2, Result<std::string>(std::string("v3")));
  EXPECT_EQ(w2.status, 200);
  EXPECT_EQ(w2.body, R"("v3")");
}

TEST(ParseBodyTest, DecoderMessages) {
  auto o = routes::ParseBody(std::string(R"({"region": 1})"));
  ASSERT_FALSE(o.ok());
  // The message names the offending key; for a document of the wrong kind, as below, there is no
  // key to name.
  EXPECT_EQ(o.error().Text(), R"(json: cannot unmarshal number into the string value of "region")");
  o = routes::ParseBody(std::string("[1]"));
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().Text(), "json: cannot unmarshal array into an object of strings");
}

TEST(ParseBodyTest, NullDocumentIsEmptyOptions) {
  // A JSON null counts as no options, just like a missing body, although other documents that
  // aren't objects are errors.
  auto o = routes::ParseBody(std::string("null"));
  ASSERT_TRUE(o.ok());
  EXPECT_TRUE(o->empty());
}

}  // namespace
}  // namespace tv::aws::sql
