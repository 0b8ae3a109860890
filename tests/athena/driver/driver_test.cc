// The Athena driver against the stateful fake Athena service: names, the shared adapter
// connection, the status mapping, Ping, the refusals, the column types of its rows, and queries
// run through a database handle of the SQL access layer.
#include "athena/driver/driver.h"

#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "sdk/data/sqlutil/frame_from_rows.h"
#include "sdk/errorsource/errorsource.h"
#include "sdk/log/log.h"
#include "tests/athena/driver/all_types.h"
#include "tests/fakes/aws/athena_fixture.h"

namespace tv::athena::driver {
namespace {

using aws::testing::FakeAthenaSuite;
namespace sqlapi = ::tv::aws::sql::api;

// Captures the default logger's records while alive.
class LogCapture {
 public:
  LogCapture() {
    prev_ =
        log::SetDefaultLogger(log::NewJsonLogger(log::Level::kDebug, [this](std::string_view l) {
          std::lock_guard<std::mutex> lock(mu_);
          lines_.emplace_back(l);
        }));
  }
  ~LogCapture() { log::SetDefaultLogger(prev_); }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }

 private:
  std::shared_ptr<log::Logger> prev_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class DriverTest : public FakeAthenaSuite {
 protected:
  std::shared_ptr<api::API> NewAPI() {
    auto s = std::make_shared<models::AthenaDataSourceSettings>();
    s->Catalog = "AwsDataCatalog";
    s->Database = "d1";
    s->WorkGroup = "primary";
    return std::make_shared<api::API>(NewClient(), s);
  }
  std::shared_ptr<Driver> NewDriver() {
    auto d = New(Context::Background(), NewAPI());
    EXPECT_TRUE(d.ok()) << d.error().Text();
    return d.ok() ? std::dynamic_pointer_cast<Driver>(d.value()) : nullptr;
  }
};

// Drivers are not registered: the handle a driver opens keeps it, and nothing else does, so a
// replaced instance's driver (with its HTTP connections) goes away with its handles.
TEST_F(DriverTest, NamesAreConsecutiveAndDriversAreNotRegistered) {
  auto a = NewDriver();
  auto b = NewDriver();
  ASSERT_TRUE(a && b);
  std::smatch m;
  std::string an = a->name();
  ASSERT_TRUE(std::regex_match(an, m, std::regex("athena-([0-9]+)")));
  EXPECT_EQ(b->name(), "athena-" + std::to_string(std::stoi(m[1]) + 1));
  EXPECT_EQ(sql::LookupDriver(a->name()), nullptr);
  EXPECT_EQ(sql::LookupDriver(b->name()), nullptr);
  std::weak_ptr<Driver> weak = a;
  auto db = a->OpenDB();
  ASSERT_TRUE(db.ok()) << db.error().Text();
  a.reset();
  EXPECT_FALSE(weak.expired());  // the handle keeps its driver
  EXPECT_FALSE((*db)->Close());
  db = Error::New("dropped");
  EXPECT_TRUE(weak.expired());
}

TEST_F(DriverTest, AConnectionPerOpenOverOneDatabaseThatOnlyItsOwnCloseCloses) {
  Script("{}");
  auto d = NewDriver();
  ASSERT_TRUE(d);
  auto c1 = d->Open("x");
  auto c2 = d->Open("y");
  ASSERT_TRUE(c1.ok() && c2.ok());
  EXPECT_NE(c1.value(), c2.value());
  auto db = d->GetAsyncDB();
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(std::dynamic_pointer_cast<aws::sql::async::Conn>(c1.value())->db(), db.value());
  EXPECT_EQ(std::dynamic_pointer_cast<aws::sql::async::Conn>(c2.value())->db(), db.value());

  EXPECT_FALSE(d->Closed());
  EXPECT_FALSE(c1.value()->Close());  // the SQL layer retiring a pooled connection
  EXPECT_FALSE(d->Closed());
  EXPECT_FALSE((*db)->Close());
  EXPECT_TRUE(d->Closed());

  EXPECT_EQ((*db)->Begin().error().Text(), "athena driver doesn't support begin statements");
  EXPECT_EQ((*db)->Prepare("SELECT 1").error().Text(),
            "athena driver doesn't support prepared statements");
  auto found = (*db)->GetQueryID(Context::Background(), "SELECT 1", {});
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(found->has_value());
}

TEST_F(DriverTest, QueryStatusMapping) {
  Script(R"({"workgroups": {"primary": "Athena engine version 3"}, "queries": [
      {"sql": "a", "states": ["QUEUED", "RUNNING", "SUCCEEDED"]},
      {"sql": "b", "states": ["WAITING_FOR_CAPACITY"]},
      {"sql": "c", "states": ["FAILED"], "reason": "SYNTAX_ERROR: line 1:1", "error_category": 2}]})");
  LogCapture logs;
  auto d = NewDriver();
  ASSERT_TRUE(d);
  auto db = d->GetAsyncDB().value();
  const Context ctx = Context::Background();
  auto a = db->StartQuery(ctx, "a", {});
  ASSERT_TRUE(a.ok()) << a.error().Text();
  for (sqlapi::QueryStatus want : {sqlapi::QueryStatus::kSubmitted, sqlapi::QueryStatus::kRunning,
                                   sqlapi::QueryStatus::kFinished}) {
    auto st = db->QueryStatus(ctx, *a);
    ASSERT_TRUE(st.ok()) << st.error().Text();
    EXPECT_EQ(*st, want);
  }
  EXPECT_NE(logs.Text().find(R"("@message":"QueryStatus")"), std::string::npos);
  EXPECT_NE(logs.Text().find(R"("state":"RUNNING","queryID":")" + *a), std::string::npos)
      << logs.Text();

  auto st = db->QueryStatus(ctx, db->StartQuery(ctx, "b", {}).value());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(*st, sqlapi::QueryStatus::kUnknown);

  st = db->QueryStatus(ctx, db->StartQuery(ctx, "c", {}).value());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "SYNTAX_ERROR: line 1:1");

  // Cancelling stops the query on the service.
  auto id = db->StartQuery(ctx, "a", {}).value();
  EXPECT_FALSE(db->CancelQuery(ctx, id));
  EXPECT_EQ(Requests("StopQueryExecution").at(0).Str("/QueryExecutionId"), id);
  EXPECT_EQ(db->QueryStatus(ctx, id).error().Text(), "query execution CANCELLED");
}

TEST_F(DriverTest, PingStartsSelectOneWithoutWaiting) {
  Script(R"({"queries": [{"sql": "SELECT 1", "states": ["RUNNING"]}]})");
  auto d = NewDriver();
  ASSERT_TRUE(d);
  auto conn = std::dynamic_pointer_cast<aws::sql::async::Conn>(d->Open("").value());
  EXPECT_FALSE(conn->Ping(Context::Background()));
  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].operation, "GetWorkGroup");
  EXPECT_EQ(reqs[1].operation, "StartQueryExecution");
  EXPECT_EQ(reqs[1].Str("/QueryString"), "SELECT 1");

  // A failing start is the ping's error.
  Script(R"({"queries": []})");
  EXPECT_TRUE(conn->Ping(Context::Background()));
}

TEST_F(DriverTest, RowsReportScanTypesAndNullability) {
  Script(R"({"queries": [{"sql": "q", "header": false, "columns": [
      {"Name": "a", "Type": "tinyint"}, {"Name": "b", "Type": "smallint"},
      {"Name": "c", "Type": "integer"}, {"Name": "d", "Type": "bigint"},
      {"Name": "e", "Type": "real"}, {"Name": "f", "Type": "double"},
      {"Name": "g", "Type": "boolean"}, {"Name": "h", "Type": "timestamp with time zone"},
      {"Name": "i", "Type": "decimal"}, {"Name": "j", "Type": "uuid"},
      {"Name": "k", "Type": "varchar", "Nullable": "NOT_NULL"}], "rows": []}]})");
  LogCapture logs;
  auto d = NewDriver();
  ASSERT_TRUE(d);
  auto db = d->GetAsyncDB().value();
  const Context ctx = Context::Background();
  auto id = db->StartQuery(ctx, "q", {}).value();
  auto rows = db->GetRows(ctx, id);
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  using sql::ScanType;
  const ScanType want[] = {ScanType::kNullInt16,  ScanType::kNullInt16,   ScanType::kNullInt32,
                           ScanType::kNullInt64,  ScanType::kNullFloat64, ScanType::kNullFloat64,
                           ScanType::kNullBool,   ScanType::kNullTime,    ScanType::kNullString,
                           ScanType::kNullString, ScanType::kNullString};
  ASSERT_EQ((*rows)->Columns().size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*rows)->ColumnTypeScanType(i), want[i]);
    EXPECT_EQ((*rows)->ColumnTypeNullable(i), (std::pair<bool, bool>{true, true}));
  }
  EXPECT_EQ((*rows)->ColumnTypeDatabaseTypeName(9), "uuid");
  EXPECT_EQ(logs.Text().find(R"("@level":"error")"), std::string::npos) << logs.Text();
  // A type the reader does not know is named once in the log, however often it is described.
  for (size_t i = 0; i < 3; ++i) (*rows)->ColumnTypeScanType(9);
  const std::string warning =
      R"("@level":"warn","@message":"column type is not known, its values are read as text")";
  const std::string text = logs.Text();
  const size_t at = text.find(warning);
  EXPECT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find(R"("type":"uuid")"), std::string::npos) << text;
  EXPECT_EQ(text.find(warning, at + 1), std::string::npos) << text;

  // A first page that cannot be read is a downstream error.
  auto missing = db->GetRows(ctx, "no-such-query");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(backend::IsDownstreamError(missing.error()));
}

TEST_F(DriverTest, QueriesThroughADatabaseHandle) {
  Script(R"({"queries": [{"sql": "SELECT n, s FROM t", "states": ["QUEUED", "SUCCEEDED"],
      "columns": [{"Name": "n", "Type": "tinyint"}, {"Name": "s", "Type": "varchar"}],
      "rows": [["1", "one"], [null, "two"], ["3", null]], "page_size": 2}]})");
  auto d = NewDriver();
  ASSERT_TRUE(d);
  auto db = d->OpenDB();
  ASSERT_TRUE(db.ok()) << db.error().Text();
  const Context ctx = Context::Background();

  auto read = [](sql::Rows& rows) {
    std::vector<std::string> out;
    auto types = rows.ColumnTypes().value();
    std::vector<sql::ScanValue> dest;
    for (const auto& t : types) dest.push_back(sql::MakeScanValue(t.ScanType));
    while (rows.Next()) {
      EXPECT_FALSE(rows.Scan(dest));
      const auto& n = std::get<sql::NullInt16>(dest[0]);
      const auto& s = std::get<sql::NullString>(dest[1]);
      out.push_back((n.Valid ? std::to_string(n.Int16) : "null") + "/" +
                    (s.Valid ? s.String : "null"));
    }
    EXPECT_FALSE(rows.Err());
    return out;
  };

  // Started, waited for (one poll at QUEUED) and read across two pages.
  auto rows = (*db)->QueryContext(ctx, "SELECT n, s FROM t");
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  EXPECT_EQ(read(**rows), (std::vector<std::string>{"1/one", "null/two", "3/null"}));
  EXPECT_EQ(Requests("BatchGetQueryExecution").size(), 2u);
  EXPECT_FALSE((*rows)->Close());

  // The rows of a known query ID; nothing is started.
  const std::string id =
      Requests("BatchGetQueryExecution").at(0).Str("/QueryExecutionIds/0").value();
  rows = (*db)->QueryContext(ctx, "ignored", {sql::Named("queryID", id)});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  EXPECT_EQ(read(**rows), (std::vector<std::string>{"1/one", "null/two", "3/null"}));
  EXPECT_EQ(Requests("StartQueryExecution").size(), 1u);
}

// The rows fill the frame's fields themselves (the typed path) unless a converter of the caller's
// is in play; a converter that claims no column keeps the generic path without changing the
// frame. Both must give the same frame for every Athena type, null beside the empty text,
// multi-byte text, row limits and errors, across pages.
TEST_F(DriverTest, TypedAndGenericPathsGiveTheSameFrame) {
  const std::string columns = testing::kAllTypesColumns;
  const std::string rows = testing::kAllTypesRows;
  const std::string bad = R"("rows": [["1"], ["2"], ["x"], ["4"]])";
  Script(absl::StrCat(R"({"queries": [{"sql": "all", "page_size": 2, )", columns, ",", rows,
                      R"(}, {"sql": "bad", "page_size": 2, "columns": [{"Name": "b",
                      "Type": "bigint"}], )",
                      bad, "}]}"));
  auto d = NewDriver();
  ASSERT_TRUE(d);
  auto db = d->OpenDB();
  ASSERT_TRUE(db.ok()) << db.error().Text();
  const Context ctx = Context::Background();
  // A converter that claims no column: the generic path with the default converters.
  const std::vector<sqlutil::Converter> unused = {
      sqlutil::Converter{.Name = "unused", .InputTypeName = "no such type"}};

  auto frame = [&](const std::string& sql, int64_t limit, bool typed) {
    auto r = (*db)->QueryContext(ctx, sql);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    auto out =
        sqlutil::FrameFromRows(**r, limit, typed ? std::vector<sqlutil::Converter>{} : unused);
    EXPECT_FALSE((*r)->Close());
    return out;
  };
  for (int64_t limit : {-1, 0, 1, 3, 4, 5}) {
    SCOPED_TRACE(limit);
    auto typed = frame("all", limit, true);
    auto generic = frame("all", limit, false);
    ASSERT_FALSE(typed.err) << typed.err.Text();
    ASSERT_FALSE(generic.err) << generic.err.Text();
    ASSERT_EQ(typed.frame->fields.size(), 19u);
    EXPECT_EQ(typed.frame->Rows(), limit < 0 ? 4u : std::min<size_t>(limit, 4));
    for (size_t k = 0; k < typed.frame->fields.size(); ++k) {
      SCOPED_TRACE(typed.frame->fields[k]->name);
      EXPECT_TRUE(typed.frame->fields[k]->Equals(*generic.frame->fields[k]))
          << typed.frame->StringTable(20, 5).value() << generic.frame->StringTable(20, 5).value();
    }
    EXPECT_EQ(typed.frame->meta.has_value(), generic.frame->meta.has_value());
    if (typed.frame->meta) {
      EXPECT_EQ(typed.frame->meta->notices, generic.frame->meta->notices);
    }
  }
  // The empty text and null stay apart; the time zone is kept.
  auto typed = frame("all", -1, true);
  const auto& v = *typed.frame->fields[12];
  EXPECT_FALSE(v.NilAt(0));
  EXPECT_TRUE(v.NilAt(1));
  EXPECT_EQ(v.At(2), data::Value(std::optional<std::string>("žluťoučký 🐎")));
  EXPECT_EQ(std::get<std::optional<data::Time>>(typed.frame->fields[11]->At(0))->zone.name(),
            "Europe/Paris");

  // A value that does not convert on the second page: the rows before it and the error, marked
  // downstream, the same way on both paths.
  auto bad_typed = frame("bad", -1, true);
  auto bad_generic = frame("bad", -1, false);
  ASSERT_TRUE(bad_typed.err);
  EXPECT_TRUE(backend::IsDownstreamError(bad_typed.err));
  EXPECT_EQ(bad_typed.err.Text(), bad_generic.err.Text());
  ASSERT_TRUE(bad_typed.frame);
  EXPECT_EQ(bad_typed.frame->Rows(), 2u);
  EXPECT_TRUE(bad_typed.frame->fields[0]->Equals(*bad_generic.frame->fields[0]));
}

}  // namespace
}  // namespace tv::athena::driver
