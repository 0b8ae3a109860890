// The standalone checks, files and the stopping of other copies, on private temporary
// directories.
#include "sdk/backend/standalone/standalone.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

extern char** environ;

namespace tv::standalone {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/standaloneXXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  void Write(const std::string& rel, const std::string& content) const {
    fs::create_directories(fs::path(*this / rel).parent_path());
    std::ofstream(*this / rel) << content;
  }

 private:
  std::string path_;
};

// Everything written to a file descriptor (standard output or error) while it lives: the
// descriptor points at an unlinked temporary file until Take() (or destruction) puts it back.
// Buffered C and C++ streams are flushed first, so their text lands where it was written.
class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd) {
    Flush();
    char tmpl[] = "/tmp/fdcaptureXXXXXX";
    file_ = mkstemp(tmpl);
    if (file_ >= 0) unlink(tmpl);
    saved_ = dup(fd_);
    if (file_ < 0 || saved_ < 0 || dup2(file_, fd_) < 0) {
      ADD_FAILURE() << "cannot capture fd " << fd;
    }
  }
  ~FdCapture() {
    Restore();
    if (file_ >= 0) close(file_);
  }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  // Stops capturing and returns what was written.
  std::string Take() {
    Restore();
    std::string out;
    if (file_ < 0) return out;
    char buf[4096];
    ssize_t n;
    lseek(file_, 0, SEEK_SET);
    while ((n = read(file_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  static void Flush() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
  }
  void Restore() {
    if (saved_ < 0) return;
    Flush();
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
  }

  int fd_;
  int file_ = -1;
  int saved_ = -1;
};

// Sets (or removes, with nullopt) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
      setenv(name_.c_str(), value->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

pid_t Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
  return pid;
}

// Reaps pid within the timeout; returns the wait status or -1.
int Reap(pid_t pid, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

const char kID[] = "acme-test-datasource";

TEST(StandaloneTest, AddressVariableName) {
  EXPECT_EQ(AddressEnvName("tavolin-athena-datasource"),
            "TV_PLUGIN_GRPC_ADDRESS_TAVOLIN_ATHENA_DATASOURCE");
}

TEST(StandaloneTest, FindPluginDirSearchesBelowTheExecutable) {
  TempDir d;
  d.Write("a/plugin.json", R"({"id":"other-plugin"})");
  d.Write("b/x/plugin.json", R"({"id":"acme-test-datasource"})");
  d.Write("c/plugin.json", R"({"id":"acme-test-datasource"})");
  d.Write("bad/plugin.json", "{not json");
  auto found = FindPluginDir(d / "exe", kID);
  ASSERT_TRUE(found.ok()) << found.error().Text();
  EXPECT_EQ(*found, d / "b/x");  // the first in lexical walk order

  // An executable in "pkg" searches from the parent; a "dist" folder there narrows the search.
  auto from_pkg = FindPluginDir(d / "pkg/exe", kID);
  ASSERT_TRUE(from_pkg.ok());
  EXPECT_EQ(*from_pkg, d / "b/x");
  d.Write("dist/plugin.json", R"({"id":"acme-test-datasource","executable":"exe"})");
  auto from_dist = FindPluginDir(d / "pkg/exe", kID);
  ASSERT_TRUE(from_dist.ok());
  EXPECT_EQ(*from_dist, d / "dist");

  auto none = FindPluginDir(d / "exe", "missing-id");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
}

TEST(StandaloneTest, ClientModeChecks) {
  const std::string var = AddressEnvName(kID);
  struct Case {
    const char* name;
    std::optional<std::string> env, address_file, pid_file;
    bool enabled;
    std::string address;
    std::string message;  // printed on standard error ("" = nothing)
  };
  const std::string dead_pid = [] {
    pid_t p = Spawn({"/bin/true"});
    Reap(p, std::chrono::seconds(5));
    return std::to_string(p);
  }();
  const std::string own_pid = std::to_string(getpid());
  Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, std::nullopt, false, "", ""},
      {"empty file", std::nullopt, "", std::nullopt, false, "", ""},
      {"file without pid", std::nullopt, " :50051\n", std::nullopt, true, ":50051", ""},
      {"empty pid", std::nullopt, ":50051", "", true, ":50051", ""},
      {"running server", std::nullopt, ":50051", own_pid, true, ":50051", ""},
      {"ended server", std::nullopt, ":50051", dead_pid, false, "",
       "Error: standalone server is not running"},
      {"bad pid", std::nullopt, ":50051", "12ab", false, "", "Error: could not parse pid: "},
      {"variable wins", ":6000", ":50051", std::nullopt, true, ":6000", ""},
      {"empty variable", "", ":50051", std::nullopt, false, "", "Error: address is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    if (c.address_file) d.Write("standalone.txt", *c.address_file);
    if (c.pid_file) d.Write("pid.txt", *c.pid_file);
    ScopedEnv env(var, c.env);
    FdCapture capture(STDERR_FILENO);
    ClientSettings s = ClientModeEnabledIn(kID, d.path());
    std::string err = capture.Take();
    EXPECT_EQ(s.enabled, c.enabled);
    EXPECT_EQ(s.address, c.address);
    if (c.message.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_THAT(err, HasSubstr(c.message));
    }
  }
}

TEST(StandaloneTest, FilesAreWrittenPrivatelyAndRemoved) {
  TempDir d;
  ASSERT_FALSE(WriteFiles(d.path(), ":4242", 1234));
  for (const char* f : {"standalone.txt", "pid.txt"}) {
    struct stat st;
    ASSERT_EQ(stat((d / f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  std::ifstream a(d / "standalone.txt"), p(d / "pid.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), ":4242");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(p), {}), "1234");
  RemoveFiles(d.path());
  RemoveFiles(d.path());  // missing files are no error
  EXPECT_FALSE(fs::exists(d / "standalone.txt"));
  EXPECT_FALSE(fs::exists(d / "pid.txt"));

  auto err = WriteFiles(d / "missing-dir", ":1", 1);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("create standalone address file: "));
}

TEST(StandaloneTest, StopWithoutExecutableInManifest) {
  struct Case {
    const char* name;
    std::optional<std::string> root, nested;
  } cases[] = {
      {"no manifest", std::nullopt, std::nullopt},
      {"root without executable", R"({"id":"x"})", std::nullopt},
      {"nested without ../", std::nullopt, R"({"executable":"tavolin-athena-datasource"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    if (c.root) d.Write("plugin.json", *c.root);
    if (c.nested) d.Write("datasource/plugin.json", *c.nested);
    FdCapture out(STDOUT_FILENO);
    StopOtherCopies(d.path());
    EXPECT_EQ(out.Take(), "missing executable in plugin.json (standalone)\n");
  }
}

TEST(StandaloneTest, StopKillsOnlyCopiesOfTheExecutable) {
  TempDir d;
  // A copy of sleep stands in for another copy of the plugin; a shell whose command line names
  // the same executable is not one and must survive.
  fs::copy_file("/bin/sleep", d / "acme_plugin");
  fs::permissions(d / "acme_plugin", fs::perms::owner_all);
  d.Write("datasource/plugin.json", R"({"executable":"../acme_plugin"})");
  pid_t copy = Spawn({d / "acme_plugin", "30"});
  pid_t decoy = Spawn({"/bin/sh", "-c", "sleep 30; : " + d / "acme_plugin"});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  FdCapture capture(STDERR_FILENO);
  StopOtherCopies(d.path());
  std::string err = capture.Take();
  int status = Reap(copy, std::chrono::seconds(5));
  ASSERT_NE(status, -1) << "the copy was not stopped; " << err;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_THAT(err, HasSubstr("Killing process: " + std::to_string(copy)));
  EXPECT_EQ(Reap(decoy, std::chrono::milliseconds(200)), -1) << "the decoy was stopped";
  kill(decoy, SIGKILL);
  Reap(decoy, std::chrono::seconds(5));
}

TEST(StandaloneTest, PgrepWithoutMatchesIsReported) {
  TempDir d;
  d.Write("plugin.json", R"({"executable":"no-such-plugin-executable-xyz"})");
  FdCapture out(STDOUT_FILENO);
  StopOtherCopies(d.path());
  EXPECT_EQ(out.Take(), "error running pgrep: exit status 1 (no-such-plugin-executable-xyz)\n");
}

}  // namespace
}  // namespace tv::standalone
