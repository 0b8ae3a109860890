#include "sdk/backend/pprof/pprof.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "sdk/backend/pprof/cpu_profiler.h"

// The server's own sends go through this wrapper (the test links with --wrap=send; the HTTP
// client library's sends are its own). While a test holds the gate, a blocking send of a refusal
// waits, as it does when the peer takes no data and the socket's buffer is full; a send with
// MSG_DONTWAIT returns EAGAIN at once, as it then would.
namespace {
std::mutex g_gate_mu;
std::condition_variable g_gate_cv;
bool g_gate_closed = false;
int g_gate_waiters = 0;
}  // namespace

extern "C" ssize_t __real_send(int fd, const void* buf, size_t n, int flags);
extern "C" ssize_t __wrap_send(int fd, const void* buf, size_t n, int flags) {
  std::string_view data(static_cast<const char*>(buf), n);
  std::unique_lock lock(g_gate_mu);
  if (g_gate_closed && data.find("too many profiler requests") != std::string_view::npos) {
    if (flags & MSG_DONTWAIT) {
      errno = EAGAIN;
      return -1;
    }
    ++g_gate_waiters;
    g_gate_cv.notify_all();
    g_gate_cv.wait(lock, [] { return !g_gate_closed; });
    --g_gate_waiters;
  }
  lock.unlock();
  return __real_send(fd, buf, n, flags);
}

namespace tv::pprof {
namespace {

using ::testing::HasSubstr;

constexpr const char* kID = "tavolin-athena-datasource";

std::string Render(const LogRecord& r) {
  std::string out = std::string(log::LevelName(r.level)) + "|" + r.message;
  for (size_t i = 0; i + 1 < r.args.size(); i += 2) {
    out += "|" + log::ValueText(r.args[i]) + "=" + log::ValueText(r.args[i + 1]);
  }
  return out;
}

const std::string kDeprecatedWarn =
    "warn|Use of TV_PLUGINS_PROFILER environment variable is deprecated and won't be supported "
    "in the future. Please use TV_PLUGIN_PROFILING_ENABLED instead.";
const std::string kDeprecatedPortWarn =
    "warn|Use of TV_PLUGINS_PROFILER_PORT environment variable is deprecated and won't be "
    "supported in the future. Please use TV_PLUGIN_PROFILING_PORT instead.";

TEST(ProfilerConfigTest, EnvironmentTable) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool enabled;
    std::string port;
    int64_t block, mutex;
    std::vector<std::string> logs;
  } cases[] = {
      {"nothing set", {}, false, "6060", 0, 0, {}},
      {"enabled", {{"TV_PLUGIN_PROFILING_ENABLED", "true"}}, true, "6060", 0, 0,
       {"info|Profiling enabled|port=6060|blockProfileRate=0|mutexProfileRate=0"}},
      {"only exactly true", {{"TV_PLUGIN_PROFILING_ENABLED", "TRUE"}}, false, "6060", 0, 0, {}},
      {"deprecated switch with our ID", {{"TV_PLUGINS_PROFILER", kID}}, true, "6060", 0, 0,
       {kDeprecatedWarn,
        "info|Profiling enabled|port=6060|blockProfileRate=0|mutexProfileRate=0"}},
      {"deprecated switch with another ID wins over the new switch",
       {{"TV_PLUGINS_PROFILER", "other-plugin"}, {"TV_PLUGIN_PROFILING_ENABLED", "true"}},
       false, "6060", 0, 0, {}},
      {"deprecated switch set but empty",
       {{"TV_PLUGINS_PROFILER", ""}, {"TV_PLUGIN_PROFILING_ENABLED", "true"}}, false, "6060", 0, 0,
       {}},
      {"deprecated port first",
       {{"TV_PLUGIN_PROFILING_ENABLED", "true"},
        {"TV_PLUGINS_PROFILER_PORT", "7000"},
        {"TV_PLUGIN_PROFILING_PORT", "8000"}},
       true, "7000", 0, 0,
       {kDeprecatedPortWarn,
        "info|Profiling enabled|port=7000|blockProfileRate=0|mutexProfileRate=0"}},
      {"new port", {{"TV_PLUGIN_PROFILING_ENABLED", "true"}, {"TV_PLUGIN_PROFILING_PORT", "8000"}},
       true, "8000", 0, 0,
       {"info|Profiling enabled|port=8000|blockProfileRate=0|mutexProfileRate=0"}},
      {"rates",
       {{"TV_PLUGIN_PROFILING_ENABLED", "true"},
        {"TV_PLUGIN_PROFILING_BLOCK_RATE", "5"},
        {"TV_PLUGIN_PROFILING_MUTEX_RATE", "-1"}},
       true, "6060", 5, -1,
       {"info|Profiling enabled|port=6060|blockProfileRate=5|mutexProfileRate=-1"}},
      {"bad rates stay 0; empty ones are ignored",
       {{"TV_PLUGIN_PROFILING_ENABLED", "true"},
        {"TV_PLUGIN_PROFILING_BLOCK_RATE", "abc"},
        {"TV_PLUGIN_PROFILING_MUTEX_RATE", "99999999999999999999"}},
       true, "6060", 0, 0,
       {"error|Failed to parse environment variable as integer|envVar=TV_PLUGIN_PROFILING_BLOCK_"
        "RATE|error=parsing \"abc\": invalid syntax",
        "error|Failed to parse environment variable as integer|envVar=TV_PLUGIN_PROFILING_MUTEX_"
        "RATE|error=parsing \"99999999999999999999\": value out of range",
        "info|Profiling enabled|port=6060|blockProfileRate=0|mutexProfileRate=0"}},
      {"rates ignored while disabled", {{"TV_PLUGIN_PROFILING_BLOCK_RATE", "abc"}}, false, "6060",
       0, 0, {}},
  };
  for (const auto& c : cases) {
    auto env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    ProfilerConfig cfg = ProfilerConfigFromEnv(kID, env);
    EXPECT_EQ(cfg.enabled, c.enabled) << c.name;
    EXPECT_EQ(cfg.port, c.port) << c.name;
    EXPECT_EQ(cfg.block_profile_rate, c.block) << c.name;
    EXPECT_EQ(cfg.mutex_profile_rate, c.mutex) << c.name;
    std::vector<std::string> logs;
    for (const auto& r : cfg.logs) logs.push_back(Render(r));
    EXPECT_EQ(logs, c.logs) << c.name;
  }
}

TEST(DeltaHeapTest, SubtractsAllocationsAndKeepsInUse) {
  const char* before =
      "heap profile:      3:      300 [     5:      500] @ heapprofile\n"
      "     2:      200 [     3:      300] @ 0x1 0x2\n"
      "     1:      100 [     2:      200] @ 0x3\n"
      "\nMAPPED_LIBRARIES:\nold maps\n";
  const char* after =
      "heap profile:      4:      400 [     9:      900] @ heapprofile\n"
      "     2:      200 [     3:      300] @ 0x1 0x2\n"
      "     1:      100 [     4:      400] @ 0x3\n"
      "     1:      100 [     2:      200] @ 0x4\n"
      "     0:        0 [     0:        0] @ 0x5\n"
      "\nMAPPED_LIBRARIES:\n00400000-00401000 r-xp 00000000 00:00 0 /bin/x\n";
  auto d = DeltaHeapProfile(before, after);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ(*d,
            "heap profile:      4:      400 [     4:      400] @ heapprofile\n"
            "     2:      200 [     0:        0] @ 0x1 0x2\n"
            "     1:      100 [     2:      200] @ 0x3\n"
            "     1:      100 [     2:      200] @ 0x4\n"
            "\nMAPPED_LIBRARIES:\n00400000-00401000 r-xp 00000000 00:00 0 /bin/x\n");

  struct Bad {
    const char* before;
    const char* after;
    const char* want;
  } bad[] = {
      {"", after, "first heap profile is empty"},
      {before, "garbage\n", "second heap profile does not start with heap profile:"},
      {before, "heap profile: 1: 1 [1: 1] @ heapprofile\n  x: 1 [1: 1] @ 0x1\n",
       "second heap profile has a malformed record:   x: 1 [1: 1] @ 0x1"},
  };
  for (const auto& b : bad) {
    auto r = DeltaHeapProfile(b.before, b.after);
    ASSERT_FALSE(r.ok()) << b.want;
    EXPECT_EQ(r.error().Text(), b.want);
  }
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProfilerConfig cfg;
    cfg.block_profile_rate = 7;
    auto s = ProfilerServer::Start("127.0.0.1", "0", cfg);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    server_ = std::move(*s);
  }
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", server_->port());
    c.set_read_timeout(std::chrono::seconds(30));
    return c;
  }
  std::unique_ptr<ProfilerServer> server_;
};

TEST_F(ServerTest, ServesEveryPath) {
  auto c = Client();
  struct Case {
    std::string path;
    int status;
    const char* content_type;
    const char* body_part;
  } cases[] = {
      {"/debug/pprof/", 200, "text/html", "delta_mutex"},
      {"/debug/pprof/cmdline", 200, "text/plain", "pprof_test"},
      {"/debug/pprof/symbol", 200, "text/plain", "num_symbols: 1\n"},
      {"/debug/pprof/trace", 501, "text/plain", "execution traces are not recorded"},
      {"/debug/pprof/delta_block?seconds=1", 200, "profile=empty", "sampling period = 7"},
      {"/debug/pprof/delta_mutex", 200, "profile=empty", "--- contention"},
      {"/debug/pprof/nothing", 404, "", ""},
  };
  for (const auto& k : cases) {
    auto res = c.Get(k.path);
    ASSERT_TRUE(res) << k.path;
    EXPECT_EQ(res->status, k.status) << k.path;
    EXPECT_THAT(res->get_header_value("Content-Type"), HasSubstr(k.content_type)) << k.path;
    EXPECT_THAT(res->body, HasSubstr(k.body_part)) << k.path;
  }
}

TEST_F(ServerTest, CpuProfileForTheRequestedSeconds) {
  auto c = Client();
  std::atomic<bool> busy{true};
  std::thread burn([&] {
    volatile double x = 0;
    while (busy) x = x + 1;
  });
  auto start = std::chrono::steady_clock::now();
  auto res = c.Get("/debug/pprof/profile?seconds=1");
  busy = false;
  burn.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_GT(res->body.size(), 16u);  // header words plus samples
}

// The CPU profiler library is loaded on the first profile request; one that cannot be loaded
// is reported by the endpoint, and the server goes on serving.
TEST(CpuProfilerLoadTest, MissingLibraryAnswers501WithTheReason) {
  ProfilerConfig cfg;
  cfg.cpu_profiler_library = "libtv-no-such-profiler.so.0";
  auto s = ProfilerServer::Start("127.0.0.1", "0", cfg);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  httplib::Client c("127.0.0.1", (*s)->port());
  auto res = c.Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 501);
  EXPECT_THAT(res->body, HasSubstr("the CPU profiler library could not be loaded: "
                                   "libtv-no-such-profiler.so.0: cannot open shared object file"));
  auto index = c.Get("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);

  // A library without the profiler's entry points.
  auto wrong = LoadCpuProfiler("libm.so.6");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Text(),
            "the CPU profiler library could not be loaded: libm.so.6 has no symbol ProfilerStart");
}

TEST_F(ServerTest, DeltaHeapWhereTcmallocIsLinked) {
  auto c = Client();
  auto res = c.Get("/debug/pprof/delta_heap?seconds=1");
  ASSERT_TRUE(res);
  if (HeapProfilingAvailable()) {
    EXPECT_EQ(res->status, 200);
    EXPECT_THAT(res->body, ::testing::StartsWith("heap profile:"));
  } else {
    EXPECT_EQ(res->status, 501);
    EXPECT_THAT(res->body, HasSubstr("not linked with tcmalloc"));
  }
}

TEST_F(ServerTest, SymbolLookup) {
  auto c = Client();
  char addr[64];
  std::snprintf(addr, sizeof addr, "%p", reinterpret_cast<void*>(&std::getenv));
  auto res = c.Post("/debug/pprof/symbol", std::string(addr) + "+0x1", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_THAT(res->body, HasSubstr("getenv"));
  auto get = c.Get(std::string("/debug/pprof/symbol?") + addr);
  ASSERT_TRUE(get);
  EXPECT_THAT(get->body, HasSubstr("getenv"));
}

TEST_F(ServerTest, StopWakesALongProfile) {
  std::thread req([&] {
    auto c = Client();
    auto res = c.Get("/debug/pprof/profile?seconds=60");
    if (res) {
      EXPECT_EQ(res->status, 503);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  server_->Stop();
  req.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A connected socket to the server, nothing sent.
int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends raw bytes to the server and returns everything it answers until it closes.
std::string RawExchange(int port, const std::string& request) {
  int fd = Connect(port);
  if (fd < 0) return "connect failed";
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before reading everything
    sent += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// Requests the server refuses, each with its status line, and a well-formed one for contrast.
TEST_F(ServerTest, RefusesBadAndOversizedRequests) {
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
  } cases[] = {
      {"well formed", "GET /debug/pprof/cmdline HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"},
      {"garbage", "hello\r\n\r\n", "HTTP/1.1 400 "},
      {"not HTTP/1", "GET /debug/pprof/ SPDY/3\r\n\r\n", "HTTP/1.1 400 "},
      {"header without colon", "GET /debug/pprof/ HTTP/1.1\r\nnocolon\r\n\r\n", "HTTP/1.1 400 "},
      {"head never ends", "GET /debug/pprof/ HTTP/1.1\r\nX: y", "HTTP/1.1 400 "},
      {"oversized head",
       "GET /debug/pprof/ HTTP/1.1\r\nX: " + std::string(64 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 413 "},
      {"oversized body", "POST /debug/pprof/symbol HTTP/1.1\r\nContent-Length: 99999999\r\n\r\n",
       "HTTP/1.1 413 "},
      {"bad length", "POST /debug/pprof/symbol HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
       "HTTP/1.1 400 "},
      {"chunked body",
       "POST /debug/pprof/symbol HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"short body", "POST /debug/pprof/symbol HTTP/1.1\r\nContent-Length: 10\r\n\r\n0x1",
       "HTTP/1.1 400 "},
      {"POST elsewhere", "POST /debug/pprof/cmdline HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 "},
  };
  for (const auto& c : cases) {
    std::string answer = RawExchange(server_->port(), c.request);
    EXPECT_THAT(answer, ::testing::StartsWith(c.status_line)) << c.name << ": " << answer;
    EXPECT_THAT(answer, HasSubstr("Connection: close\r\n")) << c.name;
  }
}

// Connections that the server serves, each waiting for its request, until the object ends.
struct HeldConnections {
  HeldConnections(int port, int n) {
    for (int i = 0; i < n; ++i) fds.push_back(Connect(port));
  }
  ~HeldConnections() {
    for (int fd : fds) close(fd);
  }
  std::vector<int> fds;
};

// A client beyond the connection cap gets the 503, also one that is still sending a large body
// when the server answers: the server reads what it sends before it closes the connection, so
// that the client is not reset before it reads the answer.
TEST_F(ServerTest, ConnectionsBeyondTheCapAreAnswered503) {
  HeldConnections held(server_->port(), 32);
  auto c = Client();
  c.set_write_timeout(std::chrono::seconds(10));
  auto res = c.Post("/debug/pprof/symbol", std::string(900 * 1024, '+'), "text/plain");
  ASSERT_TRUE(res) << "no answer: " << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 503);
  EXPECT_THAT(res->body, HasSubstr("too many profiler requests"));
}

// A refused peer that takes no data holds neither the server's lock nor Stop().
TEST_F(ServerTest, ARefusalThatCannotBeSentDoesNotHoldStop) {
  HeldConnections held(server_->port(), 32);
  {
    std::lock_guard lock(g_gate_mu);
    g_gate_closed = true;
  }
  auto open_gate = [] {
    {
      std::lock_guard lock(g_gate_mu);
      g_gate_closed = false;
    }
    g_gate_cv.notify_all();
  };
  int refused = Connect(server_->port());
  std::string request = "GET /debug/pprof/cmdline HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(send(refused, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // The refusal is either waiting at the gate or already answered (a send that does not block).
  {
    std::unique_lock lock(g_gate_mu);
    g_gate_cv.wait_for(lock, std::chrono::milliseconds(500), [] { return g_gate_waiters > 0; });
  }
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::thread stopper([&] {
    server_->Stop();
    std::lock_guard lock(mu);
    stopped = true;
    cv.notify_all();
  });
  bool in_time;
  {
    std::unique_lock lock(mu);
    in_time = cv.wait_for(lock, std::chrono::seconds(5), [&] { return stopped; });
  }
  open_gate();
  stopper.join();
  close(refused);
  EXPECT_TRUE(in_time) << "Stop() waited for a refusal that the peer did not take";
}

// The targets of this process's descriptors that hold a CPU profile's temporary file.
std::vector<std::string> ProfileFiles() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.find("tv-cpu-profile-") != std::string::npos) out.push_back(target);
  }
  return out;
}

bool CpuProfileRunning() {
  auto lib = LoadCpuProfiler(ProfilerConfig().cpu_profiler_library);
  if (!lib.ok()) return false;
  ProfilerState state{};
  (*lib)->current_state(&state);
  return state.enabled != 0;
}

// Polls cond every 10 ms for up to ten seconds.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// A day-long CPU profile ends when its client goes or the server stops; its temporary file has
// no name while it runs, and is gone with it.
TEST_F(ServerTest, ACpuProfileEndsWithItsClientOrTheServer) {
  for (bool client_leaves : {true, false}) {
    SCOPED_TRACE(client_leaves ? "client leaves" : "server stops");
    // A server of its own for each case: the previous one has then finished its request.
    server_.reset();
    SetUp();
    int fd = Connect(server_->port());
    std::string request = "GET /debug/pprof/profile?seconds=86400 HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    ASSERT_TRUE(Eventually(CpuProfileRunning)) << "the profile did not start";
    std::vector<std::string> files = ProfileFiles();
    ASSERT_FALSE(files.empty());
    for (const auto& f : files) EXPECT_THAT(f, ::testing::EndsWith(" (deleted)"));
    if (client_leaves) {
      close(fd);
      EXPECT_TRUE(Eventually([] { return !CpuProfileRunning(); }));
    } else {
      server_->Stop();
      EXPECT_FALSE(CpuProfileRunning());
      close(fd);
    }
    EXPECT_TRUE(Eventually([] { return ProfileFiles().empty(); }));
  }
}

TEST(ServerStartTest, BindErrors) {
  auto first = ProfilerServer::Start("127.0.0.1", "0", {});
  ASSERT_TRUE(first.ok());
  auto taken = ProfilerServer::Start("127.0.0.1", std::to_string((*first)->port()), {});
  EXPECT_FALSE(taken.ok());
  auto bad = ProfilerServer::Start("127.0.0.1", "http", {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "listen tcp: address 127.0.0.1:http: invalid port");
}

TEST(StartProfilerTest, LogsTheDecisionAndAServerError) {
  std::vector<std::string> lines;
  std::mutex mu;
  auto previous = log::SetDefaultLogger(log::NewJsonLogger(log::Level::kTrace, [&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  }));
  setenv("TV_PLUGIN_PROFILING_ENABLED", "true", 1);
  setenv("TV_PLUGIN_PROFILING_PORT", "not-a-port", 1);
  StartProfiler(kID);
  StartProfiler(kID);  // once per process
  unsetenv("TV_PLUGIN_PROFILING_ENABLED");
  unsetenv("TV_PLUGIN_PROFILING_PORT");
  log::SetDefaultLogger(previous);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("\"@message\":\"Profiling enabled\""));
  EXPECT_THAT(lines[0], HasSubstr("\"port\":\"not-a-port\""));
  EXPECT_THAT(lines[0], HasSubstr("\"blockProfileRate\":0"));
  EXPECT_THAT(lines[1], HasSubstr("\"@level\":\"error\""));
  EXPECT_THAT(lines[1], HasSubstr("\"@message\":\"Error Running profiler\""));
  EXPECT_THAT(lines[1], HasSubstr("address 127.0.0.1:not-a-port: invalid port"));
}

// The listening sockets on port, as "address:port" texts from the kernel's tables
// (/proc/net/tcp and tcp6, addresses in hexadecimal, state 0A = listening).
std::vector<std::string> ListenersOn(int port) {
  std::vector<std::string> out;
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A" && local.size() > 5 && local.ends_with(want)) out.push_back(local);
    }
  }
  return out;
}

// The profiler's endpoints are unauthenticated: switched on, it listens on loopback only. Run in
// a child process because StartProfiler works once per process.
TEST(StartProfilerTest, ListensOnLoopbackOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int probe = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
          std::fprintf(stderr, "no free port\n");
          std::_Exit(2);
        }
        const int port = ntohs(a.sin_port);
        close(probe);
        log::SetDefaultLogger(log::NewJsonLogger(log::Level::kError, [](std::string_view) {}));
        setenv("TV_PLUGIN_PROFILING_ENABLED", "true", 1);
        setenv("TV_PLUGIN_PROFILING_PORT", std::to_string(port).c_str(), 1);
        StartProfiler(kID);
        std::vector<std::string> listeners = ListenersOn(port);
        std::string seen;
        for (const auto& l : listeners) seen += l + " ";
        // 0100007F:PORT is 127.0.0.1 in the kernel's byte order.
        const bool loopback_only = listeners.size() == 1 && listeners[0].starts_with("0100007F:");
        std::fprintf(stderr, "listeners: %s\n", seen.c_str());
        std::_Exit(loopback_only ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "listeners: 0100007F:");
}

}  // namespace
}  // namespace tv::pprof
