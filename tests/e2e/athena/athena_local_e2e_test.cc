// Whole-process test against athena-local: the plugin executable started through the plugin-host
// library, querying a local Athena-compatible service over SQLite.
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "core/json_read.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "process.h"
#include "requests.h"
#include "simdjson.h"
#include "tests/test_paths.h"

namespace tv::host {
namespace {

namespace fs = std::filesystem;
using simdjson::dom::element;
using ::testing::HasSubstr;

// Drives a real plugin process against a real local service, first with a health check, then with
// a synchronous and an asynchronous query. The suite setup writes a SQLite file, starts the
// service over its folder, reads the URL that the service prints, and starts the plugin; both
// processes sit in static pointers shared by the helpers. The URL and the keys travel in the
// context of each request, so the service must be up before a request is built.
constexpr char kAKID[] = "AKIDE2ELOCAL";
constexpr char kSecret[] = "e2e-local-secret";

// athena-local on a free loopback port over the SQLite files of one folder.
class LocalService {
 public:
  // Port 0 lets the system choose a free port, so the caller learns the URL only from the child's
  // output. The child is owned from the moment its pid is stored: when the announcement fails,
  // returning the error destroys the object, and the destructor stops the process.
  static Result<std::unique_ptr<LocalService>> Start(const std::string& data_dir) {
    const std::string exe = tv::testpaths::Build("tools/athena-local/athena-local");
    int out[2];
    if (pipe(out) != 0) return Error::New("pipe failed");
    pid_t pid = fork();
    if (pid < 0) return Error::New("fork failed");
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execl(exe.c_str(), exe.c_str(), "--port", "0", "--data", data_dir.c_str(), "--access-key",
            kAKID, "--secret-key", kSecret, static_cast<char*>(nullptr));
      // Reached only when execl fails; _exit leaves without running the exit handlers or flushing
      // the buffers copied from the test process.
      _exit(127);
    }
    // The parent must drop its write end, otherwise a child that dies early would not produce end
    // of file and the loop below would sit out its timeout.
    close(out[1]);
    std::unique_ptr<LocalService> s(new LocalService());
    s->pid_ = pid;
    // The endpoint is the first line on standard output.
    std::string line;
    char c;
    pollfd p{out[0], POLLIN, 0};
    // Reading byte by byte stops exactly at the newline. The loop also ends at 256 characters, at
    // end of file, or when 15 seconds pass without a new byte; whatever was collected then goes
    // through the prefix check.
    while (line.size() < 256 && poll(&p, 1, 15000) == 1 && read(out[0], &c, 1) == 1 && c != '\n') {
      line.push_back(c);
    }
    close(out[0]);
    if (line.rfind("http://127.0.0.1:", 0) != 0) {
      return Error::New("athena-local did not announce its endpoint: " + line);
    }
    s->url_ = line;
    return s;
  }
  ~LocalService() {
    // The guard matters because kill with -1 would signal every process the user may signal.
    // Waiting afterwards reaps the child and ensures it has gone before the folder is removed.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  const std::string& URL() const { return url_; }

 private:
  LocalService() = default;
  pid_t pid_ = -1;
  std::string url_;
};

class AthenaLocalE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/athena_local_e2eXXXXXX";
    dir_ = mkdtemp(tmpl);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ + "/shop.sqlite").c_str(), &db), SQLITE_OK);
    // The rows cover a NULL amount and both boolean values, which the first query checks in its
    // output.
    for (const char* s :
         {"CREATE TABLE orders (id BIGINT, customer VARCHAR, amount DOUBLE, paid BOOLEAN)",
          "INSERT INTO orders VALUES (1, 'ann', 12.5, 1), (2, 'bob', 3.0, 0), (3, 'cy', NULL, "
          "1)"}) {
      char* err = nullptr;
      EXPECT_EQ(sqlite3_exec(db, s, nullptr, nullptr, &err), SQLITE_OK) << s << err;
      sqlite3_free(err);
    }
    sqlite3_close(db);
    auto s = LocalService::Start(dir_);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    service_ = s.value().release();

    ProcessOptions o;
    o.executable = tv::testpaths::Build("src/tavolin-athena-datasource");
    for (const char* name :
         {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
          "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      o.env.emplace_back(name, std::nullopt);
    }
    auto p = PluginProcess::Start(o);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    plugin_ = std::move(p).value().release();
  }
  static void TearDownTestSuite() {
    // The suite's results are in; the plugin's exit status is checked by the process tests.
    if (plugin_) (void)plugin_->Shutdown();
    // The plugin goes before the service it queries. Deleting a null pointer does nothing, so this
    // also works after a setup that stopped halfway.
    delete plugin_;
    plugin_ = nullptr;
    delete service_;
    service_ = nullptr;
    fs::remove_all(dir_);
  }

  static pluginv2::PluginContext Ctx() {
    ContextOptions c;
    DataSourceOptions ds;
    ds.id = 7;
    ds.uid = "athena-local";
    ds.json_data = absl::StrCat(R"({"authType":"keys","defaultRegion":"us-east-1","endpoint":")",
                                service_->URL(),
                                R"(","workgroup":"primary","catalog":"AwsDataCatalog",)"
                                R"("database":"shop"})");
    ds.decrypted_secure_json_data = {{"accessKey", kAKID}, {"secretKey", kSecret}};
    c.data_source = ds;
    return BuildPluginContext(c);
  }

  // The JSON must use refId "A", since the response is looked up under that name. Query failures
  // are left in the returned response for the caller to check; only a failed call is reported
  // here.
  static pluginv2::DataResponse Query(const std::string& json) {
    auto q = QueryFromJSON(json, 0, 1714525200000);
    EXPECT_TRUE(q.ok());
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    pluginv2::QueryDataResponse resp;
    grpc::Status st =
        plugin_->Data().QueryData(&ctx, BuildQueryDataRequest(Ctx(), {*q}, pluginv2::JSON), &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp.responses().at("A");
  }

  static inline std::string dir_;
  static inline LocalService* service_ = nullptr;
  static inline PluginProcess* plugin_ = nullptr;
  simdjson::dom::parser parser_;
};

TEST_F(AthenaLocalE2ETest, HealthSyncAndAsyncQueries) {
  grpc::ClientContext hctx;
  hctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
  pluginv2::CheckHealthResponse health;
  ASSERT_TRUE(
      plugin_->Diagnostics().CheckHealth(&hctx, BuildCheckHealthRequest(Ctx()), &health).ok());
  EXPECT_EQ(health.status(), pluginv2::CheckHealthResponse::OK) << health.message();

  auto table = Query(
      R"({"refId":"A","format":1,"rawSql":"SELECT id, customer, amount, paid FROM orders ORDER BY id"})");
  ASSERT_EQ(table.error(), "");
  ASSERT_EQ(table.frames_size(), 1);
  element f = parser_.parse(table.frames(0));
  // Values are grouped by column, not by row: three ids, three customers, and so on. The stored
  // 3.0 prints as 3, NULL as null, and the paid values 1, 0, 1 as true, false, true.
  EXPECT_EQ(json::Minify(f["data"]["values"]),
            R"([[1,2,3],["ann","bob","cy"],[12.5,3,null],[true,false,true]])");

  // The asynchronous flow: started, then polled until the rows arrive.
  const std::string q =
      R"({"refId":"A","format":1,"rawSql":"SELECT count(*) AS n FROM orders","meta":{"queryFlow":"async"}})";
  auto started = Query(q);
  ASSERT_EQ(started.error(), "");
  element custom = parser_.parse(started.frames(0))["schema"]["meta"]["custom"];
  EXPECT_EQ(std::string_view(custom["status"]), "started");
  // The ID is copied because the next parse with parser_ invalidates the elements and string views
  // of this document.
  std::string id = std::string(std::string_view(custom["queryID"]));
  std::string with_id =
      absl::StrReplaceAll(q, {{R"("refId":"A")", R"("refId":"A","queryID":")" + id + "\""}});
  std::string status;
  // At most 50 polls with 100 ms after each unfinished one, so about 5 seconds of sleeping plus
  // the calls. Running out leaves another status, which the final check reports.
  for (int i = 0; i < 50 && status != "finished"; ++i) {
    auto r = Query(with_id);
    ASSERT_EQ(r.error(), "");
    element g = parser_.parse(r.frames(0));
    status = std::string(std::string_view(g["schema"]["meta"]["custom"]["status"]));
    if (status == "finished") {
      EXPECT_EQ(json::Minify(g["data"]["values"]), "[[3]]");
    } else {
      usleep(100000);
    }
  }
  EXPECT_EQ(status, "finished");
}

}  // namespace
}  // namespace tv::host
