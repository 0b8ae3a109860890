// Whole-process test of the standalone debug mode: a server started by hand with -standalone,
// reached through its address and pid files by a copy started the way the host does it, and by
// the plugin-host command line.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "process.h"
#include "requests.h"
#include "tests/test_paths.h"

extern char** environ;

namespace tv::host {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr char kID[] = "tv-http-test-plugin";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A plugin directory holding a private copy of the plugin and its manifest, so that stopping
// other copies can only ever reach processes of this test.
class PluginDir {
 public:
  PluginDir() {
    char tmpl[] = "/tmp/standalone-e2eXXXXXX";
    root_ = mkdtemp(tmpl);
    dir_ = root_ + "/plugin";
    fs::create_directories(dir_);
    fs::copy_file(tv::testpaths::Build("tests/e2e/tracing/tv-http-test-plugin"), exe());
    std::ofstream(dir_ + "/plugin.json")
        << R"({"id":")" << kID << R"(","executable":")" << kID << R"("})";
  }
  ~PluginDir() { fs::remove_all(root_); }
  std::string exe() const { return dir_ + "/" + kID; }
  const std::string& dir() const { return dir_; }
  std::string log() const { return root_ + "/server.log"; }

 private:
  std::string root_, dir_;
};

// Starts the server copy with -standalone, its output going to a log file.
pid_t StartServer(const PluginDir& d) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, d.log().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, d.log().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::string exe = d.exe(), flag = "-standalone";
  char* argv[] = {exe.data(), flag.data(), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

TEST(StandaloneE2ETest, HostReachesTheServerThroughTheFilesAndSigtermCleansUp) {
  PluginDir d;
  pid_t server = StartServer(d);
  const std::string address_file = d.dir() + "/standalone.txt", pid_file = d.dir() + "/pid.txt";
  // The server writes its files once it listens, after it has stopped any older copy: from then
  // on a client copy that finds them is served and never stopped by the server's start.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(fs::exists(pid_file) && !ReadFile(pid_file).empty()) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(pid_file)) << ReadFile(d.log());
  EXPECT_EQ(ReadFile(pid_file), std::to_string(server));
  EXPECT_THAT(ReadFile(address_file), ::testing::MatchesRegex(":[0-9]+"));
  for (const auto& f : {address_file, pid_file}) {
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }

  // The command line: the copy it starts points it at the server, which answers.
  ProcessOptions cli;
  cli.executable = tv::testpaths::Build("tools/host/plugin-host");
  cli.args = {d.exe(), "metrics"};
  auto r = host::Run(cli, Millis(60000));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->exit_code, 0) << r->stderr_text;
  EXPECT_THAT(r->stdout_text, HasSubstr("grpc_server_started_total"));

  // The library: a query answered by the server through the client copy's handshake.
  ProcessOptions o;
  o.executable = d.exe();
  o.allow_standalone = true;
  auto p = PluginProcess::Start(o);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ((*p)->handshake().network, "tcp");
  EXPECT_EQ((*p)->handshake().address, ReadFile(address_file));
  ContextOptions c;
  c.plugin_id = kID;
  c.data_source.emplace();
  auto q = QueryFromJSON(R"({"refId":"A"})", 0, 1700000000000);
  ASSERT_TRUE(q.ok());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  pluginv2::QueryDataResponse resp;
  grpc::Status st = (*p)->Data().QueryData(
      &ctx, BuildQueryDataRequest(BuildPluginContext(c), {*q}, pluginv2::JSON), &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.responses().at("A").frames_size(), 1);

  // SIGTERM: the server removes both files, stops the other copies (the client copy) and exits 0.
  ASSERT_EQ(kill(server, SIGTERM), 0);
  EXPECT_EQ(WaitExit(server, std::chrono::seconds(20)), 0) << ReadFile(d.log());
  EXPECT_FALSE(fs::exists(address_file));
  EXPECT_FALSE(fs::exists(pid_file));
  auto client_exit = (*p)->Wait(Millis(10000));
  ASSERT_TRUE(client_exit.ok()) << client_exit.error().Text();
  EXPECT_EQ(*client_exit, 128 + SIGKILL);
  std::string log = ReadFile(d.log());
  EXPECT_THAT(log, HasSubstr("Creating standalone address and pid files"));
  EXPECT_THAT(log, HasSubstr("Cleaning up standalone address and pid files"));
  EXPECT_THAT(log, HasSubstr("Killing process: " + std::to_string((*p)->pid())));
}

TEST(StandaloneE2ETest, StaleServerFallsBackToNormalServing) {
  PluginDir d;
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  std::ofstream(d.dir() + "/standalone.txt") << ":1";
  std::ofstream(d.dir() + "/pid.txt") << gone;
  ProcessOptions o;
  o.executable = d.exe();
  o.allow_standalone = true;
  auto p = PluginProcess::Start(o);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ((*p)->handshake().network, "unix");
  EXPECT_TRUE((*p)->WaitForStderr("Error: standalone server is not running", Millis(5000)))
      << (*p)->Stderr();
  auto code = (*p)->Shutdown();
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 0);
}

TEST(StandaloneE2ETest, WithoutManifestTheFlagFallsBackToNormalServing) {
  PluginDir d;
  fs::remove(d.dir() + "/plugin.json");
  ProcessOptions o;
  o.executable = d.exe();
  o.args = {"-standalone"};
  auto p = PluginProcess::Start(o);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  EXPECT_EQ((*p)->handshake().network, "unix");
  EXPECT_TRUE((*p)->WaitForStderr(
      std::string("Error: plugin directory not found for plugin ID: ") + kID, Millis(5000)))
      << (*p)->Stderr();
  EXPECT_FALSE(fs::exists(d.dir() + "/standalone.txt"));
  auto code = (*p)->Shutdown();
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 0);
}

}  // namespace
}  // namespace tv::host
