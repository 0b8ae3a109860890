// Reading a result's object from S3: the pieces of ranged GETs in order with a bounded number in
// flight, a failed range at its turn, a close that cancels the requests in flight, and the rows
// after the first page read from the object equal to those of the pages, however small the
// pieces. The S3 service is an in-memory fake; the threads run under ThreadSanitizer too.
#include "resultreader/object.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "gtest/gtest.h"
#include "resultreader/rows.h"
#include "tests/fakes/aws/pages_client.h"

namespace tv::resultreader {
namespace {

// Objects in memory, read with "bytes=A-B" ranges as S3 answers them.
class MemoryS3 : public aws::s3::Client {
 public:
  std::map<std::string, std::string> objects;  // by "bucket/key"
  int64_t fail_from = -1;                      // a range starting here (or later) fails
  int64_t block_from = -1;  // a range starting here (or later) waits for its context to end

  Result<aws::s3::GetObjectOutput> GetObject(const Context& ctx,
                                             const aws::s3::GetObjectInput& in) override {
    const int now = ++in_flight_;
    int seen = max_in_flight_.load();
    while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
    }
    ++requests_;
    auto out = Serve(ctx, in);
    --in_flight_;
    return out;
  }

  int max_in_flight() const { return max_in_flight_; }
  int in_flight() const { return in_flight_; }
  int requests() const { return requests_; }

 private:
  Result<aws::s3::GetObjectOutput> Serve(const Context& ctx, const aws::s3::GetObjectInput& in) {
    auto it = objects.find(in.Bucket + "/" + in.Key);
    if (it == objects.end()) return Error::New("NoSuchKey");
    const std::string& obj = it->second;
    int64_t first = 0, last = 0;
    const std::string range = in.Range.value_or("");
    std::string_view r = range;
    const size_t dash = r.find('-');
    if (!r.starts_with("bytes=") || dash == std::string_view::npos ||
        !absl::SimpleAtoi(std::string(r.substr(6, dash - 6)), &first) ||
        !absl::SimpleAtoi(std::string(r.substr(dash + 1)), &last)) {
      return Error::New("the test's S3 wants a range");
    }
    if (block_from >= 0 && first >= block_from) {
      ctx.Wait();
      return ctx.Err();
    }
    if (fail_from >= 0 && first >= fail_from) return Error::New("InternalError");
    if (in.IfMatch && *in.IfMatch != "\"e1\"") return Error::New("PreconditionFailed");
    last = std::min<int64_t>(last, static_cast<int64_t>(obj.size()) - 1);
    aws::s3::GetObjectOutput out;
    out.Body = obj.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
    out.ObjectSize = static_cast<int64_t>(obj.size());
    out.RangeStart = first;
    out.ETag = "\"e1\"";
    return out;
  }

  std::atomic<int> in_flight_{0}, max_in_flight_{0}, requests_{0};
};

std::string Bytes(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + (i * 7 + i / 26) % 26));
  return s;
}

TEST(ObjectPieces, HandsOutThePiecesInOrderWithFewInFlight) {
  const std::string object = Bytes(1000);
  struct Case {
    int64_t piece;
    int parallel;
  } cases[] = {{1, 1}, {7, 2}, {64, 4}, {999, 4}, {1000, 4}, {5000, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat("piece ", c.piece, ", parallel ", c.parallel));
    auto s3 = std::make_shared<MemoryS3>();
    s3->objects["b/k.csv"] = object;
    ObjectPieces pieces(Context::Background(), s3, {"b", "k.csv"}, {c.piece, c.parallel});
    std::string got;
    int count = 0;
    while (true) {
      auto p = pieces.Next();
      ASSERT_TRUE(p.ok()) << p.error().Text();
      got += p->bytes;
      ++count;
      if (p->last) break;
    }
    EXPECT_EQ(got, object);
    const int64_t want = (1000 + c.piece - 1) / c.piece;
    EXPECT_EQ(count, want);
    EXPECT_EQ(s3->requests(), want);
    EXPECT_LE(s3->max_in_flight(), c.parallel);
    EXPECT_FALSE(pieces.Next().ok());  // nothing after the last piece
  }
}

TEST(ObjectPieces, AFailedRangeFailsTheReadingAtItsTurn) {
  auto s3 = std::make_shared<MemoryS3>();
  s3->objects["b/k"] = Bytes(100);
  s3->fail_from = 30;
  ObjectPieces pieces(Context::Background(), s3, {"b", "k"}, {10, 4});
  for (int i = 0; i < 3; ++i) {
    auto p = pieces.Next();
    ASSERT_TRUE(p.ok()) << i << ": " << p.error().Text();
    EXPECT_EQ(p->bytes, Bytes(100).substr(static_cast<size_t>(i) * 10, 10));
  }
  auto failed = pieces.Next();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "InternalError");
  EXPECT_FALSE(pieces.Next().ok());  // the error stays
}

TEST(ObjectPieces, CloseCancelsTheRequestsInFlight) {
  auto s3 = std::make_shared<MemoryS3>();
  s3->objects["b/k"] = Bytes(100);
  s3->block_from = 10;
  ObjectPieces pieces(Context::Background(), s3, {"b", "k"}, {10, 4});
  ASSERT_TRUE(pieces.Next().ok());
  while (s3->in_flight() < 4) std::this_thread::yield();
  pieces.Close();  // returns once every worker has seen its request end
  EXPECT_EQ(s3->in_flight(), 0);
  EXPECT_FALSE(pieces.Next().ok());
}

// Pages of (id bigint, name varchar, v double): a first page with the header row and three rows,
// then a second page with the rest; the object holds them all as CSV.
struct Result2 {
  std::vector<std::string> pages;
  std::string object;
};
Result2 TwoWays() {
  struct R {
    const char* id;
    const char* name;  // null: a missing value
    const char* v;
  };
  const R rows[] = {{"1", "plain", "0.5"},    {"2", nullptr, "1"},      {"3", "", nullptr},
                    {"4", "say \"hi\"", "2"}, {"5", "a,b\nc", "-0.25"}, {"6", "\xe2\x82\xac", "3"},
                    {"7", nullptr, nullptr},  {"8", "\"", "1e10"}};
  auto json_datum = [](const char* s) {
    if (s == nullptr) return std::string("{}");
    std::string out = "{\"VarCharValue\":\"";
    for (const char* p = s; *p; ++p) {
      if (*p == '"')
        out += "\\\"";
      else if (*p == '\n')
        out += "\\n";
      else
        out += *p;
    }
    return out + "\"}";
  };
  auto csv = [](const char* s) {
    if (s == nullptr) return std::string();
    std::string out = "\"";
    for (const char* p = s; *p; ++p) out += *p == '"' ? std::string("\"\"") : std::string(1, *p);
    return out + "\"";
  };
  const std::string meta = R"("ResultSetMetadata":{"ColumnInfo":[{"Name":"id","Type":"bigint"},)"
                           R"({"Name":"name","Type":"varchar"},{"Name":"v","Type":"double"}]})";
  Result2 out;
  std::vector<std::string> first = {
      R"({"Data":[{"VarCharValue":"id"},{"VarCharValue":"name"},{"VarCharValue":"v"}]})"};
  std::vector<std::string> second;
  out.object = "\"id\",\"name\",\"v\"\n";
  for (size_t i = 0; i < std::size(rows); ++i) {
    (i < 3 ? first : second)
        .push_back(absl::StrCat(R"({"Data":[)", json_datum(rows[i].id), ",",
                                json_datum(rows[i].name), ",", json_datum(rows[i].v), "]}"));
    absl::StrAppend(&out.object, csv(rows[i].id), ",", csv(rows[i].name), ",", csv(rows[i].v),
                    "\n");
  }
  out.pages.push_back(absl::StrCat(R"({"ResultSet":{"Rows":[)", absl::StrJoin(first, ","), "],",
                                   meta, R"(},"NextToken":"t1"})"));
  out.pages.push_back(
      absl::StrCat(R"({"ResultSet":{"Rows":[)", absl::StrJoin(second, ","), "],", meta, "}}"));
  return out;
}

std::vector<std::string> ReadTexts(Rows& r) {
  std::vector<std::string> out;
  std::vector<sql::Value> dest(r.Columns().size());
  while (!r.Next(dest)) {
    std::string row;
    for (const auto& v : dest) absl::StrAppend(&row, sql::ValueText(v), "|");
    out.push_back(row);
  }
  return out;
}

// A reader whose first page is served and whose other rows can only come from the object in s3
// (at s3://res/q.csv, written by a DML statement).
Result<std::unique_ptr<Rows>> FromObject(const Result2& two, std::shared_ptr<MemoryS3> s3,
                                         ObjectReadOptions object = {}) {
  Options o;
  o.s3 = std::move(s3);
  o.object = object;
  o.execution = [](const Context&) -> Result<aws::athena::QueryExecution> {
    aws::athena::QueryExecution e;
    e.StatementType = "DML";
    e.ResultConfiguration = aws::athena::ResultConfiguration{"s3://res/q.csv"};
    return e;
  };
  return NewRows(
      Context::Background(),
      std::make_shared<aws::testing::PagesClient>(std::vector<std::string>{two.pages[0]}), "q", o);
}

TEST(ObjectRows, TheObjectGivesThePagesRowsHoweverSmallItsPieces) {
  const Result2 two = TwoWays();
  auto paged =
      NewRows(Context::Background(), std::make_shared<aws::testing::PagesClient>(two.pages), "q");
  ASSERT_TRUE(paged.ok()) << paged.error().Text();
  const std::vector<std::string> want = ReadTexts(**paged);
  ASSERT_EQ(want.size(), 8u);

  for (int64_t piece : {1, 3, 16, 1000}) {
    SCOPED_TRACE(absl::StrCat("piece ", piece));
    auto s3 = std::make_shared<MemoryS3>();
    s3->objects["res/q.csv"] = two.object;
    // Only the first page is served: the rest must come from the object.
    auto rows = FromObject(two, s3, {piece, 3});
    ASSERT_TRUE(rows.ok()) << rows.error().Text();
    EXPECT_EQ(ReadTexts(**rows), want);
    EXPECT_TRUE((*rows)->Warnings().empty());
    EXPECT_GT(s3->requests(), 0);
  }
}

// A value of the object that cannot be read fails the row and leaves it unconsumed, as a page's
// row does: the next call meets the same row again, and no row is skipped.
TEST(ObjectRows, ARowThatFailsToConvertStaysUnconsumed) {
  const Result2 two = TwoWays();
  auto s3 = std::make_shared<MemoryS3>();
  std::string object = two.object;
  object.replace(object.find("\"5\","), 3, "\"x\"");  // id 5 is no bigint
  s3->objects["res/q.csv"] = object;
  auto rows = FromObject(two, s3);
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  std::vector<sql::Value> dest(3);
  for (int i = 1; i <= 4; ++i) ASSERT_FALSE((*rows)->Next(dest)) << i;
  for (int again = 0; again < 2; ++again) {
    Error err = (*rows)->Next(dest);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("parsing \"x\""), std::string::npos) << err.Text();
  }
  EXPECT_TRUE((*rows)->reading_object());
}

}  // namespace
}  // namespace tv::resultreader
