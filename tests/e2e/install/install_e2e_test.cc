// The plugin directory that `cmake --install` lays out: the manifest's keys and their agreement
// with the executable's -version and -buildinfo, and the installed copy started from its
// directory by plugin-host and in standalone server mode (which finds the installed manifest).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "process.h"
#include "simdjson.h"
#include "tests/test_paths.h"

// Each test works on its own installation: the fixture runs the install step into a temporary
// prefix, keeps the plugin directory in dir_, and deletes the prefix afterwards. Programs that
// finish by themselves go through MustRun, which collects their exit code and output. The
// standalone server keeps running, so its test spawns it directly with this environment, learns
// from the pid file that it is up, and stops it with a signal. The manifest test instead compares
// the installed files with what the executable prints.
extern char** environ;

namespace tv::host {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The plugin's id is also the name of the installed directory and of the executable in it.
constexpr char kID[] = "tavolin-athena-datasource";

// A file that cannot be opened reads as empty text, which lets the server test poll for one that
// does not exist yet.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// When Run reports an error the test is marked failed and exit code -1 is returned, so a caller's
// check for 0 fails as well.
RunResult MustRun(const std::string& exe, std::vector<std::string> args) {
  ProcessOptions o;
  o.executable = exe;
  o.args = std::move(args);
  auto r = Run(o, Millis(120000));
  EXPECT_TRUE(r.ok()) << exe << ": " << r.error().Text();
  return r.ok() ? *r : RunResult{-1, "", ""};
}

// The plugin installed into a fresh prefix, removed at the end.
class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/install-e2eXXXXXX";
    prefix_ = mkdtemp(tmpl);
    RunResult r = MustRun(testpaths::kCMake, {"--install", testpaths::kBuildDir, "--prefix",
                                              prefix_, "--component", "plugin"});
    // A fatal failure here skips the test body, but TearDown still runs and removes the prefix.
    ASSERT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
    dir_ = prefix_ + "/" + kID;
  }
  void TearDown() override { fs::remove_all(prefix_); }

  std::string prefix_, dir_;
};

TEST_F(Installed, ManifestDescribesTheExecutableBesideIt) {
  for (const char* f : {"plugin.json", kID, "README.md", "docs/configuration.md"}) {
    EXPECT_TRUE(fs::is_regular_file(dir_ + "/" + f)) << f;
  }
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/" + kID).c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);

  const std::string text = ReadText(dir_ + "/plugin.json");
  // Byte for byte the build tree's manifest: installing must not rewrite it.
  EXPECT_EQ(text, ReadText(testpaths::Build("src/plugin.json")));
  simdjson::dom::parser parser;
  simdjson::dom::object m;
  ASSERT_EQ(parser.parse(text).get_object().get(m), simdjson::SUCCESS) << text;
  // A missing key or a value of another type becomes a marker text, so the comparison below fails
  // and shows it instead of throwing.
  auto str = [](simdjson::simdjson_result<simdjson::dom::element> v) {
    std::string_view s;
    return v.get_string().get(s) ? std::string("<not a text>") : std::string(s);
  };
  // True only for a boolean true; a missing key counts as false.
  auto flag = [](simdjson::simdjson_result<simdjson::dom::element> v) {
    bool b = false;
    return !v.get_bool().get(b) && b;
  };
  EXPECT_EQ(str(m["id"]), kID);
  EXPECT_EQ(str(m["type"]), "datasource");
  EXPECT_THAT(str(m["name"]), HasSubstr("Athena"));
  EXPECT_TRUE(flag(m["backend"]));
  EXPECT_TRUE(flag(m["alerting"]));
  EXPECT_EQ(str(m["executable"]), kID);
  EXPECT_THAT(str(m["info"]["description"]), HasSubstr("Athena"));
  EXPECT_THAT(str(m["dependencies"]["tavolinDependency"]),
              MatchesRegex(">=[0-9]+\\.[0-9]+\\.[0-9]+"));
  simdjson::dom::array keywords, links;
  ASSERT_EQ(m["info"]["keywords"].get_array().get(keywords), simdjson::SUCCESS);
  EXPECT_GT(keywords.size(), 0u);
  for (auto k : keywords) EXPECT_TRUE(k.is_string());
  EXPECT_EQ(m["info"]["links"].get_array().get(links), simdjson::SUCCESS);

  // One version and one build time: what the installed executable reports about itself.
  const std::string exe = dir_ + "/" + kID;
  RunResult version = MustRun(exe, {"-version"});
  EXPECT_EQ(version.exit_code, 0) << version.stderr_text;
  EXPECT_EQ(str(m["info"]["version"]) + "\n", version.stdout_text);
  RunResult build = MustRun(exe, {"-buildinfo"});
  ASSERT_EQ(build.exit_code, 0) << build.stderr_text;
  // A second parser, because m points into the first one's document and parsing again there would
  // invalidate it.
  simdjson::dom::parser bp;
  simdjson::dom::object info;
  ASSERT_EQ(bp.parse(build.stdout_text).get_object().get(info), simdjson::SUCCESS);
  int64_t ms = 0;
  ASSERT_EQ(info["time"].get_int64().get(ms), simdjson::SUCCESS) << build.stdout_text;
  // The day is taken in UTC: 86399999 ms is still the epoch day and 86400000 the next, whatever
  // the machine's time zone.
  EXPECT_EQ(str(m["info"]["updated"]),
            absl::FormatTime("%Y-%m-%d", absl::FromUnixMillis(ms), absl::UTCTimeZone()));
  EXPECT_EQ(str(info["version"]), str(m["info"]["version"]));
  EXPECT_EQ(str(info["pluginID"]), kID);
}

// The host's way in: plugin-host given the directory runs the executable the manifest names.
TEST_F(Installed, HostRunsThePluginFromItsDirectory) {
  RunResult r = MustRun(testpaths::Build("tools/host/plugin-host"), {dir_, "metrics"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_THAT(r.stdout_text, HasSubstr("grpc_server_started_total"));
}

// The standalone debug server finds the installed manifest beside its executable, writes its
// address and pid files there and removes them when stopped.
TEST_F(Installed, StandaloneServerUsesTheInstalledDirectory) {
  const std::string exe = dir_ + "/" + kID, log = prefix_ + "/server.log";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Output and error are opened separately on one file; O_APPEND keeps them from overwriting each
  // other.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::string arg0 = exe, flag = "-standalone";
  char* argv[] = {arg0.data(), flag.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);

  const std::string pid_file = dir_ + "/pid.txt";
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ReadText(pid_file).empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(ReadText(pid_file), std::to_string(pid)) << ReadText(log);
  EXPECT_THAT(ReadText(dir_ + "/standalone.txt"), MatchesRegex(":[0-9]+"));

  kill(pid, SIGTERM);
  int status = 0;
  until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // With WNOHANG, waitpid returns 0 while the server runs; once it has exited, the call reaps it
  // and fills in status.
  while (waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A reaped process no longer answers signal 0, so success means the wait ran out. The kill and
  // the blocking wait keep the server from outliving the test.
  if (kill(pid, 0) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "the standalone server did not stop on SIGTERM: " << ReadText(log);
  }
  // Death by an unhandled SIGTERM would not count as WIFEXITED, so the server must catch the
  // signal and return 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadText(log);
  EXPECT_FALSE(fs::exists(pid_file));
  EXPECT_FALSE(fs::exists(dir_ + "/standalone.txt"));
}

}  // namespace
}  // namespace tv::host
