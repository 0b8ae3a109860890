// The small shared helpers: trimming, errno texts, whole-file reading, HTTP reason phrases and
// tokens.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/fd_io.h"
#include "core/http_header.h"
#include "core/text.h"
#include "gtest/gtest.h"

namespace tv {
namespace {

TEST(TrimSpaceTest, AsciiAndUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n\v\f\rx y\r\n\t ", "x y"},
      {"\xC2\xA0"
       "a\xE3\x80\x80",
       "a"},  // no-break space, ideographic space
      {"\xE2\x80\x82"
       "b c\xC2\x85",
       "b c"},                             // en space, next line
      {"\xC2\xA1x\xC2", "\xC2\xA1x\xC2"},  // inverted '!' and a cut sequence stay
      {"a\xE2\x80", "a\xE2\x80"},          // an incomplete space stays
      {"x", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(ErrnoTextTest, LowerCaseSystemTexts) {
  EXPECT_EQ(ErrnoText(ECONNREFUSED), "connection refused");
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(99999), "unknown error 99999");
}

TEST(ReadFileTest, WholeContentAndErrors) {
  char dir[] = "/tmp/tv_read_file_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/f";
  std::string content(100000, 'a');
  content[0] = '\0';  // binary content and more than one read's worth
  content.back() = 'z';
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteAll(fd, content));
  close(fd);

  Result<std::string> got = ReadFile(path);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, content);

  Result<std::string> missing = ReadFile(path + ".missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "open " + path + ".missing: No such file or directory");
  const PathErrorPayload* p = As<PathErrorPayload>(missing.error());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->err, ENOENT);
  EXPECT_EQ(p->op, "open");

  Result<std::string> is_dir = ReadFile(dir);
  ASSERT_FALSE(is_dir.ok());
  EXPECT_EQ(is_dir.error().Text(), std::string("read ") + dir + ": Is a directory");

  unlink(path.c_str());
  rmdir(dir);
}

TEST(HTTPStatusTextTest, KnownAndUnknownCodes) {
  EXPECT_EQ(HTTPStatusText(200), "OK");
  EXPECT_EQ(HTTPStatusText(404), "Not Found");
  EXPECT_EQ(HTTPStatusText(418), "I'm a teapot");
  EXPECT_EQ(HTTPStatusText(511), "Network Authentication Required");
  EXPECT_EQ(HTTPStatusText(299), "");
  EXPECT_EQ(HTTPStatusText(0), "");
}

TEST(IsHTTPTokenTest, HeaderNamesAndMethods) {
  EXPECT_TRUE(IsHTTPToken("Content-Type"));
  EXPECT_TRUE(IsHTTPToken("X-Custom_1!#$%&'*+.^`|~"));
  EXPECT_FALSE(IsHTTPToken(""));
  EXPECT_FALSE(IsHTTPToken("Bad Name"));
  EXPECT_FALSE(IsHTTPToken("a:b"));
  EXPECT_FALSE(IsHTTPToken(std::string("a\0b", 3)));
  EXPECT_FALSE(IsHTTPToken("caf\xC3\xA9"));
}

}  // namespace
}  // namespace tv
