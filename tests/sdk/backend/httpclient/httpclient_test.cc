/*
 * Runs the HTTP client against local servers and checks what reaches the wire, how failures are
 * classified and when the transport is released. ClientTest serves plain HTTP routes that echo
 * headers or strain size and time limits; TLSTest issues its own certificates and serves HTTPS. A
 * typical test fills Options, calls New and sends a Request whose Context carries the per-call
 * data, such as the host's user agent, a response limit, a trace or extra middlewares. Reading the
 * body is part of the check, because size limits and cancellation can surface after Do has
 * succeeded.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "sdk/backend/backend.h"
#include "sdk/backend/httpclient/client.h"
#include "sdk/backend/middleware.h"
#include "sdk/errorsource/errorsource.h"
#include "sdk/log/log.h"
#include "sdk/metrics/registry.h"
#include "sdk/tracing/tracing.h"
#include "tests/fakes/socks5/testpki.h"
#include "tests/sdk/backend/httpclient/local_server.h"

// Build information of this test program, as a plugin executable would carry it.
extern "C" const char* TvBuildInfoJSON() {
  // The id and version reappear in the expected User-Agent as "tv-test-plugin/1.2.3", so both
  // places must change together.
  return R"({"pluginID":"tv-test-plugin","version":"1.2.3"})";
}

namespace tv::httpclient {
namespace {

using Clock = std::chrono::steady_clock;
using testing::LocalServer;

// Captures the default logger's records.
class LogCapture {
 public:
  // The callback captures this, so the logger must be out of use before the object dies; the
  // destructor sees to that by putting the previous logger back while lines_ still exists. The
  // mutex lets records arrive from other threads while a test reads.
  LogCapture() {
    prev_ = log::SetDefaultLogger(log::NewJsonLogger(log::Level::kDebug, [this](std::string_view l) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.emplace_back(l);
    }));
  }
  ~LogCapture() { log::SetDefaultLogger(prev_); }
  // Counts records, not occurrences: a record holding the needle twice adds one.
  int Count(const std::string& needle) {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
  std::string All() {
    std::lock_guard<std::mutex> g(mu_);
    std::string s;
    for (const auto& l : lines_) s += l;
    return s;
  }

 private:
  std::shared_ptr<log::Logger> prev_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Echoes the request headers as "Name: value" lines; /big/N returns N bytes; /slow waits.
class ClientTest : public ::testing::Test {
 protected:
  // Routes are registered before Start, so no request can arrive while they are still being added.
  void SetUp() override {
    auto& s = server_.srv();
    s.Get("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      // Handlers run on server threads, hence the atomic counter. HeaderInjectionRefused uses it
      // to prove that no request got through.
      ++hits_;
      std::string out;
      for (const auto& [k, v] : req.headers) {
        // cpp-httplib adds these entries to the received headers itself; the client did not send
        // them, so they are kept out of the echo.
        if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT") {
          out += k + ": " + v + "\n";
        }
      }
      res.set_content(out, "text/plain");
    });
    s.Get(R"(/big/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "text/plain");
    });
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      res.set_content("late", "text/plain");
    });
    s.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        sink.write("a", 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Returning true without ending the sink keeps the chunked response open, so a client
        // reading to the end waits until its request is cancelled or fails.
        return true;
      });
    });
    s.Get("/status/404", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      // MetricsLabels relies on this body being four bytes long for its size figures.
      res.set_content("nope", "text/plain");
    });
    server_.Start();
  }

  std::string URL(const std::string& path) { return server_.URL() + path; }

  // Merges a failed request and a failed body read into one Result; tests that must tell the two
  // apart call Do directly. The request is taken by value, which lets a test keep its own, change
  // it and send it again.
  static Result<std::string> Fetch(const Client& c, Request req) {
    auto res = c.Do(std::move(req));
    if (!res.ok()) return res.error();
    return (*res)->ReadBody();
  }

  LocalServer server_;
  std::atomic<int> hits_{0};
};

std::vector<std::string> Names(const std::vector<Middleware>& mws) {
  std::vector<std::string> out;
  for (const auto& m : mws) out.push_back(m.MiddlewareName());
  return out;
}

TEST_F(ClientTest, DefaultsAndMiddlewareOrder) {
  const std::vector<std::string> want = {"Tracing",  "datasource_metrics", "BasicAuth",
                                         "CustomHeaders", "UserAgent", "contextual-middleware",
                                         "ErrorSource", "response-limit"};
  EXPECT_EQ(Names(DefaultMiddlewares()), want);

  // A provider made without options, asked without options.
  std::vector<std::string> seen;
  ProviderOptions po;
  Provider plain;
  // The defaults are copied out of a provider made without options, so that a hook can be attached
  // and still see the unmodified default chain.
  po.Middlewares = plain.options().Middlewares;
  po.Timeout = plain.options().Timeout;
  po.ConfigureMiddleware = [&](const Options&, std::vector<Middleware> mws) {
    seen = Names(mws);
    return mws;
  };
  auto c = Provider(po).New();
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ((*c)->Timeout, absl::Seconds(30));
  EXPECT_EQ(seen, want);
  auto plain_client = plain.New();
  ASSERT_TRUE(plain_client.ok());
  EXPECT_EQ((*plain_client)->Timeout, absl::Seconds(30));

  auto body = Fetch(**c, Request{Context::Background(), "GET", URL("/echo")});
  ASSERT_TRUE(body.ok()) << body.error().Text();
  // No host user agent in the context: the short form.
  EXPECT_NE(body->find("User-Agent: Tavolin tv-test-plugin/1.2.3\n"), std::string::npos) << *body;
}

TEST_F(ClientTest, DuplicateMiddlewareNames) {
  Options o;
  // The clash is found when the client is built, not on the first request, and the message names
  // the repeated middleware.
  o.Middlewares = {BasicAuthenticationMiddleware(), CustomHeadersMiddleware(),
                   BasicAuthenticationMiddleware()};
  auto c = New(o);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "middleware with name BasicAuth already exists");
  // Unnamed middlewares may repeat.
  Middleware unnamed{"", [](RoundTripper next) { return next; }};
  o.Middlewares = {unnamed, unnamed};
  EXPECT_TRUE(New(o).ok());
}

TEST_F(ClientTest, HeadersAuthUserAgentAndCustomHeaders) {
  Options o;
  o.BasicAuth = BasicAuthOptions{"user", "pa:ss"};
  o.Header.Add("X-Custom", "one");
  o.Header.Add("X-Custom", "two");
  // A Host entry among the option headers replaces the host derived from the URL, as the echoed
  // Host line shows.
  o.Header.Set("Host", "virtual.example");
  auto c = New(o);
  ASSERT_TRUE(c.ok());

  backend::PluginContext pc;
  pc.UserAgent = *useragent::UserAgent::Parse("Tavolin/10.4.0 (linux; amd64)");
  Context ctx = backend::WithPluginContext(Context::Background(), pc);
  Request req{ctx, "GET", URL("/echo")};
  // An option header replaces the request's values of the same name instead of adding to them, so
  // the server sees "one" and "two" but not this value.
  req.header.Set("X-Custom", "replaced");
  auto body = Fetch(**c, req);
  ASSERT_TRUE(body.ok()) << body.error().Text();
  // The encoded text is user:pa:ss; the colon inside the password goes through as it is.
  EXPECT_NE(body->find("Authorization: Basic dXNlcjpwYTpzcw==\n"), std::string::npos) << *body;
  EXPECT_NE(body->find("X-Custom: one\nX-Custom: two\n"), std::string::npos) << *body;
  EXPECT_EQ(body->find("replaced"), std::string::npos);
  EXPECT_NE(body->find("Host: virtual.example\n"), std::string::npos) << *body;
  EXPECT_NE(body->find("User-Agent: Tavolin/10.4.0 (linux; amd64) tv-test-plugin/1.2.3\n"),
            std::string::npos)
      << *body;

  // A request's own Authorization and User-Agent stay.
  req.header.Set("Authorization", "Bearer t");
  req.header.Set("User-Agent", "mine");
  body = Fetch(**c, req);
  ASSERT_TRUE(body.ok());
  EXPECT_NE(body->find("Authorization: Bearer t\n"), std::string::npos);
  EXPECT_NE(body->find("User-Agent: mine\n"), std::string::npos);
}

TEST_F(ClientTest, ContextualMiddlewaresAndHeaderForwarding) {
  Middleware tag{"tag", [](RoundTripper next) {
                   // The next step is captured by value because the returned function outlives the
                   // call that built it.
                   return RoundTripper([next](Request& r) {
                     r.header.Set("X-Tag", "ctx");
                     return next(r);
                   });
                 }};
  Middleware forward;
  forward.name = "forward";
  // create_with_options also receives the client's options, so the middleware can decide when it
  // is created. Returning next unchanged leaves it out of the chain.
  forward.create_with_options = [](const Options& o, RoundTripper next) {
    if (!o.ForwardHTTPHeaders) return next;
    return RoundTripper([next](Request& r) {
      r.header.Set("X-Forwarded-Thing", "yes");
      return next(r);
    });
  };
  Context ctx = WithContextualMiddleware(Context::Background(), {tag});
  // The second call adds to the list already in the context; if it replaced the list, "tag" would
  // be lost.
  ctx = WithContextualMiddleware(ctx, {forward});
  ASSERT_EQ(Names(ContextualMiddlewareFromContext(ctx)), (std::vector<std::string>{"tag", "forward"}));
  for (bool fwd : {false, true}) {
    Options o;
    o.ForwardHTTPHeaders = fwd;
    auto c = New(o);
    ASSERT_TRUE(c.ok());
    auto body = Fetch(**c, Request{ctx, "GET", URL("/echo")});
    ASSERT_TRUE(body.ok());
    EXPECT_NE(body->find("X-Tag: ctx\n"), std::string::npos);
    EXPECT_EQ(body->find("X-Forwarded-Thing: yes") != std::string::npos, fwd);
  }
}

TEST_F(ClientTest, HeaderInjectionRefused) {
  auto c = New();
  ASSERT_TRUE(c.ok());
  // A line break in a value would end the header line and start another one on the wire. In the
  // third case the break is in the name, and the message shows it escaped.
  struct Case {
    std::string name, value, want;
  } cases[] = {
      {"X-Evil", "a\r\nInjected: 1", "net/http: invalid header field value for \"X-Evil\""},
      {"X-Evil", "a\nb", "net/http: invalid header field value for \"X-Evil\""},
      {"X-Ev\nil", "a", "net/http: invalid header field name \"X-Ev\\nil\""},
  };
  for (const auto& tc : cases) {
    Request req{Context::Background(), "GET", URL("/echo")};
    req.header.Add(tc.name, tc.value);
    auto res = (*c)->Do(req);
    ASSERT_FALSE(res.ok());
    EXPECT_NE(res.error().Text().find(tc.want), std::string::npos) << res.error().Text();
  }
  // Also through a custom header of the options.
  Options o;
  o.Header.Set("X-Opt", "v\r\nX: y");
  auto c2 = New(o);
  ASSERT_TRUE(c2.ok());
  EXPECT_FALSE((*c2)->Do(Request{Context::Background(), "GET", URL("/echo")}).ok());
  // The refusal comes before anything is sent: none of the four requests above reached the echo
  // route.
  EXPECT_EQ(hits_.load(), 0);
}

TEST_F(ClientTest, ResponseLimit) {
  LogCapture logs;
  backend::PluginContext pc;
  pc.DataSourceInstanceSettings.emplace();
  pc.DataSourceInstanceSettings->UID = "uid-1";
  pc.DataSourceInstanceSettings->Name = "ds one";
  Context base = backend::WithPluginContext(Context::Background(), pc);
  auto c = New();
  ASSERT_TRUE(c.ok());

  // A zero ctx_limit or an empty host_limit means that this source is not set, and limit is the
  // number expected in the error text. The context beats the host: with 10 and 1000, a 500-byte
  // body fails at 10 although the host's value would have let it pass.
  struct Case {
    const char* name;
    int64_t ctx_limit;
    std::string host_limit;
    size_t size;
    bool fail;
    int64_t limit;
  } cases[] = {
      {"no limit", 0, "", 100000, false, 0},
      {"context override", 100, "", 101, true, 100},
      {"exactly at the limit", 100, "", 100, false, 100},
      {"host configuration", 0, "1000", 5000, true, 1000},
      {"context wins over host", 10, "1000", 500, true, 10},
      {"host value not a number", 0, "abc", 5000, false, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    backend::PluginContext p = pc;
    if (!tc.host_limit.empty()) {
      p.TavolinConfig = config::TavolinCfg({{"TV_RESPONSE_LIMIT", tc.host_limit}});
    }
    Context ctx = backend::WithPluginContext(base, p);
    if (tc.ctx_limit) ctx = WithResponseLimit(ctx, tc.ctx_limit);
    // The capture gathers records over the whole table, so each case compares against the count
    // just before its own request.
    int before = logs.Count("downstream response body exceeded limit");
    auto res = (*c)->Do(Request{ctx, "GET", URL("/big/" + std::to_string(tc.size))});
    // Exceeding the limit does not fail the request itself; the error appears while the body is
    // read. With a limit of 100, a body of 100 bytes passes and one of 101 fails.
    ASSERT_TRUE(res.ok());
    auto body = (*res)->ReadBody();
    EXPECT_EQ(!body.ok(), tc.fail);
    if (tc.fail) {
      EXPECT_EQ(body.error().Text(), "error: http: response body too large, response limit is set to: " +
                                         std::to_string(tc.limit));
      EXPECT_TRUE(Is(body.error(), ErrResponseBodyTooLarge()));
      // Reading again repeats the error without another warning.
      char buf[8];
      EXPECT_FALSE((*res)->body->Read(buf, sizeof(buf)).ok());
      EXPECT_EQ(logs.Count("downstream response body exceeded limit"), before + 1);
    } else {
      EXPECT_EQ(body->size(), tc.size);
    }
  }
  // The warning identifies the data source by the settings found in the request's plugin context.
  EXPECT_NE(logs.All().find(R"("datasource_uid":"uid-1")"), std::string::npos) << logs.All();
  EXPECT_NE(logs.All().find(R"("limit_bytes":100)"), std::string::npos) << logs.All();
}

TEST_F(ClientTest, ResponseLimitFromEnvironment) {
  // Each value meets a 200-byte body. Zero, negative and non-numeric values mean no limit, so only
  // 50 cuts the body off.
  struct Case {
    const char* env;
    bool limited;
  } cases[] = {{"0", false}, {"abc", false}, {"-5", false}, {"50", true}};
  for (const auto& tc : cases) {
    setenv("TV_DATAPROXY_RESPONSE_LIMIT", tc.env, 1);
    Options o;
    o.Middlewares = {ResponseLimitMiddleware()};  // reads the variable now
    // Unsetting at once keeps the variable from leaking into later tests; the middleware already
    // holds its limit.
    unsetenv("TV_DATAPROXY_RESPONSE_LIMIT");
    auto c = New(o);
    ASSERT_TRUE(c.ok());
    auto body = Fetch(**c, Request{Context::Background(), "GET", URL("/big/200")});
    EXPECT_EQ(!body.ok(), tc.limited) << tc.env;
  }
  // The middleware's own limit applies last.
  Options o;
  o.Middlewares = {ResponseLimitMiddleware(20)};
  auto c = New(o);
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(Fetch(**c, Request{Context::Background(), "GET", URL("/big/200")}).ok());
}

TEST_F(ClientTest, LargeBodyStreamsThrough) {
  auto c = New();
  ASSERT_TRUE(c.ok());
  auto res = (*c)->Do(Request{Context::Background(), "GET", URL("/big/8388608")});
  ASSERT_TRUE(res.ok());
  EXPECT_EQ((*res)->content_length, 8388608);
  size_t total = 0;
  char buf[4096];
  // A read of zero bytes marks the end. The body is 2048 times the buffer size, so the loop needs
  // at least that many reads.
  for (;;) {
    auto n = (*res)->body->Read(buf, sizeof(buf));
    ASSERT_TRUE(n.ok()) << n.error().Text();
    if (*n == 0) break;
    total += *n;
  }
  (*res)->body->Close();
  EXPECT_EQ(total, 8388608u);
}

TEST_F(ClientTest, MetricsLabels) {
  Options o;
  // Sanitising drops the hyphen and turns the space into an underscore, which gives myds_type in
  // the metrics. No other client in these tests uses that type, so the exact counts of 1 hold in
  // the shared default registry.
  o.Labels = {{"datasource_type", "my-ds type"}, {"datasource_name", "n"}};
  auto c = New(o);
  ASSERT_TRUE(c.ok());
  // Through the handler chain so that the call's endpoint is in the context.
  class Final : public backend::BaseHandler {
   public:
    explicit Final(std::shared_ptr<Client> c, std::string url)
        : BaseHandler(nullptr), c_(std::move(c)), url_(std::move(url)) {}
    Error CheckHealth(const Context& ctx, const backend::CheckHealthRequest&,
                      std::shared_ptr<backend::CheckHealthResult>* result) override {
      // These two calls supply the numbers checked below: 300 bytes, then 4 for the 404 body. The
      // size gauge keeps the last value, 4, while the sum adds up to 304. A 404 counts as an
      // answered request, so Do returns no error for it.
      for (const char* path : {"/big/300", "/status/404"}) {
        auto res = c_->Do(Request{ctx, "GET", url_ + path});
        if (!res.ok()) return res.error();
        (void)(*res)->ReadBody();
      }
      *result = std::make_shared<backend::CheckHealthResult>();
      return Error();
    }

   private:
    std::shared_ptr<Client> c_;
    std::string url_;
  };
  auto h = backend::HandlerFromMiddlewares(std::make_shared<Final>(*c, server_.URL()), {});
  ASSERT_TRUE(h.ok());
  std::shared_ptr<backend::CheckHealthResult> result;
  ASSERT_FALSE((*h)->CheckHealth(Context::Background(), backend::CheckHealthRequest{}, &result));

  auto text = metrics::GatherText(metrics::DefaultRegistry());
  ASSERT_TRUE(text.ok());
  for (const char* want : {
           R"(plugins_datasource_request_total{code="200",datasource_type="myds_type",endpoint="checkHealth",method="get",secure_socks_ds_proxy_enabled="false"} 1)",
           R"(plugins_datasource_request_total{code="404",datasource_type="myds_type",endpoint="checkHealth",method="get",secure_socks_ds_proxy_enabled="false"} 1)",
           R"(plugins_datasource_request_duration_seconds_count{code="200",datasource_type="myds_type",endpoint="checkHealth",method="get",secure_socks_ds_proxy_enabled="false"} 1)",
           R"(plugins_datasource_request_in_flight{datasource_type="myds_type",endpoint="checkHealth",secure_socks_ds_proxy_enabled="false"} 0)",
           R"(plugins_datasource_response_size{datasource_type="myds_type",endpoint="checkHealth",secure_socks_ds_proxy_enabled="false"} 4)",
           R"(plugins_datasource_response_size_bytes_sum{datasource_type="myds_type",endpoint="checkHealth",secure_socks_ds_proxy_enabled="false"} 304)",
           "# HELP plugins_datasource_request_total A counter for outgoing requests for an external data source",
       }) {
    EXPECT_NE(text->find(want), std::string::npos) << want << "\n" << *text;
  }

  // A type that sanitises to nothing: no metrics, one log line.
  LogCapture logs;
  Options bad;
  bad.Labels = {{"datasource_type", "---"}};
  // A type that cannot be used costs the metrics, not the client, so New still succeeds.
  ASSERT_TRUE(New(bad).ok());
  EXPECT_EQ(logs.Count("failed to sanitize datasource type"), 1);
}

TEST(SanitizeLabelName, Rules) {
  // An empty err marks an input that is expected to pass. Hyphens are removed, spaces become
  // underscores and a leading digit is dropped, so 1abc becomes abc. An input with no usable
  // character left gives an error quoting it, and an empty one has its own message.
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"tavolin-athena-datasource", "tavolinathenadatasource", ""},
      {"my ds_1", "my_ds_1", ""},
      {"1abc", "abc", ""},
      {"", "", "label name cannot be empty: "},
      {"-!", "", "label name only contains invalid chars: \"-!\""},
  };
  for (const auto& tc : cases) {
    auto r = SanitizeLabelName(tc.in);
    if (tc.err.empty()) {
      ASSERT_TRUE(r.ok()) << tc.in;
      EXPECT_EQ(*r, tc.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), tc.err);
    }
  }
}

TEST_F(ClientTest, TimeoutsAndErrorsAreDownstream) {
  Options o;
  o.Timeouts = DefaultTimeoutOptions();
  o.Timeouts->Timeout = absl::Milliseconds(300);
  auto c = New(o);
  ASSERT_TRUE(c.ok());
  auto start = Clock::now();
  auto res = (*c)->Do(Request{Context::Background(), "GET", URL("/slow")});
  auto took = Clock::now() - start;
  ASSERT_FALSE(res.ok());
  // The bound leaves room above the 300 ms timeout but stays under the two seconds /slow sleeps,
  // so meeting it means the wait was cut short. Keep it between the two when changing either.
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  EXPECT_NE(As<TimeoutPayload>(res.error()), nullptr) << res.error().Text();
  EXPECT_TRUE(backend::IsDownstreamError(res.error()));
  // Searching backwards from position 0 makes this a prefix test: the message must begin with the
  // method and URL.
  EXPECT_EQ(res.error().Text().rfind("Get \"" + URL("/slow") + "\": ", 0), 0u) << res.error().Text();
  EXPECT_EQ(backend::StatusFromError(res.error()).value(), 504);

  // A refused connection: errno kept, classified downstream, guessed 502.
  LocalServer closed;
  // Starting and stopping a server yields a port that was free a moment ago and has no listener
  // now, so connecting to it is refused.
  int port = closed.Start();
  closed.Stop();
  auto refused = (*c)->Get(Context::Background(), "http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(refused.ok());
  const SysErrnoPayload* e = As<SysErrnoPayload>(refused.error());
  ASSERT_NE(e, nullptr) << refused.error().Text();
  EXPECT_EQ(e->err, ECONNREFUSED);
  EXPECT_NE(refused.error().Text().find("connect: connection refused"), std::string::npos);
  const backend::ErrorSource* src = backend::SourceOf(refused.error());
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(src->String(), "downstream");
  EXPECT_EQ(backend::StatusFromError(refused.error()).value(), 502);

  // A bad URL is not downstream.
  auto bad = (*c)->Get(Context::Background(), "ftp://127.0.0.1/");
  ASSERT_FALSE(bad.ok());
  // The unsupported scheme fails before a remote side is involved, so no source is attached,
  // unlike the refused connection above.
  EXPECT_EQ(backend::SourceOf(bad.error()), nullptr);
}

TEST_F(ClientTest, CancelAbortsInFlightRequest) {
  auto c = New();
  ASSERT_TRUE(c.ok());
  // The two paths cover different stages: /slow is cancelled while Do still waits for the
  // response, /trickle while its endless body is being read.
  for (const char* path : {"/slow", "/trickle"}) {
    SCOPED_TRACE(path);
    auto [ctx, cancel] = Context::Background().WithCancel();
    Clock::time_point cancelled_at;
    // The init-capture copies cancel because a structured binding cannot be captured directly in
    // C++17.
    std::thread canceller([&, cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      cancelled_at = Clock::now();
      cancel();
    });
    Error err;
    auto res = (*c)->Do(Request{ctx, "GET", URL(path)});
    if (res.ok()) {
      auto body = (*res)->ReadBody();  // the trickle never ends by itself
      err = body.ok() ? Error() : body.error();
    } else {
      err = res.error();
    }
    // Taken before the join so that waiting for the thread is not measured. The thread writes
    // cancelled_at, so it may be read only after the join.
    auto done = Clock::now();
    canceller.join();
    ASSERT_TRUE(err);
    EXPECT_TRUE(backend::IsCancelledError(err)) << err.Text();
    EXPECT_LT(done - cancelled_at, std::chrono::milliseconds(100));
  }
}

TEST_F(ClientTest, TraceContextInjected) {
  tracing::SpanContext sc;
  sc.trace_id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  sc.span_id = {1, 2, 3, 4, 5, 6, 7, 8};
  sc.flags = 1;
  sc.remote = true;
  Context ctx = tracing::ContextWithRemoteSpanContext(Context::Background(), sc);
  auto c = New();
  ASSERT_TRUE(c.ok());
  auto body = Fetch(**c, Request{ctx, "GET", URL("/echo")});
  ASSERT_TRUE(body.ok());
  // The bytes 1 to 16 appear in hex as the trace id. The check stops there and leaves the span id
  // that follows open.
  EXPECT_NE(body->find("Traceparent: 00-0102030405060708090a0b0c0d0e0f10-"), std::string::npos)
      << *body;
}

TEST_F(ClientTest, ProviderOptionsAndHookOrder) {
  std::vector<std::string> calls;
  Middleware call_mw{"call", [](RoundTripper n) { return n; }};
  Middleware prov_mw{"provider", [](RoundTripper n) { return n; }};
  ProviderOptions po;
  po.Middlewares = std::vector<Middleware>{prov_mw};
  po.ConfigureMiddleware = [&](const Options&, std::vector<Middleware> m) {
    calls.push_back("provider middleware " + std::to_string(m.size()));
    return m;
  };
  po.ConfigureTLSConfig = [&](const Options&, TLSConfig&) { calls.push_back("provider tls"); };
  po.ConfigureTransport = [&](const Options&, Transport&) { calls.push_back("provider transport"); };
  po.ConfigureClient = [&](const Options&, Client&) { calls.push_back("provider client"); };
  Options o;
  o.Middlewares = std::vector<Middleware>{call_mw};
  o.ConfigureMiddleware = [&](const Options&, std::vector<Middleware> m) {
    // Both lists are already joined when this hook runs, with the call's middleware ahead of the
    // provider's; the index 1 relies on that.
    calls.push_back("call middleware " + Names(m)[0] + "," + Names(m)[1]);
    return m;
  };
  o.ConfigureTLSConfig = [&](const Options&, TLSConfig&) { calls.push_back("call tls"); };
  o.ConfigureTransport = [&](const Options&, Transport&) { calls.push_back("call transport"); };
  o.ConfigureClient = [&](const Options&, Client&) { calls.push_back("call client"); };
  auto c = NewProvider(po).New(o);
  ASSERT_TRUE(c.ok());
  // Hooks from the call's options come first at each stage. The provider's middleware hook follows
  // the call's directly, but its TLS and transport hooks wait until the call's client hook has
  // run.
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "call tls", "call transport", "call middleware call,provider",
                       "provider middleware 2", "call client", "provider tls",
                       "provider transport", "provider client"}));
}

// ---------------------------------------------------------------------------------------------
// TLS against a local server with a test CA.

class TLSTest : public ::testing::Test {
 protected:
  static std::unique_ptr<httplib::Server> NewServer(const fakes::TestPKI& pki,
                                                    const fakes::CertKey& cert,
                                                    bool require_client_cert) {
    X509* x = fakes::ParseCert(cert.cert_pem);
    EVP_PKEY* k = fakes::ParseKey(cert.key_pem);
    // A null store leaves the server content without a client certificate; with the test CA's
    // store it demands one signed by that CA.
    auto s = std::make_unique<httplib::SSLServer>(
        x, k, require_client_cert ? fakes::StoreOf(pki.ca().cert_pem) : nullptr);
    // OpenSSL counts references and the server's context holds its own, so the local ones are
    // released here.
    X509_free(x);
    EVP_PKEY_free(k);
    s->Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("secure", "text/plain");
    });
    return s;
  }

  // Declaration order matters: the initialisers of both certificates call pki_, so it must be
  // constructed before them.
  fakes::TestPKI pki_;
  fakes::CertKey server_cert_ = pki_.Issue("localhost", {"localhost"}, {});
  fakes::CertKey client_cert_ = pki_.Issue("client", {}, {});
};

TEST_F(TLSTest, ServerVerification) {
  LocalServer server(NewServer(pki_, server_cert_, false));
  server.Start();
  struct Case {
    const char* name;
    std::optional<TLSOptions> tls;
    std::string host;
    bool ok;
  } cases[] = {
      {"system roots only", std::nullopt, "localhost", false},
      {"test CA", TLSOptions{pki_.ca().cert_pem, "", "", false, "", 0, 0}, "localhost", true},
      {"name mismatch", TLSOptions{pki_.ca().cert_pem, "", "", false, "", 0, 0}, "127.0.0.1", false},
      {"server name", TLSOptions{pki_.ca().cert_pem, "", "", false, "localhost", 0, 0}, "127.0.0.1", true},
      {"skip verify", TLSOptions{"", "", "", true, "", 0, 0}, "127.0.0.1", true},
      {"TLS 1.3 only", TLSOptions{pki_.ca().cert_pem, "", "", false, "", kVersionTLS13, kVersionTLS13},
       "localhost", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Options o;
    o.TLS = tc.tls;
    auto c = New(o);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    auto res = (*c)->Get(Context::Background(), server.URL("https", tc.host) + "/");
    ASSERT_EQ(res.ok(), tc.ok) << (res.ok() ? "" : res.error().Text());
    if (tc.ok) {
      EXPECT_EQ(*(*res)->ReadBody(), "secure");
    } else {
      EXPECT_NE(As<CertificateErrorPayload>(res.error()), nullptr) << res.error().Text();
      EXPECT_TRUE(backend::IsDownstreamError(res.error()));
    }
  }
}

TEST_F(TLSTest, ClientCertificate) {
  LocalServer server(NewServer(pki_, server_cert_, true));
  server.Start();
  Options o;
  o.TLS = TLSOptions{pki_.ca().cert_pem, "", "", false, "", 0, 0};
  auto without = New(o);
  ASSERT_TRUE(without.ok());
  auto res = (*without)->Get(Context::Background(), server.URL("https", "localhost") + "/");
  // Under TLS 1.3 the client can finish its side of the handshake before the server rejects the
  // missing certificate, so the failure may show up in Do or only while reading. Either one
  // counts.
  bool failed = !res.ok() || !(*res)->ReadBody().ok();
  EXPECT_TRUE(failed);

  o.TLS->ClientCertificate = client_cert_.cert_pem;
  o.TLS->ClientKey = client_cert_.key_pem;
  auto with = New(o);
  ASSERT_TRUE(with.ok()) << with.error().Text();
  res = (*with)->Get(Context::Background(), server.URL("https", "localhost") + "/");
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(*(*res)->ReadBody(), "secure");
}

TEST_F(TLSTest, BadMaterial) {
  fakes::CertKey other = pki_.Issue("other", {}, {});
  // The second CA has proper PEM markers around contents that are no certificate. The last row
  // pairs a valid certificate with the key of another one, so both parse and only the match fails.
  struct Case {
    TLSOptions tls;
    std::string want;
  } cases[] = {
      {{"not a pem", "", "", false, "", 0, 0}, "failed to parse TLS CA PEM certificate"},
      {{"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "", "", false, "", 0, 0},
       "failed to parse TLS CA PEM certificate"},
      {{"", "garbage", client_cert_.key_pem, false, "", 0, 0},
       "tls: failed to find any PEM data in certificate input"},
      {{"", client_cert_.cert_pem, "garbage", false, "", 0, 0},
       "tls: failed to find any PEM data in key input"},
      {{"", client_cert_.cert_pem, other.key_pem, false, "", 0, 0},
       "tls: private key does not match public key"},
  };
  for (const auto& tc : cases) {
    Options o;
    o.TLS = tc.tls;
    // GetTLSConfig is called on its own first and New afterwards, to show that the message reaches
    // the client's creator unchanged.
    auto tls = GetTLSConfig(o);
    ASSERT_FALSE(tls.ok());
    EXPECT_EQ(tls.error().Text(), tc.want);
    auto c = New(o);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Text(), tc.want);
  }
  // Only a certificate without its key: no client certificate, no error.
  Options o;
  o.TLS = TLSOptions{"", client_cert_.cert_pem, "", false, "", 0, 0};
  auto tls = GetTLSConfig(o);
  ASSERT_TRUE(tls.ok());
  EXPECT_TRUE(tls->ClientCertificate.empty());
}

}  // namespace
}  // namespace tv::httpclient

namespace tv::httpclient {
namespace {
TEST_F(ClientTest, TransportReleasedWithClient) {
  for (bool read_body : {false, true}) {
    std::weak_ptr<Transport> weak;
    {
      std::shared_ptr<Transport> t;
      auto rt = GetTransport(Options(), &t);
      ASSERT_TRUE(rt.ok());
      weak = t;
      // With the local pointer dropped, the transport must be kept alive by the round tripper for
      // the request below, and then go when the block ends.
      t.reset();
      Request req{Context::Background(), "GET", URL("/echo")};
      auto res = (*rt)(req);
      ASSERT_TRUE(res.ok());
      // An unread body must not keep the transport alive once the response is destroyed, so the
      // loop tries both ways.
      if (read_body) (void)(*res)->ReadBody();
    }
    EXPECT_TRUE(weak.expired()) << read_body;
  }
}
}  // namespace
}  // namespace tv::httpclient
