// Reading a result's object from S3: the pieces of ranged GETs in order with a bounded number in
// flight, a failed range at its turn, a close that cancels the requests in flight, and the rows
// after the first page read from the object equal to those of the pages, however small the
// pieces. The S3 service is an in-memory fake; the threads run under ThreadSanitizer too.
#include "resultreader/object.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "gtest/gtest.h"
#include "resultreader/object_gate.h"
#include "resultreader/rows.h"
#include "sdk/backend/httpclient/transport.h"
#include "sdk/data/field.h"
#include "tests/fakes/aws/pages_client.h"
#include "tests/resultreader/memory_s3.h"

namespace tv::resultreader {
namespace {

using testing::MemoryS3;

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
// all_pages: the later pages are served too (for a reader that falls back to them).
Result<std::unique_ptr<Rows>> FromObject(const Result2& two, std::shared_ptr<MemoryS3> s3,
                                         ObjectReadOptions object = {}, bool all_pages = false) {
  Options o;
  o.s3 = std::move(s3);
  o.object = object;
  o.execution = [](const Context&) -> Result<aws::athena::QueryExecution> {
    aws::athena::QueryExecution e;
    e.StatementType = "DML";
    e.ResultConfiguration = aws::athena::ResultConfiguration{"s3://res/q.csv"};
    return e;
  };
  return NewRows(Context::Background(),
                 std::make_shared<aws::testing::PagesClient>(
                     all_pages ? two.pages : std::vector<std::string>{two.pages[0]}),
                 "q", o);
}

// The rows of the result read through its pages alone.
std::vector<std::string> PagedTexts(const Result2& two) {
  auto paged =
      NewRows(Context::Background(), std::make_shared<aws::testing::PagesClient>(two.pages), "q");
  EXPECT_TRUE(paged.ok());
  return paged.ok() ? ReadTexts(**paged) : std::vector<std::string>{};
}

// Fields of the types the reader's columns fill, and pointers to them.
struct TypedFields {
  explicit TypedFields(Rows& rows) {
    for (size_t i = 0; i < rows.Columns().size(); ++i) {
      fields.push_back(data::NewFieldFromFieldType(
          FieldTypeOf(ColumnKindOf(rows.ColumnTypeDatabaseTypeName(i))), 0));
      ptrs.push_back(fields.back().get());
    }
  }
  std::vector<std::unique_ptr<data::Field>> fields;
  std::vector<data::Field*> ptrs;
};

// A store that is broken or not S3 never gives wrong rows: before any row of the object was
// used, the pages give the result, with the reason; after, the reading fails and says why.
TEST(ObjectRows, ABrokenStoreNeverGivesWrongRows) {
  const Result2 two = TwoWays();
  const std::vector<std::string> want = PagedTexts(two);
  struct Case {
    const char* name;
    int64_t piece;
    std::function<void(MemoryS3&)> breaks;
    const char* error;  // null: the pages' rows with a fallback warning that holds reason
    const char* reason;
  } cases[] = {
      {"a short first range", 1000, [](MemoryS3& s) { s.short_from = 0; }, nullptr,
       "asked for bytes 0-"},
      // The first page's rows and the first object row end before byte 96.
      {"a short later range", 16, [](MemoryS3& s) { s.short_from = 96; }, "asked for bytes 96-111",
       nullptr},
      {"another object from a later range on", 16,
       [&](MemoryS3& s) {
         s.changed_from = 96;
         s.changed = two.object;
         s.changed[100] = 'X';
       },
       "the object changed while it was read", nullptr},
      {"another object of another size", 16,
       [&](MemoryS3& s) {
         s.changed_from = 96;
         s.changed = two.object + "\"9\",\"x\",\"1\"\n";
       },
       "asked for bytes 96-111", nullptr},
      {"a total that is too small", 1000,
       [&](MemoryS3& s) { s.claimed_size = static_cast<int64_t>(two.object.size()) - 10; }, nullptr,
       "asked for bytes 0-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s3 = std::make_shared<MemoryS3>();
    s3->objects["res/q.csv"] = two.object;
    c.breaks(*s3);
    auto rows = FromObject(two, s3, {c.piece, 2}, /*all_pages=*/true);
    ASSERT_TRUE(rows.ok()) << rows.error().Text();
    std::vector<sql::Value> dest(3);
    std::vector<std::string> got;
    Error err;
    while (!(err = (*rows)->Next(dest))) {
      std::string row;
      for (const auto& v : dest) absl::StrAppend(&row, sql::ValueText(v), "|");
      got.push_back(row);
    }
    if (c.error == nullptr) {
      EXPECT_TRUE(Is(err, sql::EndOfRows())) << err.Text();
      EXPECT_EQ(got, want);
      ASSERT_EQ((*rows)->Warnings().size(), 1u);
      EXPECT_NE((*rows)->Warnings()[0].find(c.reason), std::string::npos) << (*rows)->Warnings()[0];
    } else {
      EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
      // Only rows the object really holds, in order, came before the error; one of them at least.
      EXPECT_GT(got.size(), 3u);
      EXPECT_TRUE((*rows)->Warnings().empty());
      ASSERT_LE(got.size(), want.size());
      EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
    }
  }
}

// An object that claims a size far beyond what it holds gives the fields a bounded room only,
// and fails when a range past its true end is asked for.
TEST(ObjectRows, ALyingTotalIsNotReservedFor) {
  const Result2 two = TwoWays();
  auto s3 = std::make_shared<MemoryS3>();
  s3->objects["res/q.csv"] = two.object;
  s3->claimed_size = int64_t{100} << 30;
  auto rows = FromObject(two, s3, {16, 2});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  TypedFields typed(**rows);
  auto got = (*rows)->AppendRows(typed.ptrs, SIZE_MAX);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Text().find("InvalidRange"), std::string::npos) << got.error().Text();
}

// Texts that are not valid UTF-8 enter the frame with U+FFFD for each byte that starts no valid
// sequence, by either way of reading.
TEST(ObjectRows, InvalidUTF8IsReplacedWhereTextsEnter) {
  Result2 two = TwoWays();
  const std::string bad = "a\xff b\xe2\x82 \xc3\xa9";
  const std::string good = "a\xef\xbf\xbd b\xef\xbf\xbd\xef\xbf\xbd \xc3\xa9";
  // Row 6 (the euro sign) comes from the object.
  two.object.replace(two.object.find("\xe2\x82\xac"), 3, bad);
  for (bool typed : {false, true}) {
    SCOPED_TRACE(typed ? "AppendRows" : "Next");
    auto s3 = std::make_shared<MemoryS3>();
    s3->objects["res/q.csv"] = two.object;
    auto rows = FromObject(two, s3, {4096, 2});
    ASSERT_TRUE(rows.ok()) << rows.error().Text();
    std::string name;
    if (!typed) {
      std::vector<sql::Value> dest(3);
      for (int i = 0; i < 6; ++i) ASSERT_FALSE((*rows)->Next(dest));
      name = sql::ValueText(dest[1]);
    } else {
      TypedFields typed(**rows);
      auto got = (*rows)->AppendRows(typed.ptrs, 100);
      ASSERT_TRUE(got.ok()) << got.error().Text();
      ASSERT_EQ(*got, 8u);
      const data::Value v = typed.fields[1]->At(5);
      ASSERT_TRUE(std::holds_alternative<std::optional<std::string>>(v));
      name = std::get<std::optional<std::string>>(v).value_or("(null)");
    }
    EXPECT_TRUE((*rows)->reading_object());
    EXPECT_EQ(name, good);
  }
}

TEST(ObjectRows, TheObjectGivesThePagesRowsHoweverSmallItsPieces) {
  const Result2 two = TwoWays();
  const std::vector<std::string> want = PagedTexts(two);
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

// ---- the automatic mode ----

// Reads a two-page result whose object is in s3 through the gate (null: S3 always tried).
struct Read {
  std::vector<std::string> rows;
  std::vector<std::string> warnings;
};
Read ReadThrough(const Result2& two, std::shared_ptr<MemoryS3> s3, std::shared_ptr<ObjectGate> gate,
                 aws::athena::QueryExecution execution) {
  Options o;
  o.s3 = std::move(s3);
  o.gate = std::move(gate);
  o.execution = [execution](const Context&) -> Result<aws::athena::QueryExecution> {
    return execution;
  };
  auto rows = NewRows(Context::Background(), std::make_shared<aws::testing::PagesClient>(two.pages),
                      "q", o);
  EXPECT_TRUE(rows.ok());
  if (!rows.ok()) return {};
  return {ReadTexts(**rows), (*rows)->Warnings()};
}

aws::athena::QueryExecution Execution(const char* statement = "DML",
                                      const char* location = "s3://res/q.csv",
                                      const char* encryption = nullptr) {
  aws::athena::QueryExecution e;
  e.StatementType = statement;
  e.ResultConfiguration = aws::athena::ResultConfiguration{};
  if (location != nullptr) e.ResultConfiguration->OutputLocation = location;
  if (encryption != nullptr) e.ResultConfiguration->EncryptionOption = encryption;
  return e;
}

// What the finished execution tells is enough: S3 is not asked, and nothing is said about it;
// when S3 is always tried, it is asked (or the reason given) as before.
TEST(ObjectGate, WhatTheExecutionTellsIsEnough) {
  const Result2 two = TwoWays();
  const std::vector<std::string> want = PagedTexts(two);
  struct Case {
    const char* name;
    aws::athena::QueryExecution execution;
  } cases[] = {
      {"managed results", Execution("DML", nullptr)},
      {"a DDL statement", Execution("DDL")},
      {"client-side encryption", Execution("DML", "s3://res/q.csv", "CSE_KMS")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s3 = std::make_shared<MemoryS3>();
    s3->objects["res/q.csv"] = two.object;
    Read automatic = ReadThrough(two, s3, std::make_shared<ObjectGate>(), c.execution);
    EXPECT_EQ(automatic.rows, want);
    EXPECT_TRUE(automatic.warnings.empty());
    EXPECT_EQ(s3->requests(), 0);
    Read always = ReadThrough(two, s3, nullptr, c.execution);
    EXPECT_EQ(always.rows, want);
    EXPECT_EQ(always.warnings.size() + static_cast<size_t>(s3->requests() > 0), 1u);
  }
}

// A refusal that will repeat sends the reads to the pages for ten minutes, with one report when
// it starts and one when S3 is tried again; a one-off failure falls back for its query only.
TEST(ObjectGate, ARefusalIsRememberedForTenMinutes) {
  const Result2 two = TwoWays();
  const std::vector<std::string> want = PagedTexts(two);
  absl::Time now = absl::FromUnixSeconds(1700000000);  // 22:13:20 UTC
  int remembered = 0, retrying = 0;
  ObjectGate::Hooks hooks;
  hooks.now = [&] { return now; };
  hooks.remembered = [&](const std::string&, absl::Time) { ++remembered; };
  hooks.retrying = [&] { ++retrying; };
  auto gate = std::make_shared<ObjectGate>(hooks);
  auto s3 = std::make_shared<MemoryS3>();
  s3->objects["res/q.csv"] = two.object;

  s3->error_code = "NoSuchKey";
  Read r = ReadThrough(two, s3, gate, Execution());
  EXPECT_EQ(r.rows, want);
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0].find("not tried again"), std::string::npos) << r.warnings[0];
  EXPECT_EQ(s3->requests(), 1);

  s3->error_code = "AccessDenied";
  r = ReadThrough(two, s3, gate, Execution());
  EXPECT_EQ(r.rows, want);
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_NE(r.warnings[0].find(
                "AccessDenied; S3 is not tried again for this data source until 22:23 UTC"),
            std::string::npos)
      << r.warnings[0];
  EXPECT_EQ(s3->requests(), 2);
  EXPECT_EQ(remembered, 1);

  s3->error_code.clear();
  for (absl::Duration later : {absl::Minutes(1), absl::Minutes(9) + absl::Seconds(59)}) {
    now = absl::FromUnixSeconds(1700000000) + later;
    r = ReadThrough(two, s3, gate, Execution());
    EXPECT_EQ(r.rows, want);
    EXPECT_TRUE(r.warnings.empty());
    EXPECT_EQ(s3->requests(), 2);
  }
  EXPECT_EQ(retrying, 0);

  now = absl::FromUnixSeconds(1700000000) + absl::Minutes(10);
  r = ReadThrough(two, s3, gate, Execution());
  EXPECT_EQ(r.rows, want);
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_GT(s3->requests(), 2);
  EXPECT_EQ(retrying, 1);
  EXPECT_EQ(remembered, 1);
}

TEST(ObjectGate, WhichFailuresWillRepeat) {
  auto api = [](const char* code, int status) {
    aws::protocol::APIError e;
    e.Code = code;
    e.StatusCode = status;
    return Error::New(code).WithPayload(e);
  };
  struct Case {
    const char* name;
    Error err;
    bool repeats;
  } cases[] = {
      {"access denied", api("AccessDenied", 403), true},
      {"a KMS key", api("KMS.DisabledException", 400), true},
      {"a redirect", api("PermanentRedirect", 301), true},
      {"no such key", api("NoSuchKey", 404), false},
      {"a server error", api("InternalError", 500), false},
      {"no connection",
       Error::New("dial tcp: connection refused")
           .WithPayload(httpclient::NetOpErrorPayload{"dial", "tcp", "x:443"}),
       true},
      {"no answer's head", Error::New("timeout awaiting headers").WithPayload(TimeoutPayload{}),
       true},
      {"a connection dropped mid-answer",
       Error::New("read: connection reset")
           .WithPayload(httpclient::NetOpErrorPayload{"read", "tcp", "x:443"}),
       false},
      {"a malformed object", Error::New("malformed CSV at byte 6"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ObjectGate::WillRepeat(Wrap(c.err, "operation error S3: GetObject")), c.repeats)
        << c.name;
  }
}

}  // namespace
}  // namespace tv::resultreader
