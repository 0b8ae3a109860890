// athena-local: a local service that speaks Amazon Athena's public API (JSON 1.1 over HTTP,
// SigV4-signed) and runs the queries on SQLite.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "httpserver/server.h"
#include "tools/athena-local/demo.h"
#include "tools/athena-local/engine.h"
#include "tools/athena-local/operations.h"
#include "tools/athena-local/quotas.h"
#include "tools/athena-local/service.h"
#include "tools/athena-local/strings.h"

namespace {

using tv::athenalocal::Cat;

// The documented demo key pair, used when neither flags nor the environment name one.
constexpr char kDemoAccessKey[] = "AKIDATHENALOCALDEMO";
// The usage text spells out both demo keys by hand, so a change to either constant needs the same
// change in kUsage.
constexpr char kDemoSecretKey[] = "athena-local-demo-secret";

// Printed to standard output by --help and to standard error by UsageError. The defaults and
// bounds in it are typed by hand, so they must be kept in step with EngineOptions, the flag loop
// and the kRealistic constants.
constexpr char kUsage[] = R"(usage: athena-local [flags]

A local service speaking Amazon Athena's API (JSON 1.1, SigV4) that runs queries on SQLite.
It listens on 127.0.0.1 only and prints its endpoint, http://127.0.0.1:PORT, as the first and
only line on standard output. Logs go to standard error.

The same endpoint is an S3 endpoint (path-style, SigV4 for the service "s3", same key pair)
for the results: GET and HEAD of /BUCKET/KEY read the CSV object of a finished SELECT-like
query at its OutputLocation s3://BUCKET/KEY (a single byte Range is honoured).

flags:
  --port N              port to listen on (default 0: a free port)
  --data DIR            folder of SQLite files, one database of the catalog "AwsDataCatalog"
                        per file NAME.sqlite or NAME.db (NAME of a-z, 0-9, _)
                        (default: $XDG_CACHE_HOME/athena-local or ~/.cache/athena-local)
  --demo                create the database "demo" (web request logs of the last 30 days)
                        on first start, and refresh it when its data is over an hour old
  --access-key KEY      access key ID that requests must be signed with
                        (default: $ATHENA_LOCAL_ACCESS_KEY, else the demo key AKIDATHENALOCALDEMO)
  --secret-key SECRET   its secret (default: $ATHENA_LOCAL_SECRET_KEY, else the demo secret
                        athena-local-demo-secret)
  --min-run-time D      keep every query QUEUED and RUNNING for at least D (e.g. 1s, 500ms;
                        default 0), so that the asynchronous flow can be watched; a query asks
                        for its own with a comment: -- athena-local:min-run-time=20s
  --max-run-time D      stop a query whose SQL runs longer than D (default 10m); the query
                        ends FAILED with EXCEEDED_TIME_LIMIT
  --workers N           queries run at once (default 2)
  --max-result-bytes N  largest result held in memory (default 1073741824)
  --max-connections N   client connections served at once, idle keep-alive connections
                        included (default 1024, at most 65536); each has a thread of its own,
                        and a connection beyond them is answered 503 and closed
  --latency D           answer every request D later (e.g. 60ms; default 0, at most 1m)
  --rate-limit OP=N     serve at most N calls a second of the operation OP (e.g.
                        GetQueryExecution=100, or the S3 GetObject or HeadObject; a burst of up
                        to N at once); calls beyond are answered ThrottlingException "Rate
                        exceeded" (S3: 503 SlowDown); may be repeated
  --max-active-queries N
                        queries QUEUED and RUNNING at once (default 0: no limit); a start
                        beyond is answered TooManyRequestsException
  --log-requests        write a line for every request to standard error: "athena-local:
                        request", the arrival time (ms since the epoch), the operation, the
                        HTTP status and the error's type (or -)
  --deny-s3             answer every S3 request 403 AccessDenied, so that a client's fallback
                        from reading result objects to paging GetQueryResults can be tried
  --hang-s3             take every S3 request and never answer it (logged with status 0 and
                        the type "hang"), as an S3 endpoint that cannot be reached
  --managed-results     executions name no OutputLocation, as in a workgroup with managed
                        query results
  --cse-kms             executions name the encryption option CSE_KMS (client-side encrypted
                        results)
  --realistic           as a cloud service far away: --latency 60ms, --max-active-queries 20,
                        --rate-limit of 20 for StartQueryExecution and StopQueryExecution and 100
                        for GetQueryExecution, BatchGetQueryExecution and GetQueryResults;
                        flags given beside it take precedence
  -h, --help            this text

Workgroups: "primary" (Athena engine version 3) and "engine-v2" (Athena engine version 2),
whose results are at s3://athena-local-results/primary/ and s3://athena-local-results/engine-v2/
unless a query names its own OutputLocation.
)";

// Returns the exit status for main to pass on: 2 for a bad command line, as against 1 for a
// failure to start.
int UsageError(const std::string& msg) {
  std::cerr << "athena-local: " << msg << "\n\n" << kUsage;
  return 2;
}

// A variable that is set but empty counts as unset. With no XDG_CACHE_HOME and HOME=/home/u the
// folder is /home/u/.cache/athena-local.
std::string DefaultDataDir() {
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x) return Cat(x, "/athena-local");
  if (const char* h = std::getenv("HOME"); h && *h) return Cat(h, "/.cache/athena-local");
  return "/tmp/athena-local";
}

// Raises the open-file limit so that max_connections sockets fit beside the databases that the
// workers open; returns how many connections fit.
size_t OpenFileRoom(size_t max_connections) {
  // Descriptors kept back from the connections, for database files and whatever else the process
  // opens.
  constexpr rlim_t kReserve = 256;
  rlimit rl{};
  // When the limit cannot be read, the requested number is taken as it is.
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return max_connections;
  rlim_t want = max_connections + kReserve;
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < want) {
    rlimit raised = rl;
    // Only the soft limit moves, and no further than the hard one, which a process may do without
    // privileges. For 1024 connections want is 1280; with a hard limit of 1100 the soft limit
    // becomes 1100.
    raised.rlim_cur = rl.rlim_max == RLIM_INFINITY ? want : std::min(want, rl.rlim_max);
    // If the raise is refused, rl keeps the old values, so the result below is worked out from the
    // limit really in force.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur >= want) return max_connections;
  // A limit of 1024 leaves room for 768 connections. At 272 or less the answer is a floor of 16,
  // and testing before subtracting keeps the unsigned difference from wrapping. The floor can
  // exceed max_connections, so the caller must use the result only to lower its number.
  return rl.rlim_cur > kReserve + 16 ? static_cast<size_t>(rl.rlim_cur - kReserve) : 16;
}

// Turns an unset variable into an empty string, since a std::string must not be built from a null
// pointer. Callers cannot tell unset from empty.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

// Settings are gathered first, then the signal mask is set before a thread starts, then engine,
// demo data, service and server come up in that order, each relying on the one before. The exit
// status is 2 for bad usage, 1 for a failed start or a server error, and 0 for help or a stop by
// signal.
int main(int argc, char** argv) {
  using namespace tv::athenalocal;
  EngineOptions opts;
  opts.data_dir = DefaultDataDir();
  int port = 0;
  bool demo = false;
  size_t max_connections = 1024;
  bool realistic = false;
  bool log_requests = false;
  bool deny_s3 = false, hang_s3 = false;
  // Optional, like max_active, so that an explicit 0 can be told from a flag not given:
  // --realistic fills in only what is absent.
  std::optional<absl::Duration> latency;
  std::optional<int> max_active;
  Limits limits;
  Keys keys{Env("ATHENA_LOCAL_ACCESS_KEY"), Env("ATHENA_LOCAL_SECRET_KEY")};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A lone -h has only two characters and stays as it is.
    if (a.size() > 2 && a[0] == '-' && a[1] != '-') a = "-" + a;  // -port works like --port
    std::string value;
    // The split is at the first '=', so --rate-limit=GetQueryExecution=100 gives the flag
    // --rate-limit and the value GetQueryExecution=100.
    if (size_t eq = a.find('='); eq != std::string::npos) {
      value = a.substr(eq + 1);
      a.resize(eq);
    } else if (a != "--demo" && a != "--help" && a != "-h" && a != "--realistic" &&
               a != "--log-requests" && a != "--deny-s3" && a != "--hang-s3" &&
               a != "--managed-results" && a != "--cse-kms") {
      // Every flag outside the list above takes the next argument as its value. A new switch
      // without a value must be added to that list, or it would swallow the argument after it.
      if (i + 1 >= argc) return UsageError(Cat("flag ", a, " needs a value"));
      value = argv[++i];
    }
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--demo") {
      demo = true;
    } else if (a == "--log-requests") {
      log_requests = true;
    } else if (a == "--deny-s3") {
      deny_s3 = true;
    } else if (a == "--hang-s3") {
      hang_s3 = true;
    } else if (a == "--managed-results") {
      opts.managed_results = true;
    } else if (a == "--cse-kms") {
      opts.encryption_option = "CSE_KMS";
    } else if (a == "--realistic") {
      realistic = true;
    } else if (a == "--latency") {
      absl::Duration d;
      // The upper bound also turns away "inf", which ParseDuration accepts.
      if (!absl::ParseDuration(value, &d) || d < absl::ZeroDuration() || d > absl::Minutes(1)) {
        return UsageError("--latency needs a duration such as 60ms (from 0 to 1m)");
      }
      latency = d;
    } else if (a == "--rate-limit") {
      size_t eq = value.find('=');
      double rate = 0;
      // The range test is written as a negated conjunction so that "nan", which SimpleAtod parses,
      // fails it too; rate <= 0 || rate > 1e6 would let it through.
      if (eq == std::string::npos || !absl::SimpleAtod(value.substr(eq + 1), &rate) ||
          !(rate > 0 && rate <= 1e6)) {
        return UsageError(
            "--rate-limit needs OPERATION=N, N calls a second above 0 (e.g. "
            "GetQueryExecution=100)");
      }
      std::string op = value.substr(0, eq);
      // A misspelt operation is refused here, as its limit would otherwise sit in the map without
      // matching a call.
      if (!IsOperation(op) && !IsObjectOperation(op)) {
        return UsageError(Cat("--rate-limit names ", op,
                              ", which is not an operation of athena-local (e.g. "
                              "StartQueryExecution)"));
      }
      // When an operation is named twice, the last rate counts.
      limits.rates[op] = rate;
    } else if (a == "--max-active-queries") {
      int n = 0;
      if (!absl::SimpleAtoi(value, &n) || n < 0 || n > 100000) {
        return UsageError("--max-active-queries needs a number from 0 (no limit) to 100000");
      }
      max_active = n;
    } else if (a == "--port") {
      if (!absl::SimpleAtoi(value, &port) || port < 0 || port > 65535) {
        return UsageError("--port needs a number from 0 to 65535");
      }
    } else if (a == "--data") {
      if (value.empty()) return UsageError("--data needs a folder");
      opts.data_dir = value;
    } else if (a == "--access-key") {
      // Replaces the value from the environment. The two halves may come from different sources,
      // so the pair is checked only after the loop.
      keys.access_key = value;
    } else if (a == "--secret-key") {
      keys.secret_key = value;
    } else if (a == "--min-run-time") {
      if (!absl::ParseDuration(value, &opts.min_run_time) ||
          opts.min_run_time < absl::ZeroDuration() || opts.min_run_time > absl::Hours(1)) {
        return UsageError("--min-run-time needs a duration such as 1s or 500ms (at most 1h)");
      }
    } else if (a == "--max-run-time") {
      if (!absl::ParseDuration(value, &opts.max_run_time) ||
          opts.max_run_time <= absl::ZeroDuration() || opts.max_run_time > absl::Hours(24 * 365)) {
        return UsageError("--max-run-time needs a duration such as 10m or 30s (above 0)");
      }
    } else if (a == "--max-connections") {
      // The target is a size_t, so SimpleAtoi itself refuses a negative number rather than
      // wrapping it.
      if (!absl::SimpleAtoi(value, &max_connections) || max_connections < 1 ||
          max_connections > 65536) {
        return UsageError("--max-connections needs a number from 1 to 65536");
      }
    } else if (a == "--workers") {
      if (!absl::SimpleAtoi(value, &opts.workers) || opts.workers < 1 || opts.workers > 64) {
        return UsageError("--workers needs a number from 1 to 64");
      }
    } else if (a == "--max-result-bytes") {
      if (!absl::SimpleAtoi(value, &opts.max_result_bytes) || opts.max_result_bytes < 1024) {
        return UsageError("--max-result-bytes needs a number of at least 1024");
      }
      // The budget for all kept results must hold at least one result of the largest size. A limit
      // of 3 GiB raises the default 2 GiB to 3 GiB; a smaller limit leaves the budget alone.
      opts.max_kept_bytes = std::max(opts.max_kept_bytes, opts.max_result_bytes);
    } else {
      return UsageError(Cat("unknown flag ", a));
    }
  }
  // Applied after the loop, so the place of --realistic among the flags does not matter.
  if (realistic) {
    if (!latency) latency = kRealisticLatency;
    if (!max_active) max_active = kRealisticMaxActiveQueries;
    // try_emplace leaves a rate that is already there: with --rate-limit GetQueryExecution=5 that
    // operation stays at 5 and the others get their realistic rates.
    for (const auto& [op, rate] : kRealisticRates) limits.rates.try_emplace(std::string(op), rate);
  }
  limits.latency = latency.value_or(absl::ZeroDuration());
  opts.max_active_queries = max_active.value_or(0);
  // True when exactly one half is missing. Filling the gap from the demo pair would leave a mixed
  // pair that the user never asked for.
  if (keys.access_key.empty() != keys.secret_key.empty()) {
    return UsageError("give both an access key and a secret key, or neither");
  }
  if (keys.access_key.empty()) {
    keys = {kDemoAccessKey, kDemoSecretKey};
    // Notices go to standard error because callers read the endpoint as the only line of standard
    // output.
    std::cerr << "athena-local: requests are checked against the demo key pair " << kDemoAccessKey
              << " (see --help)\n";
  }

  // SIGINT and SIGTERM are taken by one thread that stops the server.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Threads inherit the mask of the thread that creates them, so this must come before the engine
  // and the server start theirs. A thread with these signals unblocked could receive one, and its
  // default action would end the process before sigwait sees it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writing to a connection that the client has closed then fails with an error instead of killing
  // the process.
  signal(SIGPIPE, SIG_IGN);

  Engine engine(opts);
  // An Error converts to true when it holds a failure. Start comes before the demo step because it
  // also sees to the data folder in which that database is created.
  if (tv::Error e = engine.Start()) {
    std::cerr << "athena-local: " << e.Text() << "\n";
    return 1;
  }
  if (demo) {
    if (tv::Error e = EnsureDemoDatabase(opts.data_dir, absl::Now())) {
      std::cerr << "athena-local: " << e.Text() << "\n";
      return 1;
    }
  }
  // The service is given a pointer to the engine, so the engine is declared first and outlives it.
  Service service(&engine, keys, limits);
  service.set_deny_objects(deny_s3);
  service.set_hang_objects(hang_s3);

  // Done before the server options are filled in, so that the server's limit, the refusal body and
  // the log message all carry the lowered number.
  if (size_t fit = OpenFileRoom(max_connections); fit < max_connections) {
    std::cerr << "athena-local: the open-file limit leaves room for " << fit
              << " connections; serving at most that many\n";
    max_connections = fit;
  }
  tv::httpserver::Options server_opts;
  server_opts.host = "127.0.0.1";
  server_opts.port = port;
  tv::httpserver::Limits& server_limits = server_opts.limits;
  server_limits.max_connections = max_connections;
  server_limits.max_head_bytes = 64 << 10;
  server_limits.max_body_bytes = 4 << 20;
  server_limits.read_timeout = std::chrono::seconds(5);
  server_limits.request_timeout = std::chrono::seconds(60);
  server_limits.write_timeout = std::chrono::seconds(5);
  server_limits.idle_timeout = std::chrono::seconds(5);
  // Clients page through large results on one connection.
  server_limits.max_requests = 100000;
  server_opts.refusal_type = "application/x-amz-json-1.1";
  // Built once, since the number no longer changes. It has the JSON error shape that the log code
  // below also looks for; the raw string ends inside the message, and the last piece closes the
  // quote and the brace.
  server_opts.refusal_body =
      Cat(R"({"__type":"ServiceUnavailableException","message":"athena-local serves at most )",
          max_connections, " connections at once (--max-connections)\"}");
  // Headers and body go out in separate writes; without this, delayed ACKs hold every response.
  server_opts.tcp_nodelay = true;
  server_opts.on_refusing = [max_connections](size_t open) {
    std::cerr << "athena-local: refusing connections: " << open << " are open (--max-connections "
              << max_connections << ")\n";
  };
  // The main thread is waiting in sigwait and would not notice a failed server, so the process is
  // ended from here, with status 1 and without running destructors.
  server_opts.on_error = [](const tv::Error& e) {
    std::cerr << "athena-local: " << e.Text() << "\n";
    std::_Exit(1);
  };
  std::mutex log_mu;
  // Holds service and log_mu by reference. Both are locals of main, which stays in its scope until
  // _Exit once the server runs, so they outlast every request.
  server_opts.handler = [&service, &log_mu, log_requests](const httplib::Request& req,
                                                          httplib::Response& res,
                                                          tv::httpserver::Exchange&) {
    // Shared by all requests, which may run at once, hence atomic. The first request gets the id
    // local-1.
    static std::atomic<uint64_t> requests{0};
    const int64_t arrived_ms = absl::ToUnixMillis(absl::Now());
    HttpRequest r;
    r.method = req.method;
    std::string_view target = req.target;
    // The raw target is split here because httplib's req.path is already percent-decoded, while a
    // SigV4 signature covers the encoded form. "/b/k.csv?x=1" gives the path "/b/k.csv" and the
    // query "x=1"; without a '?' the whole target is the path.
    size_t q = target.find('?');
    r.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
    for (const auto& [k, v] : req.headers) {
      // The server adds these for its own bookkeeping; a client never signs them.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT")
        continue;
      // A header sent more than once stays as separate entries.
      r.headers.emplace_back(k, v);
    }
    r.body = req.body;
    r.request_id = Cat("local-", requests.fetch_add(1) + 1);
    HttpResponse out = service.Handle(r);
    if (log_requests) {
      // Kept in a named string because op may be a view into it until the line is written.
      const std::string amz_target = req.get_header_value("X-Amz-Target");
      std::string_view op = out.operation.empty() ? std::string_view(amz_target) : out.operation;
      // Drops the service prefix of a target: "Prefix.GetQueryExecution" is logged as
      // GetQueryExecution.
      if (size_t dot = op.rfind('.'); dot != std::string_view::npos) op.remove_prefix(dot + 1);
      // An error names its type first: {"__type":"[namespace#]Type",...}.
      std::string_view type = "-";
      constexpr std::string_view kType = "{\"__type\":\"";
      if (!out.error_type.empty()) {
        type = out.error_type;
      } else if (out.status != 200 && out.body.starts_with(kType)) {
        // A body that starts {"__type":"ns#InvalidRequestException" is logged as
        // InvalidRequestException. The type is a view into out.body, so the line must be written
        // before the body is moved into the response.
        type = std::string_view(out.body).substr(kType.size());
        type = type.substr(0, type.find('"'));
        if (size_t hash = type.rfind('#'); hash != std::string_view::npos)
          type.remove_prefix(hash + 1);
      }
      // The line is written in several pieces; the lock keeps those of concurrent requests from
      // mixing.
      std::lock_guard<std::mutex> lock(log_mu);
      std::cerr << "athena-local: request " << arrived_ms << " " << (op.empty() ? "-" : op) << " "
                << out.status << " " << type << "\n";
    }
    // Comes after the logging, so a hanging request shows in the log at once and not when the wait
    // ends.
    if (out.hang) {
      // Taken and never answered: the client gives up first (held for at most 10 minutes).
      for (int i = 0; i < 6000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // Reached after 6000 sleeps of 100 ms, for a client that is still connected by then.
      res.status = 503;
      return;
    }
    res.status = out.status;
    for (auto& [k, v] : out.headers) res.set_header(k, v);
    // An object of length zero takes the other branch and is sent as an ordinary body.
    if (out.stream && out.stream_length > 0) {
      // Rendered a piece at a time as the client reads: an object may be hundreds of MB.
      auto buf = std::make_shared<std::string>();
      // The provider runs after this handler has returned, so it owns the stream and shares the
      // buffer instead of referring to locals. The buffer sits behind a shared_ptr because the
      // lambda must be copyable and cannot change its own captures.
      res.set_content_provider(out.stream_length, out.content_type,
                               [stream = std::move(out.stream), buf](size_t offset, size_t length,
                                                                     httplib::DataSink& sink) {
                                 buf->clear();
                                 // At most 1 MiB is rendered per call, and httplib calls again
                                 // from the new offset. An object of 2.5 MiB takes three calls
                                 // when each piece is filled.
                                 stream(offset, std::min<size_t>(length, size_t{1} << 20),
                                        buf.get());
                                 // Returning false ends the transfer. An empty piece counts as a
                                 // failure, since the offset would not advance and the same call
                                 // would be repeated.
                                 return !buf->empty() && sink.write(buf->data(), buf->size());
                               });
    } else {
      res.set_content(std::move(out.body), out.content_type);
    }
  };
  auto server = tv::httpserver::Server::Start(std::move(server_opts));
  if (!server.ok()) {
    std::cerr << "athena-local: cannot listen on 127.0.0.1:" << port << ": "
              << server.error().Text() << "\n";
    return 1;
  }
  // Asked of the server because port is 0 when a free one was requested.
  const int bound = (*server)->port();
  std::printf("http://127.0.0.1:%d\n", bound);
  // Standard output is fully buffered when it is a pipe, so without the flush a parent process
  // waiting for the endpoint would not see it.
  std::fflush(stdout);
  std::cerr << "athena-local: serving " << opts.data_dir << " on http://127.0.0.1:" << bound
            << "\n";

  // On SIGINT or SIGTERM the server stops: idle connections end at once, requests being served
  // are answered. A long answer (an object to a slow reader) does not hold the process beyond half
  // a second.
  int sig = 0;
  // Works because both signals were blocked above: one that arrives earlier, even during start-up,
  // stays pending and is taken here.
  sigwait(&set, &sig);
  // Started before Stop, so that the half second also bounds a Stop that is still waiting for
  // requests. Whichever finishes first ends the process with status 0.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::_Exit(0);
  }).detach();
  (*server)->Stop();
  // Leaves without running the destructors of the server, the service and the engine, so a query
  // still running does not delay the exit.
  std::_Exit(0);
  return 0;
}
