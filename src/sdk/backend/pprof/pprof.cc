/*
 * Serves profiles of the running process over HTTP. StartProfiler turns environment variables into
 * a ProfilerConfig, logs the messages gathered on the way and, if profiling is enabled, starts a
 * ProfilerServer. Each request then goes through Impl::Handle, which picks the endpoint by path.
 * The CPU and heap endpoints hold their request open while the profile runs and allow one run of
 * each kind at a time; the other endpoints answer at once.
 */
#include "sdk/backend/pprof/pprof.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "core/fd_io.h"
#include "core/text.h"
#include "httpserver/server.h"
#include "sdk/backend/pprof/cpu_profiler.h"

#ifdef TV_HAVE_TCMALLOC
#include <gperftools/heap-profiler.h>
#endif

namespace tv::pprof {
namespace {

constexpr const char* kDeprecatedEnabled = "TV_PLUGINS_PROFILER";
constexpr const char* kEnabled = "TV_PLUGIN_PROFILING_ENABLED";
constexpr const char* kDeprecatedPort = "TV_PLUGINS_PROFILER_PORT";
constexpr const char* kPort = "TV_PLUGIN_PROFILING_PORT";
constexpr const char* kBlockRate = "TV_PLUGIN_PROFILING_BLOCK_RATE";
constexpr const char* kMutexRate = "TV_PLUGIN_PROFILING_MUTEX_RATE";

// A base-10 integer with an optional sign, as environment variables hold them.
Result<int64_t> ParseInt(const std::string& s) {
  std::string_view digits = s;
  // The sign is set aside only for the check; strtoll reads the whole string. A lone "-" leaves no
  // digits and is refused.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // Checked up front because strtoll would skip leading blanks and stop quietly at trailing text,
  // taking "12ms" for 12.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return Errorf("parsing %s: invalid syntax", Quote(s));
  }
  // strtoll leaves errno alone on success, so an old ERANGE would otherwise be taken for its own.
  // 9223372036854775808, one above the largest int64_t, is reported as out of range.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno == ERANGE) return Errorf("parsing %s: value out of range", Quote(s));
  return static_cast<int64_t>(v);
}

using httpserver::Exchange;

// How long a profile request may take to arrive, and the most the endpoints serve at once.
httpserver::Limits ProfilerLimits() {
  httpserver::Limits limits;
  limits.max_connections = 32;
  limits.max_head_bytes = 16 * 1024;
  limits.max_body_bytes = 1024 * 1024;
  limits.read_timeout = std::chrono::seconds(5);
  limits.request_timeout = std::chrono::seconds(10);
  limits.write_timeout = std::chrono::seconds(30);
  limits.max_requests = 1;
  return limits;
}

// ?seconds=N, or the default when absent, malformed or not positive.
int Seconds(const httplib::Request& req, int def) {
  int64_t v = 0;
  if (!req.has_param("seconds") || !absl::SimpleAtoi(req.get_param_value("seconds"), &v) ||
      v <= 0) {
    return def;
  }
  // Capped at a day, 86400 seconds, while still 64 bits wide, so the cast cannot overflow. A
  // number too big even for int64_t fails the conversion above and gets the default instead.
  return static_cast<int>(std::min<int64_t>(v, 24 * 3600));
}

void Text(httplib::Response& res, int status, std::string body) {
  res.status = status;
  // Tells browsers not to guess another type, so text that looks like HTML is not rendered as a
  // page.
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::move(body), "text/plain; charset=utf-8");
}

void Attachment(httplib::Response& res, const std::string& name, std::string body) {
  res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
  res.set_content(std::move(body), "application/octet-stream");
}

// The text a profile that did not run its course is answered with.
void Interrupted(httplib::Response& res, Exchange::End end) {
  // Callers come here only when the wait ended early, so any end other than kStopping is taken to
  // mean that the client left.
  Text(res, 503,
       end == Exchange::End::kStopping ? "profiler server is shutting down\n"
                                       : "the client went away\n");
}

std::string Symbolize(std::string_view addrs) {
  // A constant, not a count: the line stays the same however many addresses are found below.
  std::string out = "num_symbols: 1\n";
  for (absl::string_view a : absl::StrSplit(absl::string_view(addrs.data(), addrs.size()), '+')) {
    a = absl::StripAsciiWhitespace(a);
    if (a.empty()) continue;
    uint64_t addr = 0;
    // The "0x" prefix is optional. An address that does not parse or has no known symbol is left
    // out, so the answer can have fewer lines than the request had addresses.
    if (!absl::SimpleHexAtoi(a, &addr)) continue;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(addr), &info) == 0 || info.dli_sname == nullptr) continue;
    int status = 0;
    // Returns null and a nonzero status for names that are not mangled, such as those of C
    // functions; the raw name is used then.
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    // Large enough for the longest address: "0x", 16 digits, a blank and the terminator take 20
    // bytes.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%#llx ", static_cast<unsigned long long>(addr));
    out += buf;
    out += status == 0 && demangled ? demangled : info.dli_sname;
    out += '\n';
    // The demangled name is allocated with malloc and belongs to the caller; freeing null does
    // nothing. dli_sname must not be freed.
    std::free(demangled);
  }
  return out;
}

// The links are relative and resolve only because the page is served under a path that ends in
// '/'.
constexpr const char* kIndex = R"HTML(<html>
<head><title>/debug/pprof/</title></head>
<body>
/debug/pprof/<br>
<br>
Profiles:<br>
<table>
<tr><td><a href="cmdline">cmdline</a></td><td>The command line of this process.</td></tr>
<tr><td><a href="profile">profile</a></td><td>CPU profile; ?seconds=N sets the duration (default 30).</td></tr>
<tr><td><a href="symbol">symbol</a></td><td>Looks up the symbols of program counters given as 0xADDR+0xADDR.</td></tr>
<tr><td><a href="trace">trace</a></td><td>Execution trace (not recorded by this process).</td></tr>
<tr><td><a href="delta_heap">delta_heap</a></td><td>Allocations made during ?seconds=N (default 30).</td></tr>
<tr><td><a href="delta_block">delta_block</a></td><td>Blocking events during ?seconds=N (not recorded: empty).</td></tr>
<tr><td><a href="delta_mutex">delta_mutex</a></td><td>Lock contention during ?seconds=N (not recorded: empty).</td></tr>
</table>
</body>
</html>
)HTML";

}  // namespace

std::optional<std::string> LookupEnv(std::string_view name) {
  // The copy supplies the terminating NUL, which a string_view does not promise. A variable set to
  // the empty string yields an empty value, not a missing one.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Writes no log itself: messages are collected in the config for the caller to log. The
// environment comes in as a function, so any lookup can stand in for the real one.
ProfilerConfig ProfilerConfigFromEnv(std::string_view plugin_id, const LookupEnvFunc& env) {
  ProfilerConfig cfg;
  // When the deprecated variable is set at all, the newer one is not read. If it names another
  // plugin, profiling stays off even with TV_PLUGIN_PROFILING_ENABLED set to "true".
  if (auto v = env(kDeprecatedEnabled)) {
    if (*v == plugin_id) {
      cfg.enabled = true;
      cfg.logs.push_back({log::Level::kWarn,
                          "Use of TV_PLUGINS_PROFILER environment variable is deprecated and "
                          "won't be supported in the future. Please use "
                          "TV_PLUGIN_PROFILING_ENABLED instead.",
                          {}});
    }
  } else if (auto e = env(kEnabled)) {
    // Only the exact text "true" enables profiling; "1" or "TRUE" leaves it off.
    cfg.enabled = *e == "true";
  }
  // Port and rates are not looked at while profiling is off, so nothing is logged about them
  // either.
  if (!cfg.enabled) return cfg;

  // The deprecated name wins here too, even when its value is empty. The text is not checked until
  // ProfilerServer::Start parses it.
  if (auto p = env(kDeprecatedPort)) {
    cfg.port = *p;
    cfg.logs.push_back({log::Level::kWarn,
                        "Use of TV_PLUGINS_PROFILER_PORT environment variable is deprecated and "
                        "won't be supported in the future. Please use TV_PLUGIN_PROFILING_PORT "
                        "instead.",
                        {}});
  } else if (auto p2 = env(kPort)) {
    cfg.port = *p2;
  }

  // Pairs each variable with the field it fills, so both rates share one set of rules: unset or
  // empty keeps the default, and a malformed value keeps it too but adds an error to the logs.
  for (auto [name, rate] : {std::pair{kBlockRate, &cfg.block_profile_rate},
                            std::pair{kMutexRate, &cfg.mutex_profile_rate}}) {
    auto v = env(name);
    if (!v || v->empty()) continue;
    auto parsed = ParseInt(*v);
    if (parsed.ok()) {
      *rate = *parsed;
    } else {
      cfg.logs.push_back({log::Level::kError, "Failed to parse environment variable as integer",
                          log::MakeArgs("envVar", name, "error", parsed.error())});
    }
  }
  cfg.logs.push_back({log::Level::kInfo, "Profiling enabled",
                      log::MakeArgs("port", cfg.port, "blockProfileRate", cfg.block_profile_rate,
                                    "mutexProfileRate", cfg.mutex_profile_rate)});
  return cfg;
}

bool HeapProfilingAvailable() {
#ifdef TV_HAVE_TCMALLOC
  // Decided at build time by the same macro that gives DeltaHeap its working half.
  return true;
#else
  return false;
#endif
}

// ---------------------------------------------------------------------------------------------

struct ProfilerServer::Impl {
  // Set before the server starts and only read afterwards, so handlers use it without a lock.
  ProfilerConfig config;

  std::mutex cpu_mu;   // one CPU profile at a time
  std::mutex heap_mu;  // one heap delta at a time

  // Last: stopped and destroyed before what its handlers use.
  std::unique_ptr<httpserver::Server> server;

  // The profile is written to a temporary file that has no name from the start: the profiler
  // opens it through this process's descriptor, so nothing is left behind however the request or
  // the process ends. It runs until the seconds have passed, the client has gone or the server
  // stops.
  void CpuProfile(const httplib::Request& req, httplib::Response& res, Exchange& exchange) {
    int seconds = Seconds(req, 30);
    // Loaded per request, so a missing library shows up as a 501 answer here and does not keep the
    // server from starting.
    auto lib = LoadCpuProfiler(config.cpu_profiler_library);
    if (!lib.ok()) {
      Text(res, 501, "Could not enable CPU profiling: " + lib.error().Text() + "\n");
      return;
    }
    const CpuProfilerLib& profiler = **lib;
    // Does not wait for the lock: a second request is told at once that a profile is running. The
    // lock is held until this method returns.
    std::unique_lock busy(cpu_mu, std::try_to_lock);
    ProfilerState state{};
    profiler.current_state(&state);
    // The lock covers only requests to this server; the profiler's own state also shows a run
    // started by other means.
    if (!busy.owns_lock() || state.enabled) {
      Text(res, 500, "Could not enable CPU profiling: cpu profiling already in use\n");
      return;
    }
    char path[] = "/tmp/tv-cpu-profile-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
      Text(res, 500, "Could not enable CPU profiling: cannot create a temporary file\n");
      return;
    }
    // The open descriptor keeps the file alive without its name, and closing it is what frees the
    // space.
    unlink(path);
    // Opening this path opens the file anew. ReadFile thus starts at the beginning, whatever has
    // been written before.
    const std::string through = "/proc/self/fd/" + std::to_string(fd);
    if (!profiler.start(through.c_str())) {
      close(fd);
      Text(res, 500, "Could not enable CPU profiling: the profiler did not start\n");
      return;
    }
    Exchange::End end = exchange.Wait(std::chrono::seconds(seconds));
    // Stops the profiler however the wait ended, and before the read, so that the file is
    // complete.
    profiler.stop();
    Result<std::string> read = ReadFile(through);
    // Must follow the read: the path in through leads nowhere once the descriptor is closed.
    close(fd);
    if (end != Exchange::End::kElapsed) {
      Interrupted(res, end);
      return;
    }
    if (!read.ok()) {
      Text(res, 500, "Could not read the CPU profile: " + read.error().Text() + "\n");
      return;
    }
    Attachment(res, "profile", std::move(read).value());
  }

  void DeltaHeap(const httplib::Request& req, httplib::Response& res, Exchange& exchange) {
#ifdef TV_HAVE_TCMALLOC
    int seconds = Seconds(req, 30);
    // As with the CPU profile, a second request is refused instead of queued. The lock also keeps
    // one request from stopping the heap profiler while another still measures with it.
    std::unique_lock busy(heap_mu, std::try_to_lock);
    if (!busy.owns_lock()) {
      Text(res, 500, "a heap profile is already being taken\n");
      return;
    }
    // Reuse a heap profiler started through the environment; otherwise run one for the window,
    // with its periodic dumps going to a private temporary directory.
    bool started_here = false;
    // mkdtemp fills in the X's in place. When the heap profiler was already running, the name
    // stays a template and no directory is made.
    char dir[] = "/tmp/tv-heap-profile-XXXXXX";
    if (!IsHeapProfilerRunning()) {
      if (mkdtemp(dir) == nullptr) {
        Text(res, 500, "cannot create a temporary directory for the heap profiler\n");
        return;
      }
      HeapProfilerStart((std::string(dir) + "/heap").c_str());
      started_here = true;
    }
    auto take = [] {
      // The text is allocated with malloc and must be freed here. Null becomes an empty string,
      // which DeltaHeapProfile reports as an empty profile and which ends in a 500 answer.
      char* p = GetHeapProfile();
      std::string s = p ? p : "";
      std::free(p);
      return s;
    };
    std::string before = take();
    Exchange::End end = exchange.Wait(std::chrono::seconds(seconds));
    // Taken before the profiler is stopped, since stopping ends the recording it reads from.
    std::string after = take();
    if (started_here) {
      // Only a profiler started by this request is stopped; one that was already running goes on.
      // This happens even when the wait was cut short, so the early return comes after the
      // cleanup.
      HeapProfilerStop();
      // Remove any dump files the profiler wrote, then the directory.
      if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d)) {
          // Skips "." and "..". The files have to go first because rmdir removes only an empty
          // directory.
          if (e->d_name[0] != '.') unlink((std::string(dir) + "/" + e->d_name).c_str());
        }
        closedir(d);
      }
      rmdir(dir);
    }
    if (end != Exchange::End::kElapsed) {
      Interrupted(res, end);
      return;
    }
    // Allocations are the difference between the two snapshots, while the in-use numbers come from
    // the second one.
    auto delta = DeltaHeapProfile(before, after);
    if (!delta.ok()) {
      Text(res, 500, delta.error().Text() + "\n");
      return;
    }
    Attachment(res, "delta_heap", std::move(*delta));
#else
    (void)req;
    (void)exchange;
    Text(res, 501,
         "heap profiling is not available: this binary is not linked with tcmalloc "
         "(build with -DTV_TCMALLOC=ON, which sanitizer builds turn off)\n");
#endif
  }

  // Block and mutex profiles: nothing in this process records such events, so the answer is a
  // valid but empty contention profile, marked as such in its content type.
  void EmptyContention(httplib::Response& res, const char* what, int64_t rate) {
    res.set_header("Content-Disposition",
                   std::string("attachment; filename=\"delta_") + what + "\"");
    // The configured rate is only echoed: with a rate of 5 the last line reads "sampling period =
    // 5", and no records follow it.
    res.set_content("--- contention\ncycles/second=1000000000\nsampling period = " +
                        std::to_string(rate) + "\n",
                    std::string("text/plain; charset=utf-8; profile=empty; reason=\"") + what +
                        " events are not recorded by this process\"");
  }

  // Answers one request: GET for every path, POST also for the symbol lookup.
  void Handle(const httplib::Request& req, httplib::Response& res, Exchange& exchange) {
    const std::string& path = req.path;
    const bool get = req.method == "GET";
    // Paths must match exactly. Unknown ones are answered 404 before the method is looked at, so a
    // POST to a wrong path does not get a 405.
    const bool known = path == "/debug/pprof/" || path == "/debug/pprof/cmdline" ||
                       path == "/debug/pprof/profile" || path == "/debug/pprof/symbol" ||
                       path == "/debug/pprof/trace" || path == "/debug/pprof/delta_heap" ||
                       path == "/debug/pprof/delta_block" || path == "/debug/pprof/delta_mutex";
    if (!known) {
      Text(res, 404, "404 page not found\n");
      return;
    }
    // Handled ahead of the general GET check because this is the one endpoint that also takes
    // POST.
    if (path == "/debug/pprof/symbol") {
      if (!get && req.method != "POST") {
        res.set_header("Allow", "GET, POST");
        Text(res, 405, "method not allowed\n");
        return;
      }
      // The raw query keeps the '+' separators that query decoding would turn into blanks.
      std::string_view query = req.target;
      // "/debug/pprof/symbol?0x10+0x20" leaves "0x10+0x20" for Symbolize. A POST takes its
      // addresses from the body, and its query is ignored.
      size_t q = query.find('?');
      query = q == std::string_view::npos ? std::string_view() : query.substr(q + 1);
      Text(res, 200, Symbolize(get ? query : std::string_view(req.body)));
      return;
    }
    if (!get) {
      res.set_header("Allow", "GET");
      Text(res, 405, "method not allowed\n");
      return;
    }
    if (path == "/debug/pprof/") {
      res.set_content(kIndex, "text/html; charset=utf-8");
    } else if (path == "/debug/pprof/cmdline") {
      Result<std::string> read = ReadFile("/proc/self/cmdline");
      std::string args = read.ok() ? std::move(read).value() : std::string();
      // The kernel ends every argument with a NUL. Dropping the last one leaves the NULs between
      // arguments as separators. If the file cannot be read, the answer is an empty 200.
      if (!args.empty() && args.back() == '\0') args.pop_back();
      Text(res, 200, std::move(args));
    } else if (path == "/debug/pprof/profile") {
      CpuProfile(req, res, exchange);
    } else if (path == "/debug/pprof/trace") {
      Text(res, 501,
           "execution traces are not recorded by this process; use /debug/pprof/profile for a "
           "CPU profile\n");
    } else if (path == "/debug/pprof/delta_heap") {
      DeltaHeap(req, res, exchange);
    } else if (path == "/debug/pprof/delta_block") {
      EmptyContention(res, "block", config.block_profile_rate);
    } else {
      // Reached only for delta_mutex, because known has ruled out everything else. A path added to
      // that list without a branch of its own would end up here.
      EmptyContention(res, "mutex", config.mutex_profile_rate);
    }
  }
};

ProfilerServer::ProfilerServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ProfilerServer::~ProfilerServer() { Stop(); }

// Start() creates a ProfilerServer only after its inner server is in place, so the pointer is not
// null here.
int ProfilerServer::port() const { return impl_->server->port(); }

void ProfilerServer::Stop() {
  if (impl_->server) impl_->server->Stop();
}

Result<std::unique_ptr<ProfilerServer>> ProfilerServer::Start(
    const std::string& host, const std::string& port, const ProfilerConfig& config,
    std::function<void(const Error&)> on_error) {
  int64_t port_num = 0;
  // Parsed into 64 bits so that a value such as 65536 or 70000 is caught by the range check. An
  // empty string fails the conversion.
  if (!absl::SimpleAtoi(port, &port_num) || port_num < 0 || port_num > 65535) {
    return Errorf("listen tcp: address %s:%s: invalid port", host, port);
  }
  auto impl = std::make_unique<Impl>();
  impl->config = config;
  // The handler keeps this plain pointer. It stays valid because Impl lives on the heap and only
  // its unique_ptr moves, and because Impl destroys the server before the members the handler
  // uses.
  Impl* raw = impl.get();
  httpserver::Options options;
  options.host = host;
  options.port = static_cast<int>(port_num);
  options.limits = ProfilerLimits();
  options.refusal_body = "too many profiler requests at once\n";
  options.handler = [raw](const httplib::Request& req, httplib::Response& res, Exchange& exchange) {
    raw->Handle(req, res, exchange);
  };
  // The callback is optional; without one, options.on_error is left as it was constructed.
  if (on_error) {
    options.on_error = [on_error](const Error& err) {
      on_error(Errorf("profiler %s", err.Text()));
    };
  }
  auto server = httpserver::Server::Start(std::move(options));
  if (!server.ok()) return server.error();
  // The server is already running by now, so a request can be handled before this assignment.
  // Handle and the endpoint methods must therefore not use the server member.
  impl->server = std::move(server).value();
  return std::unique_ptr<ProfilerServer>(new ProfilerServer(std::move(impl)));
}

namespace {
constexpr const char* kProfilerHost = "127.0.0.1";
}  // namespace

void StartProfiler(std::string_view plugin_id) {
  static std::once_flag once;
  // Later calls do nothing, even with another plugin_id. Calls made at the same time wait until
  // the first one has finished.
  std::call_once(once, [&] {
    ProfilerConfig cfg = ProfilerConfigFromEnv(plugin_id, LookupEnv);
    auto logger = log::DefaultLogger();
    for (auto& r : cfg.logs) logger->Log(r.level, r.message, r.args);
    if (!cfg.enabled) return;
    // Captures nothing, so the server can keep calling it after this function has returned; it
    // fetches the logger anew for each error.
    auto report = [](const Error& err) {
      log::DefaultLogger()->Error("Error Running profiler", "error", err);
    };
    // The endpoints are unauthenticated: only processes on this machine may reach them.
    auto server = ProfilerServer::Start(kProfilerHost, cfg.port, cfg, report);
    // A failed start, such as a port already in use, is only logged: the process carries on
    // without the profiler, and call_once does not try again.
    if (!server.ok()) {
      report(server.error());
      return;
    }
    // Serves for the rest of the process.
    static ProfilerServer* const kServer = server->release();
    (void)kServer;
  });
}

}  // namespace tv::pprof
