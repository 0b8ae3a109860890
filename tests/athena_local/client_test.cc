// The plugin's own Athena service client against a running athena-local: the path every query
// of the product's whole-process tests and of the data-path benchmark takes.
#include "aws/athena/client.h"

#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "aws/config/config.h"
#include "aws/credentials/credentials.h"
#include "aws/protocol/protocol.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/athena_local/local_athena.h"
#include "tests/test_paths.h"

namespace tv::athenalocal {
namespace {

using aws::athena::Client;
using ::testing::HasSubstr;

// All tests share one database and one server, held in static members, so a test must leave the
// data as it found it and the server able to take new queries.
class LocalAthenaClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's
    // directories.
    dir_ = new std::string(absl::StrCat(::testing::TempDir(), "athena-local-client-", getpid()));
    std::filesystem::create_directories(*dir_);
    sqlite3* db = nullptr;
    // The file's stem, "shop", is the database name that Run puts in its query context.
    ASSERT_EQ(sqlite3_open((*dir_ + "/shop.sqlite").c_str(), &db), SQLITE_OK);
    // The recursion yields i from 0 to 2499, so the table has 2500 rows; the paging test counts on
    // that number.
    std::string sql =
        "CREATE TABLE orders (id BIGINT, ts TIMESTAMP, amount DOUBLE); "
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2499) "
        "INSERT INTO orders SELECT i, '2024-05-01 00:00:00.000', i * 0.5 FROM n;";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    // The connection is closed before the server starts, so this process no longer holds the file
    // when the server uses it.
    sqlite3_close(db);
    testing::LocalAthenaOptions opts;
    opts.executable = tv::testpaths::Build("tools/athena-local/athena-local");
    opts.data_dir = *dir_;
    auto s = testing::LocalAthena::Start(opts);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    // Ownership passes to the raw static pointer, which TearDownTestSuite deletes.
    server_ = s.value().release();
  }
  static void TearDownTestSuite() {
    // The server goes first, because its data directory is removed next.
    delete server_;
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }

  // The secret is a parameter so that a test can sign with a wrong one; the access key is the
  // server's own in either case.
  static std::shared_ptr<Client> NewClient(std::string secret) {
    aws::RetryOptions retry;
    // With a single attempt an error reaches the test at once instead of being retried.
    retry.MaxAttempts = 1;
    auto cfg = aws::LoadDefaultConfig(
        Context::Background(),
        {aws::WithRegion("eu-west-1"), aws::WithBaseEndpoint(server_->Endpoint()),
         aws::WithCredentialsProvider(
             aws::NewStaticCredentialsProvider(server_->options().access_key, secret, "")),
         aws::WithRetryOptions(retry),
         aws::WithEnvironment([](std::string_view) { return std::string(); })});
    // gtest's ASSERT macros return without a value, so a function that returns a client has to use
    // EXPECT.
    EXPECT_TRUE(cfg.ok()) << cfg.error().Text();
    auto c = aws::athena::NewFromConfig(cfg.value());
    EXPECT_TRUE(c.ok());
    return c.value();
  }

  // Starts sql in the database "shop" and polls it to a final state.
  std::string Run(Client& c, const std::string& sql, std::string* id = nullptr) {
    // Failures come back as text instead of stopping the test, so a caller can compare one string
    // for success, a failed query, a refused call or a timeout.
    aws::athena::StartQueryExecutionInput in;
    in.QueryString = sql;
    in.QueryExecutionContext = aws::athena::QueryExecutionContext{"shop", "AwsDataCatalog"};
    in.WorkGroup = "primary";
    auto started = c.StartQueryExecution(Context::Background(), in);
    if (!started.ok()) return "start: " + started.error().Text();
    std::string qid = started->QueryExecutionId.value_or("");
    // The id is handed out before polling, so the caller has it even if the query then fails.
    if (id) *id = qid;
    // 500 polls with 10 ms between them give a query about five seconds, plus the time of the
    // calls.
    for (int i = 0; i < 500; ++i) {
      auto got = c.GetQueryExecution(Context::Background(), {qid});
      if (!got.ok()) return "get: " + got.error().Text();
      const auto& st = got->QueryExecution->Status.value();
      std::string state = st.State.value_or("");
      if (state == "SUCCEEDED") return state;
      if (state == "FAILED" || state == "CANCELLED") {
        // A missing column gives "FAILED COLUMN_NOT_FOUND: no such column: missing category 2";
        // the category reads 0 when the status carries no AthenaError.
        return absl::StrCat(state, " ", st.StateChangeReason.value_or(""), " category ",
                            st.AthenaError ? st.AthenaError->ErrorCategory.value_or(0) : 0);
      }
      absl::SleepFor(absl::Milliseconds(10));
    }
    return "timeout";
  }

  static std::string* dir_;
  static testing::LocalAthena* server_;
};
std::string* LocalAthenaClientTest::dir_ = nullptr;
testing::LocalAthena* LocalAthenaClientTest::server_ = nullptr;

TEST_F(LocalAthenaClientTest, PagesThroughAResult) {
  auto c = NewClient(server_->options().secret_key);
  std::string id;
  // ORDER BY fixes the row order, which the checks by index below depend on.
  ASSERT_EQ(Run(*c, "SELECT id, ts, amount FROM orders ORDER BY id", &id), "SUCCEEDED");
  std::optional<std::string> token;
  int pages = 0;
  std::vector<std::string> ids;
  // The first request has no token; each later one passes on the token of the page before, and a
  // page without a token ends the loop.
  do {
    aws::athena::GetQueryResultsInput in;
    in.QueryExecutionId = id;
    in.NextToken = token;
    auto page = c->GetQueryResults(Context::Background(), in);
    ASSERT_TRUE(page.ok()) << page.error().Text();
    const auto& cols = page->ResultSet->ResultSetMetadata->ColumnInfo;
    // The column metadata must come with every page, not just the first.
    ASSERT_EQ(cols.size(), 3u);
    EXPECT_EQ(cols[1].Type, "timestamp");
    for (const auto& row : page->ResultSet->Rows)
      ids.emplace_back(row.Data[0].VarCharValue.value());
    token = page->NextToken;
    ++pages;
  } while (token);
  EXPECT_EQ(pages, 3);
  // 2500 data rows plus one header row make 2501. The header may appear on the first page only:
  // repeated on all three pages it would give 2503.
  ASSERT_EQ(ids.size(), 2501u);
  EXPECT_EQ(ids[0], "id");
  EXPECT_EQ(ids[1], "0");
  EXPECT_EQ(ids[2500], "2499");
}

TEST_F(LocalAthenaClientTest, FailuresAndUpdates) {
  auto c = NewClient(server_->options().secret_key);
  EXPECT_EQ(Run(*c, "SELECT missing FROM orders"),
            "FAILED COLUMN_NOT_FOUND: no such column: missing category 2");
  std::string id;
  // Ids 0 to 6 match, hence 7 updated rows, and setting amount to itself leaves the shared table's
  // values unchanged.
  ASSERT_EQ(Run(*c, "UPDATE orders SET amount = amount WHERE id < 7", &id), "SUCCEEDED");
  aws::athena::GetQueryResultsInput page_in;
  page_in.QueryExecutionId = id;
  auto page = c->GetQueryResults(Context::Background(), page_in);
  ASSERT_TRUE(page.ok()) << page.error().Text();
  // The fallback -1 keeps a missing count from passing as a real one.
  EXPECT_EQ(page->UpdateCount.value_or(-1), 7);

  // The access key is known but the signature is made with another secret, so the request itself
  // must be refused.
  auto bad = NewClient("not-the-secret");
  auto r = bad->ListWorkGroups(Context::Background(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(aws::protocol::IsErrorCode(r.error(), "InvalidSignatureException"))
      << r.error().Text();
}

// The recursion has no bound, so the query cannot succeed by itself. Run is not used to start it,
// since it would poll for a final state before the stop could be sent.
TEST_F(LocalAthenaClientTest, StopInterruptsARunningStatement) {
  auto c = NewClient(server_->options().secret_key);
  aws::athena::StartQueryExecutionInput in;
  in.QueryString =
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n";
  auto started = c->StartQueryExecution(Context::Background(), in);
  ASSERT_TRUE(started.ok()) << started.error().Text();
  std::string id = started->QueryExecutionId.value();
  ASSERT_TRUE(c->StopQueryExecution(Context::Background(), {id}).ok());
  std::string state;
  // A successful stop call does not mean that the state has changed yet, so the test polls for it.
  // Any other final state uses up the polls and fails the check after the loop.
  for (int i = 0; i < 500 && state != "CANCELLED"; ++i) {
    auto got = c->GetQueryExecution(Context::Background(), {id});
    ASSERT_TRUE(got.ok());
    state = got->QueryExecution->Status->State.value_or("");
    absl::SleepFor(absl::Milliseconds(10));
  }
  EXPECT_EQ(state, "CANCELLED");
  // The worker that ran it is free again.
  EXPECT_EQ(Run(*c, "SELECT 1"), "SUCCEEDED");
  // A worker still held by the stopped statement would show up as "timeout" from Run, not as a
  // hang.
  EXPECT_EQ(Run(*c, "SELECT 2"), "SUCCEEDED");
}

}  // namespace
}  // namespace tv::athenalocal
