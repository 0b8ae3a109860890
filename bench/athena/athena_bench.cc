// The Athena data path end to end: a finished 1,000,000-row result of six columns (bigint,
// double, varchar, boolean, timestamp, date) served by athena-local in pages of 1,000 rows, read
//   - by a synchronous QueryData through the plugin process (Arrow frames to this client; the
//     plugin's CPU time, wall time of the call, idle and peak resident memory),
//   - by boto3 paging the same result with GetQueryResults (client CPU time of the Python
//     process's paging loop),
//   - by a bare page-fetch loop over the same service with this system's HTTP client and the AWS
//     JSON protocol (signed calls, the NextToken taken from each page; wall time); the loop keeps
//     the page bodies, and simdjson's DOM parser then parses each of them once (this thread's CPU
//     time of the parse alone, the bodies padded beforehand).
// The plugin's data source has result reuse on, so its query finishes at once on the result that
// was materialised before the runs: every reader pages the same bytes.
//
// Then the same result from a second athena-local that answers every request 50 ms late, as a
// far-away service does: read by the plugin through its pages, and by the plugin with results
// read from S3 (the first page, then the result's CSV object in ranged GETs); the CSV object,
// saved once into the data folder, is also loaded into typed columns by DuckDB on one thread
// (duckdb_csv.mjs with node; the package is installed by scripts/setup).
//
// Budgets: plugin CPU <= boto3 CPU / 10; plugin CPU <= 4 x the simdjson parse of the page
// bodies; plugin wall <= 1.25 x fetch loop; plugin peak RSS <= idle RSS + 3 x Arrow bytes and
// <= idle RSS + 1.5 x Arrow bytes; with 50 ms a request, the S3 path's wall time <= paging's / 10,
// its plugin CPU <= paging's and <= 2 x DuckDB's single-threaded load of the CSV object, its peak
// RSS <= idle RSS + 3 x Arrow bytes and <= idle RSS + 1.5 x Arrow bytes. Prints each run and the
// medians; exits 1 when a median is over budget, 2 on a failure. Every process it starts is stopped
// on exit, on failure and on SIGINT, SIGTERM or SIGHUP.
//
// Then the automatic mode (no "resultsFromS3") where S3 cannot be read, with 50 ms a request:
// athena-local denying every S3 request, and one taking them and never answering; one plugin
// process runs 20 queries of 100,000 rows in a row, beside one that pages them: the extra wall
// time of the first query (budgets: one round trip when denied, 3.5 s when never answering) and
// of the other 19 (nothing: no S3 request in athena-local's request log).
//
// usage: athena_bench [--runs N] [--rows N] [--keep-data DIR] [--perf FILE] [--only-s3]
//                     [--only-fallback] [--fallback-queries N]
//   --keep-data DIR  generate the table into DIR once and keep it for later runs
//   --perf FILE      record the plugin's query with perf record -g into FILE
//   --only-s3        only the comparison of paging and S3 with 50 ms a request
//   --only-fallback  only the automatic mode against a denied and a never answering S3
//   --fallback-queries N  queries in a row there (default 20)
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/time.h"
#include "aws/athena/client.h"
#include "aws/config/config.h"
#include "aws/protocol/protocol.h"
#include "aws/s3/client.h"
#include "children.h"
#include "plugin_options.h"
#include "proc_status.h"
#include "process.h"
#include "requests.h"
#include "simdjson.h"

namespace {

namespace fs = std::filesystem;
namespace aws = tv::aws;
using Clock = std::chrono::steady_clock;

constexpr char kAKID[] = "AKIDATHENABENCH";
constexpr char kSecret[] = "athena-bench-secret";
constexpr char kRegion[] = "us-east-1";
constexpr char kDatabase[] = "bench";
constexpr char kQuery[] = "SELECT id, value, name, ok, ts, day FROM t ORDER BY id";

// Slots of the children that the benchmark kills on failure or interruption.
enum Slot { kService = 0, kPlugin = 1, kPython = 2, kSlowService = 3, kNode = 4 };

[[noreturn]] void Fail(const std::string& what) { tv::bench::Fail("athena_bench", what); }

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// utime + stime of a process in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream f(absl::StrCat("/proc/", pid, "/stat"));
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t p = s.rfind(')');
  if (p == std::string::npos) Fail("cannot read /proc/PID/stat");
  std::istringstream in(s.substr(p + 2));
  std::string field;
  // Fields after the name start at 3 (state); utime and stime are fields 14 and 15.
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A "VmRSS:" or "VmHWM:" line of /proc/PID/status in bytes.
size_t StatusBytes(pid_t pid, const std::string& key) {
  const long kib = tv::bench::StatusKiB(pid, key);
  if (kib < 0) Fail("no " + key + " in /proc/PID/status");
  return static_cast<size_t>(kib) * 1024;
}

void Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    Fail(absl::StrCat("sqlite: ", err ? err : "?"));
  }
}

// The table "t" of <dir>/bench.sqlite.
void MakeData(const std::string& dir, int64_t rows) {
  std::string path = dir + "/bench.sqlite";
  if (fs::exists(path)) return;
  std::string tmp = path + ".tmp";
  fs::remove(tmp);
  sqlite3* db = nullptr;
  if (sqlite3_open(tmp.c_str(), &db) != SQLITE_OK) Fail("cannot create " + tmp);
  Exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF");
  Exec(db,
       "CREATE TABLE t (id BIGINT, value DOUBLE, name VARCHAR, ok BOOLEAN, ts TIMESTAMP, "
       "day DATE); BEGIN");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?,?,?,?,?,?)", -1, &st, nullptr);
  for (int64_t i = 0; i < rows; ++i) {
    sqlite3_bind_int64(st, 1, 1000000000LL + i);
    sqlite3_bind_double(st, 2, static_cast<double>(i) * 0.731 + 0.5);
    std::string name = absl::StrCat("service-", i % 97, "-eu-west-1");
    sqlite3_bind_text(st, 3, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 4, i % 3 == 0);
    std::string ts = absl::StrCat("2024-05-", 10 + i / 86400 % 20, " ", 10 + i / 3600 % 14, ":",
                                  10 + i / 60 % 50, ":", 10 + i % 50, ".", 100 + i % 900);
    sqlite3_bind_text(st, 5, ts.c_str(), -1, SQLITE_TRANSIENT);
    std::string day = absl::StrCat("2024-05-", 10 + i % 20);
    sqlite3_bind_text(st, 6, day.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) Fail("sqlite insert failed");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  Exec(db, "COMMIT");
  sqlite3_close(db);
  fs::rename(tmp, path);
}

pid_t Spawn(const std::vector<std::string>& argv, int* out_fd) {
  pid_t pid = tv::bench::Spawn(argv, out_fd);
  if (pid < 0) Fail("cannot start " + argv[0]);
  return pid;
}

// The node program that runs duckdb_csv.mjs (from PATH); fails, naming scripts/setup, when node or
// the DuckDB package beside the script is missing.
std::string NodeForDuckDB() {
  const fs::path package =
      fs::path(TV_DUCKDB_CSV).parent_path() / "node_modules" / "@duckdb" / "node-api";
  const char* path = std::getenv("PATH");
  std::string node;
  for (std::string_view dirs = path ? path : ""; node.empty();) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (!dir.empty() && access((dir + "/node").c_str(), X_OK) == 0) node = dir + "/node";
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  if (node.empty()) Fail("node (Node.js) is not on PATH: run scripts/setup");
  std::error_code ec;
  if (!fs::is_directory(package, ec)) {
    Fail(absl::StrCat("the DuckDB package is missing (", package.string(), "): run scripts/setup"));
  }
  return node;
}

using tv::bench::Median;
using tv::bench::ReadLine;
using tv::bench::Reap;

// How the plugin's data source reads results larger than a page: "resultsFromS3" false, true,
// or absent (the automatic mode), with S3 at the service's endpoint unless paging.
enum class Mode { kPages, kAlways, kAuto };

struct PluginRun {
  double cpu_s = 0, wall_s = 0;  // of the first query
  std::vector<double> walls;     // of each query, in order
  double handler_s = -1;  // the plugin's own log of the call's duration (without the transfer)
  size_t idle_rss = 0, peak_rss = 0, arrow_bytes = 0;
};

struct Boto3Run {
  double cpu_s = 0, wall_s = 0;
  int64_t pages = 0, rows = 0;
};

struct DuckDBRun {
  double cpu_s = 0, wall_s = 0;
};

struct FetchRun {
  double wall_s = 0;
  double cpu_s = 0;  // this thread's CPU time for the loop (HTTP, signing, token)
  int64_t pages = 0;
  size_t bytes = 0;
  std::vector<std::string> bodies;  // the page bodies, when the loop was asked to keep them
};

// This thread's CPU time for a plain DOM parse of every body (nothing read from the documents):
// the floor of what turning the pages into columns can cost. The bodies are padded and the
// parser's memory reserved before the clock starts; each body is freed once it is padded.
double SimdjsonParseSeconds(std::vector<std::string>* bodies) {
  std::vector<simdjson::padded_string> padded;
  padded.reserve(bodies->size());
  size_t largest = 0;
  for (std::string& b : *bodies) {
    largest = std::max(largest, b.size());
    padded.emplace_back(b);
    std::string().swap(b);
  }
  bodies->clear();
  bodies->shrink_to_fit();
  simdjson::dom::parser parser;
  if (parser.allocate(largest) != simdjson::SUCCESS) Fail("simdjson cannot reserve its memory");
  double cpu0 = ThreadCpuSeconds();
  for (const simdjson::padded_string& p : padded) {
    auto doc = parser.parse(p);
    if (doc.error() != simdjson::SUCCESS) {
      Fail(absl::StrCat("simdjson cannot parse a page: ", simdjson::error_message(doc.error())));
    }
  }
  return ThreadCpuSeconds() - cpu0;
}

class Bench {
 public:
  Bench(std::string endpoint, int64_t rows) : endpoint_(std::move(endpoint)), rows_(rows) {
    aws::RetryOptions retry;
    retry.MaxAttempts = 1;
    auto cfg = aws::LoadDefaultConfig(
        tv::Context::Background(),
        {aws::WithRegion(kRegion), aws::WithBaseEndpoint(endpoint_),
         aws::WithCredentialsProvider(aws::NewStaticCredentialsProvider(kAKID, kSecret, "")),
         aws::WithRetryOptions(retry),
         aws::WithEnvironment([](std::string_view) { return std::string(); })});
    if (!cfg.ok()) Fail("AWS configuration: " + cfg.error().Text());
    cfg_ = *cfg;
  }

  // Starts the query and waits for its result: the result every reader pages afterwards.
  void Materialise() {
    auto client = aws::athena::NewFromConfig(cfg_);
    if (!client.ok()) Fail("Athena client: " + client.error().Text());
    aws::athena::StartQueryExecutionInput in;
    in.QueryString = query_;
    in.QueryExecutionContext = aws::athena::QueryExecutionContext{kDatabase, "AwsDataCatalog"};
    in.WorkGroup = "primary";
    auto started = (*client)->StartQueryExecution(tv::Context::Background(), in);
    if (!started.ok()) Fail("StartQueryExecution: " + started.error().Text());
    query_id_ = started->QueryExecutionId.value_or("");
    for (int i = 0; i < 6000; ++i) {
      auto got = (*client)->GetQueryExecution(tv::Context::Background(), {query_id_});
      if (!got.ok()) Fail("GetQueryExecution: " + got.error().Text());
      std::string state;
      if (got->QueryExecution && got->QueryExecution->Status &&
          got->QueryExecution->Status->State) {
        state = *got->QueryExecution->Status->State;
      }
      if (state == "SUCCEEDED") {
        if (got->QueryExecution->ResultConfiguration) {
          output_location_ = got->QueryExecution->ResultConfiguration->OutputLocation.value_or("");
        }
        return;
      }
      if (state == "FAILED" || state == "CANCELLED") Fail("the bench query ended " + state);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Fail("the bench query did not finish in 5 minutes");
  }

  // The bare loop: one signed GetQueryResults call per page, the NextToken read from the end of
  // the body, nothing decoded. keep_bodies: the bodies are moved into the result.
  FetchRun FetchLoop(bool keep_bodies) {
    auto caller = aws::protocol::Caller::New(cfg_, {"Athena", "athena", "AmazonAthena"});
    if (!caller.ok()) Fail("caller: " + caller.error().Text());
    FetchRun r;
    std::string token;
    double cpu0 = ThreadCpuSeconds();
    auto t0 = Clock::now();
    for (;;) {
      std::string body = absl::StrCat(R"({"QueryExecutionId":")", query_id_, "\"");
      if (!token.empty()) absl::StrAppend(&body, R"(,"NextToken":")", token, "\"");
      body += "}";
      auto page = (*caller)->CallJSON(tv::Context::Background(), "GetQueryResults", body);
      if (!page.ok()) Fail("fetch loop: " + page.error().Text());
      ++r.pages;
      r.bytes += page->size();
      // athena-local's tokens are "<offset>.<id prefix>": no escapes.
      constexpr std::string_view kKey = "\"NextToken\":\"";
      size_t at = page->rfind(kKey);
      if (at == std::string::npos) {
        if (keep_bodies) r.bodies.push_back(std::move(*page));
        break;
      }
      size_t from = at + kKey.size();
      token = page->substr(from, page->find('"', from) - from);
      if (keep_bodies) r.bodies.push_back(std::move(*page));
    }
    r.wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
    r.cpu_s = ThreadCpuSeconds() - cpu0;
    return r;
  }

  // Writes the result's CSV object (its OutputLocation, read from the service's S3 side) to path;
  // returns its size in bytes.
  size_t SaveResultObject(const std::string& path) {
    auto where = aws::s3::ParseObjectURI(output_location_);
    if (!where.ok()) Fail("the query's output location: " + where.error().Text());
    auto client = aws::s3::NewFromConfig(cfg_);
    if (!client.ok()) Fail("S3 client: " + client.error().Text());
    aws::s3::GetObjectInput in;
    in.Bucket = where->Bucket;
    in.Key = where->Key;
    auto got = (*client)->GetObject(tv::Context::Background(), in);
    if (!got.ok()) Fail("GetObject of the result: " + got.error().Text());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(got->Body.data(), static_cast<std::streamsize>(got->Body.size()));
    out.close();
    if (!out) Fail("cannot write " + path);
    return got->Body.size();
  }

  // DuckDB on one thread loading the CSV object at path into typed columns (duckdb_csv.mjs).
  DuckDBRun DuckDB(const std::string& node, const std::string& path) {
    int fd = -1;
    pid_t pid = Spawn({node, TV_DUCKDB_CSV, path, absl::StrCat(rows_)}, &fd);
    tv::bench::SetChild(kNode, pid);
    std::string line = ReadLine(fd);
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    tv::bench::SetChild(kNode, -1);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("the DuckDB CSV load failed: " + line);
    // {"cpu_s":0.45,"wall_s":0.47,"rows":1000000}
    auto num = [&line](const std::string& key) {
      size_t at = line.find("\"" + key + "\":");
      if (at == std::string::npos) Fail("the DuckDB CSV load printed " + line);
      return std::strtod(line.c_str() + at + key.size() + 3, nullptr);
    };
    DuckDBRun r;
    r.cpu_s = num("cpu_s");
    r.wall_s = num("wall_s");
    if (static_cast<int64_t>(num("rows")) != rows_) Fail("the DuckDB CSV load printed " + line);
    return r;
  }

  Boto3Run Boto3() {
    int fd = -1;
    pid_t pid = Spawn({"/usr/bin/python3", "-W", "ignore", TV_BOTO3_PAGER, endpoint_, kRegion,
                       kAKID, kSecret, query_id_},
                      &fd);
    tv::bench::SetChild(kPython, pid);
    std::string line = ReadLine(fd);
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    tv::bench::SetChild(kPython, -1);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("boto3 pager failed: " + line);
    Boto3Run r;
    // {"cpu_s": 1.2, "wall_s": 3.4, "pages": 1001, "rows": 1000001}
    auto num = [&line](const std::string& key) {
      size_t at = line.find("\"" + key + "\": ");
      if (at == std::string::npos) Fail("boto3 pager printed " + line);
      return std::strtod(line.c_str() + at + key.size() + 4, nullptr);
    };
    r.cpu_s = num("cpu_s");
    r.wall_s = num("wall_s");
    r.pages = static_cast<int64_t>(num("pages"));
    r.rows = static_cast<int64_t>(num("rows"));
    if (r.rows != rows_ + 1) Fail(absl::StrCat("boto3 read ", r.rows, " rows"));
    return r;
  }

  // One plugin process running the query `queries` times in a row (one data source, as a
  // dashboard's refreshes); a fallback notice fails the run unless fallback_expected.
  PluginRun Plugin(Mode mode, int queries = 1, bool fallback_expected = false) {
    const bool s3 = mode != Mode::kPages;
    tv::host::ProcessOptions o = tv::bench::IsolatedPluginOptions(TV_PLUGIN_EXE);
    // The row limit above the row count, for frameworks that have it on.
    o.env.emplace_back("TV_DATAPROXY_ROW_LIMIT", absl::StrCat(rows_ * 2));
    auto p = tv::host::PluginProcess::Start(o);
    if (!p.ok()) Fail("starting the plugin: " + p.error().Text());
    std::unique_ptr<tv::host::PluginProcess> plugin = std::move(p).value();
    tv::bench::SetChild(kPlugin, plugin->pid());
    // Let the process settle after the handshake before reading its idle memory.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    PluginRun r;
    r.idle_rss = StatusBytes(plugin->pid(), "VmRSS:");

    tv::host::ContextOptions c;
    tv::host::DataSourceOptions ds;
    ds.uid = "athena-bench";
    ds.json_data = absl::StrCat(
        R"({"authType":"keys","defaultRegion":")", kRegion, R"(","endpoint":")", endpoint_,
        R"(","workgroup":"primary","catalog":"AwsDataCatalog","database":")", kDatabase,
        R"(","resultReuseEnabled":true,"resultReuseMaxAgeInMinutes":600)",
        mode == Mode::kPages ? R"(,"resultsFromS3":false)" : "",
        mode == Mode::kAlways ? R"(,"resultsFromS3":true)" : "",
        s3 ? absl::StrCat(R"(,"s3Endpoint":")", endpoint_, "\"") : "", "}");
    ds.decrypted_secure_json_data = {{"accessKey", kAKID}, {"secretKey", kSecret}};
    c.data_source = ds;
    c.tavolin_config = {{"TV_SQL_ROW_LIMIT", absl::StrCat(rows_ * 2)},
                        {"TV_SQL_MAX_OPEN_CONNS_DEFAULT", "100"},
                        {"TV_SQL_MAX_IDLE_CONNS_DEFAULT", "100"},
                        {"TV_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT", "14400"}};
    auto q = tv::host::QueryFromJSON(
        absl::StrCat(R"({"refId":"A","format":1,"rawSql":")", query_, "\"}"), 0, 0);
    if (!q.ok()) Fail("query JSON: " + q.error().Text());
    auto req =
        tv::host::BuildQueryDataRequest(tv::host::BuildPluginContext(c), {*q}, pluginv2::ARROW);

    pid_t perf = -1;
    if (!perf_out_.empty()) {
      int fd = -1;
      perf = Spawn({"/usr/bin/perf", "record", "-q", "--call-graph", "dwarf,16384", "-o", perf_out_,
                    "-p", absl::StrCat(plugin->pid())},
                   &fd);
      close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    double cpu0 = CpuSeconds(plugin->pid());
    pluginv2::QueryDataResponse resp;
    for (int k = 0; k < queries; ++k) {
      auto t0 = Clock::now();
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(5));
      resp.Clear();
      grpc::Status st = plugin->Data().QueryData(&ctx, req, &resp);
      r.walls.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
      if (k == 0) {
        r.wall_s = r.walls[0];
        r.cpu_s = CpuSeconds(plugin->pid()) - cpu0;
        r.peak_rss = StatusBytes(plugin->pid(), "VmHWM:");
        if (perf > 0) {
          kill(perf, SIGINT);
          waitpid(perf, nullptr, 0);
        }
      }
      if (!st.ok()) Fail("QueryData: " + st.error_message());
    }
    auto it = resp.responses().find("A");
    if (it == resp.responses().end()) Fail("QueryData answered no refId A");
    if (!it->second.error().empty()) Fail("QueryData: " + it->second.error());
    if (it->second.frames_size() != 1) Fail("QueryData answered no single frame");
    // A notice would mean that the S3 path fell back to the pages.
    if (s3 && !fallback_expected &&
        it->second.frames(0).find("GetQueryResults because") != std::string::npos) {
      Fail("the S3 path fell back to paging");
    }
    r.arrow_bytes = it->second.frames(0).size();
    // Six columns hold at least 8 + 8 + 4 + 8 + 8 bytes a row (the varchar's offset alone):
    // fewer bytes mean a frame without all its rows.
    if (r.arrow_bytes < static_cast<size_t>(rows_) * 36) {
      Fail(absl::StrCat("the frame has only ", r.arrow_bytes, " bytes"));
    }
    resp.Clear();
    // "Plugin Request Completed" ... "duration":"1.9s": the handler's time, before the answer is
    // serialised and sent.
    std::string log = plugin->Stderr();
    if (size_t at = log.rfind("\"Plugin Request Completed\""); at != std::string::npos) {
      constexpr std::string_view kKey = "\"duration\":\"";
      if (size_t d = log.find(kKey, at); d != std::string::npos) {
        d += kKey.size();
        absl::Duration dur;
        if (absl::ParseDuration(log.substr(d, log.find('"', d) - d), &dur)) {
          r.handler_s = absl::ToDoubleSeconds(dur);
        }
      }
    }
    if (auto code = plugin->Shutdown(); !code.ok()) Fail("plugin shutdown: " + code.error().Text());
    tv::bench::SetChild(kPlugin, -1);
    return r;
  }

 private:
  std::string endpoint_;
  int64_t rows_;
  aws::Config cfg_;
  std::string query_id_;
  std::string output_location_;  // s3://BUCKET/KEY of the result's CSV object

 public:
  std::string query_ = kQuery;  // the SQL of the plugin's query

 public:
  std::string perf_out_;  // when set, the plugin's query is recorded by perf into this file
};

// The tighter memory budget of a plugin run: idle RSS + 1.5 x the Arrow bytes it returned.
double TightMemoryBudget(const PluginRun& p) {
  return static_cast<double>(p.idle_rss) + 1.5 * static_cast<double>(p.arrow_bytes);
}

// The paging readers against the service at endpoint; true when the medians are within budget.
bool RunPaging(const std::string& endpoint, int64_t rows, int runs, const std::string& perf_out) {
  Bench bench(endpoint, rows);
  bench.perf_out_ = perf_out;
  auto t0 = Clock::now();
  bench.Materialise();
  std::printf("athena-local materialised the result in %.1f s\n",
              std::chrono::duration<double>(Clock::now() - t0).count());
  std::fflush(stdout);

  std::vector<double> plugin_cpu, plugin_wall, boto_cpu, fetch_wall, cpu_ratio, wall_ratio,
      mem_ratio, tight_mem_ratio, parse_cpu, parse_ratio;
  std::vector<double> idle_mb, peak_mb, arrow_mb, handler, fetch_cpu, body_mb;
  int64_t pages = 0;
  for (int i = 0; i < runs; ++i) {
    FetchRun f = bench.FetchLoop(/*keep_bodies=*/true);
    const double parse_s = SimdjsonParseSeconds(&f.bodies);
    Boto3Run b = bench.Boto3();
    PluginRun p = bench.Plugin(Mode::kPages);
    double mem_budget = static_cast<double>(p.idle_rss) + 3.0 * static_cast<double>(p.arrow_bytes);
    std::printf(
        "run %d (load %s): fetch loop %.3f s wall, %.3f s CPU (%lld pages, %.1f MB); simdjson "
        "parse %.3f s CPU; boto3 %.3f s CPU (%.3f s wall); plugin %.3f s CPU, %.3f s wall "
        "(handler %.3f s), RSS idle %.1f MB peak %.1f MB, Arrow %.1f MB\n",
        i + 1, LoadAverage().c_str(), f.wall_s, f.cpu_s, static_cast<long long>(f.pages),
        f.bytes / 1e6, parse_s, b.cpu_s, b.wall_s, p.cpu_s, p.wall_s, p.handler_s, p.idle_rss / 1e6,
        p.peak_rss / 1e6, p.arrow_bytes / 1e6);
    std::fflush(stdout);
    plugin_cpu.push_back(p.cpu_s);
    plugin_wall.push_back(p.wall_s);
    boto_cpu.push_back(b.cpu_s);
    fetch_wall.push_back(f.wall_s);
    fetch_cpu.push_back(f.cpu_s);
    cpu_ratio.push_back(p.cpu_s / b.cpu_s);
    wall_ratio.push_back(p.wall_s / f.wall_s);
    mem_ratio.push_back(static_cast<double>(p.peak_rss) / mem_budget);
    tight_mem_ratio.push_back(static_cast<double>(p.peak_rss) / TightMemoryBudget(p));
    parse_cpu.push_back(parse_s);
    parse_ratio.push_back(p.cpu_s / parse_s);
    body_mb.push_back(f.bytes / 1e6);
    pages = f.pages;
    handler.push_back(p.handler_s);
    idle_mb.push_back(p.idle_rss / 1e6);
    peak_mb.push_back(p.peak_rss / 1e6);
    arrow_mb.push_back(p.arrow_bytes / 1e6);
  }
  Reap(kService);

  double cr = Median(cpu_ratio), wr = Median(wall_ratio), mr = Median(mem_ratio);
  const double pr = Median(parse_ratio), tr = Median(tight_mem_ratio);
  std::printf("medians of %d runs (load %s):\n", runs, LoadAverage().c_str());
  std::printf("  CPU:    plugin %.3f s, boto3 paging %.3f s: ratio %.3f (budget 0.1)\n",
              Median(plugin_cpu), Median(boto_cpu), cr);
  std::printf(
      "  wall:   plugin %.3f s (handler %.3f s), fetch loop %.3f s (%.3f s CPU): ratio %.3f "
      "(budget 1.25)\n",
      Median(plugin_wall), Median(handler), Median(fetch_wall), Median(fetch_cpu), wr);
  std::printf(
      "  memory: plugin peak %.1f MB, idle %.1f MB, Arrow %.1f MB: peak / (idle + 3 x Arrow) "
      "%.3f (budget 1)\n",
      Median(peak_mb), Median(idle_mb), Median(arrow_mb), mr);
  std::printf(
      "  paging CPU: plugin %.3f s, simdjson parse of the %lld page bodies (%.1f MB) %.3f s: "
      "ratio %.3f (budget 4)\n",
      Median(plugin_cpu), static_cast<long long>(pages), Median(body_mb), Median(parse_cpu), pr);
  std::printf(
      "  memory: plugin peak %.1f MB, idle %.1f MB, Arrow %.1f MB: peak / (idle + 1.5 x Arrow) "
      "%.3f (budget 1)\n",
      Median(peak_mb), Median(idle_mb), Median(arrow_mb), tr);
  return cr <= 0.1 && wr <= 1.25 && mr <= 1.0 && pr <= 4.0 && tr <= 1.0;
}

// The plugin through the pages and through S3, against the service at endpoint (50 ms a
// request), and DuckDB loading the result's CSV object (saved into dir for it, with node);
// true when the medians are within budget.
bool RunS3(const std::string& endpoint, int64_t rows, int runs, const std::string& dir,
           const std::string& node) {
  Bench bench(endpoint, rows);
  bench.Materialise();
  // A temporary copy of the object for DuckDB, removed once the runs are done.
  const std::string csv = dir + "/result-object.csv.tmp";
  const size_t csv_bytes = bench.SaveResultObject(csv);
  std::vector<double> wall_ratio, cpu_ratio, mem_ratio, tight_mem_ratio, duck_ratio, paged_wall,
      s3_wall, paged_cpu, s3_cpu, duck_cpu, peak_mb, idle_mb, arrow_mb, auto_wall_ratio,
      auto_duck_ratio, auto_mem_ratio;
  for (int i = 0; i < runs; ++i) {
    PluginRun paged = bench.Plugin(Mode::kPages);
    PluginRun s3 = bench.Plugin(Mode::kAlways);
    PluginRun automatic = bench.Plugin(Mode::kAuto);
    DuckDBRun duck = bench.DuckDB(node, csv);
    const double mem_budget =
        static_cast<double>(s3.idle_rss) + 3.0 * static_cast<double>(s3.arrow_bytes);
    std::printf(
        "50 ms a request, run %d (load %s): paging %.3f s wall, %.3f s CPU, peak %.1f MB; S3 "
        "%.3f s wall, %.3f s CPU, RSS idle %.1f MB peak %.1f MB, Arrow %.1f MB; DuckDB CSV load "
        "of the %.1f MB object %.3f s CPU (%.3f s wall)\n",
        i + 1, LoadAverage().c_str(), paged.wall_s, paged.cpu_s, paged.peak_rss / 1e6, s3.wall_s,
        s3.cpu_s, s3.idle_rss / 1e6, s3.peak_rss / 1e6, s3.arrow_bytes / 1e6, csv_bytes / 1e6,
        duck.cpu_s, duck.wall_s);
    std::printf(
        "  automatic mode (S3 readable): %.3f s wall, %.3f s CPU, RSS idle %.1f MB peak %.1f MB\n",
        automatic.wall_s, automatic.cpu_s, automatic.idle_rss / 1e6, automatic.peak_rss / 1e6);
    std::fflush(stdout);
    if (paged.arrow_bytes != s3.arrow_bytes || paged.arrow_bytes != automatic.arrow_bytes) {
      Fail(absl::StrCat("the frames differ in size: ", paged.arrow_bytes, " bytes paged, ",
                        s3.arrow_bytes, " from S3"));
    }
    wall_ratio.push_back(s3.wall_s / paged.wall_s);
    cpu_ratio.push_back(s3.cpu_s / paged.cpu_s);
    mem_ratio.push_back(static_cast<double>(s3.peak_rss) / mem_budget);
    tight_mem_ratio.push_back(static_cast<double>(s3.peak_rss) / TightMemoryBudget(s3));
    duck_ratio.push_back(s3.cpu_s / duck.cpu_s);
    auto_wall_ratio.push_back(automatic.wall_s / paged.wall_s);
    auto_duck_ratio.push_back(automatic.cpu_s / duck.cpu_s);
    auto_mem_ratio.push_back(static_cast<double>(automatic.peak_rss) /
                             TightMemoryBudget(automatic));
    duck_cpu.push_back(duck.cpu_s);
    paged_wall.push_back(paged.wall_s);
    s3_wall.push_back(s3.wall_s);
    paged_cpu.push_back(paged.cpu_s);
    s3_cpu.push_back(s3.cpu_s);
    peak_mb.push_back(s3.peak_rss / 1e6);
    idle_mb.push_back(s3.idle_rss / 1e6);
    arrow_mb.push_back(s3.arrow_bytes / 1e6);
  }
  Reap(kSlowService);
  fs::remove(csv);
  const double wr = Median(wall_ratio), cr = Median(cpu_ratio), mr = Median(mem_ratio);
  const double dr = Median(duck_ratio), tr = Median(tight_mem_ratio);
  std::printf("medians of %d runs with 50 ms a request (load %s):\n", runs, LoadAverage().c_str());
  std::printf("  wall:   S3 %.3f s, paging %.3f s: ratio %.3f (budget 0.1)\n", Median(s3_wall),
              Median(paged_wall), wr);
  std::printf("  CPU:    S3 %.3f s, paging %.3f s: ratio %.3f (budget 1)\n", Median(s3_cpu),
              Median(paged_cpu), cr);
  std::printf(
      "  memory: S3 peak %.1f MB, idle %.1f MB, Arrow %.1f MB: peak / (idle + 3 x Arrow) %.3f "
      "(budget 1)\n",
      Median(peak_mb), Median(idle_mb), Median(arrow_mb), mr);
  std::printf(
      "  S3 CPU: plugin %.3f s, DuckDB single-threaded CSV load %.3f s: ratio %.3f (budget 2)\n",
      Median(s3_cpu), Median(duck_cpu), dr);
  std::printf(
      "  memory: S3 peak %.1f MB, idle %.1f MB, Arrow %.1f MB: peak / (idle + 1.5 x Arrow) %.3f "
      "(budget 1)\n",
      Median(peak_mb), Median(idle_mb), Median(arrow_mb), tr);
  const double awr = Median(auto_wall_ratio), adr = Median(auto_duck_ratio),
               amr = Median(auto_mem_ratio);
  std::printf(
      "  automatic mode: wall / paging %.3f (budget 0.1), CPU / DuckDB %.3f (budget 2), peak / "
      "(idle + 1.5 x Arrow) %.3f (budget 1)\n",
      awr, adr, amr);
  return wr <= 0.1 && cr <= 1.0 && mr <= 1.0 && dr <= 2.0 && tr <= 1.0 && awr <= 0.1 &&
         adr <= 2.0 && amr <= 1.0;
}

// The S3 requests athena-local logged ("athena-local: request <ms> GetObject ...") at or after
// from_ms.
int ObjectRequests(const std::string& log_path, int64_t from_ms) {
  std::ifstream in(log_path);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    constexpr std::string_view kPrefix = "athena-local: request ";
    if (!line.starts_with(kPrefix)) continue;
    std::vector<std::string> f = absl::StrSplit(line.substr(kPrefix.size()), ' ');
    int64_t ms = 0;
    if (f.size() >= 2 && absl::SimpleAtoi(f[0], &ms) && ms >= from_ms &&
        (f[1] == "GetObject" || f[1] == "HeadObject")) {
      ++n;
    }
  }
  return n;
}

// The automatic mode where S3 cannot be read, against services at endpoints (50 ms a request):
// one that denies every S3 request, one that takes them and never answers. One plugin process
// runs `queries` queries of the result in a row, as does one that only pages; prints the extra
// wall time of the first query over paging's and of the others together, and the S3 requests
// the others made. Budgets: denied, the first query at most one round trip (50 ms) over paging;
// never answering, at most 3.5 s; the others nothing (no S3 request, and a wall time within
// paging's noise, under one round trip a query).
bool RunFallback(const std::vector<std::pair<std::string, std::string>>& services,
                 const std::string& log_path, int64_t rows, int queries, int runs) {
  bool ok = true;
  for (const auto& [name, endpoint] : services) {
    Bench bench(endpoint, rows);
    bench.query_ = absl::StrCat(kQuery, " LIMIT ", rows);
    bench.Materialise();
    std::vector<double> first_extra, rest_extra;
    std::vector<int> rest_requests;
    for (int i = 0; i < runs; ++i) {
      PluginRun paged = bench.Plugin(Mode::kPages, queries);
      const int64_t from_ms = absl::ToUnixMillis(absl::Now());
      PluginRun automatic = bench.Plugin(Mode::kAuto, queries, /*fallback_expected=*/true);
      const int64_t second_ms = from_ms + static_cast<int64_t>(automatic.walls[0] * 1000) + 1;
      double rest = 0;
      for (int k = 1; k < queries; ++k) rest += automatic.walls[k] - paged.walls[k];
      first_extra.push_back(automatic.walls[0] - paged.walls[0]);
      rest_extra.push_back(rest);
      rest_requests.push_back(ObjectRequests(log_path, second_ms));
      std::printf(
          "%s, run %d (load %s): first query %.3f s (paging %.3f s), the other %d %.3f s "
          "(paging %.3f s), S3 requests after the first query %d (all %d)\n",
          name.c_str(), i + 1, LoadAverage().c_str(), automatic.walls[0], paged.walls[0],
          queries - 1, std::accumulate(automatic.walls.begin() + 1, automatic.walls.end(), 0.0),
          std::accumulate(paged.walls.begin() + 1, paged.walls.end(), 0.0), rest_requests.back(),
          ObjectRequests(log_path, from_ms));
      std::fflush(stdout);
    }
    const double fe = Median(first_extra), re = Median(rest_extra);
    const bool never = name.find("never") != std::string::npos;
    const double first_budget = never ? 3.5 : 0.05;
    const double rest_budget = 0.05 * (queries - 1);
    int most = 0;
    for (int n : rest_requests) most = std::max(most, n);
    std::printf(
        "medians of %d runs, %s: extra wall over paging: first query %.3f s (budget %.2f), the "
        "other %d together %.3f s (budget %.2f: paging's noise, under one round trip each); S3 "
        "requests after the first query: at most %d (budget 0)\n",
        runs, name.c_str(), fe, first_budget, queries - 1, re, rest_budget, most);
    ok = ok && fe <= first_budget && re <= rest_budget && most == 0;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  int64_t rows = 1000000;
  std::string keep, perf_out;
  bool only_s3 = false, only_fallback = false;
  int fallback_queries = 20;
  int64_t fallback_rows = 100000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--only-s3") {
      only_s3 = true;
      continue;
    }
    if (a == "--only-fallback") {
      only_fallback = true;
      continue;
    }
    if (a == "--fallback-queries" && i + 1 < argc &&
        absl::SimpleAtoi(argv[i + 1], &fallback_queries) && fallback_queries > 1) {
      ++i;
      continue;
    }
    if (a == "--runs" && i + 1 < argc && absl::SimpleAtoi(argv[i + 1], &runs) && runs > 0) {
      ++i;
    } else if (a == "--rows" && i + 1 < argc && absl::SimpleAtoi(argv[i + 1], &rows) && rows > 0) {
      ++i;
    } else if (a == "--perf" && i + 1 < argc) {
      perf_out = argv[++i];
    } else if (a == "--keep-data" && i + 1 < argc) {
      keep = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: athena_bench [--runs N] [--rows N] [--keep-data DIR] [--perf FILE] "
                   "[--only-s3] [--only-fallback] [--fallback-queries N]\n");
      return 2;
    }
  }
  tv::bench::KillChildrenOnExit();
  const std::string node = NodeForDuckDB();

  std::string dir = keep;
  if (dir.empty()) {
    char tmpl[] = "/tmp/athena_benchXXXXXX";
    if (!mkdtemp(tmpl)) Fail("mkdtemp failed");
    dir = tmpl;
  } else {
    fs::create_directories(dir);
  }
  struct Cleanup {
    std::string dir;
    bool remove;
    ~Cleanup() {
      if (remove) fs::remove_all(dir);
    }
  } cleanup{dir, keep.empty()};

  auto t0 = Clock::now();
  MakeData(dir, rows);
  std::printf("data: %lld rows in %s (%.1f s)\n", static_cast<long long>(rows), dir.c_str(),
              std::chrono::duration<double>(Clock::now() - t0).count());

  const std::string log_path = dir + "/athena-local-requests.log";
  auto start_service = [&](Slot slot, std::vector<std::string> extra) {
    int out = -1;
    // athena-local's request log (standard error) goes to log_path.
    std::vector<std::string> argv = {"/bin/sh",
                                     "-c",
                                     "exec \"$0\" \"$@\" 2>>\"$ATHENA_BENCH_LOG\"",
                                     TV_ATHENA_LOCAL,
                                     "--port",
                                     "0",
                                     "--data",
                                     dir,
                                     "--access-key",
                                     kAKID,
                                     "--secret-key",
                                     kSecret,
                                     "--max-result-bytes",
                                     "4294967296"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_t svc = Spawn(argv, &out);
    tv::bench::SetChild(slot, svc);
    std::string endpoint = ReadLine(out);
    close(out);
    if (endpoint.rfind("http://127.0.0.1:", 0) != 0) Fail("athena-local printed: " + endpoint);
    return endpoint;
  };

  setenv("ATHENA_BENCH_LOG", log_path.c_str(), 1);
  bool ok = true;
  if (!only_s3 && !only_fallback) {
    ok = RunPaging(start_service(kService, {}), rows, runs, perf_out);
  }
  if (!only_fallback) {
    ok = RunS3(start_service(kSlowService, {"--latency", "50ms"}), rows, runs, dir, node) && ok;
  }
  if (!only_s3) {
    fallback_rows = std::min(fallback_rows, rows);
    const std::string denied =
        start_service(kService, {"--latency", "50ms", "--deny-s3", "--log-requests"});
    const std::string never =
        start_service(kSlowService, {"--latency", "50ms", "--hang-s3", "--log-requests"});
    ok = RunFallback({{"S3 denied", denied}, {"S3 never answering", never}}, log_path,
                     fallback_rows, fallback_queries, runs) &&
         ok;
  }
  std::printf("%s\n", ok ? "within budget" : "OVER BUDGET");
  return ok ? 0 : 1;
}
