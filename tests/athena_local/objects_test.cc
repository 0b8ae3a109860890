// The CSV objects of athena-local's results: the CSV form of rendered rows, byte ranges of an
// object against the whole, and the reading of Range headers.
#include "tools/athena-local/objects.h"

#include <sqlite3.h>

#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "tools/athena-local/results.h"

namespace tv::athenalocal {
namespace {

// A missing value is an empty field and an empty string is a pair of quotes, so NULL and "" stay
// apart in the CSV. Quotes inside a value are doubled, while line breaks stay raw between the
// quotes.
TEST(CsvLine, DecodesEveryEscapeAndQuotesEveryValue) {
  struct Case {
    const char* row;
    std::string want;
  } cases[] = {
      {R"({"Data":[{},{"VarCharValue":""}]})", ",\"\"\n"},
      {R"({"Data":[{"VarCharValue":"a\"b"},{"VarCharValue":"x,y"}]})", "\"a\"\"b\",\"x,y\"\n"},
      {R"({"Data":[{"VarCharValue":"l1\nl2\r\n\tz"}]})", "\"l1\nl2\r\n\tz\"\n"},
      {R"({"Data":[{"VarCharValue":"\\ \/ \b\f \u0001 \u00e9"}]})",
       "\"\\ / \b\f \x01 \xC3\xA9\"\n"},
      // A pair of surrogates is one character; a lone one is U+FFFD.
      {R"({"Data":[{"VarCharValue":"\ud83d\ude00"},{"VarCharValue":"\ud83d."}]})",
       "\"\xF0\x9F\x98\x80\",\"\xEF\xBF\xBD.\"\n"},
      // UTF-8 bytes pass as they are.
      {"{\"Data\":[{\"VarCharValue\":\"\xE2\x82\xAC\"},{}]}", "\"\xE2\x82\xAC\",\n"},
      {R"({"Data":[{},{}]})", ",\n"},
      // Truncated or foreign input ends the line quietly.
      {R"({"Data":[{"VarCharValue":"ab\)", "\"ab\"\n"},
      {R"({"Data":[{"VarCharValue":"ab\u12)", "\"ab12\"\n"},
      {R"({"Other":1})", "\n"},
  };
  for (const auto& c : cases) {
    std::string got;
    AppendCsvLine(c.row, &got);
    EXPECT_EQ(got, c.want) << c.row;
  }
}

// A result of five rows whose lines differ in length, some holding multi-byte characters.
std::shared_ptr<ResultSet> SmallResult() {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  // Mixes NULL, an empty string, a quote and a line break with characters of two, three and four
  // UTF-8 bytes, so that ranges also start and end inside a character.
  const char* sql =
      "SELECT * FROM (VALUES (1, 'a'), (NULL, ''), (3, 'x\"y'), (4, char(10) || 'é€😀'), (5, NULL))";
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK);
  // The result set is used after the statement and the database are closed below, so it must not
  // depend on either.
  auto rs = Materialise(db, st, false, 1 << 20);
  sqlite3_finalize(st);
  sqlite3_close(db);
  EXPECT_TRUE(rs.ok());
  // The EXPECT above does not end this helper, so a failure is passed on as null, which the caller
  // checks.
  return rs.ok() ? std::move(rs).value() : nullptr;
}

// Compares each range with the same piece of the full text, byte by byte, including cuts within
// quotes and characters.
TEST(CsvObject, EveryRangeIsThePieceOfTheWhole) {
  auto rs = SmallResult();
  ASSERT_NE(rs, nullptr);
  const std::string whole =
      "\"column1\",\"column2\"\n\"1\",\"a\"\n,\"\"\n\"3\",\"x\"\"y\"\n\"4\",\"\n"
      "é€😀\"\n\"5\",\n";
  // CsvSize must match the bytes that AppendCsv produces, header line included.
  ASSERT_EQ(rs->CsvSize(), whole.size());
  std::string got;
  rs->AppendCsv(0, whole.size(), &got);
  ASSERT_EQ(got, whole);
  for (uint64_t from = 0; from <= whole.size(); ++from) {
    // Runs up to two bytes past the end, where AppendCsv must clip as substr does.
    for (uint64_t n = 0; from + n <= whole.size() + 2; ++n) {
      got.clear();
      rs->AppendCsv(from, n, &got);
      ASSERT_EQ(got, whole.substr(from, n)) << from << "+" << n;
    }
  }
  got.clear();
  // 3 + UINT64_MAX would wrap around to 2, so an end computed by plain addition would come out
  // before the start.
  rs->AppendCsv(3, UINT64_MAX, &got);
  EXPECT_EQ(got, whole.substr(3));
}

// The object has 100 bytes and both ends are inclusive. A suffix counts from the end, so -10 is 90
// to 99, and one longer than the object gives all of it. A start at 100 or later is unsatisfiable,
// but an end beyond the object is clipped to 99.
TEST(RangeHeader, ReadsAsS3Does) {
  using K = RangeRequest::Kind;
  struct Case {
    const char* header;
    K kind;
    uint64_t first, last;
  } cases[] = {
      {"", K::kWhole, 0, 0},
      {"bytes=0-9", K::kPart, 0, 9},
      {"bytes=10-", K::kPart, 10, 99},
      {"bytes=-10", K::kPart, 90, 99},
      {"bytes=-1000", K::kPart, 0, 99},
      {"bytes=50-5000", K::kPart, 50, 99},
      {"bytes=99-99", K::kPart, 99, 99},
      {"bytes=100-", K::kUnsatisfiable, 0, 0},
      {"bytes=100-200", K::kUnsatisfiable, 0, 0},
      {"bytes=-0", K::kUnsatisfiable, 0, 0},
      {"bytes=99999999999999999999999-", K::kUnsatisfiable, 0, 0},
      {"bytes=-99999999999999999999999", K::kPart, 0, 99},
      // Forms S3 ignores: the whole object.
      {"bytes=5-2", K::kWhole, 0, 0},
      {"bytes=0-1,5-6", K::kWhole, 0, 0},
      {"bytes=-", K::kWhole, 0, 0},
      {"bytes=a-b", K::kWhole, 0, 0},
      {"bytes= 1-2", K::kWhole, 0, 0},
      {"items=0-9", K::kWhole, 0, 0},
  };
  for (const auto& c : cases) {
    RangeRequest r = ParseRange(c.header, 100);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    // For the other kinds the positions carry no meaning and are not compared.
    if (c.kind == K::kPart) {
      EXPECT_EQ(r.first, c.first) << c.header;
      EXPECT_EQ(r.last, c.last) << c.header;
    }
  }
  // An empty object has no byte 0, so even an open range from the start cannot be met.
  EXPECT_EQ(ParseRange("bytes=0-", 0).kind, K::kUnsatisfiable);
}

// The control character and the stray byte FF, neither allowed in the XML, each become U+FFFD,
// while valid UTF-8 passes unchanged.
TEST(S3Error, IsEscapedXml) {
  HttpResponse r = S3Error(404, "NoSuchKey", "The specified key does not exist.", "local-7",
                           {{"Key", "a<&>\"'\x01\xFF\xC3\xA9"}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.content_type, "application/xml");
  EXPECT_EQ(r.error_type, "NoSuchKey");
  EXPECT_EQ(r.body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>NoSuchKey</Code><Message>The "
            "specified key does not exist.</Message><Key>a&lt;&amp;&gt;&quot;&apos;\xEF\xBF\xBD"
            "\xEF\xBF\xBD\xC3\xA9</Key><RequestId>local-7</RequestId></Error>");
  EXPECT_EQ(HttpDate(absl::FromUnixSeconds(1765882687)), "Tue, 16 Dec 2025 10:58:07 GMT");
}

}  // namespace
}  // namespace tv::athenalocal
