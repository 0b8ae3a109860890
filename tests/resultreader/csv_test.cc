// The CSV reader of result objects: fields, NULL against "", quotes and line breaks, malformed
// objects with their byte offsets, and the same records however the object is cut into pieces.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/resultreader/csv_read.h"

namespace tv::resultreader {
namespace {

using testing::CsvReadOutcome;
using testing::ReadCsv;
using testing::Record;

constexpr auto kNull = std::nullopt;

struct Case {
  const char* name;
  std::string object;
  size_t columns;
  std::vector<Record> records;
  std::string error;  // a part of the error text; empty: no error
};

std::vector<Case> Cases() {
  return {
      {"header and rows",
       "\"a\",\"b\"\n\"1\",\"x\"\n\"2\",\"y\"\n",
       2,
       {{"a", "b"}, {"1", "x"}, {"2", "y"}},
       ""},
      {"null against the empty text",
       "\"a\",\"b\"\n,\"\"\n\"\",\n",
       2,
       {{"a", "b"}, {kNull, ""}, {"", kNull}},
       ""},
      {"a one-column null row is an empty line",
       "\"a\"\n\n\"x\"\n",
       1,
       {{"a"}, {kNull}, {"x"}},
       ""},
      {"doubled quotes, separators and line breaks inside quotes",
       "\"a\",\"b\"\n\"say \"\"hi\"\"\",\"1,2\n3\r\n4\"\n\"\"\"\",\"\"\"\"\"\"\n",
       2,
       {{"a", "b"}, {"say \"hi\"", "1,2\n3\r\n4"}, {"\"", "\"\""}},
       ""},
      {"multi-byte text",
       "\"a\"\n\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\"\n",
       1,
       {{"a"}, {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80"}},
       ""},
      {"line breaks as CR LF", "\"a\",\"b\"\r\n\"1\",\r\n", 2, {{"a", "b"}, {"1", kNull}}, ""},
      {"no line break after the last record",
       "\"a\",\"b\"\n\"1\",\"2\"",
       2,
       {{"a", "b"}, {"1", "2"}},
       ""},
      {"a last record ending in an empty field",
       "\"a\",\"b\"\n\"1\",",
       2,
       {{"a", "b"}, {"1", kNull}},
       ""},
      {"unquoted text", "a,b\n1,x\n", 2, {{"a", "b"}, {"1", "x"}}, ""},
      {"an empty object", "", 2, {}, ""},
      {"wrong field count",
       "\"a\",\"b\"\n\"1\",\"2\",\"3\"\n",
       2,
       {{"a", "b"}},
       "malformed CSV at byte 8: a record has 3 fields where the result has 2 columns"},
      {"a quote inside an unquoted field",
       "\"a\"\nab\"c\n",
       1,
       {{"a"}},
       "malformed CSV at byte 6: a quote inside an unquoted field"},
      {"text after a closing quote",
       "\"a\",\"b\"\n\"1\"x,\"2\"\n",
       2,
       {{"a", "b"}},
       "malformed CSV at byte 11: a closing quote is followed by neither"},
      {"an unterminated quote",
       "\"a\"\n\"abc\n",
       1,
       {{"a"}},
       "malformed CSV at byte 4: a quoted field is not closed before the end of the object"},
  };
}

TEST(CsvRecords, ReadsRecordsAndReportsMalformedObjects) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    CsvReadOutcome got = ReadCsv(c.object, c.columns, {});
    EXPECT_EQ(got.records, c.records);
    if (c.error.empty()) {
      EXPECT_EQ(got.error, "");
    } else {
      EXPECT_NE(got.error.find(c.error), std::string::npos) << got.error;
    }
  }
}

// A record may span pieces anywhere: between the bytes of a character, inside a doubled quote,
// between CR and LF. Every cut, two cuts, and one byte per piece give the same outcome.
TEST(CsvRecords, GivesTheSameOutcomeHoweverTheObjectIsCut) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const CsvReadOutcome whole = ReadCsv(c.object, c.columns, {});
    const size_t n = c.object.size();
    for (size_t i = 0; i <= n; ++i) {
      EXPECT_EQ(ReadCsv(c.object, c.columns, {i}), whole) << "cut at " << i;
      for (size_t j = i; j <= n; j += 3) {
        EXPECT_EQ(ReadCsv(c.object, c.columns, {i, j}), whole) << "cuts at " << i << ", " << j;
      }
    }
    std::vector<size_t> bytes;
    for (size_t i = 1; i <= n; ++i) bytes.push_back(i);
    EXPECT_EQ(ReadCsv(c.object, c.columns, bytes), whole) << "one byte per piece";
  }
}

// A record longer than the bound is an error at its offset, however the object is cut, and is
// found once the bound's bytes of it arrived: a record without end takes no more.
TEST(CsvRecords, ARecordLongerThanTheBoundIsAnError) {
  constexpr size_t kBound = 40;
  const std::string head = "\"a\",\"b\"\n\"1\",\"2\"\n";  // the second record at byte 8
  const std::string at = "malformed CSV at byte 16: a record is longer than 40 bytes";
  struct Case {
    const char* name;
    std::string rest;
    std::string error;  // empty: read to the end
  } cases[] = {
      {"an unclosed quote", "\"" + std::string(200, 'x'), at},
      {"a last field without a line break", "\"x\"," + std::string(200, 'y'), at},
      {"a closed record too long", "\"" + std::string(60, 'z') + "\",\"\"\n\"3\",\"4\"\n", at},
      {"a record of exactly the bound", "\"" + std::string(34, 'z') + "\",\"\"\n", ""},
      {"one byte more", "\"" + std::string(35, 'z') + "\",\"\"\n", at},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string object = head + c.rest;
    const CsvReadOutcome whole = ReadCsv(object, 2, {}, kBound);
    EXPECT_EQ(whole.error, c.error);
    for (size_t i = 0; i <= object.size(); ++i) {
      EXPECT_EQ(ReadCsv(object, 2, {i}, kBound), whole) << "cut at " << i;
    }
    std::vector<size_t> bytes;
    for (size_t i = 1; i <= object.size(); ++i) bytes.push_back(i);
    EXPECT_EQ(ReadCsv(object, 2, bytes, kBound), whole) << "one byte per piece";
  }

  // 10 MB of an unclosed quote in 1,000-byte pieces: the error comes after the bound's bytes.
  CsvRecords reader(1, 64 << 10);
  std::vector<CsvField> fields;
  size_t fed = 0;
  Error err;
  reader.Feed("\"", false);
  while (fed < (10 << 20)) {
    auto r = reader.Next(&fields);
    if (!r.ok()) {
      err = r.error();
      break;
    }
    ASSERT_FALSE(*r);
    reader.Feed(std::string(1000, 'q'), false);
    fed += 1000;
  }
  EXPECT_EQ(err.Text(), "malformed CSV at byte 0: a record is longer than 65536 bytes");
  EXPECT_LE(fed, (64u << 10) + 1000u);
}

// A record longer than many pieces is read once it is whole, and the offset of a later error
// still counts from the object's start.
TEST(CsvRecords, ReadsARecordSpanningManyPieces) {
  const std::string big(300000, 'x');
  const std::string object = "\"a\"\n\"" + big + "\"\n\"y\"\nz\"\n";
  std::vector<size_t> cuts;
  for (size_t i = 1000; i < object.size(); i += 1000) cuts.push_back(i);
  CsvReadOutcome got = ReadCsv(object, 1, cuts);
  ASSERT_EQ(got.records.size(), 3u);
  EXPECT_EQ(got.records[1][0], big);
  EXPECT_EQ(got.records[2][0], "y");
  EXPECT_NE(got.error.find("malformed CSV at byte " + std::to_string(object.size() - 2)),
            std::string::npos)
      << got.error;
}

// A large piece hands back the pages of the records already read while the rest is read: every
// record of a 5 MB object still reads whole, in one piece and cut across the steps.
TEST(CsvRecords, ReadsLargePiecesWhole) {
  std::string object = "\"n\",\"text\"\n";
  std::vector<Record> want = {{"n", "text"}};
  for (int i = 0; object.size() < (size_t{5} << 20); ++i) {
    const std::string n = std::to_string(i);
    const std::string text = std::string(static_cast<size_t>(i % 97), 'a' + i % 26) + "\"" + n;
    object +=
        n + ",\"" + std::string(text.size() - n.size() - 1, 'a' + i % 26) + "\"\"" + n + "\"\n";
    want.push_back({n, text});
  }
  for (const std::vector<size_t>& cuts :
       {std::vector<size_t>{}, std::vector<size_t>{(size_t{3} << 19) + 7, (size_t{7} << 19) + 3}}) {
    CsvReadOutcome got = ReadCsv(object, 2, cuts);
    EXPECT_EQ(got.error, "");
    ASSERT_EQ(got.records.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got.records[i], want[i]) << i;
  }
}

}  // namespace
}  // namespace tv::resultreader
