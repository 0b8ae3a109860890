// Samplers, propagators, the tracing set-up from the environment, the batch processor and the
// OTLP exporter (checked by the local collector, which decodes with the protobuf runtime).
#include <cstdlib>
#include <thread>

#include "collector.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "httplib.h"
#include "sdk/backend/tracing/otlp_exporter.h"
#include "sdk/backend/tracing/propagators.h"
#include "sdk/backend/tracing/remote_sampler.h"
#include "sdk/backend/tracing/sdk.h"
#include "sdk/backend/tracing/setup.h"
#include "sdk/log/log.h"

namespace tv::tracing {
namespace {

using ::testing::HasSubstr;

std::array<uint8_t, 16> TraceID(uint64_t low) {
  std::array<uint8_t, 16> id{};
  id[0] = 1;
  for (int i = 0; i < 8; i++) id[15 - i] = static_cast<uint8_t>(low >> (8 * i));
  return id;
}

SamplingParameters Root(uint64_t low = 0) {
  SamplingParameters p;
  p.trace_id = TraceID(low);
  return p;
}

TEST(SamplerTest, ConstAndParentBased) {
  struct Case {
    double param;
    bool sample;
  } cases[] = {{1, true}, {2.5, true}, {0, false}, {-1, false}};
  for (const auto& c : cases) {
    TracingConfig cfg;
    cfg.sampler_type = "const";
    cfg.sampler_param = c.param;
    auto s = NewSampler(cfg);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ((*s)->ShouldSample(Root()).sample, c.sample) << c.param;
    // A parent's decision wins over the root rule either way.
    SamplingParameters child = Root();
    child.parent.trace_id = child.trace_id;
    child.parent.span_id[7] = 1;
    child.parent.flags = c.sample ? 0 : 1;
    child.parent.trace_state = "k=v";
    auto r = (*s)->ShouldSample(child);
    EXPECT_EQ(r.sample, !c.sample);
    EXPECT_EQ(r.trace_state, "k=v");
  }
}

TEST(SamplerTest, InvalidConfigurations) {
  struct Case {
    std::string type;
    double param;
    std::string error;
  } cases[] = {
      {"const", 0.5, "invalid Param for const SamplerType - must be 0 or 1: 0.500000"},
      {"", 0.25, "invalid Param for const SamplerType - must be 0 or 1: 0.250000"},
      {"b3", 1, "invalid SamplerType type: b3"},
  };
  for (const auto& c : cases) {
    TracingConfig cfg;
    cfg.sampler_type = c.type;
    cfg.sampler_param = c.param;
    auto s = NewSampler(cfg);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Text(), c.error);
  }
}

TEST(SamplerTest, ProbabilisticUsesTheTraceIDBound) {
  auto s = TraceIDRatioBased(0.5);
  // The bound is 0.5 * 2^63 on the low 63 bits of the ID's second half.
  EXPECT_TRUE(s->ShouldSample(Root(0)).sample);
  EXPECT_TRUE(s->ShouldSample(Root((uint64_t{1} << 62) * 2 - 2)).sample);
  EXPECT_FALSE(s->ShouldSample(Root(uint64_t{1} << 63)).sample);
  EXPECT_FALSE(s->ShouldSample(Root(~uint64_t{0})).sample);
  EXPECT_FALSE(TraceIDRatioBased(0)->ShouldSample(Root(0)).sample);
  EXPECT_EQ(s->Description(), "TraceIDRatioBased{0.5}");
  int sampled = 0;
  for (int i = 0; i < 10000; i++) {
    SamplingParameters p;
    p.trace_id = NewTraceID();
    p.kind = SpanKind{};
    sampled += s->ShouldSample(p).sample;
  }
  EXPECT_NEAR(sampled, 5000, 400);
}

TEST(SamplerTest, RateLimitingTokenBucket) {
  auto now = std::chrono::steady_clock::time_point{};
  RateLimitingSampler s(2, [&] { return now; });
  EXPECT_EQ(s.Description(), "RateLimitingSampler{2}");
  EXPECT_TRUE(s.ShouldSample(Root()).sample);  // starts full: capacity 2
  EXPECT_TRUE(s.ShouldSample(Root()).sample);
  EXPECT_FALSE(s.ShouldSample(Root()).sample);
  now += std::chrono::milliseconds(250);  // half a token
  EXPECT_FALSE(s.ShouldSample(Root()).sample);
  now += std::chrono::milliseconds(250);  // the second half
  EXPECT_TRUE(s.ShouldSample(Root()).sample);
  now += std::chrono::seconds(10);  // refill is capped at the capacity
  EXPECT_TRUE(s.ShouldSample(Root()).sample);
  EXPECT_TRUE(s.ShouldSample(Root()).sample);
  EXPECT_FALSE(s.ShouldSample(Root()).sample);

  RateLimitingSampler slow(0.5, [&] { return now; });  // capacity 1
  EXPECT_TRUE(slow.ShouldSample(Root()).sample);
  now += std::chrono::seconds(1);
  EXPECT_FALSE(slow.ShouldSample(Root()).sample);
  now += std::chrono::seconds(1);
  EXPECT_TRUE(slow.ShouldSample(Root()).sample);
  EXPECT_EQ(slow.Description(), "RateLimitingSampler{0.5}");
}

TEST(SamplerTest, RemoteStrategiesArePolledAndApplied) {
  httplib::Server server;
  std::atomic<int> polls{0};
  std::string service;
  std::mutex mu;
  server.Get("/sampling", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> l(mu);
      service = req.get_param_value("service");
    }
    polls++;
    res.set_content(
        R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":0}})",
        "application/json");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  RemoteSampler s("http://127.0.0.1:" + std::to_string(port) + "/sampling", "my plugin", 1,
                  std::chrono::milliseconds(50));
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (polls < 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(polls.load(), 2);
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(service, "my plugin");
  }
  EXPECT_FALSE(s.ShouldSample(Root(0)).sample);  // rate 0 from the endpoint
  s.Stop();
  server.stop();
  t.join();

  RemoteSampler offline("", "svc", 1, std::chrono::seconds(60));
  EXPECT_TRUE(offline.ShouldSample(Root(5)).sample);  // the initial ratio until a strategy arrives
  ASSERT_FALSE(offline.Apply(R"({"strategyType":"RATE_LIMITING",
                                 "rateLimitingSampling":{"maxTracesPerSecond":1}})"));
  EXPECT_TRUE(offline.ShouldSample(Root()).sample);
  EXPECT_FALSE(offline.ShouldSample(Root()).sample);
  ASSERT_FALSE(offline.Apply(R"({"operationSampling":{"defaultSamplingProbability":0,
      "perOperationStrategies":[{"operation":"sdk.queryData",
                                 "probabilisticSampling":{"samplingRate":1}}]}})"));
  SamplingParameters q = Root();
  q.name = "sdk.queryData";
  EXPECT_TRUE(offline.ShouldSample(q).sample);
  EXPECT_FALSE(offline.ShouldSample(Root()).sample);
  EXPECT_TRUE(offline.Apply("{oops"));
  EXPECT_TRUE(offline.Apply(R"({"strategyType":"PROBABILISTIC"})"));
  EXPECT_TRUE(offline.ShouldSample(q).sample);  // a bad document keeps the last strategy
}

Carrier Inject(const Propagator& p, const Context& ctx) {
  Carrier c;
  p.Inject(ctx, &c);
  return c;
}

TEST(PropagatorTest, SelectionFromText) {
  struct Case {
    std::string text;
    std::vector<std::string> headers;  // injected by the result
    std::string error;
  } cases[] = {
      {"", {"baggage", "traceparent"}, ""},
      {"w3c", {"traceparent"}, ""},
      {"jaeger", {"uber-trace-id"}, ""},
      {"w3c,jaeger", {"traceparent", "uber-trace-id"}, ""},
      {"w3c,,jaeger", {"traceparent", "uber-trace-id"}, ""},
      {"b3", {}, "unsupported OpenTelemetry propagator: \"b3\""},
      {"w3c, jaeger", {}, "unsupported OpenTelemetry propagator: \" jaeger\""},
  };
  SpanContext sc;
  sc.trace_id = TraceID(42);
  sc.span_id[7] = 9;
  sc.flags = 1;
  Context ctx = ContextWithBaggage(ContextWithRemoteSpanContext(Context::Background(), sc),
                                   {{"user", "jane"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = PropagatorFromText(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(p.ok());
    std::vector<std::string> got;
    for (const auto& [k, v] : Inject(**p, ctx)) got.push_back(k);
    EXPECT_EQ(got, c.headers);
  }
}

TEST(PropagatorTest, JaegerAndBaggageRoundTrips) {
  auto jaeger = NewJaegerPropagator();
  struct Case {
    std::string header;
    bool valid;
    std::string trace_id, span_id;
    bool sampled;
  } cases[] = {
      {"4bf92f3577b34da6a3ce929d0e0e4736:00f067aa0ba902b7:0:1", true,
       "4bf92f3577b34da6a3ce929d0e0e4736", "00f067aa0ba902b7", true},
      {"abc:def:0:0", true, "00000000000000000000000000000abc", "0000000000000def", false},
      {"abc:def:0:2", true, "00000000000000000000000000000abc", "0000000000000def", true},
      {"abc:def:0", false, "", "", false},
      {"xyz:def:0:1", false, "", "", false},
      {"0:def:0:1", false, "", "", false},
      {"abc:def:0:123", false, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    Context ctx = jaeger->Extract(Context::Background(), {{"uber-trace-id", {c.header}}});
    SpanContext sc = SpanContextFromContext(ctx);
    EXPECT_EQ(sc.IsValid(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(sc.TraceIDHex(), c.trace_id);
    EXPECT_EQ(sc.SpanIDHex(), c.span_id);
    EXPECT_EQ(sc.IsSampled(), c.sampled);
    EXPECT_EQ(Inject(*jaeger, ctx).at("uber-trace-id").front(),
              c.trace_id + ":" + c.span_id + ":0:" + (c.sampled ? "1" : "0"));
  }

  auto baggage = NewBaggagePropagator();
  Context ctx = baggage->Extract(Context::Background(),
                                 {{"baggage", {"a=1, b = two;prop=x", "broken,c=%20"}}});
  EXPECT_EQ(BaggageFromContext(ctx), (Baggage{{"a", "1"}, {"b", "two"}, {"c", "%20"}}));
  EXPECT_EQ(Inject(*baggage, ctx).at("baggage").front(), "a=1,b=two,c=%20");
}

// Sets environment variables for the scope (nullopt removes one).
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::pair<std::string, std::optional<std::string>>> vars) {
    for (auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      old_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
  }
  ~ScopedEnv() {
    for (auto& [k, v] : old_) {
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> old_;
};

// Collects log lines of the default logger for the scope.
class CapturedLog {
 public:
  CapturedLog() {
    old_ = log::SetDefaultLogger(log::NewJsonLogger(log::Level::kDebug, [this](std::string_view l) {
      std::lock_guard<std::mutex> g(mu_);
      text_ += std::string(l);
    }));
  }
  ~CapturedLog() { log::SetDefaultLogger(old_); }
  std::string text() {
    std::lock_guard<std::mutex> g(mu_);
    return text_;
  }

 private:
  std::shared_ptr<log::Logger> old_;
  std::mutex mu_;
  std::string text_;
};

TEST(SetupTest, ConfigurationFromTheEnvironment) {
  {
    ScopedEnv env(
        {{"TV_INSTANCE_OTLP_ADDRESS", std::nullopt}, {"TV_INSTANCE_OTLP_SAMPLER_PARAM", "junk"}});
    CapturedLog log;
    TracingConfig cfg = TracingConfigFromEnv();
    EXPECT_FALSE(cfg.IsEnabled());
    EXPECT_FALSE(SetupTracer("p", cfg));
    EXPECT_FALSE(GetTracerProvider()->IsReal());
    EXPECT_EQ(log.text(), "");  // nothing is read or logged with tracing off
  }
  {
    ScopedEnv env({{"TV_INSTANCE_OTLP_ADDRESS", "127.0.0.1:4317"},
                   {"TV_INSTANCE_OTLP_PROPAGATION", "jaeger"},
                   {"TV_INSTANCE_OTLP_SAMPLER_TYPE", "remote"},
                   {"TV_INSTANCE_OTLP_SAMPLER_REMOTE_URL", "http://127.0.0.1:1/sampling"},
                   {"TV_INSTANCE_OTLP_SAMPLER_PARAM", std::nullopt}});
    CapturedLog log;
    TracingConfig cfg = TracingConfigFromEnv();
    EXPECT_TRUE(cfg.IsEnabled());
    EXPECT_EQ(cfg.propagation, "jaeger");
    EXPECT_EQ(cfg.sampler_param, 1.0);
    EXPECT_EQ(cfg.sampler_remote_url, "http://127.0.0.1:1/sampling");
    // No build information is stored in a test program.
    EXPECT_EQ(cfg.sampler_remote_service_name, "tavolin-plugin");
    EXPECT_THAT(log.text(), HasSubstr("Could not parse sampler param to float, defaulting to 1.0"));
    EXPECT_THAT(log.text(), HasSubstr("Could not get build info for remote sampler service name"));
  }
  {
    ScopedEnv env({{"TV_INSTANCE_OTLP_ADDRESS", "127.0.0.1:4317"},
                   {"TV_INSTANCE_OTLP_SAMPLER_PARAM", "0.25"},
                   {"TV_INSTANCE_OTLP_SAMPLER_TYPE", "probabilistic"}});
    TracingConfig cfg = TracingConfigFromEnv();
    EXPECT_EQ(cfg.sampler_param, 0.25);
    EXPECT_EQ(cfg.sampler_type, "probabilistic");
  }
}

TEST(SetupTest, SetupFailuresAndInstall) {
  TracingConfig cfg;
  cfg.address = "127.0.0.1:1";
  cfg.propagation = "b3";
  Error err = SetupTracer("p", cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "new propagator format: unsupported OpenTelemetry propagator: \"b3\"");
  cfg.propagation = "";
  cfg.sampler_type = "const";
  cfg.sampler_param = 0.5;
  err = SetupTracer("p", cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "new trace provider: invalid Param for const SamplerType - must be 0 or 1: 0.500000");

  cfg.sampler_param = 1;
  CapturedLog log;
  ASSERT_FALSE(SetupTracer("p", cfg));
  EXPECT_TRUE(GetTracerProvider()->IsReal());
  EXPECT_THAT(log.text(), HasSubstr("\"@message\":\"Tracing enabled\""));
  EXPECT_THAT(log.text(), HasSubstr("\"@message\":\"Tracing configuration\""));
  CloseTracing();  // the collector is unreachable: the flush gives up within its deadline
  EXPECT_THAT(log.text(), HasSubstr("Closing tracing"));
  SetTracerProvider(NewNoopTracerProvider());
  SetPropagator(NewTraceContextPropagator());
}

// Keeps exported batches in memory.
class MemoryExporter final : public SpanExporter {
 public:
  Error Export(const Context&, const std::vector<SpanData>& batch) override {
    std::lock_guard<std::mutex> l(mu_);
    batches.push_back(batch);
    return Error();
  }
  Error Shutdown(const Context&) override { return Error(); }
  size_t Count() {
    std::lock_guard<std::mutex> l(mu_);
    size_t n = 0;
    for (const auto& b : batches) n += b.size();
    return n;
  }
  std::mutex mu_;
  std::vector<std::vector<SpanData>> batches;
};

TEST(ProviderTest, SpansFollowTheContextAndAreBatched) {
  auto exporter = std::make_shared<MemoryExporter>();
  BatchOptions bo;
  bo.max_export_batch_size = 3;
  bo.schedule_delay = std::chrono::seconds(60);
  ProviderOptions po;
  po.processor = std::make_shared<BatchSpanProcessor>(exporter, bo);
  po.start_attributes = [](const Context&) { return Attributes{{"tenant_id", std::string("t1")}}; };
  auto provider = std::make_shared<SdkTracerProvider>(po);
  auto tracer = provider->GetTracer("scope");

  auto [root_ctx, root] = tracer->Start(Context::Background(), "root", SpanKind::kServer, {});
  auto [child_ctx, child] =
      tracer->Start(root_ctx, "child", SpanKind::kInternal, {{"a", int64_t{1}}});
  child->SetAttribute("a", int64_t{2});
  child->SetStatusError("boom");
  child->RecordError(Error::New("boom"));
  child->End();
  child->End();  // a second End is ignored
  root->End();
  EXPECT_EQ(child->GetSpanContext().trace_id, root->GetSpanContext().trace_id);
  EXPECT_TRUE(child->GetSpanContext().IsSampled());
  ASSERT_FALSE(provider->ForceFlush(Context::Background()));
  ASSERT_EQ(exporter->Count(), 2u);
  const SpanData& c = exporter->batches[0][0];
  EXPECT_EQ(c.name, "child");
  EXPECT_EQ(c.parent_span_id, root->GetSpanContext().span_id);
  EXPECT_EQ(c.scope_name, "scope");
  EXPECT_TRUE(c.status_error);
  ASSERT_EQ(c.events.size(), 1u);
  EXPECT_EQ(c.events[0].name, "exception");
  EXPECT_EQ(c.attributes, (Attributes{{"a", int64_t{2}}, {"tenant_id", std::string("t1")}}));

  // A full batch is exported without waiting for the delay.
  for (int i = 0; i < 3; i++)
    tracer->Start(Context::Background(), "x", SpanKind::kInternal, {}).second->End();
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (exporter->Count() < 5 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(exporter->Count(), 5u);

  ASSERT_FALSE(provider->Shutdown(Context::Background()));
  tracer->Start(Context::Background(), "late", SpanKind::kInternal, {}).second->End();
  EXPECT_EQ(exporter->Count(), 5u);  // ended after shutdown: not exported
}

TEST(ProviderTest, UnsampledSpansCarryAContextButRecordNothing) {
  auto exporter = std::make_shared<MemoryExporter>();
  ProviderOptions po;
  po.sampler = ParentBased(NeverSample());
  po.processor = std::make_shared<BatchSpanProcessor>(exporter, BatchOptions{});
  auto provider = std::make_shared<SdkTracerProvider>(po);
  auto [ctx, span] =
      provider->GetTracer("t")->Start(Context::Background(), "s", SpanKind::kInternal, {});
  EXPECT_TRUE(span->GetSpanContext().IsValid());
  EXPECT_FALSE(span->GetSpanContext().IsSampled());
  EXPECT_FALSE(span->IsRecording());
  span->End();
  ASSERT_FALSE(provider->Shutdown(Context::Background()));
  EXPECT_EQ(exporter->Count(), 0u);
}

TEST(OTLPExporterTest, CollectorDecodesTheExportedSpans) {
  auto collector = fakes::OtlpCollector::Start();
  ASSERT_TRUE(collector.ok()) << collector.error().Text();
  auto exporter = NewOTLPGRPCExporter((*collector)->address(),
                                      {{"service.name", std::string("svc")}, {"n", int64_t{3}}});
  SpanData d;
  d.context.trace_id = TraceID(0x1234);
  d.context.span_id = {1, 2, 3, 4, 5, 6, 7, 8};
  d.context.flags = 1;
  d.context.trace_state = "vendor=x";
  d.parent_span_id = {0, 0, 0, 0, 0, 0, 0, 9};
  d.name = "sdk.queryData";
  d.kind = SpanKind::kClient;
  d.start = absl::FromUnixNanos(1700000000000000001);
  d.end = d.start + absl::Milliseconds(5);
  d.attributes = {{"s", std::string("t\xc3\xa9xt")}, {"i", int64_t{-7}}, {"f", 1.5}, {"b", true}};
  d.status_error = true;
  d.status_message = "failed";
  d.events.push_back({"exception", d.start, {}});
  d.scope_name = "my-plugin";
  SpanData root = d;
  root.parent_span_id = {};
  root.name = "root";
  root.status_error = false;
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(20));
  ASSERT_FALSE(exporter->Export(ctx, {d, root}));
  cancel();
  ASSERT_TRUE(
      (*collector)->WaitFor([](const auto& s) { return s.size() == 2; }, std::chrono::seconds(10)));
  auto spans = (*collector)->Spans();
  const fakes::CollectedSpan& s = spans[0];
  EXPECT_EQ(s.trace_id, "01000000000000000000000000001234");
  EXPECT_EQ(s.span_id, "0102030405060708");
  EXPECT_EQ(s.parent_span_id, "0000000000000009");
  EXPECT_EQ(s.trace_state, "vendor=x");
  EXPECT_EQ(s.kind, "SPAN_KIND_CLIENT");
  EXPECT_EQ(s.start, 1700000000000000001u);
  EXPECT_EQ(s.end, 1700000000005000001u);
  EXPECT_EQ(s.attributes, (std::map<std::string, std::string>{
                              {"s", "t\xc3\xa9xt"}, {"i", "-7"}, {"f", "1.5"}, {"b", "true"}}));
  EXPECT_EQ(s.status_code, "STATUS_CODE_ERROR");
  EXPECT_EQ(s.status_message, "failed");
  EXPECT_EQ(s.events, std::vector<std::string>{"exception"});
  EXPECT_EQ(s.scope, "my-plugin");
  EXPECT_EQ(s.resource, (std::map<std::string, std::string>{{"service.name", "svc"}, {"n", "3"}}));
  EXPECT_EQ(spans[1].parent_span_id, "");
  EXPECT_EQ(spans[1].status_code, "STATUS_CODE_UNSET");
}

TEST(OTLPExporterTest, UnreachableCollectorFailsTheExportOnly) {
  auto exporter = NewOTLPGRPCExporter("127.0.0.1:1", {});
  SpanData d;
  d.context.trace_id = TraceID(1);
  d.context.span_id[0] = 1;
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(300));
  Error err = exporter->Export(ctx, {d});
  cancel();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("traces export: "));
}

}  // namespace
}  // namespace tv::tracing
