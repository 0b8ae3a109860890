// plugin-host: starts a plugin executable the way the dashboard server does, calls one of its
// services and prints the answer.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "core/fd_io.h"
#include "core/text.h"
#include "describe.h"
#include "frame_table.h"
#include "playground_server.h"
#include "plugin_dir.h"
#include "process.h"
#include "requests.h"

namespace {

using tv::host::Millis;

// -h sends this text to stdout with exit code 0, while UsageError sends it to stderr after the
// message. The defaults it names are set elsewhere, in Flags and in StreamStdio, so a changed
// default has to be changed here too.
constexpr char kUsage[] =
    R"(usage: plugin-host [flags] <plugin directory or executable> <command> [args]

Starts the plugin as the dashboard server does (magic cookie, environment, handshake,
optional mutual TLS), runs one command and stops the plugin through its controller.
A plugin directory holds a "plugin.json" whose "executable" names the executable inside it
(an installed plugin); any other path is run as the executable itself.

flags:
  -settings FILE     JSON file with the plugin context:
                       {"pluginId": "...", "orgId": 1,
                        "dataSource": {"id": 1, "uid": "...", "name": "...", "url": "...",
                                       "jsonData": {...}, "decryptedSecureJsonData": {...},
                                       "lastUpdatedMS": 0},
                        "tavolinConfig": {...}, "user": {"login": "...", ...}}
                     The secrets may also sit under "secureJsonData" (as in a provisioning
                     file; taken as the host takes them once decrypted), and a file of the
                     form {"jsonData": {...}, "secureJsonData": {...}} is the data source.
  -format table|json|arrow
                     table (default): frames as tables, their metadata one item a line;
                     json: the same tables with the metadata as its JSON and every number
                     as sent; arrow: the frames in the Arrow format, written to files
  -digits N          significant digits of floating-point numbers in tables (default 6;
                     0: every number as sent)
  -out DIR           where -format arrow writes the frame files (default .)
  -tls               use automatic mutual TLS
  -env K=V           extra environment variable for the plugin (repeatable)
  -timeout SECONDS   deadline of each call (default 60)
  -h, -help          this text

commands:
  health                        check health of the data source
  query QUERY-JSON [QUERY-JSON...]
                                run queries; each is a query JSON object, optionally with
                                "refId", "intervalMs", "maxDataPoints", "queryType" and
                                "timeRange": {"from": "now-6h", "to": "now"}
  resource METHOD PATH [BODY]   call a resource route, e.g. resource GET /regions
  metrics                       print the plugin's metrics (Prometheus text)
  stream-stdio [SECONDS]        print what the plugin writes to stdout/stderr (default 10 s)
  serve [-port N] [-save] [-page DIR]
                                serve the playground page on 127.0.0.1 (port 0, the default,
                                picks a free one) and print its URL; -save writes settings
                                changed in the page back to the -settings file
)";

// Process ID of the running plugin, or 0 when there is none to kill. It is a global atomic because
// a signal handler gets no argument through which it could reach the plugin object.
std::atomic<pid_t> g_child{0};

// Runs in signal context, so it keeps to an atomic load, kill and _exit. Plain exit would run
// destructors and flush streams, which is not allowed here. The exit code follows the shell
// convention: SIGINT (2) gives 130, SIGTERM (15) gives 143.
void OnSignal(int sig) {
  pid_t pid = g_child.load();
  if (pid > 0) ::kill(pid, SIGKILL);
  _exit(128 + sig);
}

// Returns the exit code for a failed run, so that callers can print and leave in one statement.
int Fail(const std::string& msg) {
  std::cerr << "plugin-host: " << msg << "\n";
  return 1;
}

// Exit code 2 tells a wrong command line from a failed run, which gives 1. The Session methods use
// it too, at a time when the plugin is already running; they return the code rather than exit, so
// main still stops the plugin.
int UsageError(const std::string& msg) {
  std::cerr << "plugin-host: " << msg << "\n\n" << kUsage;
  return 2;
}

// The parsed command line. The member initializers are the defaults, and ParseFlags overwrites
// just what was given. Session keeps a reference to this object, so it must outlive the session.
struct Flags {
  std::string settings;
  std::string format = "table";
  int digits = 6;
  std::string out_dir = ".";
  bool tls = false;
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  int timeout_s = 60;
  std::string executable;
  std::string command;
  std::vector<std::string> args;
};

// Returns 0 to continue, else an exit code.
int ParseFlags(int argc, char** argv, Flags* f) {
  // Flags count only before the plugin path. The loop stops at the first argument that is not a
  // flag, and everything behind the command goes to args untouched, which is how "serve -port
  // 8080" keeps its own -port.
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    // A lone "-" is no flag and ends the flags like any other plain argument.
    if (a.size() < 2 || a[0] != '-') break;
    // One or two leading dashes mean the same: "-out" and "--out" both give "out".
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    // Splits at the first "=" only, so "-env=K=V" gives the name "env" and the value "K=V", which
    // the env branch splits again.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // Gives the value written after "=", or else consumes the next argument by advancing the
    // loop's own i. It therefore may be called once per flag at most. The next argument is taken
    // even if it starts with a dash: "-digits -1" reads -1 and is then refused by the range check.
    auto take = [&]() -> std::optional<std::string> {
      if (value) return value;
      if (i + 1 < argc) return std::string(argv[++i]);
      return std::nullopt;
    };
    if (name == "h" || name == "help") {
      // A negative result stands for "stop, but successfully"; main turns it into exit code 0,
      // since 0 itself means to carry on.
      std::cout << kUsage;
      return -1;
    } else if (name == "tls") {
      f->tls = true;
    } else if (name == "settings" || name == "format" || name == "out" || name == "env" ||
               name == "timeout" || name == "digits") {
      auto v = take();
      if (!v) return UsageError("flag needs an argument: -" + name);
      if (name == "settings") f->settings = *v;
      if (name == "out") f->out_dir = *v;
      if (name == "format") {
        if (*v != "table" && *v != "json" && *v != "arrow") {
          return UsageError("-format must be table, json or arrow");
        }
        f->format = *v;
      }
      if (name == "digits") {
        // std::stoi throws on text that is no number and on overflow. Both cases are mapped to -1,
        // outside the accepted range, so that a single check below reports them all.
        try {
          f->digits = std::stoi(*v);
        } catch (...) {
          f->digits = -1;
        }
        if (f->digits < 0 || f->digits > 17) return UsageError("-digits wants 0 to 17");
      }
      if (name == "env") {
        // The name must not be empty, but the value may be: "K=" sets K to an empty text, and
        // "K=a=b" sets it to "a=b".
        size_t eq = v->find('=');
        if (eq == std::string::npos || eq == 0) return UsageError("-env wants K=V, got " + *v);
        f->env.emplace_back(v->substr(0, eq), v->substr(eq + 1));
      }
      if (name == "timeout") {
        // As with -digits, unreadable input becomes a value that the check below refuses, here 0.
        try {
          f->timeout_s = std::stoi(*v);
        } catch (...) {
          f->timeout_s = 0;
        }
        if (f->timeout_s <= 0) return UsageError("-timeout wants a positive number of seconds");
      }
    } else {
      return UsageError("flag provided but not defined: -" + name);
    }
  }
  // Two arguments must be left. For "plugin-host dir health" argc is 3 and i is 1, so 3 > 3 is
  // false and parsing goes on; for "plugin-host -tls dir" i is 2, and 4 > 3 reports the missing
  // command.
  if (i + 2 > argc) return UsageError("missing plugin (directory or executable) or command");
  f->executable = argv[i++];
  f->command = argv[i++];
  for (; i < argc; ++i) f->args.emplace_back(argv[i]);
  return 0;
}

// Makes a refId usable as part of a file name: "A/B.1" becomes "A_B_1". As slashes and dots are
// replaced, the result cannot lead out of the output directory.
std::string SafeFileName(const std::string& s) {
  std::string out;
  // The cast is needed because isalnum is undefined for negative values, which a plain char holds
  // for non-ASCII bytes where char is signed.
  for (char c : s) out += (isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
  return out.empty() ? "_" : out;
}

// Runs one command against a started plugin. Each command method checks its arguments, makes one
// gRPC call, prints the answer to stdout and returns the exit code for main. None of them exits
// the process, since the plugin still has to be shut down afterwards. The plugin and the flags are
// held by reference and must outlive the session.
class Session {
 public:
  Session(tv::host::PluginProcess& p, const Flags& f, pluginv2::PluginContext ctx)
      : p_(p), f_(f), ctx_(std::move(ctx)) {}

  // The deadline is a point in time, not a duration, so it is set right before the call. It covers
  // the whole call, including every message of a streamed answer.
  void SetDeadline(grpc::ClientContext* c) const {
    c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(f_.timeout_s));
  }

  // For calls that failed as a whole; an error that belongs to a single query arrives inside a
  // successful answer and is handled in Query.
  int CallFailed(const std::string& what, const grpc::Status& st) const {
    std::string msg = what + ": " + tv::host::DescribeStatus(st);
    if (std::string src = tv::host::ErrorSourceOf(st); !src.empty()) {
      msg += " (errorSource " + src + ")";
    }
    return Fail(msg);
  }

  int Health() {
    if (!f_.args.empty()) return UsageError("health takes no arguments");
    grpc::ClientContext c;
    SetDeadline(&c);
    pluginv2::CheckHealthResponse resp;
    auto st = p_.Diagnostics().CheckHealth(&c, tv::host::BuildCheckHealthRequest(ctx_), &resp);
    if (!st.ok()) return CallFailed("health", st);
    std::cout << "status: " << pluginv2::CheckHealthResponse::HealthStatus_Name(resp.status())
              << "\nmessage: " << resp.message() << "\n";
    if (!resp.jsondetails().empty()) std::cout << "details: " << resp.jsondetails() << "\n";
    // The call can succeed and still report an unhealthy data source; the exit code follows the
    // reported status, so a script can rely on it.
    return resp.status() == pluginv2::CheckHealthResponse::OK ? 0 : 1;
  }

  // Sends all arguments as queries of one request and prints the answers by refId. An error in one
  // query or an unreadable frame sets the exit code to 1 but does not keep the other results from
  // being printed. A file that cannot be written ends the command at once.
  int Query() {
    if (f_.args.empty()) return UsageError("query needs at least one query JSON");
    std::vector<pluginv2::DataQuery> queries;
    // Read once and passed to each query, so that relative times in all of them are counted from
    // the same moment.
    int64_t now = absl::ToUnixMillis(absl::Now());
    for (size_t i = 0; i < f_.args.size(); ++i) {
      auto q = tv::host::QueryFromJSON(f_.args[i], static_cast<int>(i), now);
      if (!q.ok()) return Fail(absl::StrCat("query ", i + 1, ": ", q.error().Text()));
      queries.push_back(std::move(q).value());
    }
    // Both "table" and "json" ask the plugin for JSON frames; they differ only in how
    // FrameJSONToTable renders them.
    auto format = f_.format == "arrow" ? pluginv2::ARROW : pluginv2::JSON;
    grpc::ClientContext c;
    SetDeadline(&c);
    pluginv2::QueryDataResponse resp;
    auto st =
        p_.Data().QueryData(&c, tv::host::BuildQueryDataRequest(ctx_, queries, format), &resp);
    if (!st.ok()) return CallFailed("query", st);
    std::vector<std::string> refs;
    for (const auto& [ref, _] : resp.responses()) refs.push_back(ref);
    // A protobuf map has no defined iteration order; sorting makes the output the same from run to
    // run.
    std::sort(refs.begin(), refs.end());
    int rc = 0;
    for (const auto& ref : refs) {
      const pluginv2::DataResponse& dr = resp.responses().at(ref);
      std::cout << "refId " << ref << ": status " << dr.status() << "\n";
      if (!dr.error().empty()) {
        rc = 1;
        std::cout << "error: " << dr.error() << "\n";
      }
      // The source tells whose fault an error is; an answer without an error has none to tell.
      if (!dr.error().empty() && !dr.errorsource().empty()) {
        std::cout << "errorSource: " << dr.errorsource() << "\n";
      }
      for (int i = 0; i < dr.frames_size(); ++i) {
        const std::string& bytes = dr.frames(i);
        // The format the plugin states in its answer decides, not the one asked for. A plugin that
        // answers "-format table" with Arrow frames gets them written to files.
        if (dr.format() == pluginv2::JSON) {
          tv::host::TableOptions table_opts;
          if (f_.format == "table") {
            table_opts.readable_meta = true;
            table_opts.digits = f_.digits;
          }
          auto table = tv::host::FrameJSONToTable(bytes, table_opts);
          if (!table.ok()) {
            rc = 1;
            std::cout << "frame " << i << ": " << table.error().Text() << "\n";
          } else {
            std::cout << *table;
          }
        } else {
          // The frame number starts again at 0 for each refId, so two frames of A in the default
          // directory go to "./A-0.arrow" and "./A-1.arrow".
          std::string path = absl::StrCat(f_.out_dir, "/", SafeFileName(ref), "-", i, ".arrow");
          std::ofstream out(path, std::ios::binary | std::ios::trunc);
          out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
          // Closing flushes what is still buffered, so a full disk may show only here. Testing the
          // stream after it covers opening, writing and closing in one check.
          out.close();
          if (!out) return Fail("writing " + path + " failed");
          std::cout << "frame " << i << ": " << path << " (" << bytes.size() << " bytes)\n";
        }
      }
      std::cout << "\n";
    }
    return rc;
  }

  // Prints a streamed answer as it arrives. Status and headers are taken from the first message;
  // from later ones only the body is used.
  int Resource() {
    if (f_.args.size() < 2 || f_.args.size() > 3) {
      return UsageError("resource needs METHOD PATH [BODY]");
    }
    grpc::ClientContext c;
    SetDeadline(&c);
    auto reader = p_.Resource().CallResource(
        &c, tv::host::BuildCallResourceRequest(ctx_, f_.args[0], f_.args[1],
                                               f_.args.size() > 2 ? f_.args[2] : ""));
    pluginv2::CallResourceResponse msg;
    int code = 0;
    bool first = true;
    while (reader->Read(&msg)) {
      if (first) {
        code = msg.code();
        std::cout << "status: " << code << "\n";
        for (const auto& [k, v] : msg.headers()) {
          for (const auto& val : v.values()) std::cout << k << ": " << val << "\n";
        }
        std::cout << "\n";
        first = false;
      }
      std::cout << msg.body();
    }
    // The final status is available only after Read has returned false. It is tested before the
    // "no response" case, because a failed call may also have delivered no message, and its status
    // says more.
    auto st = reader->Finish();
    if (!first && !msg.body().empty() && msg.body().back() != '\n') std::cout << "\n";
    if (!st.ok()) return CallFailed("resource", st);
    if (first) return Fail("resource: the plugin sent no response");
    // An error status from the route fails the command although the call itself went well: 404
    // gives exit code 1, 302 gives 0.
    return code >= 400 ? 1 : 0;
  }

  int Metrics() {
    grpc::ClientContext c;
    SetDeadline(&c);
    pluginv2::CollectMetricsRequest req;
    *req.mutable_plugincontext() = ctx_;
    pluginv2::CollectMetricsResponse resp;
    auto st = p_.Diagnostics().CollectMetrics(&c, req, &resp);
    if (!st.ok()) return CallFailed("metrics", st);
    std::cout << resp.metrics().prometheus();
    return 0;
  }

  // Follows the plugin's output for a fixed time. Here the argument sets the deadline in place of
  // -timeout, and running into it is the normal end.
  int StreamStdio() {
    int seconds = 10;
    if (f_.args.size() > 1) return UsageError("stream-stdio takes at most one argument");
    if (!f_.args.empty()) {
      try {
        seconds = std::stoi(f_.args[0]);
      } catch (...) {
        seconds = 0;
      }
      if (seconds <= 0) return UsageError("stream-stdio wants a positive number of seconds");
    }
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
    google::protobuf::Empty req;
    auto reader = p_.Stdio().StreamStdio(&c, req);
    plugin::StdioData d;
    while (reader->Read(&d)) {
      const char* ch = d.channel() == plugin::StdioData::STDOUT   ? "stdout"
                       : d.channel() == plugin::StdioData::STDERR ? "stderr"
                                                                  : "invalid";
      std::cout << "[" << ch << "] " << d.data();
      if (!d.data().empty() && d.data().back() != '\n') std::cout << "\n";
      // Without the flush, output sent to a pipe or a file would stay in the buffer instead of
      // appearing while the plugin runs.
      std::cout.flush();
    }
    auto st = reader->Finish();
    // Reaching the deadline means the requested seconds are over, so it counts as success; any
    // other error is reported.
    if (!st.ok() && st.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED) {
      return CallFailed("stream-stdio", st);
    }
    return 0;
  }

 private:
  tv::host::PluginProcess& p_;
  const Flags& f_;
  pluginv2::PluginContext ctx_;
};

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  if (int rc = ParseFlags(argc, argv, &flags); rc != 0) return rc < 0 ? 0 : rc;
  const std::string& cmd = flags.command;
  // Checked before anything is started, so a mistyped command does not launch the plugin. A new
  // command has to be added here as well as in the dispatch below.
  if (cmd != "health" && cmd != "query" && cmd != "resource" && cmd != "metrics" &&
      cmd != "stream-stdio" && cmd != "serve") {
    return UsageError("unknown command " + tv::Quote(cmd));
  }

  tv::host::ContextOptions copts;
  // Without a settings file the plugin still gets a data source with default values. A settings
  // file replaces these options as a whole.
  copts.data_source.emplace();
  if (!flags.settings.empty()) {
    tv::Result<std::string> text = tv::ReadFile(flags.settings);
    if (!text.ok()) return Fail("cannot read settings file " + tv::Quote(flags.settings));
    auto parsed = tv::host::ContextOptionsFromJSON(*text);
    if (!parsed.ok()) return Fail(flags.settings + ": " + parsed.error().Text());
    copts = std::move(parsed).value();
  }

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // With the default action, a write to a closed pipe or socket would end the host at once and
  // skip the shutdown of the plugin. Ignored, it becomes an ordinary write error.
  signal(SIGPIPE, SIG_IGN);

  auto executable = tv::host::PluginExecutable(flags.executable);
  if (!executable.ok()) return Fail(executable.error().Text());

  tv::host::ProcessOptions popts;
  popts.executable = *executable;
  popts.env = flags.env;
  popts.tls = flags.tls;
  popts.allow_standalone = true;
  auto started = tv::host::PluginProcess::Start(popts);
  if (!started.ok()) return Fail("starting plugin: " + started.error().Text());
  tv::host::PluginProcess& plugin = **started;
  // From here on SIGINT and SIGTERM also kill the plugin, not just the host.
  g_child = plugin.pid();

  Session s(plugin, flags, tv::host::BuildPluginContext(copts));
  int rc = 0;
  if (cmd == "health") rc = s.Health();
  if (cmd == "query") rc = s.Query();
  if (cmd == "resource") rc = s.Resource();
  if (cmd == "metrics") rc = s.Metrics();
  if (cmd == "stream-stdio") rc = s.StreamStdio();
  if (cmd == "serve")
    rc = tv::host::ServePlayground(plugin, copts, flags.settings, flags.args, flags.timeout_s);

  // Reached whatever the command returned, so a failed command also stops the plugin.
  auto code = plugin.Shutdown(Millis(10000));
  // Cleared only after the shutdown, so that a signal during the wait still kills the plugin. It
  // must not stay set longer, because the system may give the ID of an ended process to another
  // one.
  g_child = 0;
  if (!code.ok()) return Fail("stopping plugin: " + code.error().Text());
  if (*code != 0) {
    std::cerr << "plugin-host: plugin exited with code " << *code << "\n";
    // A bad plugin exit turns success into failure but does not hide an earlier code: a usage
    // error stays 2.
    if (rc == 0) rc = 1;
  }
  return rc;
}
