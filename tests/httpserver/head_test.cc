/*
 * Checks the request-head rules with a table of complete heads, each paired with the expected
 * status and message. Every head goes through the same call with a body limit of 10 bytes.
 * Accepted heads must yield no problem; refused ones must match in both status and text.
 */
#include "httpserver/head.h"

#include <gtest/gtest.h>

namespace tv::httpserver {
namespace {

// Lengths are compared as decimal values: "0010" is 10 and just fits, while 11 gives 413. A number
// too long for 64 bits is also 413, not 400, since its syntax is valid. Equal repeated lengths
// pass whatever the case of the field name, but differing ones are malformed.
TEST(CheckHeadTest, Rules) {
  struct Case {
    const char* name;
    std::string head;
    int status;  // 0: accepted
    const char* text;
  } cases[] = {
      {"plain", "GET /a?b=c HTTP/1.1\r\nHost: x\r\n\r\n", 0, ""},
      {"HTTP/1.0 without fields", "GET / HTTP/1.0\r\n\r\n", 0, ""},
      {"asterisk", "OPTIONS * HTTP/1.1\r\n\r\n", 0, ""},
      {"value with tab and blanks", "GET / HTTP/1.1\r\nX:\t a b \r\n\r\n", 0, ""},
      {"body at the limit", "POST / HTTP/1.1\r\nContent-Length: 0010\r\n\r\n", 0, ""},
      {"same length twice", "POST / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\n", 0,
       ""},
      {"garbage", "hello\r\n\r\n", 400, "malformed request line"},
      {"other protocol", "GET / SPDY/3\r\n\r\n", 400, "malformed request line"},
      {"HTTP/2 in a text head", "GET / HTTP/2.0\r\n\r\n", 400, "malformed request line"},
      {"absolute target", "GET http://x/ HTTP/1.1\r\n\r\n", 400, "malformed request line"},
      {"blank in the target", "GET /a b HTTP/1.1\r\n\r\n", 400, "malformed request line"},
      {"control in the target", "GET /a\x01 HTTP/1.1\r\n\r\n", 400, "malformed request line"},
      {"method not a token", "G(T / HTTP/1.1\r\n\r\n", 400, "malformed request line"},
      {"field without colon", "GET / HTTP/1.1\r\nnocolon\r\n\r\n", 400, "malformed header field"},
      {"blank before the colon", "GET / HTTP/1.1\r\nX : y\r\n\r\n", 400, "malformed header field"},
      {"folded line", "GET / HTTP/1.1\r\nX: y\r\n z\r\n\r\n", 400, "malformed header field"},
      {"control in a value", "GET / HTTP/1.1\r\nX: a\x7f\r\n\r\n", 400, "malformed header field"},
      {"transfer coding", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
       "request bodies must be sent with a Content-Length"},
      {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400,
       "malformed Content-Length"},
      {"empty length", "POST / HTTP/1.1\r\nContent-Length: \r\n\r\n", 400,
       "malformed Content-Length"},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400,
       "malformed Content-Length"},
      {"body over the limit", "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n", 413,
       "request body larger than 10 bytes"},
      {"length past 64 bits", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       413, "request body larger than 10 bytes"},
  };
  for (const auto& c : cases) {
    // The limit must stay 10, because the expected 413 messages name it.
    auto problem = CheckHead(c.head, 10);
    if (c.status == 0) {
      // The message is evaluated only on failure, when a problem exists to read the text from.
      EXPECT_FALSE(problem) << c.name << ": " << problem->text;
      continue;
    }
    // Must be an assertion that stops the test, since the next lines dereference the result.
    ASSERT_TRUE(problem) << c.name;
    EXPECT_EQ(problem->status, c.status) << c.name;
    EXPECT_EQ(problem->text, c.text) << c.name;
  }
}

}  // namespace
}  // namespace tv::httpserver
