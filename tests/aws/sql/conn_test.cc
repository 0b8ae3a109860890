// The adapter connection, driven through a database handle of the SQL access layer as the SQL
// framework drives it.
#include "aws/sql/async/conn.h"

#include "gtest/gtest.h"
#include "sql/sql.h"
#include "tests/aws/sql/scripted.h"

namespace tv::aws::sql {
namespace {

using testing::RecordingWaiter;
using testing::ScriptedAsyncDB;
using ::tv::sql::Named;
using ::tv::sql::NamedArg;

// Exercises the connection on a scripted database and a waiter that records its waits. ConnDriver
// hands the fixture's single connection to OpenDB, so a query on handle_ passes through the SQL
// layer's argument checks and reaches the same conn_ that tests also call directly. From there it
// either reads an existing query's rows by ID, or starts one, polls its status and reads the rows.
// The counters of db_ show which path ran.
class ConnDriver final : public ::tv::sql::Driver {
 public:
  explicit ConnDriver(std::shared_ptr<async::Conn> c) : conn_(std::move(c)) {}
  Result<std::shared_ptr<::tv::sql::Conn>> Open(const std::string&) override {
    return std::shared_ptr<::tv::sql::Conn>(conn_);
  }

 private:
  std::shared_ptr<async::Conn> conn_;
};

class ConnTest : public ::testing::Test {
 protected:
  ConnTest()
      : db_(std::make_shared<ScriptedAsyncDB>()),
        conn_(std::make_shared<async::Conn>(db_, &waiter_)),
        handle_(::tv::sql::OpenDB(std::make_shared<ConnDriver>(conn_))) {
    db_->SetRows({"n"}, {{int64_t{1}}, {int64_t{2}}});
  }

  // Reads every value of the first column.
  static std::vector<::tv::sql::Value> Values(::tv::sql::Rows& rows) {
    std::vector<::tv::sql::Value> out;
    while (rows.Next()) out.push_back(rows.Current()[0]);
    // Next returns false both at the end and on failure, so Err tells a complete result from one
    // cut short.
    EXPECT_FALSE(rows.Err());
    return out;
  }

  // The order of these members matters: conn_ is given the waiter's address and handle_ is built
  // from conn_, so each comes after what it uses, and waiter_ is destroyed last.
  RecordingWaiter waiter_;
  std::shared_ptr<ScriptedAsyncDB> db_;
  std::shared_ptr<async::Conn> conn_;
  std::shared_ptr<::tv::sql::DB> handle_;
};

// The name must match exactly: queryId fails by the case of one letter, and a positional argument
// fails because its name is empty.
TEST_F(ConnTest, OnlyTheNamedArgumentQueryIDIsAccepted) {
  struct Case {
    NamedArg arg;
    bool ok;
  } cases[] = {{Named("queryID", std::string("x")), true},
               {Named("queryId", std::string("x")), false},
               {Named("other", int64_t{1}), false},
               {NamedArg{"", 1, std::string("x")}, false}};
  for (Case& c : cases) {
    Error err = conn_->CheckNamedValue(&c.arg);
    EXPECT_EQ(err.ok(), c.ok) << c.arg.name;
    if (!c.ok) {
      EXPECT_EQ(err.Text(), "only queryID parameters are supported");
    }
  }
  // Through the handle, a refused argument fails the query before anything starts.
  auto rows = handle_->QueryContext(Context::Background(), "SELECT 1", {NamedArg{"", 1, 1.5}});
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().Text(),
            "sql: converting argument $1 type: only queryID parameters are supported");
  EXPECT_EQ(db_->starts(), 0);
}

// An ID in the arguments takes the place of running the text: rows are fetched for it at once,
// with no start and no status call.
TEST_F(ConnTest, QueryIDReadsThatQueryAndStartsNothing) {
  auto rows = handle_->QueryContext(
      Context::Background(), "SELECT ignored",
      {Named("queryID", std::string("old")), Named("queryID", std::string("abc-123"))});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  EXPECT_EQ(Values(**rows), (std::vector<::tv::sql::Value>{int64_t{1}, int64_t{2}}));
  EXPECT_EQ(db_->starts(), 0);
  EXPECT_EQ(db_->status_calls(), 0);
  EXPECT_EQ(db_->rows_ids(), std::vector<std::string>{"abc-123"});  // the last one wins
}

// An empty queryID counts as none. Each of the two runs sees submitted, running, finished, and
// waits after each of the first two, so 2 runs give 4 waits.
TEST_F(ConnTest, WithoutQueryIDStartsWaitsAndReads) {
  db_->SetStatuses(
      {api::QueryStatus::kSubmitted, api::QueryStatus::kRunning, api::QueryStatus::kFinished});
  for (auto args : {std::vector<NamedArg>{}, {Named("queryID", std::string())}}) {
    auto rows = handle_->QueryContext(Context::Background(), "SELECT n FROM t", args);
    ASSERT_TRUE(rows.ok()) << rows.error().Text();
    EXPECT_EQ(Values(**rows).size(), 2u);
  }
  EXPECT_EQ(db_->started_sql(), (std::vector<std::string>{"SELECT n FROM t", "SELECT n FROM t"}));
  EXPECT_EQ(db_->rows_ids(), (std::vector<std::string>{"query-1", "query-2"}));
  EXPECT_EQ(waiter_.waits().size(), 4u);  // two waits per query
}

// The first failure comes from starting the query, the second from its status. Is checks that the
// caller gets the original error, and no rows are requested after either.
TEST_F(ConnTest, StartAndStatusErrorsAreReturned) {
  Error start_failed = Error::New("throttled");
  db_->SetStartError(start_failed);
  auto rows = conn_->QueryContext(Context::Background(), "SELECT 1", {});
  ASSERT_FALSE(rows.ok());
  EXPECT_TRUE(Is(rows.error(), start_failed));

  db_->SetStartError(Error());
  Error failed = Error::New("FAILED: syntax error");
  db_->SetStatuses({failed});
  rows = conn_->QueryContext(Context::Background(), "SELECT 1", {});
  ASSERT_FALSE(rows.ok());
  EXPECT_TRUE(Is(rows.error(), failed));
  EXPECT_EQ(db_->rows_calls(), 0);
}

// A wrong type is not treated like a missing ID, which would start the text as a new query.
TEST_F(ConnTest, NonTextQueryIDIsRefusedInsteadOfRunningTheText) {
  auto rows = conn_->QueryContext(Context::Background(), "SELECT 1", {Named("queryID", 42.0)});
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().Text(), "queryID parameter must be text, not float64");
  EXPECT_EQ(db_->starts(), 0);
}

TEST_F(ConnTest, PingsAndForwards) {
  Error down = Error::New("unreachable");
  db_->SetPingError(down);
  EXPECT_TRUE(Is(conn_->Ping(), down));
  EXPECT_TRUE(Is(handle_->PingContext(Context::Background()), down));
  EXPECT_EQ(db_->pings(), 2);
  EXPECT_EQ(conn_->Begin().error().Text(), "scripted database doesn't support begin statements");
  EXPECT_EQ(conn_->Prepare("SELECT 1").error().Text(),
            "scripted database doesn't support prepared statements");
  EXPECT_FALSE(conn_->Close());
}

}  // namespace
}  // namespace tv::aws::sql
