// Whole-process tests: the real plugin executable, started and driven the way the host does it.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "describe.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "process.h"
#include "requests.h"
#include "simdjson.h"
#include "tests/test_paths.h"

namespace tv::host {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The real plugin and a test plugin, whose handlers print, throw or echo on request, are each
// started as a separate process per test. Tests of a running server start it with MustStart and
// call it over gRPC; tests of flags and refusals run the program to its end with Run and check its
// exit code and both output streams. Tests that provoke errors finish with ExpectServing, so that
// a process which answered and then died still fails them. The command-line tests go one step
// further out and run plugin-host, which starts the plugin itself.
constexpr char kNoCookie[] =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

// Returned by value, so a test can change the arguments, environment or TLS setting without
// affecting another.
ProcessOptions Plugin() {
  ProcessOptions o;
  o.executable = tv::testpaths::Build("src/tavolin-athena-datasource");
  return o;
}

// The test plugin: the same entry and serving path with a factory that answers from the request.
ProcessOptions TestPlugin() {
  // Starts from the real plugin's options, so the two differ only in the executable.
  ProcessOptions o = Plugin();
  o.executable = tv::testpaths::Build("tests/fixtures/test_plugin/tv-test-plugin");
  return o;
}

// Returns null after recording the failure, because a fatal assertion cannot be used in a function
// that returns a value. Callers must check the pointer before using it.
std::unique_ptr<PluginProcess> MustStart(const ProcessOptions& o) {
  auto p = PluginProcess::Start(o);
  if (!p.ok()) {
    ADD_FAILURE() << p.error().Text();
    return nullptr;
  }
  return std::move(p).value();
}

// A private temporary directory, removed with its content at the end of the scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp fills in the X's in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/e2eXXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The process is still alive and serving.
void ExpectServing(PluginProcess& p) {
  // An exit code is there only once the process has ended; its error output then explains why.
  EXPECT_FALSE(p.ExitCode().has_value()) << p.Stderr();
  auto h = p.HealthCheck("plugin");
  // A fatal failure leaves only this helper, not the test that called it.
  ASSERT_TRUE(h.ok()) << h.error().Text();
  EXPECT_EQ(*h, ServingStatus::kServing);
}

// Reads the response stream to its end before Finish, which yields the call's status. Messages
// read before an error are kept in out; with a null out they are dropped and only the status
// matters.
grpc::Status CallResource(PluginProcess& p, const pluginv2::CallResourceRequest& req,
                          std::vector<pluginv2::CallResourceResponse>* out) {
  grpc::ClientContext ctx;
  // Without a deadline, a plugin that never ends the stream would hang the test.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  auto reader = p.Resource().CallResource(&ctx, req);
  pluginv2::CallResourceResponse msg;
  while (reader->Read(&msg)) {
    if (out) out->push_back(msg);
  }
  return reader->Finish();
}

TEST(PluginStartTest, WithoutTheCookieExitsWithTheFixedMessage) {
  // Two cases: the variable removed from the environment, and the variable set to a wrong value.
  for (std::optional<std::string> cookie : {std::optional<std::string>(), std::optional<std::string>("app")}) {
    ProcessOptions o = Plugin();
    o.env = {{"tavolin_plugin_type", cookie}};
    auto r = tv::host::Run(o);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->exit_code, 1);
    // Standard output must stay empty, since a host would read a handshake there.
    EXPECT_EQ(r->stdout_text, "");
    EXPECT_THAT(r->stderr_text, HasSubstr(kNoCookie));
  }
}

TEST(PluginStartTest, VersionAndBuildInfoFlags) {
  ProcessOptions v = Plugin();
  v.args = {"-version"};
  auto version = tv::host::Run(v);
  ASSERT_TRUE(version.ok()) << version.error().Text();
  EXPECT_EQ(version->exit_code, 0) << version->stderr_text;
  ASSERT_FALSE(version->stdout_text.empty());
  // One line holding only the version text: no handshake, no JSON.
  EXPECT_EQ(version->stdout_text.find('\n'), version->stdout_text.size() - 1);
  EXPECT_THAT(version->stdout_text, ::testing::Not(HasSubstr("|")));
  EXPECT_THAT(version->stdout_text, ::testing::Not(HasSubstr("{")));

  ProcessOptions b = Plugin();
  b.args = {"-buildinfo"};
  auto info = tv::host::Run(b);
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_EQ(info->exit_code, 0) << info->stderr_text;
  EXPECT_EQ(info->stdout_text.find('\n'), info->stdout_text.size() - 1);
  simdjson::dom::parser parser;
  simdjson::dom::object obj;
  // simdjson's error code is zero on success, so false means that the text was parsed and is an
  // object.
  ASSERT_FALSE(parser.parse(info->stdout_text).get_object().get(obj)) << info->stdout_text;
  std::string_view id, ver;
  EXPECT_FALSE(obj["pluginID"].get_string().get(id));
  EXPECT_EQ(id, "tavolin-athena-datasource");
  EXPECT_FALSE(obj["version"].get_string().get(ver));
  // Both flags must report the same version; -version adds only the line break.
  EXPECT_EQ(std::string(ver) + "\n", version->stdout_text);

  ProcessOptions bad = Plugin();
  bad.args = {"-nosuchflag"};
  auto undefined = tv::host::Run(bad);
  ASSERT_TRUE(undefined.ok());
  // An unknown flag has its own exit code, 2, unlike the 1 for a start without the cookie.
  EXPECT_EQ(undefined->exit_code, 2);
  EXPECT_THAT(undefined->stderr_text, HasSubstr("nosuchflag"));
}

TEST(PluginStartTest, InvalidProtocolVersionIsReportedAndSkipped) {
  ProcessOptions o = Plugin();
  // The middle entry is no number. It has to be reported and passed over, leaving 1 and 2, of
  // which the plugin takes 2.
  o.protocol_versions = "1,x,2";
  auto p = MustStart(o);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->handshake().core_version, 1);
  EXPECT_EQ(p->handshake().app_version, 2);
  // Plain text, or inside a JSON log line with its quotes escaped.
  ASSERT_TRUE(p->WaitForStderr("server sent invalid plugin version ", Millis(5000))) << p->Stderr();
  std::string err = p->Stderr();
  EXPECT_TRUE(err.find("server sent invalid plugin version \"x\"") != std::string::npos ||
              err.find("server sent invalid plugin version \\\"x\\\"") != std::string::npos)
      << err;
  ExpectServing(*p);
}

TEST(PluginStartTest, ControllerShutdownExitsZeroAndRemovesTheSocket) {
  TempDir dir;
  ProcessOptions o = Plugin();
  // A directory of its own ties the socket path to this test.
  o.socket_dir = dir.path();
  auto p = MustStart(o);
  ASSERT_TRUE(p);
  const std::string& sock = p->handshake().address;
  EXPECT_THAT(sock, StartsWith(dir.path() + "/plugin"));
  struct stat st {};
  // The socket is checked while the plugin runs, so that its absence after the shutdown proves a
  // removal.
  ASSERT_EQ(stat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  ExpectServing(*p);
  auto code = p->Shutdown();
  ASSERT_TRUE(code.ok()) << code.error().Text();
  EXPECT_EQ(*code, 0) << p->Stderr();
  EXPECT_NE(access(sock.c_str(), F_OK), 0) << "socket file left behind";
}

TEST(PluginServiceTest, HealthServiceAndMetrics) {
  auto p = MustStart(Plugin());
  ASSERT_TRUE(p);
  ExpectServing(*p);

  // One plugin call first, so that the handled-calls counter has a sample.
  {
    // A ClientContext serves a single call, hence the inner scope with its own. The result is
    // ignored: a failed health check is counted too.
    grpc::ClientContext ctx;
    pluginv2::CheckHealthResponse resp;
    pluginv2::CheckHealthRequest req;
    req.mutable_plugincontext()->set_pluginid("tavolin-athena-datasource");
    (void)p->Diagnostics().CheckHealth(&ctx, req, &resp);
  }
  grpc::ClientContext ctx;
  pluginv2::CollectMetricsRequest req;
  pluginv2::CollectMetricsResponse resp;
  grpc::Status st = p->Diagnostics().CollectMetrics(&ctx, req, &resp);
  ASSERT_TRUE(st.ok()) << DescribeStatus(st);
  const std::string& text = resp.metrics().prometheus();

  TempDir dir;
  std::string file = dir.path() + "/metrics.txt";
  std::ofstream(file) << text;
  // An independent reader of the exposition format: the Prometheus client library for Python.
  std::string cmd =
      absl::StrCat(tv::testpaths::kPython, " -c '",
                   "import sys\n"
                   "from prometheus_client.parser import text_string_to_metric_families\n"
                   "for fam in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
                   "    for s in fam.samples:\n"
                   "        print(s.name, s.labels.get(\"grpc_method\", \"\"), "
                   "s.labels.get(\"grpc_code\", \"\"))\n"
                   "' ",
                   file, " > ", dir.path(), "/out.txt 2>&1");
  // The parser's error messages go to the same file as its output, so a failure below prints them
  // next to the text that was refused.
  int rc = std::system(cmd.c_str());
  std::ifstream in(dir.path() + "/out.txt");
  std::string parsed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(rc, 0) << parsed << "\n--- exposition:\n" << text;
  // The script prints name, method and code in that order, so this matches whatever code the
  // health check ended with.
  EXPECT_THAT(parsed, HasSubstr("grpc_server_handled_total CheckHealth"));
  EXPECT_THAT(parsed, HasSubstr("grpc_server_started_total"));
  EXPECT_THAT(parsed, HasSubstr("grpc_server_handling_seconds_bucket"));
  EXPECT_THAT(parsed, HasSubstr("process_virtual_memory_bytes"));
  EXPECT_THAT(parsed, HasSubstr("process_resident_memory_bytes"));
}

TEST(PluginServiceTest, MutualTLSAcceptsOnlyTheHostCertificate) {
  ProcessOptions o = Plugin();
  o.tls = true;
  auto p = MustStart(o);
  ASSERT_TRUE(p);
  // The plugin hands over its certificate in the handshake line.
  ASSERT_FALSE(p->handshake().cert_base64.empty());
  ExpectServing(*p);

  // The counterpart to the refusals below: a further channel with the host's own identity works,
  // so what fails there is the identity and not the way the channel is made.
  auto with_host_cert = p->NewChannel(p->client_identity());
  auto ok = HealthCheck(with_host_cert, "plugin");
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(*ok, ServingStatus::kServing);

  auto other = GenerateSelfSigned();
  ASSERT_TRUE(other.ok());
  // First no certificate at all, then a well-formed one that is not the host's.
  for (const auto& identity : {std::optional<KeyPair>(), std::optional<KeyPair>(*other)}) {
    auto ch = p->NewChannel(identity);
    auto refused = HealthCheck(ch, "plugin", Millis(3000));
    EXPECT_FALSE(refused.ok()) << (identity ? "another certificate" : "no certificate");
  }
  // A client that does not speak TLS at all.
  auto plain = grpc::CreateChannel("unix:" + p->handshake().address,
                                   grpc::InsecureChannelCredentials());
  EXPECT_FALSE(HealthCheck(plain, "plugin", Millis(3000)).ok());
  ExpectServing(*p);
}

TEST(PluginServiceTest, StdoutAfterHandshakeArrivesThroughStdio) {
  // The test plugin writes a resource call's body to its standard output.
  auto p = MustStart(TestPlugin());
  ASSERT_TRUE(p);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  // The stream is opened before the call that prints, and its deadline also ends the read loop
  // below if the marker never comes.
  auto reader = p->Stdio().StreamStdio(&ctx, google::protobuf::Empty());
  ContextOptions co;
  co.data_source.emplace();
  pluginv2::PluginContext pc = BuildPluginContext(co);
  std::vector<pluginv2::CallResourceResponse> out;
  grpc::Status st = CallResource(*p, BuildCallResourceRequest(pc, "POST", "/stdout", "marker-7f3a"),
                                 &out);
  ASSERT_TRUE(st.ok()) << DescribeStatus(st);
  plugin::StdioData d;
  std::string got;
  // The stream stays open as long as the plugin runs, so the loop has to stop by itself. The
  // pieces are joined before searching, because the marker may arrive split over two messages.
  while (reader->Read(&d)) {
    if (d.channel() == plugin::StdioData::STDOUT) got += d.data();
    if (got.find("marker-7f3a") != std::string::npos) break;
  }
  // Finish would otherwise wait for a stream that the plugin has no reason to end.
  ctx.TryCancel();
  (void)reader->Finish();
  EXPECT_THAT(got, HasSubstr("marker-7f3a"));
  // It went through the stdio service, not to the original standard output.
  EXPECT_THAT(p->Stdout(), ::testing::Not(HasSubstr("marker-7f3a")));
  ExpectServing(*p);
}

TEST(PluginRobustnessTest, MalformedAndOversizedMessages) {
  auto p = MustStart(Plugin());
  ASSERT_TRUE(p);
  for (const char* method : {"/pluginv2.Data/QueryData", "/pluginv2.Diagnostics/CheckHealth",
                             "/pluginv2.Diagnostics/CollectMetrics"}) {
    std::string resp;
    // Field 1 announced as 100 bytes long, followed by 3.
    grpc::Status st = RawUnaryCall(p->channel(), method, std::string("\x0a\x64\x01\x02\x03", 5),
                                   &resp);
    EXPECT_FALSE(st.ok()) << method;
    // UNAVAILABLE is what a client sees when the connection breaks, as it does when the process
    // crashes. Another error code means the server itself answered.
    EXPECT_NE(st.error_code(), grpc::StatusCode::UNAVAILABLE) << method;
  }
  ExpectServing(*p);

  pluginv2::QueryDataRequest big;
  auto* q = big.add_queries();
  q->set_refid("A");
  // The text alone is 16777226 bytes, ten more than 16 MiB, so the message is over a 16 MiB limit
  // even before its other fields are counted.
  q->set_json(std::string(16 * 1024 * 1024 + 10, 'x'));
  grpc::ClientContext ctx;
  pluginv2::QueryDataResponse resp;
  grpc::Status st = p->Data().QueryData(&ctx, big, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << DescribeStatus(st);
  ExpectServing(*p);
}

// Each request lacks something a handler might take for granted. Whether the calls succeed is left
// open; what must not happen is that the connection is lost.
TEST(PluginRobustnessTest, RequestsWithoutContextOrTimeRange) {
  auto p = MustStart(Plugin());
  ASSERT_TRUE(p);
  {
    pluginv2::QueryDataRequest req;  // no plugin context
    auto* q = req.add_queries();
    q->set_refid("A");
    q->set_json(R"({"rawSql": "SELECT 1"})");
    grpc::ClientContext ctx;
    pluginv2::QueryDataResponse resp;
    grpc::Status st = p->Data().QueryData(&ctx, req, &resp);
    EXPECT_NE(st.error_code(), grpc::StatusCode::UNAVAILABLE) << DescribeStatus(st);
  }
  {
    ContextOptions co;
    // Creates an empty data source, so that this request has a context and lacks only the time
    // range.
    co.data_source.emplace();
    pluginv2::QueryDataRequest req;
    *req.mutable_plugincontext() = BuildPluginContext(co);
    auto* q = req.add_queries();  // no time range
    q->set_refid("A");
    q->set_json(R"({"rawSql": "SELECT 1"})");
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    pluginv2::QueryDataResponse resp;
    grpc::Status st = p->Data().QueryData(&ctx, req, &resp);
    EXPECT_NE(st.error_code(), grpc::StatusCode::UNAVAILABLE) << DescribeStatus(st);
  }
  {
    grpc::ClientContext ctx;
    pluginv2::CheckHealthResponse resp;
    grpc::Status st = p->Diagnostics().CheckHealth(&ctx, pluginv2::CheckHealthRequest(), &resp);
    EXPECT_NE(st.error_code(), grpc::StatusCode::UNAVAILABLE) << DescribeStatus(st);
  }
  {
    pluginv2::CallResourceRequest req;
    req.set_path("regions");
    req.set_method("GET");
    grpc::Status st = CallResource(*p, req, nullptr);
    EXPECT_NE(st.error_code(), grpc::StatusCode::UNAVAILABLE) << DescribeStatus(st);
  }
  ExpectServing(*p);
}

TEST(PluginRobustnessTest, FiveHundredConcurrentCalls) {
  auto p = MustStart(Plugin());
  ASSERT_TRUE(p);
  constexpr int kCalls = 500;
  // Atomic, because all the threads count into them.
  std::atomic<int> answered{0}, unavailable{0};
  std::vector<std::thread> threads;
  threads.reserve(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    // The index is captured by value: the loop changes it while the threads are starting.
    threads.emplace_back([&, i] {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
      grpc::Status st;
      pluginv2::PluginContext pc;
      pc.set_pluginid("tavolin-athena-datasource");
      // With 500 calls, each of the four kinds is made 125 times, mixed with the others.
      switch (i % 4) {
        case 0: {
          pluginv2::CheckHealthResponse resp;
          st = p->Diagnostics().CheckHealth(&ctx, BuildCheckHealthRequest(pc), &resp);
          break;
        }
        case 1: {
          pluginv2::QueryDataResponse resp;
          auto q = QueryFromJSON(R"({"rawSql": "SELECT 1"})", 0, 1700000000000);
          st = p->Data().QueryData(&ctx, BuildQueryDataRequest(pc, {*q}, pluginv2::JSON), &resp);
          break;
        }
        case 2: {
          pluginv2::CollectMetricsResponse resp;
          st = p->Diagnostics().CollectMetrics(&ctx, pluginv2::CollectMetricsRequest(), &resp);
          break;
        }
        default: {
          std::string resp;
          // Both bytes announce that another byte follows, so the message ends in the middle of
          // its first field tag and cannot be parsed.
          st = RawUnaryCall(p->channel(), "/pluginv2.Data/QueryData", "\xff\xff", &resp,
                            Millis(60000));
        }
      }
      // Errors other than a lost connection count as answers, since the malformed quarter is
      // expected to fail.
      if (st.error_code() == grpc::StatusCode::UNAVAILABLE) ++unavailable;
      ++answered;
    });
  }
  // Joined before the counters are read and before p, which the threads use by reference, goes
  // away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), kCalls);
  EXPECT_EQ(unavailable.load(), 0);
  ExpectServing(*p);
}

TEST(PluginRobustnessTest, PanicInHandlerAnswersUnknownAndNextCallIsServed) {
  // The test plugin throws inside its resource handler for "/panic".
  auto p = MustStart(TestPlugin());
  ASSERT_TRUE(p);
  ContextOptions co;
  co.data_source.emplace();
  pluginv2::PluginContext pc = BuildPluginContext(co);
  grpc::Status st = CallResource(*p, BuildCallResourceRequest(pc, "GET", "/panic", ""), nullptr);
  // The exception becomes the status of this one call, with its text as the message, instead of
  // ending the process.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN) << DescribeStatus(st);
  EXPECT_EQ(st.error_message(), "panic triggered: boom");
  EXPECT_TRUE(p->WaitForStderr("panic triggered", Millis(5000))) << p->Stderr();

  // The next call is served normally.
  std::vector<pluginv2::CallResourceResponse> out;
  // Goes to the same process, so the echo also shows that the handler still works after the
  // exception.
  grpc::Status next = CallResource(*p, BuildCallResourceRequest(pc, "POST", "/echo", "hi"), &out);
  ASSERT_TRUE(next.ok()) << DescribeStatus(next);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0].body(), "POST /echo hi");
  ExpectServing(*p);
}

TEST(PluginServiceTest, CallsAreCountedAndLoggedByTheMiddlewareChain) {
  auto p = MustStart(Plugin());
  ASSERT_TRUE(p);
  ContextOptions co;
  // An empty data source, and so one without a region.
  co.data_source.emplace();
  pluginv2::PluginContext pc = BuildPluginContext(co);
  // A data source without a region: the health check answers ERROR without a call error, and the
  // query fails on its own (the service's side of the failure) while the call succeeds. Nothing
  // leaves the machine: the AWS client cannot be built without a region.
  grpc::ClientContext hctx;
  pluginv2::CheckHealthRequest hreq;
  *hreq.mutable_plugincontext() = pc;
  pluginv2::CheckHealthResponse hresp;
  ASSERT_TRUE(p->Diagnostics().CheckHealth(&hctx, hreq, &hresp).ok());
  // The failure is in the answer's own status field; the call itself was checked as successful
  // above.
  EXPECT_EQ(hresp.status(), pluginv2::CheckHealthResponse::ERROR);

  grpc::ClientContext qctx;
  pluginv2::QueryDataRequest qreq;
  *qreq.mutable_plugincontext() = pc;
  auto* q = qreq.add_queries();
  q->set_refid("A");
  q->set_json(R"({"rawSql":"SELECT 1","format":1})");
  // Only the end is set. The start stays at the field's default of 0, which makes the range 0 to
  // 1000 ms.
  q->mutable_timerange()->set_toepochms(1000);
  pluginv2::QueryDataResponse qresp;
  ASSERT_TRUE(p->Data().QueryData(&qctx, qreq, &qresp).ok());
  // Checked first, because at() on a missing key would end the test without a useful message.
  ASSERT_EQ(qresp.responses().count("A"), 1u);
  EXPECT_THAT(qresp.responses().at("A").error(), HasSubstr("an AWS region is required"));
  EXPECT_EQ(qresp.responses().at("A").errorsource(), "downstream");

  grpc::ClientContext mctx;
  pluginv2::CollectMetricsResponse metrics;
  // Collected after both calls. The process is fresh and has had one call of each kind, so both
  // counters must be exactly 1.
  ASSERT_TRUE(p->Diagnostics().CollectMetrics(&mctx, pluginv2::CollectMetricsRequest(), &metrics).ok());
  const std::string& text = metrics.metrics().prometheus();
  // A health check that answers ERROR still counts as ok here, because the call was handled; the
  // failed query below counts as an error even though its call succeeded.
  EXPECT_THAT(text, HasSubstr(R"(tavolin_plugin_request_total{endpoint="checkHealth",status="ok",status_source="plugin"} 1)"));
  EXPECT_THAT(text, HasSubstr(R"(tavolin_plugin_request_total{endpoint="queryData",status="error",status_source="downstream"} 1)"));

  ASSERT_TRUE(p->WaitForStderr("Plugin Request Completed", Millis(5000)));
  std::string log = p->Stderr();
  EXPECT_THAT(log, HasSubstr(R"("@message":"Plugin Request Started")"));
  // The pattern spells out the order of the fields in the log line, so moving or inserting one
  // among them fails the test.
  EXPECT_THAT(log, ::testing::ContainsRegex(
      R"(\{"@level":"info","@message":"Plugin Request Completed","@timestamp":"[^"]+","pluginId":"[^"]*","pluginVersion":"[^"]*","endpoint":"checkHealth",)"));
  EXPECT_THAT(log, ::testing::ContainsRegex(
      R"("@level":"error","@message":"Plugin Request Completed".*"endpoint":"queryData".*"status":"error")"));
  ExpectServing(*p);
}

// Runs plugin-host with these arguments (at most a minute).
RunResult RunPluginHost(std::vector<std::string> args) {
  ProcessOptions o;
  o.executable = tv::testpaths::Build("tools/host/plugin-host");
  o.args = std::move(args);
  auto r = tv::host::Run(o, Millis(60000));
  EXPECT_TRUE(r.ok()) << r.error().Text();
  // An error from Run has already been recorded; the -1 makes checks for a particular exit code
  // fail too.
  return r.ok() ? *r : RunResult{-1, "", ""};
}

// plugin-host at the terminal, against the real plugin.
TEST(CommandLineTest, MetricsQueryAndResourceCommands) {
  TempDir dir;
  auto run = RunPluginHost;
  const std::string plugin = tv::testpaths::Build("src/tavolin-athena-datasource");
  RunResult metrics = run({plugin, "metrics"});
  EXPECT_EQ(metrics.exit_code, 0) << metrics.stderr_text;
  EXPECT_THAT(metrics.stdout_text, HasSubstr("# TYPE grpc_server_started_total counter"));

  // Without a reachable Athena the query fails: either per query (its refId, status and error
  // are printed) or as a whole call; either way the command says so and reports the failure.
  RunResult query = run({"-format", "arrow", "-out", dir.path(), plugin, "query",
                         R"({"refId": "Q1", "rawSql": "SELECT 1", "format": 1})"});
  EXPECT_THAT(query.stdout_text + query.stderr_text,
              ::testing::AnyOf(HasSubstr("refId Q1: status "), HasSubstr("query: rpc error")));
  EXPECT_NE(query.exit_code, 0);

  // The test accepts an answer of any status or a call error, as long as the command prints one of
  // them.
  RunResult resource = run({plugin, "resource", "GET", "regions"});
  EXPECT_THAT(resource.stdout_text + resource.stderr_text,
              ::testing::AnyOf(HasSubstr("status: "), HasSubstr("resource: rpc error")));
}

// plugin-host given a plugin directory runs the executable its manifest names, and refuses a
// manifest whose name leads out of the directory. An answer without an error prints no error
// source; one with an error prints it.
TEST(CommandLineTest, PluginDirectory) {
  TempDir dir;
  // The stream is a temporary, closed at the end of the statement, so the whole manifest is on
  // disk before plugin-host starts.
  auto write_manifest = [&](const std::string& json) {
    std::ofstream(dir.path() + "/plugin.json", std::ios::trunc) << json;
  };
  auto run = RunPluginHost;
  // A link gives the executable a name inside the directory, which is what the manifest has to
  // refer to, without copying the file.
  ASSERT_EQ(symlink(TestPlugin().executable.c_str(), (dir.path() + "/test-plugin").c_str()), 0);
  write_manifest(R"({"id":"tv-test-plugin","type":"datasource","executable":"test-plugin"})");
  // The directory is given with a trailing slash here and without one below; both forms must work.
  // Each JSON argument is a query of its own.
  RunResult q = run(
      {dir.path() + "/", "query", R"({"refId":"A"})", R"({"refId":"B","error":"no such table"})"});
  EXPECT_EQ(q.exit_code, 1) << q.stderr_text;  // B failed
  // The empty line directly after A's status shows that neither an error nor an error source was
  // printed for it.
  EXPECT_THAT(q.stdout_text, HasSubstr("refId A: status 200\n\nrefId B: status "));
  EXPECT_THAT(q.stdout_text, HasSubstr("error: no such table\nerrorSource: downstream\n"));
  EXPECT_THAT(q.stdout_text, ::testing::Not(HasSubstr("errorSource: plugin")));

  const std::string manifest = dir.path() + "/plugin.json";
  struct Case {
    std::string manifest;  // empty: no manifest
    std::string message;
  } refused[] = {
      {R"({"executable":"../test-plugin"})", "executable \"../test-plugin\" leaves the plugin"},
      {R"({"executable":"bin/../../x"})", "executable \"bin/../../x\" leaves the plugin"},
      {R"({"executable":"/bin/true"})", "executable \"/bin/true\" leaves the plugin directory"},
      {R"({"id":"tv-test-plugin"})", "\"executable\" is missing or not a text"},
      {R"({"executable":""})", "\"executable\" is missing or not a text"},
      {R"({"executable":7})", "\"executable\" is missing or not a text"},
      {R"(["test-plugin"])", "plugin.json: not a JSON object"},
      {"{not json", manifest},
      {"", "plugin directory \"" + dir.path() + "\""},
  };
  // A path is judged by where it leads, not by how it begins: "bin/../../x" enters bin, comes back
  // to the plugin directory and then climbs above it, so it is refused like "../test-plugin".
  for (const auto& c : refused) {
    if (c.manifest.empty()) {
      std::remove(manifest.c_str());
    } else {
      write_manifest(c.manifest);
    }
    RunResult r = run({dir.path(), "health"});
    EXPECT_EQ(r.exit_code, 1) << c.manifest;
    EXPECT_THAT(r.stderr_text, HasSubstr(c.message)) << c.manifest;
    // The reason goes to the error output alone, so a script reading the standard output finds no
    // partial result.
    EXPECT_EQ(r.stdout_text, "") << c.manifest;
  }
}

}  // namespace
}  // namespace tv::host
