// The HTTP capture buffer and its HAR document, driven through the client middleware with an
// in-memory round tripper and small limits.
#include "sdk/backend/harcapture/capture.h"

#include <thread>

#include "core/json_writer.h"
#include "core/text.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "simdjson.h"

namespace tv::harcapture {
namespace {

using ::testing::HasSubstr;

// The length counts the JSON text with its two quotes. For a"b\c that is 5 characters, 2 added
// backslashes and 2 quotes, so 9. Control characters without a short escape take 6 bytes each, as
// do <, >, & and the separators U+2028 and U+2029.
TEST(CaptureTest, JSONEscapedLength) {
  struct Case {
    std::string text;
    size_t len;
  } cases[] = {
      {"", 2},
      {"abc", 5},
      {"a\"b\\c", 9},
      {"\b\t\n\f\r", 12},
      {std::string("\x01\x1f", 2), 14},
      {"<a&b>", 2 + 6 + 1 + 6 + 1 + 6},
      {"\xc3\xa9", 4},          // é: its UTF-8 length
      {"\xe2\x82\xac", 5},      // €
      {"\xf0\x9f\x98\x80", 6},  // an emoji
      {"\xe2\x80\xa8\xe2\x80\xa9", 14},
      {"\xef\xbf\xbd", 8},
      {"\xff", 8},  // invalid byte: \ufffd
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JSONEscapedLen(c.text), c.len) << c.text;
    // Where both agree on the form, the real writer confirms the count. Invalid bytes and U+FFFD
    // are left out: they are counted as a 6-byte escape, which gives 8 with the quotes.
    if (IsValidUTF8(c.text) && c.text.find("\xef\xbf\xbd") == std::string::npos) {
      std::string quoted;
      JsonWriter::AppendQuoted(&quoted, c.text);
      EXPECT_EQ(quoted.size(), c.len) << "writer disagrees on " << quoted;
    }
  }
}

TEST(CaptureTest, RedactedURLs) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://h/p", "https://h/p"},
      {"https://h/p?Token=abc", "https://h/p?Token=REDACTED"},
      {"https://h/p?a=1&key=k&b=2#frag?token=x", "https://h/p?a=1&key=REDACTED&b=2#frag?token=x"},
      {"https://h/p?api%5Fkey=s&X-Amz-Signature=sig&X-Amz-Security-Token=t&sig",
       "https://h/p?api%5Fkey=REDACTED&X-Amz-Signature=REDACTED&X-Amz-Security-Token=REDACTED&sig="
       "REDACTED"},
      {"https://h/p?access_token=1&apikey=2&api-key=3&signature=4&tokens=5",
       "https://h/p?access_token=REDACTED&apikey=REDACTED&api-key=REDACTED&signature=REDACTED&"
       "tokens=5"},
  };
  // Parameter names are compared whole, without case and after percent-decoding, but written back
  // as they were: "api%5Fkey" is hidden, "tokens" is not. A bare "sig" gains "=REDACTED", and the
  // fragment is left alone.
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.url), c.want);
  for (const char* h : {"Authorization", "proxy-authorization", "COOKIE", "Set-Cookie", "X-Api-Key",
                        "X-Amz-Security-Token"}) {
    EXPECT_TRUE(IsSensitiveHeader(h)) << h;
  }
  // The X-Amz- prefix alone does not make a header sensitive.
  EXPECT_FALSE(IsSensitiveHeader("X-Amz-Date"));
}

// A stand-in for the network: answers from a function.
using Answer = std::function<Result<std::shared_ptr<httpclient::Response>>(httpclient::Request&)>;

httpclient::RoundTripper Through(Capture& c, Answer answer) {
  // The answer function takes the place of the next round tripper, so a call to the result passes
  // through the capture first and then reaches the function.
  return c.ClientMiddleware().create(std::move(answer));
}

std::shared_ptr<httpclient::Response> Resp(int status, std::string body,
                                           std::string content_type = "text/plain") {
  auto r = std::make_shared<httpclient::Response>();
  r->status = status;
  // The text includes the number, as in "200 OK". Any status but 200 is given "Found", which fits
  // the 302 used below.
  r->status_text = std::to_string(status) + (status == 200 ? " OK" : " Found");
  r->header.Set("Content-Type", content_type);
  r->body = httpclient::StringBody(std::move(body));
  return r;
}

// The returned element points into the parser's own memory. The parser must outlive it, and
// parsing again with the same parser makes earlier elements invalid.
simdjson::dom::element Parse(simdjson::dom::parser& p, const Capture& c) {
  auto har = c.ToHARString();
  EXPECT_TRUE(har.ok());
  static thread_local std::string keep;
  keep = *har;
  return p.parse(keep);
}

// A body that yields some bytes and then fails.
class FailingBody final : public httpclient::Body {
 public:
  Result<size_t> Read(char* buf, size_t n) override {
    // The body does not report a normal end: the first read gives up to 6 bytes and the next one
    // fails, so a reader has some content in hand when the error comes.
    if (sent_) return Error::New("connection reset");
    sent_ = true;
    std::copy_n("abcdef", std::min<size_t>(n, 6), buf);
    return std::min<size_t>(n, 6);
  }

 private:
  bool sent_ = false;
};

TEST(CaptureTest, EntriesOfTheHarDocument) {
  // The total limit is far above what the five exchanges keep, so any cut seen below comes from
  // the 8-byte limit on a single body.
  auto c = std::make_shared<Capture>(/*max_body=*/8, /*max_total=*/1000);
  std::string server_got;
  auto rt =
      Through(*c, [&](httpclient::Request& req) -> Result<std::shared_ptr<httpclient::Response>> {
        server_got = req.body;
        // The URL chooses the answer, and this test comes first because a transport error has no
        // response to build.
        if (req.url.find("fail") != std::string::npos) return Error::New("dial tcp: refused");
        if (req.url.find("broken") != std::string::npos) {
          auto r = Resp(200, "");
          r->body = std::make_shared<FailingBody>();
          return r;
        }
        if (req.url.find("redirect") != std::string::npos) {
          auto r = Resp(302, "");
          r->header.Set("Location", "/next");
          r->header.Add("Set-Cookie", "sid=1; HttpOnly");
          return r;
        }
        // The explicit length is needed because the text starts with a zero byte. 0xff is not
        // valid UTF-8, which makes the capture store this body as Base64.
        return Resp(200, req.url.find("bin") != std::string::npos ? std::string("\x00\xff", 2)
                                                                  : "0123456789");
      });

  httpclient::Request post;
  post.method = "POST";
  post.url = "http://h/a?q=1&token=t";
  post.body = "0123456789abc";  // longer than the 8-byte limit
  post.header.Set("Content-Type", "text/plain");
  post.header.Set("Cookie", "a=1; b=2");
  post.header.Set("Authorization", "Bearer x");
  auto r1 = rt(post);
  ASSERT_TRUE(r1.ok());
  EXPECT_EQ(server_got, "0123456789abc");       // the server still gets the whole body
  EXPECT_EQ(*(*r1)->ReadBody(), "0123456789");  // and the caller the whole response

  httpclient::Request get;
  get.url = "http://h/bin";
  // The body is not read here, yet its content is in the document below. The capture therefore
  // reads the body itself before it returns and gives the caller a replay.
  ASSERT_TRUE(rt(get).ok());
  get.url = "http://h/redirect";
  ASSERT_TRUE(rt(get).ok());
  get.url = "http://h/fail";
  // The transport error reaches the caller unchanged and still leaves an entry, which is why five
  // exchanges give five entries.
  EXPECT_FALSE(rt(get).ok());
  get.url = "http://h/broken";
  auto r5 = rt(get);
  // A failure while reading the body does not fail the exchange; the caller meets it only when
  // reading.
  ASSERT_TRUE(r5.ok());
  auto rest = (*r5)->ReadBody();
  ASSERT_FALSE(rest.ok());  // the replay gives the captured bytes, then the same read error
  EXPECT_THAT(rest.error().Text(), HasSubstr("connection reset"));
  EXPECT_EQ(c->Len(), 5u);

  simdjson::dom::parser p;
  auto doc = Parse(p, *c);
  EXPECT_EQ(std::string_view(doc["log"]["version"]), "1.2");
  EXPECT_EQ(std::string_view(doc["log"]["creator"]["version"]), "1.0");
  simdjson::dom::array entries = doc["log"]["entries"];
  ASSERT_EQ(entries.size(), 5u);

  auto e1 = entries.at(0);
  EXPECT_THAT(std::string(std::string_view(e1["startedDateTime"])), ::testing::EndsWith("Z"));
  EXPECT_EQ(std::string_view(e1["request"]["url"]), "http://h/a?q=1&token=REDACTED");
  EXPECT_EQ(std::string_view(e1["request"]["postData"]["text"]), "01234567");
  // -1 is HAR's value for a size that is not available. The request had 13 bytes and 8 were kept,
  // so no exact size is claimed.
  EXPECT_EQ(int64_t(e1["request"]["bodySize"]), -1);
  EXPECT_EQ(int64_t(e1["request"]["headersSize"]), -1);
  EXPECT_EQ(std::string_view(e1["request"]["cookies"].at(1)["name"]), "b");
  // Cookies are split into separate entries that keep the name and hide the value.
  EXPECT_EQ(std::string_view(e1["request"]["cookies"].at(1)["value"]), "REDACTED");
  EXPECT_EQ(std::string_view(e1["response"]["content"]["text"]), "01234567");
  // The content size is the 8 bytes kept and not the 10 the server sent; the bodySize of -1 on the
  // next line marks the cut.
  EXPECT_EQ(int64_t(e1["response"]["content"]["size"]), 8);
  EXPECT_EQ(int64_t(e1["response"]["bodySize"]), -1);  // truncated
  EXPECT_EQ(std::string_view(e1["response"]["statusText"]), "200 OK");
  // The whole duration is booked as waiting, so the timings add up to the entry's time.
  EXPECT_EQ(double(e1["timings"]["wait"]), double(e1["time"]));
  EXPECT_EQ(e1["comment"].error(), simdjson::NO_SUCH_FIELD);

  auto e2 = entries.at(1);
  EXPECT_EQ(std::string_view(e2["response"]["content"]["encoding"]), "base64");
  // The bytes 00 ff are "AP8=" in Base64.
  EXPECT_EQ(std::string_view(e2["response"]["content"]["text"]), "AP8=");
  EXPECT_EQ(int64_t(e2["response"]["bodySize"]), 2);
  EXPECT_EQ(e2["request"]["postData"].error(), simdjson::NO_SUCH_FIELD);
  // A request without a body has a known size of 0, unlike the cut one above, and gets no postData
  // at all.
  EXPECT_EQ(int64_t(e2["request"]["bodySize"]), 0);

  auto e3 = entries.at(2);
  EXPECT_EQ(std::string_view(e3["response"]["redirectURL"]), "/next");
  EXPECT_EQ(std::string_view(e3["response"]["cookies"].at(0)["name"]), "sid");
  EXPECT_EQ(int64_t(e3["response"]["bodySize"]), 0);  // a response without body

  auto e4 = entries.at(3);
  EXPECT_EQ(std::string_view(e4["comment"]), "transport error: dial tcp: refused");
  EXPECT_EQ(int64_t(e4["response"]["bodySize"]), -1);
  // No response arrived, so the status is 0 and the comment carries the error text.
  EXPECT_EQ(int64_t(e4["response"]["status"]), 0);

  auto e5 = entries.at(4);
  EXPECT_EQ(std::string_view(e5["response"]["content"]["text"]), "abcdef");
  // The 6 bytes read before the failure are kept, but the full size is unknown.
  EXPECT_EQ(int64_t(e5["response"]["bodySize"]), -1);  // reading failed
}

TEST(CaptureTest, TotalLimitKeepsMetadataOnly) {
  // Each entry below retains 2 (the empty request text) + 10 (the response text) bytes; one
  // emptied by the limit keeps 2 + 2.
  auto owner = std::make_shared<Capture>(/*max_body=*/8, /*max_total=*/30);
  Capture& c = *owner;
  auto rt = Through(c, [](httpclient::Request&) -> Result<std::shared_ptr<httpclient::Response>> {
    // The body is exactly 8 bytes long, so the limit on a single body does not cut it and only the
    // total limit acts.
    return Resp(200, "abcdefgh");
  });
  httpclient::Request req;
  req.url = "http://h/x";
  for (int i = 0; i < 3; i++) ASSERT_TRUE(rt(req).ok());
  // Two entries take 24 bytes. A third full one would make 36, above 30, so its texts are emptied
  // and it adds only 4, for 28 in total.
  EXPECT_EQ(c.RetainedBytes(), 12u + 12u + 4u);
  simdjson::dom::parser p;
  simdjson::dom::array entries = Parse(p, c)["log"]["entries"];
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(std::string_view(entries.at(1)["response"]["content"]["text"]), "abcdefgh");
  EXPECT_EQ(std::string_view(entries.at(2)["response"]["content"]["text"]), "");
  // The size still tells how long the body was although its text was dropped.
  EXPECT_EQ(int64_t(entries.at(2)["response"]["content"]["size"]), 8);
  EXPECT_EQ(int64_t(entries.at(2)["response"]["status"]), 200);
}

TEST(CaptureTest, ConcurrentExchangesAreAllRecorded) {
  auto c = std::make_shared<Capture>();
  // The answer keeps no state, so the eight threads can call it at the same time without a lock.
  auto rt = Through(*c, [](httpclient::Request&) -> Result<std::shared_ptr<httpclient::Response>> {
    return Resp(200, "ok");
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; i++) {
        httpclient::Request req;
        req.url = "http://h/" + std::to_string(t) + "/" + std::to_string(i);
        auto r = rt(req);
        if (r.ok()) (void)(*r)->ReadBody();
        // Each thread also builds the document 5 times, at i = 0, 10, 20, 30 and 40, so the
        // entries are read while other threads add to them.
        if (i % 10 == 0) (void)c->ToHARString();
      }
    });
  }
  // The threads use c and rt by reference, so they must be finished before the count is read: 8
  // threads with 50 requests each make 400.
  for (auto& t : threads) t.join();
  EXPECT_EQ(c->Len(), 400u);
  simdjson::dom::parser p;
  EXPECT_EQ(simdjson::dom::array(Parse(p, *c)["log"]["entries"]).size(), 400u);
}

TEST(CaptureTest, DefaultRecorderIsTheCaptureBuffer) {
  // A null factory selects the built-in recorder, so the result does not depend on a factory set
  // earlier in the same process.
  SetRecorderFactory(nullptr);
  auto r = NewRecorder();
  // The cast gives null for a recorder of another class, so this checks the concrete type behind
  // the interface.
  ASSERT_NE(std::dynamic_pointer_cast<Capture>(r), nullptr);
  EXPECT_EQ(r->ClientMiddleware().MiddlewareName(), "sdk-har-capture");
  EXPECT_EQ(r->Len(), 0u);
}

}  // namespace
}  // namespace tv::harcapture
