// The S3 client against stores that do not behave: answers longer than the range asked for,
// error answers of any length, keys with dot segments; and the path going out as it was signed.
// The store is an in-process round tripper that counts the bytes the client reads, or the fake
// AWS endpoint where the request's path as received matters.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "aws/config/config.h"
#include "aws/protocol/protocol.h"
#include "aws/s3/client.h"
#include "gtest/gtest.h"
#include "sdk/backend/httpclient/client.h"
#include "tests/aws/fake_suite.h"

namespace tv::aws {
namespace {

// A body that repeats its text without end, counting the bytes handed out.
class EndlessBody : public httpclient::Body {
 public:
  EndlessBody(std::string head, std::string fill, std::atomic<int64_t>* read)
      : head_(std::move(head)), fill_(std::move(fill)), read_(read) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = 0;
    while (k < n) {
      const std::string& from = at_ < head_.size() ? head_ : fill_;
      const size_t off = at_ < head_.size() ? at_ : (at_ - head_.size()) % fill_.size();
      const size_t take = std::min(n - k, from.size() - off);
      std::memcpy(buf + k, from.data() + off, take);
      k += take;
      at_ += take;
    }
    *read_ += static_cast<int64_t>(k);
    return k;
  }

 private:
  std::string head_, fill_;
  size_t at_ = 0;
  std::atomic<int64_t>* read_;
};

struct Store {
  int status = 206;
  HttpHeader header;
  std::string head, fill = "x";  // the body: head, then fill without end
  std::atomic<int64_t> read{0};
  std::atomic<int> requests{0};
};

std::shared_ptr<s3::Client> ClientFor(Store* store) {
  auto http = std::make_shared<httpclient::Client>();
  http->Transport = [store](httpclient::Request&) -> Result<std::shared_ptr<httpclient::Response>> {
    ++store->requests;
    auto resp = std::make_shared<httpclient::Response>();
    resp->status = store->status;
    resp->header = store->header;
    resp->body = std::make_shared<EndlessBody>(store->head, store->fill, &store->read);
    return resp;
  };
  auto cfg = LoadDefaultConfig(
      Context::Background(),
      {WithRegion("eu-west-1"), WithBaseEndpoint("http://127.0.0.1:9"), WithHTTPClient(http),
       WithCredentialsProvider(NewStaticCredentialsProvider("AKID", "secret", "")),
       WithRetryOptions({1, absl::Milliseconds(1), absl::Milliseconds(1)}),
       WithEnvironment([](std::string_view) { return std::string(); })});
  EXPECT_TRUE(cfg.ok());
  auto c = s3::NewFromConfig(cfg.value());
  EXPECT_TRUE(c.ok());
  return c.value();
}

// An answer is read no further than it may go: a ranged one to its range's size, an error to
// its first KiB, whatever the store sends after; an error's message is cut and marked.
TEST(S3Client, AnswersAreReadNoFurtherThanTheyMayGo) {
  struct Case {
    const char* name;
    int status;
    const char* range;  // null: the whole object (only the general limit holds)
    std::string head;
    int64_t max_read;  // the bytes the client may read at most
    const char* error;
  } cases[] = {
      {"a ranged 206 without end", 206, "bytes=0-1023", "", 1024 + 16384, "too large"},
      {"a ranged 200 without end", 200, "bytes=0-1023", "", 1024 + 16384, "too large"},
      {"a 403 with an endless message", 403, "bytes=0-1023",
       "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code><Message>", 64 << 10,
       "AccessDenied: xxxx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store store;
    store.status = c.status;
    store.head = c.head;
    store.header.Set("Content-Range", "bytes 0-1023/100000");
    auto client = ClientFor(&store);
    s3::GetObjectInput in{
        "b", "k.csv", c.range ? std::optional<std::string>(c.range) : std::nullopt, std::nullopt};
    // Before the bound, the client read up to this limit.
    auto out = client->GetObject(httpclient::WithResponseLimit(Context::Background(), 8 << 20), in);
    ASSERT_FALSE(out.ok());
    const std::string text = out.error().Text();
    EXPECT_NE(text.find(c.error), std::string::npos) << text.substr(0, 300);
    EXPECT_LE(store.read.load(), c.max_read);
    EXPECT_LT(text.size(), 5000u);
    if (c.status == 403) {
      EXPECT_NE(text.find("[cut: "), std::string::npos) << text.substr(0, 300);
      const auto* api = protocol::AsAPIError(out.error());
      ASSERT_NE(api, nullptr);
      EXPECT_EQ(api->Code, "AccessDenied");
    }
  }
}

TEST(S3Client, KeysWithDotSegmentsAreRefusedBeforeAnythingIsSent) {
  for (const char* uri : {"s3://bucket/prefix/../../other-bucket/secret/ID.csv",
                          "s3://bucket/./ID.csv", "s3://bucket/a/..", "s3://bucket/.."}) {
    SCOPED_TRACE(uri);
    EXPECT_FALSE(s3::ParseObjectURI(uri).ok());
  }
  for (const char* ok : {"s3://bucket/a..b/.c/ID.csv", "s3://bucket/.../x"}) {
    auto u = s3::ParseObjectURI(ok);
    ASSERT_TRUE(u.ok()) << ok;
  }
  Store store;
  auto client = ClientFor(&store);
  auto out = client->GetObject(Context::Background(),
                               {"bucket", "prefix/../../other-bucket/secret/ID.csv", {}, {}});
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().Text().find("segment"), std::string::npos) << out.error().Text();
  EXPECT_EQ(store.requests.load(), 0);
}

// The HTTP client sends a path with dot segments as it was given (and as it was signed).
class PathAsSentTest : public FakeAWSSuite {};

TEST_F(PathAsSentTest, DotSegmentsReachThePeerUnchanged) {
  ASSERT_FALSE(fake_->SetScript(R"({"rules": [{"match": {"method": "GET"},
                                    "responses": [{"status": 200, "body": "ok"}]}]})"));
  auto http = httpclient::New();
  ASSERT_TRUE(http.ok());
  auto resp = (*http)->Get(Context::Background(), fake_->URL() + "/bucket/prefix/../../other/x");
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  (void)(*resp)->ReadBody();
  auto log = fake_->ReceivedRequests();
  ASSERT_TRUE(log.ok());
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ((*log)[0].path, "/bucket/prefix/../../other/x");
}

}  // namespace
}  // namespace tv::aws
