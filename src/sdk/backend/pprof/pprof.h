// The optional profiler endpoints.
//
// StartProfiler reads the profiling environment variables, logs what it decided through the
// default logger and, when profiling is enabled, serves the profiler paths over HTTP on the
// loopback interface (127.0.0.1; the endpoints are unauthenticated) from a background thread
// that lives until the process ends:
//   /debug/pprof/              an HTML index of the paths below
//   /debug/pprof/cmdline       the command line, arguments separated by NUL bytes
//   /debug/pprof/profile       a CPU profile over ?seconds=N (default 30, at most a day), which
//                              ends early when its client leaves or the server stops; 501 with
//                              the reason when the CPU profiler library cannot be loaded
//   /debug/pprof/symbol        address to symbol lookup ("0xADDR+0xADDR..." in the query or body)
//   /debug/pprof/trace         execution traces are not recorded here: 501 with an explanation
//   /debug/pprof/delta_heap    allocations made during ?seconds=N (needs tcmalloc, else 501)
//   /debug/pprof/delta_block   an empty profile: blocking events are not recorded here
//   /debug/pprof/delta_mutex   an empty profile: lock contention is not recorded here
// The paths are served through the process's one HTTP server (src/httpserver), one request per
// connection, at most 32 at once (503 beyond), a request arriving in full within 10 s. A server
// that cannot run (bad port, port in use) is logged as "Error Running profiler" with "error"; the
// caller carries on.
//
// Thread safety: StartProfiler may be called from any thread; profile requests are served
// concurrently, one CPU profile and one heap delta at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "sdk/log/log.h"

namespace tv::pprof {

// One log record the start-up writes.
struct LogRecord {
  log::Level level = log::Level::kInfo;
  std::string message;
  log::Args args;
};

// What the environment asks for.
struct ProfilerConfig {
  bool enabled = false;
  std::string port = "6060";
  int64_t block_profile_rate = 0;
  int64_t mutex_profile_rate = 0;
  // The CPU profiler library, loaded on the first CPU profile request.
  std::string cpu_profiler_library = "libprofiler.so.0";
  // The records to log, in order (deprecation warnings, parse errors, "Profiling enabled").
  std::vector<LogRecord> logs;
};

// Returns the value of an environment variable, or nothing when it is unset.
using LookupEnvFunc = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> LookupEnv(std::string_view name);

// The profiler decision for plugin_id from the environment; no side effects.
ProfilerConfig ProfilerConfigFromEnv(std::string_view plugin_id, const LookupEnvFunc& env);

// Starts the profiler when the environment enables it (see above). Later calls do nothing.
void StartProfiler(std::string_view plugin_id);

// The HTTP server behind the profiler paths.
class ProfilerServer {
 public:
  // Binds host:port (port "0" picks a free port) and serves from a background thread.
  // on_error is called once from that thread when the server stops with an error.
  static Result<std::unique_ptr<ProfilerServer>> Start(
      const std::string& host, const std::string& port, const ProfilerConfig& config,
      std::function<void(const Error&)> on_error = nullptr);
  ~ProfilerServer();

  int port() const;
  // Stops serving, ends running profiles (answered 503) and returns when every request has ended.
  void Stop();

  struct Impl;

 private:
  explicit ProfilerServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// True when this binary can take heap profiles (linked with tcmalloc).
bool HeapProfilingAvailable();

// The difference between two heap profiles in the text format of the heap profiler: for every
// stack, the in-use figures of `after` and the allocations made between the two samples
// (after minus before); stacks without either are left out. The library map of `after` is kept.
Result<std::string> DeltaHeapProfile(std::string_view before, std::string_view after);

}  // namespace tv::pprof
