#include "sdk/backend/middleware.h"

#include <gtest/gtest.h>

#include "core/json_read.h"
#include "sdk/backend/adapters/adapters.h"
#include "sdk/backend/harcapture/recorder.h"
#include "sdk/backend/httpclient/options.h"
#include "sdk/backend/serve/serve.h"
#include "sdk/log/log.h"
#include "sdk/metrics/registry.h"
#include "sdk/tracing/tracing.h"

namespace tv::backend {
namespace {

// The last handler of the chain: answers from a script and records what it saw.
class Final final : public Handlers {
 public:
  std::function<Error(const Context&, std::shared_ptr<QueryDataResponse>*)> query;
  Context seen = Context::Background();

  Error QueryData(const Context& ctx, const QueryDataRequest&,
                  std::shared_ptr<QueryDataResponse>* resp) override {
    seen = ctx;
    return query(ctx, resp);
  }
  Error CheckHealth(const Context& ctx, const CheckHealthRequest&,
                    std::shared_ptr<CheckHealthResult>* result) override {
    seen = ctx;
    *result = std::make_shared<CheckHealthResult>();
    return Error();
  }
  Error QueryChunkedData(const Context& ctx, const QueryChunkedDataRequest&,
                         ChunkedDataWriter&) override {
    seen = ctx;
    return Error();
  }
};

class MiddlewareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = log::SetDefaultLogger(log::NewJsonLogger(
        log::Level::kDebug, [this](std::string_view l) { lines_.emplace_back(l); }));
    final_ = std::make_shared<Final>();
    auto h = HandlerFromMiddlewares(final_, DefaultHandlerMiddlewares());
    ASSERT_TRUE(h.ok());
    chain_ = *h;
  }
  void TearDown() override { log::SetDefaultLogger(previous_); }

  QueryDataRequest Request() {
    QueryDataRequest req;
    req.PluginContext.PluginID = "p";
    DataSourceInstanceSettings ds;
    ds.UID = "uid1";
    ds.Name = "ds";
    req.PluginContext.DataSourceInstanceSettings = ds;
    return req;
  }

  // The lines holding msg, parsed.
  std::vector<std::string> Lines(const std::string& msg) {
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find("\"@message\":\"" + msg + "\"") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  double Counter(const std::string& labels) {
    auto text = metrics::GatherText(metrics::DefaultRegistry());
    std::string prefix = "tavolin_plugin_request_total{" + labels + "} ";
    size_t at = text->find(prefix);
    if (at == std::string::npos) return 0;
    return std::stod(text->substr(at + prefix.size()));
  }

  std::shared_ptr<log::Logger> previous_;
  std::vector<std::string> lines_;
  std::shared_ptr<Final> final_;
  std::shared_ptr<Handler> chain_;
};

TEST_F(MiddlewareTest, DownstreamOnlyErrorMarksTheCallDownstream) {
  final_->query = [](const Context&, std::shared_ptr<QueryDataResponse>* resp) {
    *resp = std::make_shared<QueryDataResponse>();
    DataResponse dr;
    dr.Error = DownstreamError(
        Error::New("connection refused").WithPayload(SysErrnoPayload{ECONNREFUSED}));
    (*resp)->Responses["A"] = dr;
    return Error();
  };
  const std::string labels =
      R"(endpoint="queryData",status="error",status_source="downstream")";
  double before = Counter(labels);
  std::shared_ptr<QueryDataResponse> resp;
  ASSERT_FALSE(chain_->QueryData(Context::Background(), Request(), &resp));
  const DataResponse& a = resp->Responses.at("A");
  EXPECT_EQ(a.ErrorSource.Raw(), "downstream");
  EXPECT_EQ(a.Status.value(), 502);  // guessed from the error
  EXPECT_EQ(Counter(labels), before + 1);
  auto completed = Lines("Plugin Request Completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_NE(completed[0].find(R"("@level":"error")"), std::string::npos);
  EXPECT_NE(completed[0].find(R"("statusSource":"downstream")"), std::string::npos);
  EXPECT_NE(completed[0].find(R"("dsUid":"uid1")"), std::string::npos);
  ASSERT_EQ(Lines("Partial data response error").size(), 1u);
  EXPECT_EQ(Lines("Plugin Request Started").size(), 1u);
}

TEST_F(MiddlewareTest, MixedSourcesKeepThePluginSource) {
  final_->query = [](const Context&, std::shared_ptr<QueryDataResponse>* resp) {
    *resp = std::make_shared<QueryDataResponse>();
    DataResponse d, p;
    d.Error = DownstreamError(Error::New("bad sql"));
    p.Error = Error::New("bug");
    (*resp)->Responses["A"] = d;
    (*resp)->Responses["B"] = p;
    return Error();
  };
  std::shared_ptr<QueryDataResponse> resp;
  ASSERT_FALSE(chain_->QueryData(Context::Background(), Request(), &resp));
  EXPECT_EQ(resp->Responses.at("B").ErrorSource.Raw(), "plugin");
  EXPECT_EQ(resp->Responses.at("B").Status.value(), 500);
  EXPECT_EQ(ErrorSourceFromContext(final_->seen).String(), "plugin");
}

TEST_F(MiddlewareTest, CancelledCallIsLoggedAtInfo) {
  final_->query = [](const Context&, std::shared_ptr<QueryDataResponse>*) {
    return Wrap(ContextCanceled(), "query");
  };
  std::shared_ptr<QueryDataResponse> resp;
  EXPECT_TRUE(chain_->QueryData(Context::Background(), Request(), &resp));
  auto completed = Lines("Plugin Request Completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_NE(completed[0].find(R"("@level":"info")"), std::string::npos);
  EXPECT_NE(completed[0].find(R"("status":"cancelled")"), std::string::npos);
  EXPECT_NE(completed[0].find(R"("statusSource":"downstream")"), std::string::npos);
}

TEST_F(MiddlewareTest, ContextValuesFromMetadata) {
  final_->query = [](const Context&, std::shared_ptr<QueryDataResponse>* resp) {
    *resp = std::make_shared<QueryDataResponse>();
    return Error();
  };
  GrpcMetadata md = {
      {"tenantid", {"t1"}},
      {"loggerparamsctxmetadata", {"a:::b:::c", "k:::v", ":::x"}},
      {"traceparent", {"00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"}}};
  Context ctx = Context::Background().WithValue(GrpcMetadataKey(), md);
  ctx = tracing::GetPropagator()->Extract(ctx, md);
  std::shared_ptr<QueryDataResponse> resp;
  ASSERT_FALSE(chain_->QueryData(ctx, Request(), &resp));
  EXPECT_EQ(TenantIDFromContext(final_->seen), "t1");
  EXPECT_EQ(EndpointFromContext(final_->seen), "queryData");
  log::Args attrs = log::ContextualAttributes(final_->seen);
  std::vector<std::string> texts;
  for (const auto& a : attrs) texts.push_back(log::ValueText(a));
  EXPECT_EQ(texts, (std::vector<std::string>{"pluginId", "p", "pluginVersion", "", "endpoint",
                                             "queryData", "traceId",
                                             "0af7651916cd43dd8448eb211c80319c", "dsName", "ds",
                                             "dsUid", "uid1", "k", "v"}));
}

TEST_F(MiddlewareTest, ChunkedQueriesPassUntouched) {
  class NullWriter final : public ChunkedDataWriter {
   public:
    Error WriteFrame(const Context&, const std::string&, const std::string&,
                     const std::shared_ptr<data::Frame>&) override {
      return Error();
    }
    Error WriteError(const Context&, const std::string&, Status, const Error&) override {
      return Error();
    }
  } w;
  ASSERT_FALSE(chain_->QueryChunkedData(Context::Background(), Request(), w));
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(EndpointFromContext(final_->seen), "queryChunkedData");
  EXPECT_TRUE(log::ContextualAttributes(final_->seen).empty());
}

// A recorder that pretends one exchange was captured.
class StandInRecorder final : public harcapture::Recorder {
 public:
  size_t Len() const override { return 1; }
  Result<std::string> ToHARString() const override { return std::string(R"({"log":{}})"); }
  httpclient::Middleware ClientMiddleware() override {
    return {"sdk-har-capture", [](httpclient::RoundTripper next) { return next; }};
  }
};

TEST_F(MiddlewareTest, HarCaptureReservedRefId) {
  harcapture::SetRecorderFactory([] { return std::make_shared<StandInRecorder>(); });
  struct Case {
    bool fail;
    bool taken;
  } cases[] = {{false, false}, {true, false}, {false, true}};
  for (const auto& c : cases) {
    final_->query = [&](const Context& ctx, std::shared_ptr<QueryDataResponse>* resp) {
      bool has_capture = false;
      for (const auto& m : httpclient::ContextualMiddleware(ctx)) {
        has_capture = has_capture || m.name == "sdk-har-capture";
      }
      EXPECT_TRUE(has_capture);
      if (c.fail) return Error::New("query failed");
      *resp = std::make_shared<QueryDataResponse>();
      if (c.taken) (*resp)->Responses["__har__uid1"] = DataResponse{};
      return Error();
    };
    QueryDataRequest req = Request();
    req.Headers["X-Tavolin-HAR-Capture"] = "true";
    std::shared_ptr<QueryDataResponse> resp;
    Error err = chain_->QueryData(Context::Background(), req, &resp);
    EXPECT_FALSE(err) << err.Text();
    ASSERT_TRUE(resp);
    const DataResponse& har = resp->Responses.at("__har__uid1");
    if (c.taken) {
      EXPECT_TRUE(har.Frames.empty());
      EXPECT_EQ(Lines("HAR capture: reserved refID already used by the plugin response; skipping "
                      "capture frame to avoid overwriting real data")
                    .size(),
                1u);
      continue;
    }
    ASSERT_EQ(har.Frames.size(), 1u);
    EXPECT_EQ(har.Frames[0]->name, "__har__uid1");
    ASSERT_TRUE(har.Frames[0]->meta.has_value());
    std::string want = c.fail ? R"({"har":"{\"log\":{}}","queryError":"query failed"})"
                              : R"({"har":"{\"log\":{}}"})";
    EXPECT_EQ(har.Frames[0]->meta->custom.bytes, want);
    EXPECT_EQ(har.Error.Text(), c.fail ? "query failed" : "");
  }
  harcapture::SetRecorderFactory(nullptr);
}

TEST_F(MiddlewareTest, ForwardedHeadersReachOutgoingRequests) {
  final_->query = [](const Context& ctx, std::shared_ptr<QueryDataResponse>* resp) {
    httpclient::Request out;
    out.header.Set("X-Existing", "mine");
    httpclient::Options opts;
    opts.ForwardHTTPHeaders = true;
    auto rt = httpclient::Chain(opts, httpclient::ContextualMiddleware(ctx),
                                [](httpclient::Request& r) -> Result<std::shared_ptr<httpclient::Response>> {
                                  auto res = std::make_shared<httpclient::Response>();
                                  res->header = r.header;
                                  return res;
                                });
    auto r = rt(out);
    EXPECT_EQ((*r)->header.Get("Authorization"), "Bearer x");
    EXPECT_EQ((*r)->header.Get("X-Existing"), "mine");
    EXPECT_EQ((*r)->header.Get("Fromalert"), "true");
    *resp = std::make_shared<QueryDataResponse>();
    return Error();
  };
  QueryDataRequest req = Request();
  req.Headers["Authorization"] = "Bearer x";
  req.Headers["http_X-Existing"] = "theirs";
  req.Headers["FromAlert"] = "true";
  std::shared_ptr<QueryDataResponse> resp;
  EXPECT_FALSE(chain_->QueryData(Context::Background(), req, &resp));
}

TEST(MiddlewareChainTest, NilFinalHandlerAndRequestStatus) {
  EXPECT_EQ(HandlerFromMiddlewares(nullptr, {}).error().Text(), "finalHandler cannot be nil");
  QueryDataResponse r;
  DataResponse cancelled, failed;
  cancelled.Error = ContextCanceled();
  failed.Error = Error::New("x");
  r.Responses["A"] = cancelled;
  EXPECT_EQ(RequestStatusFromQueryDataResponse(&r, Error()), RequestStatus::kCancelled);
  r.Responses["B"] = failed;
  EXPECT_EQ(RequestStatusFromQueryDataResponse(&r, Error()), RequestStatus::kError);
  EXPECT_EQ(RequestStatusFromQueryDataResponse(nullptr, Error()), RequestStatus::kOK);
}

}  // namespace
}  // namespace tv::backend
