/*
 * Lets a plugin run as a separately started server that a host-launched copy merely points to. The
 * server side finds the plugin directory, chooses an address, stops other copies and leaves
 * standalone.txt and pid.txt behind. The client side reads the address variable or those files,
 * checks that the recorded process is alive, and then announces the address on standard output
 * instead of serving. Both sides must agree on the directory, the two file names and the variable
 * name from AddressEnvName.
 */
#include "sdk/backend/standalone/standalone.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "core/fd_io.h"
#include "core/json_read.h"
#include "core/text.h"
#include "sdk/log/log.h"

extern char** environ;

namespace tv::standalone {

namespace {

// Off until SetStandaloneFlag is called, which has to happen before ServerModeEnabled reads it.
std::atomic<bool> g_flag{false};

// Formats local time. The result with its terminator must fit in 64 bytes, since strftime leaves
// the buffer unspecified when it doesn't.
std::string Now(const char* fmt) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

// "/a/b" gives "/a", "/b" gives "/", and a bare "b" gives ".", so the result can always be opened
// or joined.
std::string Dir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string Base(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An empty first part yields the second unchanged, so a relative path doesn't turn into an
// absolute one.
std::string Join(const std::string& a, const std::string& b) {
  if (a.empty() || a.back() == '/') return a + b;
  return a + "/" + b;
}

bool IsDir(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True when err says that a file does not exist.
bool IsNotExist(const Error& err) {
  const PathErrorPayload* p = As<PathErrorPayload>(err);
  return p != nullptr && p->err == ENOENT;
}

// The top-level text member `key` of a JSON object file; empty when absent or not text.
Result<std::string> ManifestText(const std::string& path, const char* key) {
  auto text = ReadFile(path);
  if (!text.ok()) return text.error();
  simdjson::dom::parser p;
  auto doc = json::Parse(p, *text);
  if (!doc.ok()) return Wrapf(doc.error(), "parse %s", path);
  if (!doc->is_object()) return Errorf("parse %s: not a JSON object", path);
  auto v = json::Field(doc->get_object().value(), key);
  if (!v || !v->is_string()) return std::string();
  return std::string(v->get_string().value());
}

// Walks the tree below dir in lexical order, without following symbolic links, for the first
// regular "plugin.json" whose "id" is plugin_id.
Result<std::string> Walk(const std::string& dir, const std::string& plugin_id, int depth) {
  // Bounds the recursion; a tree deeper than this counts as "not found" (empty text), not as an
  // error.
  if (depth > 64) return std::string();
  DIR* d = opendir(dir.c_str());
  if (!d) return Errorf("open %s: %s", dir, std::strerror(errno));
  // Names are collected and the directory closed before descending, so recursion doesn't hold one
  // open descriptor per level. Sorting makes the choice repeatable when several manifests carry
  // the same id.
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::string p = Join(dir, n);
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return Errorf("lstat %s: %s", p, std::strerror(errno));
    if (S_ISDIR(st.st_mode)) {
      auto found = Walk(p, plugin_id, depth + 1);
      // An error or a hit ends the whole walk; only an empty result moves on to the next sibling.
      if (!found.ok() || !found->empty()) return found;
    } else if (S_ISREG(st.st_mode) && n == "plugin.json") {
      auto id = ManifestText(p, "id");
      // A manifest that can't be read or parsed is passed over, so one broken file doesn't hide a
      // good one elsewhere. An empty id doesn't match even an empty plugin_id.
      if (id.ok() && !id->empty() && *id == plugin_id) return dir;
    }
  }
  return std::string();
}

// Binding to port 0 makes the kernel pick a port, and getsockname reads it back. The result has no
// host, for example ":40123"; the standalone server adds the loopback address when it listens.
Result<std::string> FreePortAddress() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("socket: %s", std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    close(fd);
    return Errorf("listen tcp localhost:0: %s", std::strerror(e));
  }
  close(fd);
  return ":" + std::to_string(ntohs(a.sin_port));
}

// Runs a program (looked up in PATH) without a shell and returns its standard output.
Result<std::string> RunCommand(const std::vector<std::string>& argv) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 places on descriptor 1
  // doesn't inherit the flag and stays open.
  if (pipe2(out, O_CLOEXEC) != 0) return Errorf("pipe: %s", std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  // posix_spawnp returns the error number itself, so rc and not errno goes into the message.
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write end, or the read loop below would never see end of file.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return Errorf("exec: %s: %s", Quote(argv[0]), std::strerror(rc));
  }
  std::string text;
  char buf[4096];
  // Output is drained before waiting: a child blocked on a full pipe would never exit, and waitpid
  // would hang.
  while (true) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A non-zero exit discards the output that was read. For pgrep this includes status 1, which
  // means that no process matched.
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return Errorf("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return Errorf("signal: %s", strsignal(WTERMSIG(status)));
  return text;
}

// The executable named by the plugin directory's manifest (see StopOtherCopies).
Result<std::string> ExecutableName(const std::string& dir) {
  auto name = ManifestText(Join(dir, "plugin.json"), "executable");
  if (!name.ok()) {
    // The nested manifest is consulted only when the root one can't be read or parsed, not when it
    // merely lacks the member. Its path is relative to the subdirectory, so "../app" becomes "app"
    // in the root.
    auto nested = ManifestText(Join(Join(dir, "datasource"), "plugin.json"), "executable");
    if (!nested.ok()) return nested.error();
    if (nested->empty()) return Error::New("plugin.json is missing: executable");
    if (nested->rfind("../", 0) != 0) {
      return Error::New("datasource should reference executable in root folder");
    }
    return nested->substr(3);
  }
  if (name->empty()) return Error::New("plugin.json is missing: executable");
  return *name;
}

// The files a copy of the plugin may run from: the named executable and its platform-suffixed
// form (name_os_arch) in the plugin directory.
std::vector<std::pair<dev_t, ino_t>> CandidateFiles(const std::string& dir,
                                                    const std::string& name) {
  // Files are identified by device and inode rather than by path, so a process started through a
  // link or another spelling of the path still matches.
  std::vector<std::pair<dev_t, ino_t>> out;
  std::string base = !name.empty() && name[0] == '/' ? name : Join(dir, name);
  std::vector<std::string> paths = {base};
  DIR* d = opendir(Dir(base).c_str());
  if (d) {
    // For "app" the prefix is "app_", which accepts "app_linux_amd64" but not "apple". What
    // follows the underscore isn't checked.
    std::string prefix = Base(base) + "_";
    while (struct dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.rfind(prefix, 0) == 0) paths.push_back(Join(Dir(base), n));
    }
    closedir(d);
  }
  for (const auto& p : paths) {
    struct stat st;
    if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.emplace_back(st.st_dev, st.st_ino);
  }
  return out;
}

// Following /proc/<pid>/exe reaches the file the process was started from. If the process has
// ended or its link can't be read, the answer is false and the process is left alone.
bool RunsFile(pid_t pid, const std::vector<std::pair<dev_t, ino_t>>& files) {
  struct stat st;
  std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  if (stat(exe.c_str(), &st) != 0) return false;
  return std::find(files.begin(), files.end(), std::make_pair(st.st_dev, st.st_ino)) != files.end();
}

}  // namespace

// "my-app" becomes TV_PLUGIN_GRPC_ADDRESS_MY_APP. Only dashes are replaced; other punctuation
// stays. Both modes look up this same name.
std::string AddressEnvName(const std::string& plugin_id) {
  std::string s = absl::AsciiStrToUpper(plugin_id);
  std::replace(s.begin(), s.end(), '-', '_');
  return "TV_PLUGIN_GRPC_ADDRESS_" + s;
}

void SetStandaloneFlag(bool on) { g_flag = on; }
bool StandaloneFlag() { return g_flag; }

void PrintLog(const std::string& msg) { WriteAll(2, Now("%Y/%m/%d %H:%M:%S ") + msg + "\n"); }

std::string ExecutablePath() {
  char buf[4096];
  // readlink adds no terminator, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

Result<std::string> FindPluginDir(const std::string& executable_path,
                                  const std::string& plugin_id) {
  // For "/p/pkg/app" the search starts at "/p", or at "/p/dist" when that directory exists.
  // Preferring dist keeps the walk out of the source tree beside it, which may hold a manifest
  // with the same id.
  std::string dir = Dir(executable_path);
  if (Base(dir) == "pkg") dir = Dir(dir);
  if (IsDir(Join(dir, "dist"))) dir = Join(dir, "dist");
  return Walk(dir, plugin_id, 0);
}

ServerSettings ServerModeEnabled(const std::string& plugin_id) {
  ServerSettings s;
  if (!StandaloneFlag()) return s;
  auto dir = FindPluginDir(ExecutablePath(), plugin_id);
  if (!dir.ok()) {
    PrintLog("findPluginDir error: " + dir.error().Text());
    dir = std::string();  // counts as not found
  }
  if (dir->empty()) {
    PrintLog("Error: plugin directory not found for plugin ID: " + plugin_id);
    return s;
  }
  // A variable that is set wins even when empty; GracefulStandaloneServe then rejects the empty
  // address.
  if (const char* env = std::getenv(AddressEnvName(plugin_id).c_str())) {
    s.address = env;
  } else {
    auto addr = FreePortAddress();
    if (!addr.ok()) {
      PrintLog("Error: " + Wrap(addr.error(), "get free port").Text());
      return s;
    }
    s.address = *addr;
  }
  s.dir = *dir;
  // Set last, so each earlier return reports the mode as off.
  s.enabled = true;
  return s;
}

ClientSettings ClientModeEnabled(const std::string& plugin_id) {
  return ClientModeEnabledIn(plugin_id, Dir(ExecutablePath()));
}

ClientSettings ClientModeEnabledIn(const std::string& plugin_id, const std::string& dir) {
  ClientSettings c;
  // Returns fresh settings, so an address already stored in c doesn't escape with a failed check.
  auto fail = [&](const Error& err) {
    PrintLog("Error: " + err.Text());
    return ClientSettings{};
  };
  if (const char* env = std::getenv(AddressEnvName(plugin_id).c_str())) {
    c.address = env;
  } else {
    auto text = ReadFile(Join(dir, "standalone.txt"));
    if (!text.ok()) {
      // A missing or blank file is the ordinary case of a plugin not run this way, so it turns the
      // mode off without printing anything.
      if (IsNotExist(text.error())) return ClientSettings{};
      return fail(Wrap(text.error(), "read standalone file"));
    }
    c.address = std::string(absl::StripAsciiWhitespace(*text));
    if (c.address.empty()) return ClientSettings{};
  }
  // Reached with an empty address only when the variable is set but empty, as the file branch has
  // already returned.
  if (c.address.empty()) return fail(Error::New("address is empty"));

  auto pid_text = ReadFile(Join(dir, "pid.txt"));
  // A missing pid file is accepted, since the address may come from the variable alone; the
  // liveness check is then skipped.
  if (!pid_text.ok() && !IsNotExist(pid_text.error()))
    return fail(Wrap(pid_text.error(), "read pid file"));
  std::string p = pid_text.ok() ? std::string(absl::StripAsciiWhitespace(*pid_text)) : "";
  if (!p.empty()) {
    int64_t pid;
    if (!absl::SimpleAtoi(p, &pid)) {
      return fail(Wrap(Errorf("parsing %s: invalid syntax", Quote(p)), "could not parse pid"));
    }
    // Signal 0 delivers nothing and only tests whether the process can be signalled. The range
    // check must come first: zero and negative values address process groups, and larger ones
    // wouldn't survive the cast.
    if (pid <= 0 || pid > INT32_MAX || kill(static_cast<pid_t>(pid), 0) != 0) {
      return fail(Error::New("standalone server is not running"));
    }
    c.pid = static_cast<pid_t>(pid);
  }
  c.enabled = true;
  return c;
}

// Works in two stages: pgrep proposes processes whose command line matches the name, then RunsFile
// keeps those actually running one of the plugin's files, sparing an editor or shell that only
// mentions it. Failures are printed and not returned. Exceptions are caught because the standalone
// server also calls this from a destructor, where an escaping one would end the process.
void StopOtherCopies(const std::string& dir) {
  try {
    auto name = ExecutableName(dir);
    if (!name.ok() || name->empty()) {
      WriteAll(1, "missing executable in plugin.json (standalone)\n");
      return;
    }
    // "--": a name that begins with a dash is still the pattern, not an option.
    auto out = RunCommand({"pgrep", "-f", "--", *name});
    if (!out.ok()) {
      WriteAll(1, "error running pgrep: " + out.error().Text() + " (" + *name + ")\n");
      return;
    }
    auto files = CandidateFiles(dir, *name);
    std::istringstream fields(*out);
    std::string field;
    while (fields >> field) {
      int64_t pid;
      if (!absl::SimpleAtoi(field, &pid) || pid <= 0 || pid > INT32_MAX) continue;
      // This process usually runs one of the candidate files too, so it has to be excluded by pid.
      if (pid == getpid() || !RunsFile(static_cast<pid_t>(pid), files)) continue;
      PrintLog("Killing process: " + std::to_string(pid));
      auto killed = RunCommand({"kill", "-9", std::to_string(pid)});
      if (!killed.ok()) PrintLog("Error: " + killed.error().Text());
    }
  } catch (const std::exception& e) {
    WriteAll(1, std::string("Error finding processes ") + e.what() + "\n");
  } catch (...) {
    WriteAll(1, "Error finding processes unknown fault\n");
  }
}

Error WriteFiles(const std::string& dir, const std::string& address, pid_t pid) {
  auto write_file = [](const std::string& path, const std::string& content) -> Error {
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link. The mode given
    // here applies only to a newly created file, so fchmod sets it on an existing one as well.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Errorf("open %s: %s", path, std::strerror(errno));
    Error err;
    if (fchmod(fd, 0600) != 0) err = Errorf("chmod %s: %s", path, std::strerror(errno));
    size_t off = 0;
    // write may accept only part of the data, so off records the progress and the loop sends the
    // rest.
    while (!err && off < content.size()) {
      ssize_t n = write(fd, content.data() + off, content.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        err = Errorf("write %s: %s", path, std::strerror(errno));
      else
        off += static_cast<size_t>(n);
    }
    // The descriptor is closed on failure too, but an earlier error takes precedence over one from
    // close.
    if (close(fd) != 0 && !err) err = Errorf("close %s: %s", path, std::strerror(errno));
    return err;
  };
  // The address goes first: a client that looks between the two writes finds an address without a
  // pid, which ClientModeEnabledIn accepts.
  if (Error e = write_file(Join(dir, "standalone.txt"), address)) {
    return Wrap(e, "create standalone address file");
  }
  if (Error e = write_file(Join(dir, "pid.txt"), std::to_string(pid))) {
    return Wrap(e, "create standalone pid file");
  }
  return Error();
}

// Files that are already gone are not an error, so repeated calls are harmless. A failure on the
// first file is logged and the second is still removed.
void RemoveFiles(const std::string& dir) {
  auto logger = log::DefaultLogger();
  if (unlink(Join(dir, "standalone.txt").c_str()) != 0 && errno != ENOENT) {
    logger->Error("Error while cleaning up standalone address file", "error",
                  Errorf("remove %s: %s", Join(dir, "standalone.txt"), std::strerror(errno)));
  }
  if (unlink(Join(dir, "pid.txt").c_str()) != 0 && errno != ENOENT) {
    logger->Error("Error while cleaning up standalone pid file", "error",
                  Errorf("remove %s: %s", Join(dir, "pid.txt"), std::strerror(errno)));
  }
}

// Prints the handshake line for whoever started this process, naming the standalone server's
// address in place of its own, then stays alive by sleeping in a loop. It never returns, so the
// process runs until it is stopped from outside.
void RunDummyPluginLocator(const std::string& address) {
  WriteAll(1, "1|2|tcp|" + address + "|grpc\n");
  while (true) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    WriteAll(1, "[" + Now("%Y-%m-%d %H:%M:%S") + "] using address: " + address + "\n");
  }
}

}  // namespace tv::standalone
