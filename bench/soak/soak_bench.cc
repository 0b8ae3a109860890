// The plugin process over time, and its exit.
//
// Soak (the default): the real plugin executable, driven as the host drives it, against
// athena-local behind a proxy that injects endpoint faults, for a bounded time (--minutes N,
// default 20). Dashboards of 20 panels are refreshed back to back: 12 time series, 5 tables, one
// 100,000-row result read from its S3 object, and 2 asynchronous queries (every fifth refresh
// one of them is cancelled through "/cancel"), with a health check and two resource listings per
// refresh; every 200 queries the data source's settings change (a new instance). On a schedule:
// athena-local is killed and restarted on its data, every request is throttled for 30 s, S3 is
// denied for 60 s, and the access key is rotated (the old one refused until the settings follow
// 30 s later). Every 10 s the plugin's RSS, open descriptors and threads and the answer times are
// sampled; at the end they are printed as a table, written beside it (soak.tsv, soak.svg in
// --out DIR) and judged: RSS slope over the second half, descriptors and threads back to their
// level after each fault, p99 of the plain panels in the second half against the first,
// wrong answers (every frame against its panel's expected rows), crashes, answers past their
// deadline.
//
// Exit (--exit-runs N): the plugin is told to stop through the controller with 10 synchronous
// queries waiting on athena-local; the time from the Shutdown call to the process's end, and the
// StopQueryExecution requests athena-local logged within that second, per run.
//
// usage: soak_bench [--minutes N] [--out DIR] | --exit-runs N
#include <dirent.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/hash/hash.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "children.h"
#include "fault_proxy.h"
#include "plugin_options.h"
#include "proc_status.h"
#include "process.h"
#include "requests.h"
#include "simdjson.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tv::bench::Fail;

// Takes one of two measurements of the plugin against a generated database in a temporary
// directory that main makes and removes. In the soak, Soak::Run issues dashboard refreshes from
// the calling thread while one thread injects faults and another samples the process; mu_ guards
// what they share, and done_ with cv_ ends their waits. Queries go from a refresh's threads
// through QueryData to the plugin, then through the proxy to the service, and the answers feed
// counters that Run judges after joining the threads. ExitRuns leaves the proxy out and times a
// new plugin process per run against one service.
constexpr int kService = 0, kPlugin = 1;
constexpr char kRegion[] = "us-east-1";
constexpr char kDatabase[] = "soak";
// Table m holds 12 * 1440 = 17,280 rows, 1440 being the minutes of a day. The expected row counts
// in Panel depend on these values.
constexpr int kSeries = 12, kPoints = 1440, kBigRows = 100000;
constexpr int kPanels = 20, kTimeSeriesPanels = 12, kTablePanels = 5;
// Panel indexes are grouped by kind in this order, and the comparisons in Panel and Refresh rely
// on it.
constexpr int kBigPanel = kTimeSeriesPanels + kTablePanels;  // 17; 18 and 19 are asynchronous
// The day of data: one point a minute from kDayStart.
constexpr int64_t kDayStartS = 1714521600;  // 2024-05-01T00:00:00Z
// Bounds a single call, and also the polling of an asynchronous query, which is checked between
// calls.
constexpr auto kPanelDeadline = std::chrono::seconds(30);
constexpr auto kSampleEvery = std::chrono::seconds(10);

// It does not return, so callers use a checked value right after the call without an else branch.
[[noreturn]] void Die(const std::string& what) { Fail("soak_bench", what); }

// Measured on the steady clock, so a change of the system time cannot distort a duration.
double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The content follows from the row number alone, so a panel's values are the same in every answer
// and after a restart of the service. That is what lets Check compare hashes.
void MakeData(const std::string& dir) {
  sqlite3* db = nullptr;
  if (sqlite3_open((dir + "/" + kDatabase + ".sqlite").c_str(), &db) != SQLITE_OK) {
    Die("cannot create the SQLite database");
  }
  // Row i belongs to minute i / 12 (integer division) and series i % 12. Row 25 is thus series 1
  // at 00:02:00 with the value 25 * 0.25 = 6.25. The recursion stops at kSeries * kPoints - 1
  // because it counts from 0.
  std::string sql = absl::StrCat(
      "CREATE TABLE m (ts TIMESTAMP, series BIGINT, value DOUBLE);"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ",
      kSeries * kPoints - 1, ") INSERT INTO m SELECT strftime('%Y-%m-%d %H:%M:%S.000', ",
      kDayStartS, " + (i / ", kSeries, ") * 60, 'unixepoch'), i % ", kSeries,
      ", (i % 977) * 0.25 FROM n;",
      "CREATE TABLE big (n BIGINT, label VARCHAR);"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ",
      kBigRows - 1, ") INSERT INTO big SELECT i, 'row-' || i FROM n;");
  char* err = nullptr;
  // The string holds several statements; SQLite runs them in order and stops at the first that
  // fails, leaving its message in err.
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    Die(std::string("data: ") + (err ? err : "?"));
  }
  sqlite3_close(db);
}

// A panel's query and the rows its answer must have.
struct PanelQuery {
  std::string json;
  // An exact count: Check takes an answer with more or fewer rows as wrong.
  int rows;
  bool plain;  // time series and tables
};

// Depends on the index alone, so RecordAnswer can call it again to learn a panel's kind. The
// constant "panel" column gives panels 18 and 19 different SQL texts, which would otherwise be
// equal.
PanelQuery Panel(int i) {
  // The range runs from 01:00:00 to one millisecond before 07:00:00. At one point a minute that is
  // 360 rows; ending at 07:00:00 itself would admit a 361st if the filter includes its end.
  if (i < kTimeSeriesPanels) {
    // Six hours of one series, through the time filter macro.
    return {absl::StrCat(R"({"refId":"A","format":0,"rawSql":"SELECT ts AS time, value, )", i,
                         R"( AS panel FROM m WHERE series = )", i,
                         R"( AND $__timeFilter(ts) ORDER BY ts",)", R"("timeRange":{"from":)",
                         (kDayStartS + 3600) * 1000, R"(,"to":)",
                         (kDayStartS + 3600 + 6 * 3600) * 1000 - 1, "}}"),
            360, true};
  }
  if (i < kBigPanel) {
    // k runs from 0 to 4 and picks the series with that remainder modulo 5. Of 12 series, k = 0
    // gets 0, 5 and 10, three rows, and k = 2 gets 2 and 7, two rows; the first 12 % 5 = 2 values
    // of k get the extra one.
    const int k = i - kTimeSeriesPanels;
    return {absl::StrCat(R"({"refId":"A","format":1,"rawSql":"SELECT series, count(*) AS n, )",
                         R"(sum(value) AS total, )", i, R"( AS panel FROM m WHERE series % 5 = )",
                         k, R"( GROUP BY series ORDER BY series"})"),
            k < kSeries % 5 ? kSeries / 5 + 1 : kSeries / 5, true};
  }
  // Not plain, so the time to read 100,000 rows stays out of the percentiles.
  if (i == kBigPanel) {
    return {R"({"refId":"A","format":1,"rawSql":"SELECT n, label FROM big ORDER BY n"})", kBigRows,
            false};
  }
  // The row count applies to the finished answer, not to the first one, which carries the query's
  // ID. Refresh removes the last closing brace of this JSON to add that ID, so the text must end
  // with the outer object's brace.
  return {absl::StrCat(R"({"refId":"A","format":1,"rawSql":"SELECT series, max(value) AS top, )", i,
                       R"( AS panel FROM m GROUP BY series ORDER BY series",)",
                       R"("meta":{"queryFlow":"async"}})"),
          kSeries, false};
}

// The rows of a JSON frame and a hash of its data (values only, not its meta).
struct FrameDigest {
  // Stays -1 when the data has no "values", which matches no panel's expected count.
  int rows = -1;
  // Abseil seeds its hashes per process, so this may be compared within one run but not stored for
  // another.
  size_t hash = 0;
};

// Returns nothing when the text does not parse or has no "data" member. The data is minified
// before hashing, so white space makes no difference.
std::optional<FrameDigest> Digest(const std::string& frame_json) {
  // The parsed elements point into the parser's own buffers and last until its next parse. One
  // parser per thread keeps panels checked at the same time from overwriting each other's.
  static thread_local simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(frame_json).get(doc) != simdjson::SUCCESS) return std::nullopt;
  simdjson::dom::element data, values;
  if (doc["data"].get(data) != simdjson::SUCCESS) return std::nullopt;
  FrameDigest d;
  d.hash = absl::HashOf(simdjson::minify(data));
  if (data["values"].get(values) == simdjson::SUCCESS) {
    // The values are stored by column, so the length of the first column is the row count; a frame
    // without columns has 0 rows.
    simdjson::dom::array cols = values.get_array();
    d.rows = cols.size() == 0 ? 0 : static_cast<int>(cols.at(0).get_array().size());
  }
  return d;
}

// One process of athena-local on the soak's data, restartable with other keys.
class Service {
 public:
  Service(std::string dir, std::string log) : dir_(std::move(dir)), log_(std::move(log)) {}
  // Returns the port the service listens on. Port 0 lets the system choose, so a restart usually
  // brings a new port and the caller must pass it on to the proxy. Each start writes a log of its
  // own, numbered from 1, so earlier requests are kept.
  int Start(const std::string& akid, const std::string& secret) {
    int out = -1;
    pid_t pid = tv::bench::Spawn({TV_ATHENA_LOCAL, "--port", "0", "--data", dir_, "--access-key",
                                  akid, "--secret-key", secret, "--workers", "2", "--log-requests"},
                                 &out, log_ + "." + std::to_string(++starts_));
    if (pid < 0) Die("cannot start athena-local");
    // The slot is what Kill reads to find the process, so it is filled before the read below,
    // which can block.
    tv::bench::SetChild(kService, pid);
    std::string line = tv::bench::ReadLine(out);
    close(out);
    if (!line.starts_with("http://127.0.0.1:")) Die("athena-local printed: " + line);
    int port = 0;
    if (!absl::SimpleAtoi(line.substr(17), &port)) Die("athena-local endpoint: " + line);
    return port;
  }
  void Kill() {
    // Taking the pid out of its slot in one atomic step makes a second call do nothing. The check
    // below matters because kill() with -1 would signal every process this user may signal.
    pid_t p = tv::bench::ChildSlots()[kService].exchange(-1);
    if (p <= 0) return;
    kill(p, SIGKILL);
    int st;
    // Waits until the process is really gone, so a successor started next does not share the data
    // directory with it. It also reaps the child.
    waitpid(p, &st, 0);
  }
  // The operations logged since `from_ms` (epoch ms), with their arrival times.
  std::vector<std::pair<double, std::string>> Log(double from_ms) const {
    std::vector<std::pair<double, std::string>> out;
    // Goes through the logs of all starts so far and reads each from its beginning, so the cost
    // grows with the length of the run.
    for (int i = 1; i <= starts_; ++i) {
      std::ifstream in(log_ + "." + std::to_string(i));
      std::string line;
      constexpr std::string_view kPrefix = "athena-local: request ";
      while (std::getline(in, line)) {
        // Other output of the service lies in the same files. What follows the prefix is the
        // arrival time and then the operation, separated by white space.
        if (!line.starts_with(kPrefix)) continue;
        std::istringstream f(line.substr(kPrefix.size()));
        double at = 0;
        std::string op;
        f >> at >> op;
        if (at >= from_ms) out.emplace_back(at, op);
      }
    }
    return out;
  }

 private:
  std::string dir_, log_;
  int starts_ = 0;
};

// Wall-clock time, because it is compared with the times in the service's log, which are written
// by another process. Durations use Since instead.
double NowEpochMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Keys {
  std::string akid, secret;
};

// Athena and S3 get the same endpoint, so one proxy sees both kinds of request. The port need not
// be a proxy's: ExitRuns passes the service's own.
pluginv2::PluginContext SoakContext(int proxy_port, const Keys& keys, int64_t updated_ms) {
  const std::string endpoint = absl::StrCat("http://127.0.0.1:", proxy_port);
  tv::host::DataSourceOptions ds;
  ds.uid = "soak";
  ds.json_data = absl::StrCat(
      R"({"authType":"keys","defaultRegion":")", kRegion, R"(","endpoint":")", endpoint,
      R"(","s3Endpoint":")", endpoint,
      R"(","resultsFromS3":true,"workgroup":"primary","catalog":"AwsDataCatalog","database":")",
      kDatabase, R"("})");
  ds.decrypted_secure_json_data = {{"accessKey", keys.akid}, {"secretKey", keys.secret}};
  // Tells the plugin that the settings changed, so a caller with new settings must pass a higher
  // value than before.
  ds.last_updated_ms = updated_ms;
  tv::host::ContextOptions c;
  c.data_source = ds;
  return tv::host::BuildPluginContext(c);
}

std::unique_ptr<tv::host::PluginProcess> StartPlugin() {
  auto p = tv::host::PluginProcess::Start(tv::bench::IsolatedPluginOptions(TV_PLUGIN_EXE));
  if (!p.ok()) Die("starting the plugin: " + p.error().Text());
  // Recorded while the result still owns the process; the next line moves it out.
  tv::bench::SetChild(kPlugin, (*p)->pid());
  return std::move(p).value();
}

// One QueryData call; the frames of refId A, or the error.
struct Answer {
  // The outcome of the call itself. A query can fail while this is OK, with the reason in error,
  // so success means that both have been checked.
  grpc::Status status;
  std::string error;
  std::vector<std::string> frames;
  // The duration of one call; Refresh overwrites it for asynchronous queries with the time since
  // the panel was asked.
  double seconds = 0;
};

// Blocks until the answer or the deadline. A failed call or query comes back in the Answer for the
// caller to count, whereas malformed query JSON ends the benchmark, since it is a mistake in the
// benchmark and not an effect of a fault.
Answer QueryData(tv::host::PluginProcess& plugin, const pluginv2::PluginContext& ctx,
                 const std::string& json, std::chrono::milliseconds deadline) {
  Answer a;
  auto q = tv::host::QueryFromJSON(json, 0, kDayStartS * 1000);
  if (!q.ok()) Die("query JSON: " + q.error().Text());
  auto req = tv::host::BuildQueryDataRequest(ctx, {*q}, pluginv2::JSON);
  grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + deadline);
  pluginv2::QueryDataResponse resp;
  // Started after the request is built, so the time covers the call alone.
  const auto t0 = Clock::now();
  a.status = plugin.Data().QueryData(&call, req, &resp);
  a.seconds = Since(t0);
  if (!a.status.ok()) return a;
  auto it = resp.responses().find("A");
  // A missing entry is turned into an error; otherwise it would look like a successful answer
  // without frames.
  if (it == resp.responses().end()) {
    a.error = "no response for refId A";
    return a;
  }
  a.error = it->second.error();
  // Copied out because the response is local to this function.
  for (const auto& f : it->second.frames()) a.frames.push_back(f);
  return a;
}

// ---------------------------------------------------------------------------------------------
// Exit mode.

int ExitRuns(int runs, const std::string& dir) {
  const Keys keys{"AKIDSOAKEXIT", "soak-exit-secret"};
  Service service(dir, dir + "/athena-local.log");
  const int port = service.Start(keys.akid, keys.secret);
  std::vector<double> exit_ms;
  int all_stopped = 0;
  std::printf("run  exit after Shutdown (ms)  starts  stops within 1 s\n");
  for (int run = 1; run <= runs; ++run) {
    auto plugin = StartPlugin();
    const pluginv2::PluginContext ctx = SoakContext(port, keys, 0);
    // Makes sure the new plugin process answers queries before the measurement, so its start-up is
    // not part of what is timed.
    Answer warm = QueryData(*plugin, ctx, R"({"refId":"A","format":1,"rawSql":"SELECT 1"})",
                            std::chrono::seconds(30));
    if (!warm.status.ok() || !warm.error.empty()) {
      Die("warm-up query: " + warm.status.error_message() + warm.error);
    }
    // Taken after the warm-up has been answered, so the warm-up's own execution is not counted
    // among this run's starts.
    const double from_ms = NowEpochMs();
    constexpr int kInFlight = 10;
    std::vector<std::thread> calls;
    for (int i = 0; i < kInFlight; ++i) {
      // The references stay valid because the threads are joined within this iteration; i is
      // copied because the loop changes it. The number run * 100 + i makes the texts differ: run 2
      // sends 200 to 209. The answers are dropped, as the shutdown is meant to interrupt them.
      calls.emplace_back([&, i] {
        (void)QueryData(*plugin, ctx,
                        absl::StrCat(R"({"refId":"A","format":1,"rawSql":"SELECT )", run * 100 + i,
                                     R"( AS q -- athena-local:min-run-time=60s"})"),
                        std::chrono::seconds(60));
      });
    }
    // Polls the service's log until it shows all ten executions started. Shutting down earlier
    // would measure an exit with fewer queries in flight.
    for (auto end = Clock::now() + std::chrono::seconds(30);;) {
      auto log = service.Log(from_ms);
      if (std::count_if(log.begin(), log.end(), [](const auto& e) {
            return e.second == "StartQueryExecution";
          }) >= kInFlight) {
        break;
      }
      if (Clock::now() > end) Die("the queries did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all are being waited on
    // Two readings of the same moment: the wall clock to compare with the log, the steady clock to
    // time the exit.
    const double shutdown_ms = NowEpochMs();
    const auto t0 = Clock::now();
    auto code = plugin->Shutdown(tv::host::Millis(20000));
    const double took = Since(t0) * 1000;
    // Joined after the plugin has ended, which ends the calls still waiting on it, and before the
    // process object they use is destroyed.
    for (auto& t : calls) t.join();
    // Clears the slot, so a pid that no longer belongs to the plugin is not signalled later.
    tv::bench::SetChild(kPlugin, -1);
    if (!code.ok() || *code != 0) Die("run " + std::to_string(run) + ": exit failed");
    // Gives requests sent on the way out time to reach the log before it is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int starts = 0, stops = 0;
    for (const auto& [at, op] : service.Log(from_ms)) {
      if (op == "StartQueryExecution") ++starts;
      // With the shutdown at 5000 ms, a stop logged at 5999 counts and one at 6001 does not.
      if (op == "StopQueryExecution" && at <= shutdown_ms + 1000) ++stops;
    }
    if (stops >= kInFlight) ++all_stopped;
    exit_ms.push_back(took);
    std::printf("%3d  %25.0f  %6d  %16d\n", run, took, starts, stops);
    std::fflush(stdout);
  }
  service.Kill();
  // Sorted so that back() below is the maximum. The list is not empty, because main accepts only a
  // positive number of runs.
  std::sort(exit_ms.begin(), exit_ms.end());
  const int within = static_cast<int>(
      std::count_if(exit_ms.begin(), exit_ms.end(), [](double ms) { return ms <= 1000; }));
  std::printf(
      "exit after Shutdown with 10 queries in flight: median %.0f ms, max %.0f ms; within 1 s in "
      "%d of %d runs; every execution stopped within the second in %d of %d runs\n",
      tv::bench::Median(exit_ms), exit_ms.back(), within, runs, all_stopped, runs);
  const bool ok = within == runs && all_stopped == runs;
  std::printf("budget (exit <= 1 s and all stopped, every run): %s\n",
              ok ? "within budget" : "OVER BUDGET");
  return ok ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// Soak mode.

struct Sample {
  double t = 0;  // seconds since the start
  long rss_kib = 0;
  int fds = 0, threads = 0;
  double p50_ms = 0, p99_ms = 0;
  int answers = 0, errors = 0;
  std::string fault;
};

// Returns 0 when the directory cannot be opened, for instance after the process has ended. Names
// that start with a dot are skipped, which removes "." and "..".
int CountFds(pid_t pid) {
  int n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Nearest-rank percentile on a sorted copy. For 100 values and p = 0.99 the index is 99 - 1 = 98,
// the second largest; for 50 values it is ceil(49.5) - 1 = 49, the largest. No values give 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

// Least-squares slope of y over x.
double Slope(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = static_cast<double>(x.size());
  if (x.size() < 2) return 0;
  const double mx = std::accumulate(x.begin(), x.end(), 0.0) / n;
  const double my = std::accumulate(y.begin(), y.end(), 0.0) / n;
  double num = 0, den = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    num += (x[i] - mx) * (y[i] - my);
    den += (x[i] - mx) * (x[i] - mx);
  }
  return den == 0 ? 0 : num / den;
}

struct FaultWindow {
  std::string name;
  double from = 0, to = 0;  // seconds since the start (to: when the fault ended)
};

// Good for a single Run, since done_ is never set back. Methods that take mu_ must not be called
// with it held, as the mutex is not recursive.
class Soak {
 public:
  Soak(std::string dir, double minutes) : dir_(std::move(dir)), minutes_(minutes) {}

  int Run(const std::string& out_dir);

 private:
  void Refresh(int refresh);
  void RecordAnswer(int panel, const Answer& a, double started_at);
  void Check(int panel, const std::vector<std::string>& frames, const PanelQuery& q);
  void Faults();
  void Sampler();
  pluginv2::PluginContext Ctx() {
    // Returns a copy, because CountQuery and Faults replace the context while others are using it.
    std::lock_guard<std::mutex> l(mu_);
    return ctx_;
  }
  void CountQuery() {
    std::lock_guard<std::mutex> l(mu_);
    // Each panel is counted once per refresh, and the repeated polls of an asynchronous query are
    // not. Twenty panels a refresh make this happen every tenth refresh.
    if (++queries_ % 200 == 0) {
      // A settings change: the host sends a later update time, and the plugin builds a new
      // instance.
      ctx_ = SoakContext(proxy_port_, keys_, ++updated_ms_);
      ++settings_updates_;
    }
  }
  bool Running() const { return Since(start_) < minutes_ * 60; }

  std::string dir_;
  double minutes_;
  // Set again in Run once the processes are up and before the threads start, so they can read it
  // without the lock.
  Clock::time_point start_ = Clock::now();
  std::unique_ptr<Service> service_;
  tv::bench::FaultProxy proxy_;
  int proxy_port_ = 0;
  std::unique_ptr<tv::host::PluginProcess> plugin_;

  std::mutex mu_;
  // One condition variable serves the end of the run and both sides of the pause, so signals go to
  // all waiters and each rechecks its own condition.
  std::condition_variable cv_;
  bool done_ = false;
  // After start-up only the Faults thread writes this, under mu_, which is why that thread may
  // read it without the lock.
  Keys keys_{"AKIDSOAKONE", "soak-secret-one"};
  pluginv2::PluginContext ctx_;
  // A counter and not a real time; it only has to grow with each change of settings.
  int64_t updated_ms_ = 1;
  int queries_ = 0, settings_updates_ = 0;
  std::string fault_;  // the fault in force, or empty
  std::vector<FaultWindow> faults_;
  // The first answer of each panel with the right number of rows; later answers are compared with
  // it.
  std::map<int, FrameDigest> expected_;
  int wrong_ = 0, past_deadline_ = 0, errors_ = 0, answers_ = 0, cancelled_async_ = 0;
  std::map<std::string, int> error_texts_;
  // Emptied by the Sampler, unlike plain_ms_, which grows for the whole run.
  std::vector<double> window_ms_;  // plain panels' answer times since the last sample
  int window_errors_ = 0, window_answers_ = 0;
  // Plain panels' answer times with the time they were asked at, for the halves.
  std::vector<std::pair<double, double>> plain_ms_;
  std::vector<Sample> samples_;
  // Quiet points: the dashboards pause, and the plugin's descriptors and threads are read once
  // idle connections and replaced instances have had time to go.
  bool quiet_ = false, paused_ = false;
  // The first entry is the level before the faults, against which Run compares the others.
  std::vector<std::pair<std::string, Sample>> levels_;
  void Quiet(const std::string& name);
  // The plugin's RSS, descriptors and threads now.
  Sample ProcessSample() const {
    // Takes no lock itself: Quiet calls it with mu_ held and the Sampler without.
    Sample s;
    s.t = Since(start_);
    const pid_t pid = plugin_->pid();
    s.rss_kib = tv::bench::StatusKiB(pid, "VmRSS:");
    // This field of the status file is a plain count without a unit, so the number is used as it
    // stands.
    s.threads = static_cast<int>(tv::bench::StatusKiB(pid, "Threads:"));
    s.fds = CountFds(pid);
    return s;
  }
  void PauseIfAsked();
};

// Asks the dashboards to pause, waits until they have, lets the plugin settle, takes a reading and
// releases them. The other side of the handshake is PauseIfAsked on Run's thread.
void Soak::Quiet(const std::string& name) {
  std::unique_lock<std::mutex> l(mu_);
  quiet_ = true;
  cv_.notify_all();
  // The pause begins after the refresh under way has finished. Waiting for done_ as well keeps
  // this from blocking forever when the run ends without another pause.
  cv_.wait(l, [&] { return paused_ || done_; });
  // athena-local closes a connection after 5 s without a request, the plugin's sweep runs every
  // 5 s, and a replaced instance goes 5 s after its replacement.
  cv_.wait_for(l, std::chrono::seconds(15), [&] { return done_; });
  // If the run ended during the wait the plugin has not had its full quiet time, so no level is
  // recorded.
  if (!done_) {
    Sample s = ProcessSample();
    levels_.emplace_back(name, s);
    std::printf("%7.0f s  quiet: %s: %d descriptors, %d threads, RSS %.1f MB\n", s.t, name.c_str(),
                s.fds, s.threads, s.rss_kib / 1024.0);
    std::fflush(stdout);
  }
  quiet_ = false;
  cv_.notify_all();
}

void Soak::PauseIfAsked() {
  // Called between refreshes, when the threads of the last one have been joined, so no panel query
  // is in flight once paused_ is set.
  std::unique_lock<std::mutex> l(mu_);
  if (!quiet_) return;
  paused_ = true;
  cv_.notify_all();
  cv_.wait(l, [&] { return !quiet_ || done_; });
  paused_ = false;
}

void Soak::Check(int panel, const std::vector<std::string>& frames, const PanelQuery& q) {
  // This helper takes mu_ itself, so it may be called only before the lock further down. The value
  // comparison there counts its error by hand for that reason.
  auto wrong = [&](const std::string& why) {
    std::lock_guard<std::mutex> l(mu_);
    ++wrong_;
    if (wrong_ <= 10) std::fprintf(stderr, "  wrong answer, panel %d: %s\n", panel, why.c_str());
  };
  if (frames.size() != 1) return wrong(absl::StrCat(frames.size(), " frames"));
  auto d = Digest(frames[0]);
  if (!d) return wrong("the frame is not JSON with data");
  if (d->rows != q.rows) return wrong(absl::StrCat(d->rows, " rows, not ", q.rows));
  std::lock_guard<std::mutex> l(mu_);
  // emplace leaves an existing entry alone, so the first valid answer stays the reference for the
  // whole run.
  auto [it, first] = expected_.emplace(panel, *d);
  if (!first && it->second.hash != d->hash) {
    ++wrong_;
    if (wrong_ <= 10) std::fprintf(stderr, "  wrong answer, panel %d: other values\n", panel);
  }
}

// Sorts an answer into one of three outcomes: past its deadline, failed, or good. Only good
// answers of plain panels contribute a time, so quick failures cannot lower the percentiles.
void Soak::RecordAnswer(int panel, const Answer& a, double started_at) {
  std::lock_guard<std::mutex> l(mu_);
  ++answers_;
  ++window_answers_;
  // Counted apart from errors_, because a missed deadline breaks a budget while an ordinary error
  // does not. The window's error count includes both.
  if (a.status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
    ++past_deadline_;
    ++window_errors_;
    std::fprintf(stderr, "  past its deadline: panel %d asked at %.0f s: %s\n", panel, started_at,
                 a.status.error_message().c_str());
    return;
  }
  if (!a.status.ok() || !a.error.empty()) {
    ++errors_;
    ++window_errors_;
    std::string text = a.status.ok() ? a.error : a.status.error_message();
    // One line per kind of error: request IDs and ports differ from answer to answer.
    for (std::string_view key : {"RequestID: ", "127.0.0.1:"}) {
      for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        size_t end = at + key.size();
        while (end < text.size() &&
               (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-')) {
          ++end;
        }
        text.replace(at + key.size(), end - at - key.size(), "*");
      }
    }
    // Texts that agree in their first 150 characters share one count.
    ++error_texts_[text.substr(0, 150)];
    return;
  }
  if (Panel(panel).plain) {
    window_ms_.push_back(a.seconds * 1000);
    plain_ms_.emplace_back(started_at, a.seconds * 1000);
  }
}

// Runs the panels at the same time, one thread each, with one more thread for the health check and
// the listings. It returns after all have been joined, which the pause between refreshes relies
// on.
void Soak::Refresh(int refresh) {
  std::vector<std::thread> calls;
  // One copy serves the whole refresh, so a settings change made meanwhile takes effect from the
  // next refresh.
  const pluginv2::PluginContext ctx = Ctx();
  for (int i = 0; i < kPanels; ++i) {
    calls.emplace_back([&, i] {
      const PanelQuery q = Panel(i);
      // The time of asking decides whether an answer belongs to a fault and to which half of the
      // run, however late it arrives.
      const double at = Since(start_);
      if (i <= kBigPanel) {
        Answer a = QueryData(*plugin_, ctx, q.json, kPanelDeadline);
        CountQuery();
        RecordAnswer(i, a, at);
        if (a.status.ok() && a.error.empty()) Check(i, a.frames, q);
        return;
      }
      // The asynchronous flow: start, then ask with the ID until it is finished.
      Answer a = QueryData(*plugin_, ctx, q.json, kPanelDeadline);
      CountQuery();
      if (!a.status.ok() || !a.error.empty() || a.frames.size() != 1) {
        return RecordAnswer(i, a, at);
      }
      const std::string& meta = a.frames[0];
      // Found by a plain text search, so it matches only JSON written without a space after the
      // colon.
      constexpr std::string_view kKey = "\"queryID\":\"";
      size_t k = meta.find(kKey);
      if (k == std::string::npos) {
        a.error = "the started query names no ID";
        return RecordAnswer(i, a, at);
      }
      // Moves past the key to the start of the ID, which ends at the next quote: "queryID":"ab12"
      // gives ab12.
      k += kKey.size();
      const std::string id = meta.substr(k, meta.find('"', k) - k);
      // Refreshes are counted from 1, so panel 19 is cancelled in refreshes 5, 10, 15 and so on;
      // panel 18 never is.
      const bool cancel = i == kPanels - 1 && refresh % 5 == 0;
      if (cancel) {
        grpc::ClientContext call;
        call.set_deadline(std::chrono::system_clock::now() + kPanelDeadline);
        auto reader = plugin_->Resource().CallResource(
            &call, tv::host::BuildCallResourceRequest(ctx, "POST", "/cancel",
                                                      R"({"queryId":")" + id + "\"}"));
        pluginv2::CallResourceResponse m;
        // The stream is read to its end because Finish expects that no messages are left. The
        // result is ignored, since the polling below shows what became of the query.
        while (reader->Read(&m)) {
        }
        (void)reader->Finish();
        std::lock_guard<std::mutex> l(mu_);
        ++cancelled_async_;
      }
      // Drops the closing brace and adds the member before a new one, so {"refId":"A"} would
      // become {"refId":"A","queryID":"ab12"}.
      const std::string with_id =
          q.json.substr(0, q.json.size() - 1) + R"(,"queryID":")" + id + "\"}";
      const auto until = Clock::now() + kPanelDeadline;
      while (true) {
        Answer s = QueryData(*plugin_, ctx, with_id, kPanelDeadline);
        // The user's waiting time includes the start and all polls, not just the last call.
        s.seconds = Since(start_) - at;
        if (!s.status.ok() || !s.error.empty()) {
          // A cancelled query reports its cancellation.
          if (!cancel) RecordAnswer(i, s, at);
          return;
        }
        // Polls that find the query still running are not recorded, so a query counts as one
        // answer.
        if (s.frames.size() == 1 &&
            s.frames[0].find("\"status\":\"finished\"") != std::string::npos) {
          if (cancel) return;  // finished before the cancel arrived
          RecordAnswer(i, s, at);
          Check(i, s.frames, q);
          return;
        }
        // Every poll may have been answered in time although the query never finished. The status
        // is set here so that RecordAnswer counts the panel as past its deadline.
        if (Clock::now() > until) {
          s.status = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "async query unfinished");
          RecordAnswer(i, s, at);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  // A health check and two listings beside the panels.
  calls.emplace_back([&] {
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + kPanelDeadline);
    pluginv2::CheckHealthResponse health;
    grpc::Status st =
        plugin_->Diagnostics().CheckHealth(&call, tv::host::BuildCheckHealthRequest(ctx), &health);
    // Other failures are expected while a fault is in force and are left uncounted; only a missed
    // deadline matters here.
    if (st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
      std::lock_guard<std::mutex> l(mu_);
      ++past_deadline_;
      std::fprintf(stderr, "  past its deadline: a health check\n");
    }
    for (const char* path : {"/databases", "/workgroups"}) {
      // A gRPC client context serves a single call, so each listing needs its own.
      grpc::ClientContext rc;
      rc.set_deadline(std::chrono::system_clock::now() + kPanelDeadline);
      auto reader = plugin_->Resource().CallResource(
          &rc, tv::host::BuildCallResourceRequest(ctx, "POST", path, "{}"));
      pluginv2::CallResourceResponse m;
      while (reader->Read(&m)) {
      }
      if (reader->Finish().error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
        std::lock_guard<std::mutex> l(mu_);
        ++past_deadline_;
        std::fprintf(stderr, "  past its deadline: %s\n", path);
      }
    }
  });
  for (auto& t : calls) t.join();
}

// Runs the faults one after another on its own thread, each followed by a recovery and a quiet
// point. When done_ is set in a wait it returns at once, leaving later steps out.
void Soak::Faults() {
  const double total = minutes_ * 60;
  struct Step {
    double at;  // fraction of the run
    std::string name;
    double seconds;
  };
  // The start scales with the run and the duration does not. In a run of 20 minutes the faults
  // begin at 240, 420, 600 and 840 s.
  const std::vector<Step> steps = {{0.20, "athena-local killed and restarted", 10},
                                   {0.35, "every request throttled", 30},
                                   {0.50, "S3 denied", 60},
                                   {0.70, "access key rotated", 30}};
  auto wait_until = [&](double t) {
    // Returns true when the time has come and false when the run is over. A time already past does
    // not wait.
    std::unique_lock<std::mutex> l(mu_);
    return !cv_.wait_for(l, std::chrono::duration<double>(std::max(0.0, t - Since(start_))),
                         [&] { return done_; });
  };
  if (!wait_until(0.15 * total)) return;
  // Must come before the first fault, because the first recorded level is the base for the later
  // ones.
  Quiet("before the faults");
  for (size_t k = 0; k < steps.size(); ++k) {
    const Step& s = steps[k];
    if (!wait_until(s.at * total)) return;
    {
      std::lock_guard<std::mutex> l(mu_);
      fault_ = s.name;
    }
    const double from = Since(start_);
    std::printf("%7.0f s  fault: %s\n", from, s.name.c_str());
    std::fflush(stdout);
    // The branch is chosen by the start of the step's name, and a name that matches none of the
    // three falls through to the key rotation. Renaming a step can therefore change what it does.
    if (s.name.starts_with("athena-local")) {
      // The proxy goes down before the service, so clients see reset connections from the start of
      // the fault.
      proxy_.SetMode(tv::bench::FaultProxy::Mode::kDown);
      service_->Kill();
      if (!wait_until(from + s.seconds)) return;
      // The new port is set before relaying resumes; the other way round, requests would be sent
      // to the port of the dead process.
      proxy_.SetUpstreamPort(service_->Start(keys_.akid, keys_.secret));
      proxy_.SetMode(tv::bench::FaultProxy::Mode::kRelay);
    } else if (s.name.starts_with("every request")) {
      proxy_.SetMode(tv::bench::FaultProxy::Mode::kThrottle);
      if (!wait_until(from + s.seconds)) return;
      proxy_.SetMode(tv::bench::FaultProxy::Mode::kRelay);
    } else if (s.name.starts_with("S3")) {
      // The proxy tells S3 by the method, GET or HEAD, so Athena's POST requests still pass.
      proxy_.SetMode(tv::bench::FaultProxy::Mode::kDenyS3);
      if (!wait_until(from + s.seconds)) return;
      proxy_.SetMode(tv::bench::FaultProxy::Mode::kRelay);
    } else {
      // The service takes the new key at once; the data source's settings follow later.
      const Keys next{"AKIDSOAKTWO", "soak-secret-two"};
      // The proxy keeps relaying here. Requests fail briefly while no service runs, and after that
      // because they are signed with the old key.
      service_->Kill();
      proxy_.SetUpstreamPort(service_->Start(next.akid, next.secret));
      if (!wait_until(from + s.seconds)) return;
      // The lock ends with this branch, before the block below takes mu_ again.
      std::lock_guard<std::mutex> l(mu_);
      keys_ = next;
      ctx_ = SoakContext(proxy_port_, keys_, ++updated_ms_);
      ++settings_updates_;
    }
    double ended;
    {
      std::lock_guard<std::mutex> l(mu_);
      fault_.clear();
      ended = Since(start_);
      // Added only once the fault is over, so one cut short by the end of the run leaves no
      // window.
      faults_.push_back({s.name, from, ended});
    }
    // A minute to recover, less when the next fault is near.
    const double next = k + 1 < steps.size() ? steps[k + 1].at * total : total;
    // The 20 s leave room for the 15 s of the quiet point. In a run of 5 minutes the first fault
    // ends at about 70 s and the next begins at 105 s, so the wait lasts until min(130, 85) = 85
    // s.
    if (!wait_until(std::min(ended + 60, next - 20))) return;
    Quiet("after \"" + s.name + "\"");
  }
  // athena-local was last started on this thread, and dies with it (see Spawn): the thread lasts
  // as long as the run.
  wait_until(total + 3600);
}

void Soak::Sampler() {
  while (true) {
    {
      std::unique_lock<std::mutex> l(mu_);
      // Ends without a last sample, so answers since the previous one are missing from the table
      // but included in the totals.
      if (cv_.wait_for(l, kSampleEvery, [&] { return done_; })) return;
    }
    // Reads /proc with the lock released, so the panels' threads are not held up.
    Sample s = ProcessSample();
    std::lock_guard<std::mutex> l(mu_);
    // The window is evaluated and emptied under the same lock, so an answer falls into exactly one
    // sample.
    s.p50_ms = Percentile(window_ms_, 0.50);
    s.p99_ms = Percentile(window_ms_, 0.99);
    s.answers = window_answers_;
    s.errors = window_errors_;
    // The fault in force at this moment, which need not have lasted for the whole window.
    s.fault = fault_;
    window_ms_.clear();
    window_answers_ = window_errors_ = 0;
    samples_.push_back(s);
  }
}

// The samples as a small SVG: RSS, descriptors and threads, p99 of the plain panels, with the
// fault windows shaded.
std::string Plot(const std::vector<Sample>& samples, const std::vector<FaultWindow>& faults,
                 double total_s, double rss_slope) {
  // Three charts are stacked with a pitch of 170 + 30 = 200, so their tops are at 30, 230 and 430
  // and the picture is 630 high.
  constexpr int kW = 900, kH = 170, kLeft = 70, kRight = 20, kTop = 30;
  std::string svg = absl::StrFormat(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
      "font-family=\"sans-serif\" font-size=\"12\">\n<rect width=\"100%%\" height=\"100%%\" "
      "fill=\"white\"/>\n",
      kW, 3 * (kH + kTop) + 30);
  struct Series {
    std::string name, color;
    std::function<double(const Sample&)> y;
  };
  const std::vector<std::pair<std::string, std::vector<Series>>> charts = {
      {absl::StrFormat("RSS (MB); second-half slope %.2f MB per 10 min", rss_slope),
       {{"RSS", "#1f77b4", [](const Sample& s) { return s.rss_kib / 1024.0; }}}},
      {"open descriptors and threads",
       {{"descriptors", "#2ca02c", [](const Sample& s) { return double(s.fds); }},
        {"threads", "#d62728", [](const Sample& s) { return double(s.threads); }}}},
      {"plain panels' answer time p99 (ms) per 10 s",
       {{"p99", "#9467bd", [](const Sample& s) { return s.p99_ms; }}}}};
  // At least one second, so that X does not divide by zero.
  const double span = std::max(total_s, 1.0);
  for (size_t c = 0; c < charts.size(); ++c) {
    const int top = static_cast<int>(c) * (kH + kTop) + kTop;
    // Starting at 1 keeps the scale above zero when all values are 0. The factor below adds 10 %
    // of headroom.
    double ymax = 1;
    for (const auto& series : charts[c].second) {
      for (const Sample& s : samples) ymax = std::max(ymax, series.y(s));
    }
    ymax *= 1.1;
    // The plot is 900 - 70 - 20 = 810 wide, so half of the time lies at 70 + 405 = 475.
    auto X = [&](double t) { return kLeft + (kW - kLeft - kRight) * t / span; };
    // SVG's y axis points down, so 0 is drawn at the bottom edge and ymax at the top.
    auto Y = [&](double v) { return top + kH - kH * v / ymax; };
    absl::StrAppendFormat(&svg, "<text x=\"%d\" y=\"%d\">%s</text>\n", kLeft, top - 8,
                          charts[c].first);
    for (const FaultWindow& f : faults) {
      // At least one pixel wide, so that a short fault in a long run stays visible.
      absl::StrAppendFormat(&svg,
                            "<rect x=\"%.1f\" y=\"%d\" width=\"%.1f\" height=\"%d\" "
                            "fill=\"#f5c6c6\"><title>%s</title></rect>\n",
                            X(f.from), top, std::max(1.0, X(f.to) - X(f.from)), kH, f.name);
    }
    absl::StrAppendFormat(&svg,
                          "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"none\" "
                          "stroke=\"#888\"/>\n",
                          kLeft, top, kW - kLeft - kRight, kH);
    absl::StrAppendFormat(&svg, "<text x=\"%d\" y=\"%d\" text-anchor=\"end\">%.0f</text>\n",
                          kLeft - 4, top + 10, ymax);
    absl::StrAppendFormat(&svg, "<text x=\"%d\" y=\"%d\" text-anchor=\"end\">0</text>\n", kLeft - 4,
                          top + kH);
    int legend = 0;
    for (const auto& series : charts[c].second) {
      std::string points;
      for (const Sample& s : samples)
        absl::StrAppendFormat(&points, "%.1f,%.1f ", X(s.t), Y(series.y(s)));
      absl::StrAppendFormat(&svg,
                            "<polyline fill=\"none\" stroke=\"%s\" stroke-width=\"1.5\" "
                            "points=\"%s\"/>\n<text x=\"%d\" y=\"%d\" fill=\"%s\">%s</text>\n",
                            series.color, points, kW - kRight - 160 + 80 * legend, top - 8,
                            series.color, series.name);
      ++legend;
    }
  }
  absl::StrAppendFormat(
      &svg, "<text x=\"%d\" y=\"%d\">time (s), 0 to %.0f; shaded: endpoint faults</text>\n", kLeft,
      3 * (kH + kTop) + 20, total_s);
  svg += "</svg>\n";
  return svg;
}

int Soak::Run(const std::string& out_dir) {
  // The order matters: the proxy needs the service's port, and the plugin's settings need the
  // proxy's.
  service_ = std::make_unique<Service>(dir_, dir_ + "/athena-local.log");
  const int port = service_->Start(keys_.akid, keys_.secret);
  proxy_port_ = proxy_.Start(port);
  if (proxy_port_ == 0) Die("cannot start the fault proxy");
  plugin_ = StartPlugin();
  const pid_t pid = plugin_->pid();
  ctx_ = SoakContext(proxy_port_, keys_, updated_ms_);
  // Leaves the start-up out of the run. The threads that read it are started further down.
  start_ = Clock::now();
  std::printf("soak: %.1f minutes, plugin pid %d, athena-local behind a fault proxy\n", minutes_,
              pid);
  std::fflush(stdout);

  std::thread sampler([this] { Sampler(); });
  std::thread faults([this] { Faults(); });
  int refreshes = 0;
  bool crashed = false;
  while (Running()) {
    PauseIfAsked();
    // Back to back, but not faster than twice a second: a refresh of failing panels is quick.
    const auto next = Clock::now() + std::chrono::milliseconds(500);
    Refresh(++refreshes);
    std::this_thread::sleep_until(next);
    // An exit code at this point means the plugin ended without being told to.
    if (plugin_->ExitCode()) {
      crashed = true;
      break;
    }
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    // Set under the lock so that a waiter cannot check the flag, miss the signal and then go to
    // sleep.
    done_ = true;
  }
  cv_.notify_all();
  sampler.join();
  // From here on no other thread uses the results, so they are read without mu_.
  faults.join();
  const double total = Since(start_);
  auto code = crashed ? tv::Result<int>(tv::Errorf("crashed")) : plugin_->Shutdown();
  // A failed shutdown or an exit code other than 0 counts as a crash too.
  crashed = crashed || !code.ok() || *code != 0;
  tv::bench::SetChild(kPlugin, -1);
  service_->Kill();
  proxy_.Stop();

  // The table.
  std::string tsv = "t_s\trss_mb\tfds\tthreads\tp50_ms\tp99_ms\tanswers\terrors\tfault\n";
  std::printf("\n%7s %8s %5s %7s %8s %8s %7s %6s  %s\n", "t (s)", "RSS MB", "fds", "threads",
              "p50 ms", "p99 ms", "answers", "errors", "fault");
  for (const Sample& s : samples_) {
    std::printf("%7.0f %8.1f %5d %7d %8.0f %8.0f %7d %6d  %s\n", s.t, s.rss_kib / 1024.0, s.fds,
                s.threads, s.p50_ms, s.p99_ms, s.answers, s.errors, s.fault.c_str());
    absl::StrAppendFormat(&tsv, "%.0f\t%.1f\t%d\t%d\t%.0f\t%.0f\t%d\t%d\t%s\n", s.t,
                          s.rss_kib / 1024.0, s.fds, s.threads, s.p50_ms, s.p99_ms, s.answers,
                          s.errors, s.fault);
  }

  // The second half's RSS slope, in MB per 10 minutes.
  std::vector<double> xs, ys;
  for (const Sample& s : samples_) {
    // The first half is left out because memory still grows there while the plugin warms up its
    // caches and pools.
    if (s.t >= total / 2) {
      xs.push_back(s.t);
      ys.push_back(s.rss_kib / 1024.0);
    }
  }
  // From MB per second to MB per 10 minutes: 0.001 becomes 0.6.
  const double slope = Slope(xs, ys) * 600;
  // Descriptors and threads at the quiet points: after each fault as before the first.
  bool levels_ok = !levels_.empty();
  std::printf("\nat the quiet points (dashboards paused 15 s):\n");
  for (const auto& [name, l] : levels_) {
    const Sample& base = levels_.front().second;
    // Allows three more descriptors and two more threads than the base: from 40 descriptors, 43
    // pass and 44 do not. The base passes against itself, and a run without any quiet point fails
    // the budget.
    const bool ok = l.fds <= base.fds + 3 && l.threads <= base.threads + 2;
    levels_ok = levels_ok && ok;
    std::printf("  %-45s %4d descriptors %3d threads  RSS %6.1f MB%s\n", name.c_str(), l.fds,
                l.threads, l.rss_kib / 1024.0, ok ? "" : "  (above the level before the faults)");
  }
  // p99 of the plain panels, each half, leaving out the answers asked during a fault or in the
  // 30 s after it.
  auto in_fault = [&](double t) {
    for (const FaultWindow& f : faults_) {
      // A fault from 420 to 450 s excludes the answers asked from 420 s up to, but not including,
      // 480 s.
      if (t >= f.from && t < f.to + 30) return true;
    }
    return false;
  };
  std::vector<double> h1, h2;
  for (const auto& [at, ms] : plain_ms_) {
    if (in_fault(at)) continue;
    (at < total / 2 ? h1 : h2).push_back(ms);
  }
  const double p99_1 = Percentile(h1, 0.99), p99_2 = Percentile(h2, 0.99);
  std::printf(
      "\n%d refreshes, %d answers (%d errors, most during faults), %d settings updates, %d "
      "asynchronous queries cancelled\n",
      refreshes, answers_, errors_, settings_updates_, cancelled_async_);
  for (const auto& [text, n] : error_texts_) std::printf("  %5d x %s\n", n, text.c_str());
  std::printf("RSS slope over the second half: %.2f MB per 10 minutes (budget 1)\n", slope);
  std::printf(
      "p99 of the plain panels: first half %.0f ms, second half %.0f ms (%.2fx; budget 1.2x)\n",
      p99_1, p99_2, p99_1 > 0 ? p99_2 / p99_1 : 0);
  std::printf("wrong answers %d, crashes %d, answers past their deadline %d\n", wrong_,
              crashed ? 1 : 0, past_deadline_);
  // A first half without usable answers has a p99 of 0 and passes the comparison, as no ratio can
  // be formed. Ordinary errors are printed but do not fail the run.
  const bool ok = slope <= 1 && levels_ok && (p99_1 == 0 || p99_2 <= 1.2 * p99_1) && wrong_ == 0 &&
                  !crashed && past_deadline_ == 0;
  std::printf("budgets: %s\n", ok ? "within budget" : "OVER BUDGET");

  if (!out_dir.empty()) {
    fs::create_directories(out_dir);
    // The stream is a temporary, so the file is flushed and closed at the end of the statement.
    std::ofstream(out_dir + "/soak.tsv") << tsv;
    std::ofstream(out_dir + "/soak.svg") << Plot(samples_, faults_, total, slope);
    std::printf("table and plot: %s/soak.tsv, %s/soak.svg\n", out_dir.c_str(), out_dir.c_str());
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  double minutes = 20;
  int exit_runs = 0;
  std::string out_dir;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // The value is parsed within the condition, so a missing, malformed or non-positive number
    // falls through to the usage message and exit code 2.
    if (a == "--minutes" && i + 1 < argc && absl::SimpleAtod(argv[i + 1], &minutes) &&
        minutes > 0) {
      ++i;
    } else if (a == "--exit-runs" && i + 1 < argc && absl::SimpleAtoi(argv[i + 1], &exit_runs) &&
               exit_runs > 0) {
      ++i;
    } else if (a == "--out" && i + 1 < argc) {
      out_dir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: soak_bench [--minutes N] [--out DIR] | --exit-runs N\n");
      return 2;
    }
  }
  tv::bench::KillChildrenOnExit();
  // Writing to a closed connection then returns an error instead of ending the benchmark, which
  // matters because the faults break connections on purpose.
  signal(SIGPIPE, SIG_IGN);
  // An array and not a literal, because mkdtemp writes the chosen name over the X characters.
  char tmpl[] = "/tmp/soak_benchXXXXXX";
  if (!mkdtemp(tmpl)) Die("mkdtemp failed");
  const std::string dir = tmpl;
  // Removes the directory on each return from here on. It is declared before the Soak object and
  // so destroyed after it.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{dir};
  MakeData(dir);
  // When both modes are asked for, the exit runs win and the soak's options have no effect.
  if (exit_runs > 0) return ExitRuns(exit_runs, dir);
  Soak soak(dir, minutes);
  return soak.Run(out_dir);
}
