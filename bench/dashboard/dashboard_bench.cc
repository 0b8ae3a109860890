// A dashboard of 40 panels refreshed at once against athena-local --realistic (60 ms a request,
// 20 active queries, the API's rate quotas), each panel a query of its own with a run time from
// 0.5 s to 20 s, read three ways in each run:
//   - "prompt":   the plugin process, each panel one QueryData call, all at once;
//   - "doubling": a client that polls each query with the doubling back-off the plugin used
//                 before (200 ms, then twice the previous wait), modelled by the boto3 client;
//   - "boto3":    a boto3 client with botocore's standard retries that starts every panel's query
//                 (again every second while the active-query limit refuses it), polls each with
//                 GetQueryExecution every second and reads its result.
// A panel's run time is its query's time on the service (submission to completion, as the
// service reports them); its answer time runs from the same submission until its rows are in
// the reader's hands, so that time spent waiting for a free slot of the active-query limit, which
// no reader can shorten, is in neither. Printed per run and reader: answer ÷ run time (median and
// max), the largest excess over 1.10 × run time, status requests a second (GetQueryExecution and
// BatchGetQueryExecution over the dashboard's time, and the busiest second), starts refused and
// retried, requests throttled, and errors.
//
// Budgets, on the medians over the runs of the prompt reader: every answer within 1.10 x its run
// time + 0.5 s, at most 5 status requests a second, no error. Exits 1 over budget, 2 on a failure.
// Every process it starts is stopped on exit, on failure and on SIGINT, SIGTERM or SIGHUP.
//
// usage: dashboard_bench [--runs N]
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "aws/config/config.h"
#include "aws/protocol/protocol.h"
#include "children.h"
#include "plugin_options.h"
#include "process.h"
#include "requests.h"
#include "simdjson.h"

namespace {

namespace fs = std::filesystem;
namespace aws = tv::aws;
using tv::bench::Median;

constexpr char kAKID[] = "AKIDDASHBOARDBENCH";
constexpr char kSecret[] = "dashboard-bench-secret";
constexpr char kRegion[] = "us-east-1";
constexpr char kDatabase[] = "dash";
constexpr int kPanels = 40;
// Run times in milliseconds, repeated over the panels.
constexpr int kRunMs[] = {500, 750, 1000, 1500, 2000, 3000, 5000, 8000, 13000, 20000};

enum Slot { kService = 0, kPlugin = 1, kPython = 2 };

[[noreturn]] void Fail(const std::string& what) { tv::bench::Fail("dashboard_bench", what); }

double NowEpochMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string PanelSQL(int i) {
  return absl::StrCat("SELECT count(*) AS n, ", i, " AS panel FROM requests -- athena-local:",
                      "min-run-time=", kRunMs[i % std::size(kRunMs)], "ms");
}

void MakeData(const std::string& dir) {
  sqlite3* db = nullptr;
  const std::string path = dir + "/" + kDatabase + ".sqlite";
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) Fail("cannot create " + path);
  char* err = nullptr;
  const char* sql =
      "CREATE TABLE requests (id INTEGER, path TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
      "INSERT INTO requests SELECT i, '/p/' || (i % 17) FROM n;";
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    Fail(absl::StrCat("sqlite: ", err ? err : "?"));
  }
  sqlite3_close(db);
}

// What one panel got: its query ID, when its answer arrived (ms since the epoch), and the error.
struct Panel {
  std::string query_id;
  double answered_ms = 0;
  std::string error;
};

// One line of athena-local's request log.
struct Request {
  double at_ms = 0;
  std::string operation;
  std::string error;
};

std::vector<Request> ReadRequestLog(const std::string& path) {
  std::vector<Request> out;
  std::ifstream in(path);
  std::string line;
  constexpr std::string_view kPrefix = "athena-local: request ";
  while (std::getline(in, line)) {
    if (!line.starts_with(kPrefix)) continue;
    std::istringstream f(line.substr(kPrefix.size()));
    Request r;
    std::string status;
    f >> r.at_ms >> r.operation >> status >> r.error;
    if (r.error == "-") r.error.clear();
    out.push_back(std::move(r));
  }
  return out;
}

struct Figures {
  std::vector<double> ratios;  // answer time / run time, per panel
  double worst_excess_s = 0;   // max of answer - (1.10 x run), seconds
  double status_per_s = 0, busiest_second = 0;
  int refused_starts = 0, throttled = 0, errors = 0;
};

class Bench {
 public:
  explicit Bench(std::string endpoint) : endpoint_(std::move(endpoint)) {
    auto cfg = aws::LoadDefaultConfig(
        tv::Context::Background(),
        {aws::WithRegion(kRegion), aws::WithBaseEndpoint(endpoint_),
         aws::WithCredentialsProvider(aws::NewStaticCredentialsProvider(kAKID, kSecret, "")),
         aws::WithEnvironment([](std::string_view) { return std::string(); })});
    if (!cfg.ok()) Fail("AWS configuration: " + cfg.error().Text());
    auto caller = aws::protocol::Caller::New(*cfg, {"Athena", "athena", "AmazonAthena"});
    if (!caller.ok()) Fail("caller: " + caller.error().Text());
    caller_ = std::move(caller).value();
  }

  // The dashboard through a plugin executable: one QueryData call per panel, all at once.
  std::vector<Panel> Plugin(const std::string& exe) {
    tv::host::ProcessOptions o = tv::bench::IsolatedPluginOptions(exe);
    auto p = tv::host::PluginProcess::Start(o);
    if (!p.ok()) Fail("starting the plugin: " + p.error().Text());
    std::unique_ptr<tv::host::PluginProcess> plugin = std::move(p).value();
    tv::bench::SetChild(kPlugin, plugin->pid());

    tv::host::ContextOptions c;
    tv::host::DataSourceOptions ds;
    ds.uid = "dashboard-bench";
    ds.json_data = absl::StrCat(
        R"({"authType":"keys","defaultRegion":")", kRegion, R"(","endpoint":")", endpoint_,
        R"(","workgroup":"primary","catalog":"AwsDataCatalog","database":")", kDatabase, R"("})");
    ds.decrypted_secure_json_data = {{"accessKey", kAKID}, {"secretKey", kSecret}};
    c.data_source = ds;
    c.tavolin_config = {{"TV_SQL_MAX_OPEN_CONNS_DEFAULT", "100"},
                        {"TV_SQL_MAX_IDLE_CONNS_DEFAULT", "100"},
                        {"TV_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT", "14400"}};
    const pluginv2::PluginContext pc = tv::host::BuildPluginContext(c);
    auto call = [&](const std::string& sql, Panel* out) {
      auto q = tv::host::QueryFromJSON(
          absl::StrCat(R"({"refId":"A","format":1,"rawSql":")", sql, "\"}"), 0, 0);
      if (!q.ok()) Fail("query JSON: " + q.error().Text());
      auto req = tv::host::BuildQueryDataRequest(pc, {*q}, pluginv2::ARROW);
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(3));
      pluginv2::QueryDataResponse resp;
      grpc::Status st = plugin->Data().QueryData(&ctx, req, &resp);
      out->answered_ms = NowEpochMs();
      if (!st.ok()) {
        out->error = st.error_message();
        return;
      }
      const auto& r = resp.responses().at("A");
      if (!r.error().empty() || r.frames_size() != 1) {
        out->error = r.error().empty() ? "no single frame" : r.error();
        return;
      }
      // The frame meta names the query: "queryID":"<id>".
      const std::string& frame = r.frames(0);
      constexpr std::string_view kKey = "\"queryID\":\"";
      size_t at = frame.find(kKey);
      if (at == std::string::npos) {
        out->error = "the frame names no query ID";
        return;
      }
      at += kKey.size();
      out->query_id = frame.substr(at, frame.find('"', at) - at);
    };
    // The instance and its connections exist before the refresh, as on a dashboard in use.
    Panel warm;
    call("SELECT 1", &warm);
    if (!warm.error.empty()) Fail("warm-up query: " + warm.error);

    std::vector<Panel> panels(kPanels);
    std::vector<std::thread> threads;
    for (int i = 0; i < kPanels; ++i) {
      threads.emplace_back([&, i] { call(PanelSQL(i), &panels[static_cast<size_t>(i)]); });
    }
    for (auto& t : threads) t.join();
    if (auto code = plugin->Shutdown(); !code.ok()) Fail("plugin shutdown: " + code.error().Text());
    tv::bench::SetChild(kPlugin, -1);
    return panels;
  }

  // The dashboard through boto3 (boto3_dashboard.py), one line per panel: "ID ANSWERED_MS" or
  // "ERROR text".
  // doubling: the client polls on the doubling back-off instead of every second.
  std::vector<Panel> Boto3(bool doubling = false) {
    std::vector<std::string> argv = {"/usr/bin/python3", "-W", "ignore", TV_BOTO3_DASHBOARD};
    if (doubling) argv.push_back("--doubling");
    for (const char* a : {endpoint_.c_str(), kRegion, kAKID, kSecret, kDatabase}) {
      argv.push_back(a);
    }
    for (int i = 0; i < kPanels; ++i) argv.push_back(PanelSQL(i));
    int fd = -1;
    pid_t pid = tv::bench::Spawn(argv, &fd);
    if (pid < 0) Fail("cannot start python3");
    tv::bench::SetChild(kPython, pid);
    std::vector<Panel> panels;
    for (int i = 0; i < kPanels; ++i) {
      std::string line = tv::bench::ReadLine(fd);
      Panel p;
      if (line.starts_with("ERROR ")) {
        p.error = line.substr(6);
      } else {
        std::istringstream f(line);
        f >> p.query_id >> p.answered_ms;
        if (p.query_id.empty()) p.error = "boto3 dashboard printed: " + line;
      }
      panels.push_back(std::move(p));
    }
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    tv::bench::SetChild(kPython, -1);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("the boto3 dashboard failed");
    return panels;
  }

  // The figures of one dashboard: the service's submission and completion times of each panel's
  // query, and the requests athena-local logged from from_ms on.
  Figures Measure(const std::vector<Panel>& panels, const std::vector<Request>& log,
                  double from_ms) {
    Figures f;
    std::vector<std::string> ids;
    for (const Panel& p : panels) {
      if (!p.error.empty()) {
        ++f.errors;
        std::fprintf(stderr, "  panel error: %s\n", p.error.c_str());
      } else {
        ids.push_back(p.query_id);
      }
    }
    std::map<std::string, std::pair<double, double>> times;  // ID -> submitted, completed (ms)
    for (size_t i = 0; i < ids.size(); i += 50) {
      std::vector<std::string> chunk(
          ids.begin() + static_cast<ptrdiff_t>(i),
          ids.begin() + static_cast<ptrdiff_t>(std::min(i + 50, ids.size())));
      std::string body =
          absl::StrCat(R"({"QueryExecutionIds":[")", absl::StrJoin(chunk, "\",\""), "\"]}");
      auto res = caller_->CallJSON(tv::Context::Background(), "BatchGetQueryExecution", body);
      if (!res.ok()) Fail("BatchGetQueryExecution: " + res.error().Text());
      simdjson::dom::parser parser;
      simdjson::dom::element doc;
      if (parser.parse(*res).get(doc)) Fail("BatchGetQueryExecution answered no JSON");
      for (simdjson::dom::element q : doc["QueryExecutions"].get_array()) {
        std::string_view id = q["QueryExecutionId"].get_string().value_unsafe();
        double sub = q["Status"]["SubmissionDateTime"].get_double().value_unsafe();
        double done = q["Status"]["CompletionDateTime"].get_double().value_unsafe();
        times[std::string(id)] = {sub * 1000, done * 1000};
      }
    }
    double last_ms = from_ms;
    for (const Panel& p : panels) {
      if (!p.error.empty()) continue;
      auto it = times.find(p.query_id);
      if (it == times.end()) Fail("the service does not know query " + p.query_id);
      const auto [sub, done] = it->second;
      const double run = done - sub, answer = p.answered_ms - sub;
      f.ratios.push_back(answer / run);
      f.worst_excess_s = std::max(f.worst_excess_s, (answer - 1.10 * run) / 1000);
      last_ms = std::max(last_ms, p.answered_ms);
    }
    std::vector<double> status;
    for (const Request& r : log) {
      if (r.at_ms < from_ms) continue;
      if (r.operation == "GetQueryExecution" || r.operation == "BatchGetQueryExecution") {
        status.push_back(r.at_ms);
      }
      if (r.operation == "StartQueryExecution" && r.error == "TooManyRequestsException") {
        ++f.refused_starts;
      }
      if (r.error == "ThrottlingException") ++f.throttled;
    }
    f.status_per_s = static_cast<double>(status.size()) / ((last_ms - from_ms) / 1000);
    std::sort(status.begin(), status.end());
    for (size_t i = 0, j = 0; i < status.size(); ++i) {
      while (status[j] <= status[i] - 1000) ++j;
      f.busiest_second = std::max(f.busiest_second, static_cast<double>(i - j + 1));
    }
    return f;
  }

 private:
  std::string endpoint_;
  std::shared_ptr<aws::protocol::Caller> caller_;
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc && absl::SimpleAtoi(argv[i + 1], &runs) && runs > 0) {
      ++i;
    } else {
      std::fprintf(stderr, "usage: dashboard_bench [--runs N]\n");
      return 2;
    }
  }
  tv::bench::KillChildrenOnExit();
  char tmpl[] = "/tmp/dashboard_benchXXXXXX";
  if (!mkdtemp(tmpl)) Fail("mkdtemp failed");
  const std::string dir = tmpl;
  struct Cleanup {
    std::string dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{dir};
  MakeData(dir);

  const std::string log_path = dir + "/athena-local.log";
  int out = -1;
  pid_t svc = tv::bench::Spawn({TV_ATHENA_LOCAL, "--port", "0", "--data", dir, "--access-key",
                                kAKID, "--secret-key", kSecret, "--realistic", "--log-requests"},
                               &out, log_path);
  if (svc < 0) Fail("cannot start athena-local");
  tv::bench::SetChild(kService, svc);
  const std::string endpoint = tv::bench::ReadLine(out);
  close(out);
  if (!endpoint.starts_with("http://127.0.0.1:")) Fail("athena-local printed: " + endpoint);
  Bench bench(endpoint);

  struct Reader {
    explicit Reader(const char* n) : name(n) {}
    const char* name;
    std::vector<double> ratio_median, ratio_max, excess, status, busiest;
    int errors = 0;
  };
  Reader readers[] = {Reader("prompt"), Reader("doubling"), Reader("boto3")};
  std::printf("%d panels, run times %s ms; athena-local --realistic\n", kPanels,
              absl::StrJoin(kRunMs, ", ").c_str());
  for (int run = 1; run <= runs; ++run) {
    for (Reader& r : readers) {
      const double from = NowEpochMs();
      const std::string_view name = r.name;
      std::vector<Panel> panels =
          name == "prompt" ? bench.Plugin(TV_PLUGIN_EXE) : bench.Boto3(name == "doubling");
      Figures f = bench.Measure(panels, ReadRequestLog(log_path), from);
      const double med = Median(f.ratios);
      const double mx = f.ratios.empty() ? 0 : *std::max_element(f.ratios.begin(), f.ratios.end());
      std::printf(
          "run %d %-8s answer/run time median %.3f max %.3f, worst answer - 1.10 x run %+.3f s; "
          "status requests %.2f/s (busiest second %.0f); starts refused %d; throttled %d; "
          "errors %d\n",
          run, r.name, med, mx, f.worst_excess_s, f.status_per_s, f.busiest_second,
          f.refused_starts, f.throttled, f.errors);
      std::fflush(stdout);
      r.ratio_median.push_back(med);
      r.ratio_max.push_back(mx);
      r.excess.push_back(f.worst_excess_s);
      r.status.push_back(f.status_per_s);
      r.busiest.push_back(f.busiest_second);
      r.errors += f.errors;
    }
  }
  tv::bench::Reap(kService);

  std::printf("medians of %d runs:\n", runs);
  for (const Reader& r : readers) {
    std::printf(
        "  %-8s answer/run time median %.3f max %.3f, worst answer - 1.10 x run %+.3f s, status "
        "requests %.2f/s (busiest second %.0f), errors %d\n",
        r.name, Median(r.ratio_median), Median(r.ratio_max), Median(r.excess), Median(r.status),
        Median(r.busiest), r.errors);
  }
  const Reader& p = readers[0];
  const bool ok = Median(p.excess) <= 0.5 && Median(p.status) <= 5 && p.errors == 0;
  std::printf(
      "budgets (prompt): answer <= 1.10 x run + 0.5 s, status requests <= 5/s, 0 errors: "
      "%s\n",
      ok ? "within budget" : "OVER BUDGET");
  return ok ? 0 : 1;
}
