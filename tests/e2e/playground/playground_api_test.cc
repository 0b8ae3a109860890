// plugin-host serve's JSON interface and request checks, against a stand-in plugin that serves
// only the controller: settings changes (secrets write-only, the settings file rewritten only
// with -save), input it refuses, and a plugin call that fails as a call.
#include "playground_api.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/fd_io.h"
#include "core/json_read.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "playground_server.h"
#include "tests/test_paths.h"

namespace tv::host {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The tests work at two levels. The host and origin checks, the argument parser and the settings
// file rewrite are called directly as functions. Everything else goes through
// PlaygroundAPI::Handle with a method, a call name and a body, and looks at the status and JSON
// text that come back. For that the fixture supplies a running plugin process, a settings file
// with two secrets and the options read from it. The effect of a PUT is then followed through its
// answer, a later GET and the file on disk.
TEST(PlaygroundChecksTest, HostAndOrigin) {
  struct Case {
    std::string value;
    bool host, origin;
  } cases[] = {
      {"127.0.0.1:8080", true, false},
      {"localhost:8080", true, false},
      {"http://127.0.0.1:8080", false, true},
      {"http://localhost:8080", false, true},
      {"127.0.0.1:8081", false, false},
      {"127.0.0.1", false, false},
      {"evil.example:8080", false, false},
      {"https://127.0.0.1:8080", false, false},
      {"http://127.0.0.1:8080.evil.example", false, false},
      {"null", false, false},
      {"", false, false},
  };
  // Each value goes through both checks. A host has no scheme and an origin must have one, so no
  // row passes both. The row that only begins like an accepted origin shows that comparing a
  // prefix would not be enough.
  for (const Case& c : cases) {
    EXPECT_EQ(PlaygroundHostAllowed(c.value, 8080), c.host) << c.value;
    EXPECT_EQ(PlaygroundOriginAllowed(c.value, 8080), c.origin) << c.value;
  }
}

TEST(PlaygroundChecksTest, ServeArguments) {
  // Flags are taken with one dash or two, and 0 is a valid port.
  auto o = ParsePlaygroundArgs({"-port", "0", "--save", "-page", "/p"});
  ASSERT_TRUE(o.ok()) << o.error().Text();
  EXPECT_EQ(o->port, 0);
  EXPECT_TRUE(o->save);
  EXPECT_EQ(o->page_dir, "/p");
  // In turn: a missing value, a value that is no number, one above 65535, one below 0, and an
  // unknown flag.
  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
           {"-port"}, {"-port", "x"}, {"-port", "70000"}, {"-port", "-1"}, {"-token", "t"}}) {
    EXPECT_FALSE(ParsePlaygroundArgs(bad).ok()) << bad[0];
  }
}

TEST(PlaygroundSettingsFileTest, RewriteKeepsWhatItDoesNotChange) {
  DataSourceOptions ds;
  ds.json_data = R"({"authType":"keys","pricePerTB":2.5})";
  // The quote inside the secret makes the rewrite prove that it escapes values.
  ds.decrypted_secure_json_data = {{"accessKey", "AK"}, {"secretKey", "S\"K"}};
  ds.last_updated_ms = 1700000000000;
  // The keys are spelled in unusual case on purpose: the rewrite has to find them regardless of
  // case and replace them, not add a second key beside the old one.
  auto out = RewriteSettingsFile(
      R"({"pluginId":"p","DataSource":{"uid":"u","JSONDATA":"{}","lastUpdatedMS":5,"extra":[1,{}]},"user":{"login":"a"}})",
      ds);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  // The file reads back through the settings reader with the new values and the old rest.
  auto back = ContextOptionsFromJSON(*out);
  ASSERT_TRUE(back.ok()) << back.error().Text() << "\n" << *out;
  EXPECT_EQ(back->plugin_id, "p");
  ASSERT_TRUE(back->user.has_value());
  EXPECT_EQ(back->user->login, "a");
  ASSERT_TRUE(back->data_source.has_value());
  EXPECT_EQ(back->data_source->uid, "u");
  EXPECT_EQ(back->data_source->json_data, ds.json_data);
  EXPECT_EQ(back->data_source->decrypted_secure_json_data, ds.decrypted_secure_json_data);
  EXPECT_EQ(back->data_source->last_updated_ms, ds.last_updated_ms);
  // A key the rewrite does not know keeps its value and is laid out again with two spaces per
  // level: the array's elements are three levels deep, hence six spaces, and an empty object stays
  // on one line.
  EXPECT_THAT(*out, HasSubstr("\"extra\": [\n      1,\n      {}\n    ]"));
  EXPECT_THAT(*out, Not(HasSubstr("JSONDATA")));

  // A file without a data source gets one; one that is not an object is refused.
  auto added = RewriteSettingsFile(R"({"orgId":3})", ds);
  ASSERT_TRUE(added.ok());
  auto added_back = ContextOptionsFromJSON(*added);
  ASSERT_TRUE(added_back.ok() && added_back->data_source.has_value());
  EXPECT_EQ(added_back->org_id, 3);
  EXPECT_EQ(added_back->data_source->json_data, ds.json_data);
  // Valid JSON of the wrong kind and text that is not JSON both come back as errors.
  EXPECT_FALSE(RewriteSettingsFile("[1]", ds).ok());
  EXPECT_FALSE(RewriteSettingsFile("{", ds).ok());
}

// Each test gets a fresh plugin process and a directory holding only the settings file; original_
// keeps the file's exact text for comparison.
class PlaygroundAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProcessOptions o;
    o.executable = tv::testpaths::Build("tests/e2e/e2e_stub_plugin");
    auto p = PluginProcess::Start(o);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    plugin_ = std::move(p).value();
    // The process id keeps test programs that run at the same time out of each other's directory.
    dir_ = ::testing::TempDir() + "playground-api-" + std::to_string(getpid());
    std::filesystem::create_directories(dir_);
    file_ = dir_ + "/settings.json";
    original_ =
        R"({"dataSource": {"uid": "ds", "jsonData": {"authType": "keys"},
            "decryptedSecureJsonData": {"accessKey": "AKID", "secretKey": "top-secret"}}})";
    std::ofstream(file_) << original_;
    ::chmod(file_.c_str(), 0600);
    auto s = ContextOptionsFromJSON(original_);
    ASSERT_TRUE(s.ok());
    settings_ = *s;
  }
  void TearDown() override {
    // plugin_ is still null when SetUp stopped at a failed start, and TearDown runs even then.
    if (plugin_) (void)plugin_->Shutdown();
    std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<PluginProcess> plugin_;
  std::string dir_, file_, original_;
  ContextOptions settings_;
};

TEST_F(PlaygroundAPITest, SettingsChangesWithoutSave) {
  // The file's path is passed although saving is off, so the test can show that the file stays as
  // it was.
  PlaygroundAPI api(*plugin_, settings_, file_, /*save=*/false, std::chrono::seconds(5));
  APIResponse got = api.Handle("GET", "settings", "");
  ASSERT_EQ(got.status, 200) << got.json;
  EXPECT_THAT(got.json, Not(HasSubstr("top-secret")));
  // Secrets are reported by name only, with true for each one that is set.
  EXPECT_THAT(got.json, HasSubstr(R"("secureJsonFields":{"accessKey":true,"secretKey":true})"));
  EXPECT_THAT(got.json, HasSubstr(R"("lastUpdatedMS":0)"));

  // jsonData is replaced as a whole, while secrets are changed one by one: a text sets or adds a
  // secret, and null removes it.
  APIResponse put = api.Handle("PUT", "settings",
                               R"({"jsonData": {"authType": "keys", "pricePerTB": 0},
          "secureJsonData": {"secretKey": "new-secret", "accessKey": null, "sessionToken": "t"}})");
  ASSERT_EQ(put.status, 200) << put.json;
  EXPECT_THAT(put.json, Not(HasSubstr("new-secret")));
  EXPECT_THAT(put.json, HasSubstr(R"("secureJsonFields":{"secretKey":true,"sessionToken":true})"));
  EXPECT_THAT(put.json, HasSubstr(R"("jsonData":{"authType":"keys","pricePerTB":0})"));
  EXPECT_THAT(put.json, Not(HasSubstr(R"("lastUpdatedMS":0)")));
  EXPECT_EQ(ReadFile(file_).value(), original_);  // left alone without -save

  // Two changes in the same millisecond are still two instances.
  simdjson::dom::parser parser;
  // Returns a plain number, so parsing the next answer with the same parser does no harm.
  auto updated = [&](const std::string& json) {
    auto doc = json::Parse(parser, json);
    return doc.value()["dataSource"]["lastUpdatedMS"].get_int64().value();
  };
  int64_t first = updated(put.json);
  int64_t second = updated(api.Handle("PUT", "settings", "{}").json);
  // The stamp must rise strictly: if both changes fall in millisecond 1000, the second still has
  // to report 1001 or more. Even an empty change counts.
  EXPECT_GT(second, first);
}

TEST_F(PlaygroundAPITest, SettingsSavedWithSave) {
  PlaygroundAPI api(*plugin_, settings_, file_, /*save=*/true, std::chrono::seconds(5));
  APIResponse put = api.Handle("PUT", "settings",
                               R"({"jsonData": {"authType": "keys", "database": "demo"},
                                   "secureJsonData": {"secretKey": "new-secret"}})");
  ASSERT_EQ(put.status, 200) << put.json;
  auto saved = ContextOptionsFromJSON(ReadFile(file_).value());
  ASSERT_TRUE(saved.ok()) << saved.error().Text();
  EXPECT_EQ(saved->data_source->uid, "ds");
  EXPECT_EQ(saved->data_source->json_data, R"({"authType":"keys","database":"demo"})");
  EXPECT_EQ(saved->data_source->decrypted_secure_json_data.at("secretKey"), "new-secret");
  // The body did not name accessKey, so its old value is kept.
  EXPECT_EQ(saved->data_source->decrypted_secure_json_data.at("accessKey"), "AKID");
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // Saving must not widen the file's permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);  // no leftovers

  // A settings file that can no longer be written: the change is refused and not applied.
  std::filesystem::remove(file_);
  // A directory in the file's place makes writing fail even for root, whom permission bits would
  // not stop.
  std::filesystem::create_directory(file_);
  APIResponse refused = api.Handle("PUT", "settings", R"({"jsonData": {"authType": "default"}})");
  EXPECT_EQ(refused.status, 500);
  EXPECT_THAT(refused.json, HasSubstr("not saved"));
  // The GET still shows the earlier saved change, so the refused one did not reach the settings in
  // memory either.
  EXPECT_THAT(api.Handle("GET", "settings", "").json, HasSubstr(R"("database":"demo")"));
}

TEST_F(PlaygroundAPITest, RefusedInputAndFailedCalls) {
  PlaygroundAPI api(*plugin_, settings_, "", /*save=*/false, std::chrono::seconds(5));
  // error is searched for in the raw JSON answer, which is why some expected texts contain escaped
  // quotes.
  struct Case {
    std::string method, name, body;
    int status;
    std::string error;
  } cases[] = {
      {"PUT", "settings", "not json", 400, "not valid JSON"},
      {"PUT", "settings", R"({"jsonData": "{}"})", 400, "must be a JSON object"},
      {"PUT", "settings", R"({"secureJsonData": {"k": 1}})", 400, "must be a text or null"},
      {"POST", "settings", "{}", 405, "GET or PUT"},
      {"GET", "query", "", 405, "takes POST"},
      {"POST", "nothing", "{}", 404, "no such call"},
      {"POST", "query", R"({"queries": []})", 400, "list of query objects"},
      {"POST", "query", R"({"queries": [{"rawSql": "x"}], "format": "csv"})", 400,
       R"(\"format\" must be)"},
      {"POST", "query", R"({"queries": [{"timeRange": {"from": "yesterday"}}]})", 400, "query 1"},
      {"POST", "async/status", R"({"query": {"rawSql": "x"}})", 400, R"(\"queryID\" is missing)"},
      {"POST", "async/start", R"({"query": 1})", 400, "must be a query object"},
      {"POST", "async/cancel", "{}", 400, R"(\"queryID\" is missing)"},
      {"POST", "resource", R"({"body": "{}"})", 400, R"(\"path\" is missing)"},
      // The stand-in serves none of the plugin's services: each call fails as a call.
      {"POST", "health", "", 502, "UNIMPLEMENTED"},
      {"POST", "query", R"({"queries": [{"rawSql": "x"}]})", 502, "UNIMPLEMENTED"},
      {"POST", "async/start", R"({"query": {"rawSql": "x"}})", 502, "UNIMPLEMENTED"},
      {"POST", "resource", R"({"path": "/tables", "body": {"table": "t"}})", 502, "UNIMPLEMENTED"},
  };
  // The 400 rows must be refused before the plugin is asked, since this plugin would turn them
  // into 502.
  for (const Case& c : cases) {
    APIResponse r = api.Handle(c.method, c.name, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.name << " " << c.body << ": " << r.json;
    EXPECT_THAT(r.json, HasSubstr(c.error)) << c.method << " " << c.name << " " << c.body;
  }
}

}  // namespace
}  // namespace tv::host
