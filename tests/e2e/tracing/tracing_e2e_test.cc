// Whole-process tests of span export (to a local OTLP collector) and of the HTTP capture of a
// query's outgoing calls, with a plugin whose queries make HTTP calls.
#include <atomic>
#include <thread>

#include "collector.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "httplib.h"
#include "process.h"
#include "requests.h"
#include "simdjson.h"
#include "tests/test_paths.h"

namespace tv::host {
namespace {

using ::testing::HasSubstr;

// A loopback HTTP server counting the request body bytes it receives.
class Upstream {
 public:
  Upstream() {
    // The 1 GiB limit (1 << 30 = 1,073,741,824 bytes) leaves room for the 104,857,600-byte upload
    // of the large-body test.
    server_.set_payload_max_length(size_t{1} << 30);
    server_.Post("/upload", [this](const httplib::Request& req, httplib::Response& res) {
      // Handlers run on the server's threads while the test reads received(), so the counter is
      // atomic. It adds up all uploads to this instance.
      received_ += req.body.size();
      res.set_content("stored", "text/plain");
    });
    server_.Get("/data", [](const httplib::Request&, httplib::Response& res) {
      // Gives the capture a response cookie, whose value the HAR test expects to find redacted.
      res.set_header("Set-Cookie", "session=abc123; Path=/");
      res.set_content("{\"ok\":true}", "application/json");
    });
    server_.Get("/binary", [](const httplib::Request&, httplib::Response& res) {
      // The explicit length is needed because the third byte is NUL: without it the string would
      // end after two bytes. The bytes are not valid UTF-8, which makes the HAR test's base64
      // case.
      res.set_content(std::string("\xff\xfe\x00\x01", 4), "application/octet-stream");
    });
    // Binding happens before the thread starts, so port_ is fixed by the time url() can be called,
    // and a free port keeps parallel runs from colliding.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // listen_after_bind() blocks until stop(), hence the thread. The loop below holds the
    // constructor back until the server runs, so a test never calls it too early.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Upstream() {
    // stop() makes the listening call return, which lets join() finish. The join has to come
    // before the members go: destroying a joinable std::thread ends the process, and the handlers
    // use received_.
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  size_t received() const { return received_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<size_t> received_{0};
};

ProcessOptions HttpPlugin(std::vector<std::pair<std::string, std::optional<std::string>>> env) {
  ProcessOptions o;
  o.executable = tv::testpaths::Build("tests/e2e/tracing/tv-http-test-plugin");
  o.env = std::move(env);
  return o;
}

// The tests depend on these values: the span test expects them back as attributes, and HarOf()
// looks for a response key ending in the uid "ds-uid".
pluginv2::PluginContext Context() {
  ContextOptions c;
  c.plugin_id = "tv-http-test-plugin";
  c.org_id = 7;
  c.data_source.emplace();
  c.data_source->uid = "ds-uid";
  c.data_source->name = "Capture DS";
  c.user = UserOptions{"jdoe", "Jane Doe", "", "Admin"};
  return BuildPluginContext(c);
}

// Wraps one query in a request with the fixed context above. The tests find the answer under the
// refId inside the JSON, which is "A" throughout.
pluginv2::QueryDataRequest Query(const std::string& json) {
  auto q = QueryFromJSON(json, 0, 1700000000000);
  EXPECT_TRUE(q.ok());
  return BuildQueryDataRequest(Context(), {*q}, pluginv2::JSON);
}

// Returns the first span of that name, or nullptr. The pointer refers into the given vector, so
// callers must keep that vector alive and unchanged while they use it.
const fakes::CollectedSpan* Find(const std::vector<fakes::CollectedSpan>& spans,
                                 const std::string& name) {
  for (const auto& s : spans) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// Checks one unbroken chain across the process boundary: the incoming parent id is the parent of
// the gRPC server span, that span is the parent of "sdk.queryData", and that one of the outgoing
// HTTP span. All three carry the caller's trace id.
TEST(TracingE2ETest, QueryDataSpansAreExportedUnderTheIncomingTraceparent) {
  auto collector = fakes::OtlpCollector::Start();
  ASSERT_TRUE(collector.ok()) << collector.error().Text();
  Upstream upstream;
  auto p = PluginProcess::Start(HttpPlugin({{"TV_INSTANCE_OTLP_ADDRESS", (*collector)->address()},
                                            {"TV_INSTANCE_OTLP_SAMPLER_TYPE", "const"},
                                            {"TV_INSTANCE_OTLP_SAMPLER_PARAM", "1"}}));
  ASSERT_TRUE(p.ok()) << p.error().Text();
  const std::string trace_id = "4bf92f3577b34da6a3ce929d0e0e4736";
  const std::string parent_id = "00f067aa0ba902b7";

  grpc::ClientContext ctx;
  // In the W3C format the fields are version 00, trace id, parent span id and flags, where 01
  // marks the trace as sampled.
  ctx.AddMetadata("traceparent", "00-" + trace_id + "-" + parent_id + "-01");
  ctx.AddMetadata("tenantid", "tenant-9");
  pluginv2::QueryDataResponse resp;
  auto req = Query(R"({"refId":"A","calls":[{"url":")" + upstream.url("/data") + R"("}]})");
  grpc::Status st = (*p)->Data().QueryData(&ctx, req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(resp.responses().at("A").error().empty()) << resp.responses().at("A").error();

  auto code = (*p)->Shutdown();  // flushes the batch at exit
  ASSERT_TRUE(code.ok()) << code.error().Text();
  EXPECT_EQ(*code, 0);
  // Spans reach the collector independently of this thread, so wait for all three names. Once this
  // holds, the Find() results below are dereferenced without a null check.
  ASSERT_TRUE((*collector)
                  ->WaitFor(
                      [](const auto& spans) {
                        return Find(spans, "pluginv2.Data/QueryData") &&
                               Find(spans, "sdk.queryData") && Find(spans, "HTTP Outgoing Request");
                      },
                      std::chrono::seconds(20)))
      << (*p)->Stderr();
  // A named copy, because the three pointers below refer into it; calling Find() on the temporary
  // would leave them dangling.
  auto spans = (*collector)->Spans();
  const auto* server = Find(spans, "pluginv2.Data/QueryData");
  const auto* sdk = Find(spans, "sdk.queryData");
  const auto* client = Find(spans, "HTTP Outgoing Request");

  EXPECT_EQ(server->trace_id, trace_id);
  EXPECT_EQ(server->parent_span_id, parent_id);
  EXPECT_EQ(server->kind, "SPAN_KIND_SERVER");
  EXPECT_EQ(server->attributes.at("rpc.system"), "grpc");
  EXPECT_EQ(server->attributes.at("rpc.method"), "QueryData");

  EXPECT_EQ(sdk->trace_id, trace_id);
  EXPECT_EQ(sdk->parent_span_id, server->span_id);
  EXPECT_EQ(sdk->scope, "tv-http-test-plugin");
  // The "user" attribute is expected to be "Jane Doe" and not "jdoe", and "tenant_id" comes from
  // the "tenantid" metadata of the call, not from the plugin context.
  std::map<std::string, std::string> want = {{"plugin_id", "tv-http-test-plugin"},
                                             {"org_id", "7"},
                                             {"datasource_name", "Capture DS"},
                                             {"datasource_uid", "ds-uid"},
                                             {"user", "Jane Doe"},
                                             {"tenant_id", "tenant-9"},
                                             {"request_status", "ok"},
                                             {"status_source", "plugin"}};
  for (const auto& [k, v] : want) {
    // Checked first so that a missing attribute is reported by name; at() would throw instead.
    ASSERT_TRUE(sdk->attributes.count(k)) << k;
    EXPECT_EQ(sdk->attributes.at(k), v) << k;
  }

  EXPECT_EQ(client->trace_id, trace_id);
  EXPECT_EQ(client->parent_span_id, sdk->span_id);
  EXPECT_EQ(client->kind, "SPAN_KIND_CLIENT");
  EXPECT_EQ(client->attributes.at("http.status_code"), "200");

  EXPECT_EQ(sdk->resource.at("service.name"), "tv-http-test-plugin");
  EXPECT_FALSE(sdk->resource.at("service.version").empty());
}

// Each case must stop the process before it serves: exit code 1, the reason on stderr and nothing
// on stdout.
TEST(TracingE2ETest, InvalidSamplerOrPropagatorEndsStartUpWithExitCode1) {
  struct Case {
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    // Matched as a substring of stderr. The propagator case is a raw string because its expected
    // text contains the backslashes before the quotes.
    std::string message;
  } cases[] = {
      {{{"TV_INSTANCE_OTLP_SAMPLER_TYPE", "const"}, {"TV_INSTANCE_OTLP_SAMPLER_PARAM", "0.5"}},
       "setup tracer: new trace provider: invalid Param for const SamplerType - must be 0 or 1: "
       "0.500000"},
      {{{"TV_INSTANCE_OTLP_PROPAGATION", "w3c,b3"}},
       R"(setup tracer: new propagator format: unsupported OpenTelemetry propagator: \"b3\")"},
      {{{"TV_INSTANCE_OTLP_SAMPLER_TYPE", "sometimes"}},
       "setup tracer: new trace provider: invalid SamplerType type: sometimes"},
  };
  for (auto& c : cases) {
    // The address is what turns tracing on; without it a bad sampler value goes unnoticed, as the
    // next test shows. Nothing has to listen on port 1, since start-up is expected to end on the
    // settings.
    c.env.emplace_back("TV_INSTANCE_OTLP_ADDRESS", "127.0.0.1:1");
    auto r = host::Run(HttpPlugin(c.env));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->exit_code, 1) << r->stderr_text;
    EXPECT_THAT(r->stderr_text, HasSubstr(c.message));
    EXPECT_EQ(r->stdout_text, "");  // no handshake line
  }
}

// Uses the same const sampler with 0.5 that ends start-up in the test above. With no address the
// plugin must start, shut down with 0 and not report tracing as enabled.
TEST(TracingE2ETest, WithoutAddressNothingIsEnabled) {
  auto p = PluginProcess::Start(HttpPlugin({{"TV_INSTANCE_OTLP_ADDRESS", std::nullopt},
                                            {"TV_INSTANCE_OTLP_SAMPLER_TYPE", "const"},
                                            {"TV_INSTANCE_OTLP_SAMPLER_PARAM", "0.5"}}));
  ASSERT_TRUE(p.ok()) << p.error().Text();
  auto code = (*p)->Shutdown();
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 0);
  EXPECT_THAT((*p)->Stderr(), ::testing::Not(HasSubstr("Tracing enabled")));
}

// The HAR document of the "__har__<uid>" frame.
std::string HarOf(const pluginv2::QueryDataResponse& resp) {
  auto it = resp.responses().find("__har__ds-uid");
  if (it == resp.responses().end() || it->second.frames_size() != 1) return "";
  simdjson::dom::parser p;
  auto frame = p.parse(it->second.frames(0));
  if (frame.error()) return "";
  std::string_view har;
  // A failed lookup at any step carries its error to the final get(), so one check covers the
  // whole path. Every failure in this function yields an empty string, which the tests assert
  // against.
  if (frame["schema"]["meta"]["custom"]["har"].get(har)) return "";
  // The view points into memory of the local parser, so the text must be copied before returning.
  return std::string(har);
}

// One query makes three calls, and the plugin runs them in order, so entry 0 is the GET with
// secrets, entry 1 the binary response and entry 2 the POST.
TEST(HarCaptureE2ETest, QueryResponseCarriesTheRedactedHarDocument) {
  Upstream upstream;
  auto p = PluginProcess::Start(HttpPlugin({}));
  ASSERT_TRUE(p.ok()) << p.error().Text();
  std::string calls = R"({"refId":"A","calls":[
      {"url":")" + upstream.url("/data?token=t0p&region=eu&X-Amz-Signature=abc") +
                      R"(",
       "headers":{"Authorization":"Bearer s3cret","X-Amz-Security-Token":"session-secret",
                  "Cookie":"a=1; b=2","X-Trace":"visible"}},
      {"url":")" + upstream.url("/binary") +
                      R"("},
      {"method":"POST","url":")" +
                      upstream.url("/upload") + R"(","body":"hello",
       "headers":{"Content-Type":"text/plain"}}]})";
  // Capture is asked for per request, through the header added next, and not through the plugin's
  // environment.
  auto req = Query(calls);
  (*req.mutable_headers())["X-Tavolin-HAR-Capture"] = "true";
  grpc::ClientContext ctx;
  pluginv2::QueryDataResponse resp;
  grpc::Status st = (*p)->Data().QueryData(&ctx, req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  std::string har = HarOf(resp);
  ASSERT_FALSE(har.empty()) << resp.DebugString().substr(0, 2000);

  simdjson::dom::parser parser;
  simdjson::dom::element doc = parser.parse(har);
  EXPECT_EQ(std::string_view(doc["log"]["version"]), "1.2");
  simdjson::dom::array entries = doc["log"]["entries"];
  ASSERT_EQ(entries.size(), 3u);
  auto first = entries.at(0);
  // Redaction goes by parameter name and keeps the order: "region" stays readable between two
  // redacted values.
  EXPECT_THAT(std::string(std::string_view(first["request"]["url"])),
              HasSubstr("token=REDACTED&region=eu&X-Amz-Signature=REDACTED"));
  std::map<std::string, std::string> headers, query;
  for (auto h : first["request"]["headers"].get_array()) {
    headers[std::string(std::string_view(h["name"]))] = std::string(std::string_view(h["value"]));
  }
  for (auto h : first["request"]["queryString"].get_array()) {
    query[std::string(std::string_view(h["name"]))] = std::string(std::string_view(h["value"]));
  }
  EXPECT_EQ(headers["Authorization"], "REDACTED");
  EXPECT_EQ(headers["X-Amz-Security-Token"], "REDACTED");
  EXPECT_EQ(headers["Cookie"], "REDACTED");
  EXPECT_EQ(headers["X-Trace"], "visible");
  EXPECT_EQ(query["token"], "REDACTED");
  EXPECT_EQ(query["region"], "eu");
  // The header "a=1; b=2" is redacted as a whole, yet still gives two separate cookie entries.
  EXPECT_EQ(first["request"]["cookies"].get_array().size(), 2u);
  EXPECT_EQ(std::string_view(first["response"]["content"]["text"]), "{\"ok\":true}");
  EXPECT_EQ(std::string_view(first["response"]["cookies"].at(0)["value"]), "REDACTED");
  EXPECT_EQ(int64_t(first["response"]["status"]), 200);

  auto second = entries.at(1);
  EXPECT_EQ(std::string_view(second["response"]["content"]["encoding"]), "base64");
  // The four bytes ff fe 00 01 sent by /binary, in base64.
  EXPECT_EQ(std::string_view(second["response"]["content"]["text"]), "//4AAQ==");

  auto third = entries.at(2);
  EXPECT_EQ(std::string_view(third["request"]["postData"]["text"]), "hello");
  EXPECT_EQ(std::string_view(third["request"]["postData"]["mimeType"]), "text/plain");
  // "hello" is captured whole, so its real length of 5 is given; compare the -1 for a cut body in
  // the next test.
  EXPECT_EQ(int64_t(third["request"]["bodySize"]), 5);
  EXPECT_EQ(resp.responses().at("A").error(), "");
}

// The capture limit must shorten only the recorded copy: the upstream receives all 104,857,600
// bytes while the HAR text holds 67,108,864.
TEST(HarCaptureE2ETest, HundredMiBRequestBodyIsCapturedAs64MiBAndSentWhole) {
  Upstream upstream;
  auto p = PluginProcess::Start(HttpPlugin({}));
  ASSERT_TRUE(p.ok()) << p.error().Text();
  const int64_t size = int64_t{100} << 20;
  // The plugin builds the body itself from "bodyBytes", so the gRPC request stays small. It
  // consists of 'x' characters, one byte each, so the text size checked below equals the number of
  // captured bytes.
  auto req = Query(R"({"refId":"A","calls":[{"method":"POST","url":")" + upstream.url("/upload") +
                   R"(","bodyBytes":)" + std::to_string(size) + "}]}");
  (*req.mutable_headers())["X-Tavolin-HAR-Capture"] = "true";
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
  pluginv2::QueryDataResponse resp;
  grpc::Status st = (*p)->Data().QueryData(&ctx, req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(upstream.received(), static_cast<size_t>(size));
  std::string har = HarOf(resp);
  ASSERT_FALSE(har.empty());
  simdjson::dom::parser parser;
  simdjson::dom::element doc = parser.parse(har);
  auto entry = doc["log"]["entries"].at(0);
  // For a body that was cut, -1 is expected in place of a byte count.
  EXPECT_EQ(int64_t(entry["request"]["bodySize"]), -1);
  EXPECT_EQ(std::string_view(entry["request"]["postData"]["text"]).size(), size_t{64} << 20);
}

// No Upstream is needed, as the call goes to a loopback port where the connection is expected to
// be refused. The failure belongs to response "A"; the gRPC call still succeeds and still carries
// the HAR frame.
TEST(HarCaptureE2ETest, FailingQueryStillSucceedsWithTheErrorInTheHarResponse) {
  auto p = PluginProcess::Start(HttpPlugin({}));
  ASSERT_TRUE(p.ok()) << p.error().Text();
  auto req = Query(R"({"refId":"A","calls":[{"url":"http://127.0.0.1:1/refused"}]})");
  (*req.mutable_headers())["X-Tavolin-HAR-Capture"] = "true";
  grpc::ClientContext ctx;
  pluginv2::QueryDataResponse resp;
  grpc::Status st = (*p)->Data().QueryData(&ctx, req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_FALSE(resp.responses().at("A").error().empty());
  std::string har = HarOf(resp);
  ASSERT_FALSE(har.empty());
  simdjson::dom::parser parser;
  simdjson::dom::element doc = parser.parse(har);
  auto entry = doc["log"]["entries"].at(0);
  // With no HTTP response to record, the entry explains itself in its comment and gives the
  // response body size as -1.
  EXPECT_THAT(std::string(std::string_view(entry["comment"])), HasSubstr("transport error: "));
  EXPECT_EQ(int64_t(entry["response"]["bodySize"]), -1);
}

}  // namespace
}  // namespace tv::host
