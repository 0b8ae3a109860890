// The default handler middlewares. Chunked queries pass through every one of them untouched.
#include <chrono>

#include "absl/strings/str_split.h"
#include "core/text.h"
#include "sdk/backend/adapters/adapters.h"
#include "sdk/backend/harcapture/recorder.h"
#include "sdk/backend/httpclient/middleware.h"
#include "sdk/backend/httpclient/options.h"
#include "sdk/backend/middleware.h"
#include "sdk/backend/serve/default_middlewares.h"
#include "sdk/log/log.h"
#include "sdk/metrics/metrics.h"
#include "sdk/metrics/registry.h"
#include "sdk/tracing/tracing.h"

namespace tv::backend {

namespace {

// One call as the generic middlewares see it.
struct Call {
  // Both members borrow from the running call, so a Call must not be kept after Around returns.
  const char* endpoint;
  const PluginContext& pc;
  // Set for query data only: the response slot filled by the rest of the chain.
  std::shared_ptr<QueryDataResponse>* query_response = nullptr;

  // Meaningful once the rest of the chain has returned, since the response slot is filled by then.
  // A query can fail in part while err is empty, so the response is examined as well as err.
  RequestStatus Status(const Error& err) const {
    if (query_response) return RequestStatusFromQueryDataResponse(query_response->get(), err);
    return RequestStatusFromError(err);
  }
};

using Next = std::function<Error(const Context&)>;

// A middleware that treats every operation (except chunked queries) the same way.
class AroundMiddleware : public BaseHandler {
 public:
  using BaseHandler::BaseHandler;

  // This and the overrides below share one pattern: the lambda forwards the request, and the
  // sender or result slot, to next_, while Around chooses the context. The lambdas capture by
  // reference, so Around has to run next before it returns and must not store it.
  Error CallResource(const Context& ctx, const CallResourceRequest& req,
                     const CallResourceResponseSender& sender) override {
    return Around(ctx, Call{endpoint::kCallResource, req.PluginContext},
                  [&](const Context& c) { return next_->CallResource(c, req, sender); });
  }
  Error CheckHealth(const Context& ctx, const CheckHealthRequest& req,
                    std::shared_ptr<CheckHealthResult>* result) override {
    return Around(ctx, Call{endpoint::kCheckHealth, req.PluginContext},
                  [&](const Context& c) { return next_->CheckHealth(c, req, result); });
  }
  Error CollectMetrics(const Context& ctx, const CollectMetricsRequest& req,
                       std::shared_ptr<CollectMetricsResult>* result) override {
    return Around(ctx, Call{endpoint::kCollectMetrics, req.PluginContext},
                  [&](const Context& c) { return next_->CollectMetrics(c, req, result); });
  }
  Error ConvertObjects(const Context& ctx, const ConversionRequest& req,
                       std::shared_ptr<ConversionResponse>* resp) override {
    return Around(ctx, Call{endpoint::kConvertObjects, req.PluginContext},
                  [&](const Context& c) { return next_->ConvertObjects(c, req, resp); });
  }
  Error MutateAdmission(const Context& ctx, const AdmissionRequest& req,
                        std::shared_ptr<MutationResponse>* resp) override {
    return Around(ctx, Call{endpoint::kMutateAdmission, req.PluginContext},
                  [&](const Context& c) { return next_->MutateAdmission(c, req, resp); });
  }
  Error ValidateAdmission(const Context& ctx, const AdmissionRequest& req,
                          std::shared_ptr<ValidationResponse>* resp) override {
    return Around(ctx, Call{endpoint::kValidateAdmission, req.PluginContext},
                  [&](const Context& c) { return next_->ValidateAdmission(c, req, resp); });
  }
  Error PublishStream(const Context& ctx, const PublishStreamRequest& req,
                      std::shared_ptr<PublishStreamResponse>* resp) override {
    return Around(ctx, Call{endpoint::kPublishStream, req.PluginContext},
                  [&](const Context& c) { return next_->PublishStream(c, req, resp); });
  }
  Error QueryData(const Context& ctx, const QueryDataRequest& req,
                  std::shared_ptr<QueryDataResponse>* resp) override {
    // Passing resp here is what lets Around inspect and change per-query results; the other
    // operations leave query_response null.
    return Around(ctx, Call{endpoint::kQueryData, req.PluginContext, resp},
                  [&](const Context& c) { return next_->QueryData(c, req, resp); });
  }
  Error RunStream(const Context& ctx, const RunStreamRequest& req, StreamSender& sender) override {
    return Around(ctx, Call{endpoint::kRunStream, req.PluginContext},
                  [&](const Context& c) { return next_->RunStream(c, req, sender); });
  }
  Error SubscribeStream(const Context& ctx, const SubscribeStreamRequest& req,
                        std::shared_ptr<SubscribeStreamResponse>* resp) override {
    return Around(ctx, Call{endpoint::kSubscribeStream, req.PluginContext},
                  [&](const Context& c) { return next_->SubscribeStream(c, req, resp); });
  }

 protected:
  // Implementations run next with ctx or a context derived from it, and their return value becomes
  // the result of the operation. Code before next sees the request on its way in; code after it
  // sees the outcome.
  virtual Error Around(const Context& ctx, const Call& call, const Next& next) = 0;
};

// Returns a factory that builds a new M around the next handler each time it is applied. M needs a
// constructor taking that handler, which the classes here inherit from BaseHandler.
template <typename M>
HandlerMiddleware Make() {
  return [](std::shared_ptr<Handler> next) -> Result<std::shared_ptr<Handler>> {
    return std::shared_ptr<Handler>(std::make_shared<M>(std::move(next)));
  };
}

// Returns null both when the context has no gRPC metadata and when the key is missing. The pointer
// refers to data owned by the context, so use it while ctx is alive. Callers pass lower-case keys,
// the form gRPC metadata keys take.
const std::vector<std::string>* Metadata(const Context& ctx, const std::string& key) {
  const GrpcMetadata* md = ctx.Value(GrpcMetadataKey());
  if (!md) return nullptr;
  auto it = md->find(key);
  return it == md->end() ? nullptr : &it->second;
}

// Puts the tenant from the incoming metadata into the context for the handlers further in. Only
// the first value counts; when it is missing or empty, the context passes through unchanged.
class TenantID final : public AroundMiddleware {
 public:
  using AroundMiddleware::AroundMiddleware;

 protected:
  Error Around(const Context& ctx, const Call&, const Next& next) override {
    const auto* values = Metadata(ctx, "tenantid");
    if (values && !values->empty() && !values->front().empty()) {
      return next(WithTenantID(ctx, values->front()));
    }
    return next(ctx);
  }
};

// Collects attributes that describe the call and stores them in the context, where a logger
// obtained with FromContext further down the chain picks them up.
class ContextualLogger final : public AroundMiddleware {
 public:
  using AroundMiddleware::AroundMiddleware;

 protected:
  Error Around(const Context& ctx, const Call& call, const Next& next) override {
    // Args is a flat list in which keys and values alternate, so each insertion below adds whole
    // pairs.
    log::Args attrs = log::MakeArgs("pluginId", call.pc.PluginID, "pluginVersion",
                                    call.pc.PluginVersion);
    // The name comes from the context rather than from call.endpoint, and the attribute is left
    // out when nothing further out has set it.
    std::string ep = EndpointFromContext(ctx);
    if (!ep.empty()) attrs.insert(attrs.end(), {std::string("endpoint"), ep});
    tracing::SpanContext sc = tracing::SpanContextFromContext(ctx);
    // Present only if ctx already carries a valid span when this middleware runs; a span started
    // further in comes too late.
    if (sc.IsValid()) attrs.insert(attrs.end(), {std::string("traceId"), sc.TraceIDHex()});
    if (const auto& ds = call.pc.DataSourceInstanceSettings) {
      attrs.insert(attrs.end(), {std::string("dsName"), ds->Name, std::string("dsUid"), ds->UID});
      // The user name is added within the data source branch, so a call with a user but no data
      // source settings gets no "uname".
      if (call.pc.User) attrs.insert(attrs.end(), {std::string("uname"), call.pc.User->Name});
    }
    if (const auto* params = Metadata(ctx, "loggerparamsctxmetadata")) {
      for (const std::string& p : *params) {
        // Callers may pass extra attributes as "key:::value". "a:::b" adds the pair a, b; "a:::"
        // has an empty value and "a:::b:::c" splits into three parts, so both are skipped without
        // an error.
        std::vector<std::string> kv = absl::StrSplit(absl::string_view(p.data(), p.size()), ":::");
        if (kv.size() != 2 || kv[0].empty() || kv[1].empty()) continue;
        attrs.insert(attrs.end(), {kv[0], kv[1]});
      }
    }
    return next(log::WithContextualAttributes(ctx, attrs));
  }
};

// Wraps the rest of the chain in one internal span named after the endpoint and records the
// outcome on it.
class Tracing final : public AroundMiddleware {
 public:
  using AroundMiddleware::AroundMiddleware;

 protected:
  Error Around(const Context& ctx, const Call& call, const Next& next) override {
    auto [span_ctx, span] = tracing::DefaultTracer()->Start(
        ctx, std::string("sdk.") + call.endpoint, tracing::SpanKind::kInternal, {});
    // Attributes are only built for spans that record them.
    const bool recording = span->IsRecording();
    if (recording) {
      span->SetAttribute("plugin_id", call.pc.PluginID);
      span->SetAttribute("org_id", call.pc.OrgID);
      if (const auto& ds = call.pc.DataSourceInstanceSettings) {
        span->SetAttribute("datasource_name", ds->Name);
        span->SetAttribute("datasource_uid", ds->UID);
      }
      if (call.pc.User) span->SetAttribute("user", call.pc.User->Name);
    }
    // Passing span_ctx rather than ctx makes spans started further in children of this one.
    Error err = next(span_ctx);
    if (recording) {
      // Status and source are known only after next has returned. The source is read from the
      // context because ErrorSourceMw, running further in, records it there.
      span->SetAttribute("request_status", std::string(RequestStatusText(call.Status(err))));
      span->SetAttribute("status_source", ErrorSourceFromContext(span_ctx).String());
    }
    // Depends on err alone: a query with failed parts but no overall error does not get the error
    // status here, though request_status is still worked out from the response.
    if (err) {
      span->SetStatusError(err.Text());
      span->RecordError(err);
    }
    // The span is ended after the last attribute and the error have been put on it.
    span->End();
    return err;
  }
};

// Builds the counter on first use; initialization of a function-local static is thread-safe. The
// pointer is never freed, so the counter stays usable while the process shuts down.
metrics::CounterVec& RequestCounter() {
  static const std::shared_ptr<metrics::CounterVec>* c = [] {
    metrics::CounterOpts o;
    o.namespace_name = "tavolin";
    o.subsystem = "plugin";
    o.name = "request_total";
    o.help = "The total amount of plugin requests";
    auto vec = metrics::NewCounterVec(o, {"endpoint", "status", "status_source"});
    auto r = metrics::DefaultRegistry().RegisterOrReuse(vec);
    // If registration fails, the unregistered vector is used, so requests are still counted
    // without the failure reaching callers, but the registry does not know that counter.
    return new std::shared_ptr<metrics::CounterVec>(r.ok() ? *r : vec);
  }();
  return **c;
}

class Metrics final : public AroundMiddleware {
 public:
  using AroundMiddleware::AroundMiddleware;

 protected:
  Error Around(const Context& ctx, const Call& call, const Next& next) override {
    Error err = next(ctx);
    // Label values go by position and must keep the order given in RequestCounter: endpoint,
    // status, status_source. Counting happens after next, so a request still running is not
    // included.
    RequestCounter()
        .WithLabelValues({call.endpoint, RequestStatusText(call.Status(err)),
                          ErrorSourceFromContext(ctx).String()})
        .Inc();
    return err;
  }
};

// Logs the start and end of a request. The logger is taken from the context, so attributes added
// by middlewares further out appear in these records.
class Logger final : public AroundMiddleware {
 public:
  using AroundMiddleware::AroundMiddleware;

 protected:
  Error Around(const Context& ctx, const Call& call, const Next& next) override {
    auto logger = log::DefaultLogger()->FromContext(ctx);
    logger->Debug("Plugin Request Started");
    // The steady clock is immune to changes of the system time, which could otherwise make the
    // duration wrong or negative.
    auto start = std::chrono::steady_clock::now();
    Error err = next(ctx);
    // A query that reports success but leaves its slot empty is turned into an error. This happens
    // before the status is computed, and the new error is also returned, so middlewares further
    // out see the failure as well.
    if (call.query_response && !err && !*call.query_response) {
      err = Error::New("both response and error are nil, but one must be provided");
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    RequestStatus status = call.Status(err);
    if (call.query_response && *call.query_response) {
      // Logs failed queries one by one, because err may be empty when only some of them failed:
      // with A fine and B failed, one record for B precedes the completion record.
      for (const auto& [ref_id, dr] : (*call.query_response)->Responses) {
        if (!dr.Error) continue;
        logger->Error("Partial data response error", "refID", ref_id, "status",
                      dr.Status.value(), "error", dr.Error, "statusSource",
                      dr.ErrorSource.String());
      }
    }
    log::Args args = log::MakeArgs(
        "status", RequestStatusText(status), "duration",
        FormatDurationNanos(
            std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()));
    if (err) args.insert(args.end(), {std::string("error"), err});
    args.insert(args.end(), {std::string("statusSource"), ErrorSourceFromContext(ctx).String()});
    // Only the status kError raises the level. With another status the record stays at info,
    // whether or not an error is attached.
    logger->Log(status == RequestStatus::kError ? log::Level::kError : log::Level::kInfo,
                "Plugin Request Completed", std::move(args));
    return err;
  }
};

// Adds every forwarded header that the outgoing request does not already carry, on clients built
// with header forwarding switched on.
httpclient::Middleware ForwardedHeadersClientMiddleware(HttpHeader headers) {
  httpclient::Middleware m;
  m.name = "forwarded-headers";
  // Both lambdas hold their own copies of the headers, as they run after this function has
  // returned.
  m.create_with_options = [headers = std::move(headers)](const httpclient::Options& opts,
                                                         httpclient::RoundTripper next) {
    // Without the option the next round tripper is returned as it is, so such clients do no extra
    // work per request.
    if (!opts.ForwardHTTPHeaders) return next;
    return httpclient::RoundTripper([headers, next](httpclient::Request& req) {
      for (const auto& [name, values] : headers.map()) {
        // Tested once per name, before its values are added. Inside the inner loop the test would
        // find the first value just added and drop the rest of a multi-value header.
        if (req.header.Has(name)) continue;
        for (const auto& v : values) req.header.Add(name, v);
      }
      return next(req);
    });
  };
  return m;
}

// Uses Set, so a FromAlert header already on the request is replaced, unlike the forwarded
// headers, which give way to existing ones. It also applies without regard to the client's
// ForwardHTTPHeaders option.
httpclient::Middleware AlertClientMiddleware(std::string value) {
  return httpclient::Middleware{
      "forward-alert", [value = std::move(value)](httpclient::RoundTripper next) {
        return httpclient::RoundTripper([value, next](httpclient::Request& req) {
          req.header.Set("FromAlert", value);
          return next(req);
        });
      }};
}

// Hands incoming headers on to outgoing HTTP requests for queries, health checks and resource
// calls; the remaining operations are not overridden. Nothing is sent here: the headers travel as
// a client middleware inside the context, so the code making the request must use the context it
// was given.
class ForwardHeaders final : public BaseHandler {
 public:
  using BaseHandler::BaseHandler;
  Error QueryData(const Context& ctx, const QueryDataRequest& req,
                  std::shared_ptr<QueryDataResponse>* resp) override {
    return next_->QueryData(With(ctx, GetHTTPHeaders(req.Headers)), req, resp);
  }
  Error CheckHealth(const Context& ctx, const CheckHealthRequest& req,
                    std::shared_ptr<CheckHealthResult>* result) override {
    return next_->CheckHealth(With(ctx, GetHTTPHeaders(req.Headers)), req, result);
  }
  Error CallResource(const Context& ctx, const CallResourceRequest& req,
                     const CallResourceResponseSender& sender) override {
    return next_->CallResource(With(ctx, req.GetHTTPHeaders()), req, sender);
  }

 private:
  static Context With(const Context& ctx, HttpHeader headers) {
    // With nothing to forward, the context is passed on without an extra middleware.
    if (headers.empty()) return ctx;
    return httpclient::WithContextualMiddleware(
        ctx, {ForwardedHeadersClientMiddleware(std::move(headers))});
  }
};

// Passes the FromAlert header on to outgoing requests by the same route as ForwardHeaders, through
// a client middleware in the context.
class ForwardAlert final : public BaseHandler {
 public:
  using BaseHandler::BaseHandler;
  Error QueryData(const Context& ctx, const QueryDataRequest& req,
                  std::shared_ptr<QueryDataResponse>* resp) override {
    return next_->QueryData(With(ctx, MapValue(req.Headers)), req, resp);
  }
  Error CheckHealth(const Context& ctx, const CheckHealthRequest& req,
                    std::shared_ptr<CheckHealthResult>* result) override {
    return next_->CheckHealth(With(ctx, MapValue(req.Headers)), req, result);
  }
  Error CallResource(const Context& ctx, const CallResourceRequest& req,
                     const CallResourceResponseSender& sender) override {
    std::string value;
    // Resource calls carry a list of values per header, unlike the single strings of the other two
    // requests. The list may be empty, so that is checked before front(); only the first value is
    // forwarded.
    if (auto it = req.Headers.find("FromAlert"); it != req.Headers.end() && !it->second.empty()) {
      value = it->second.front();
    }
    return next_->CallResource(With(ctx, value), req, sender);
  }

 private:
  static std::string MapValue(const HeaderMap& m) {
    auto it = m.find("FromAlert");
    return it == m.end() ? std::string() : it->second;
  }
  static Context With(const Context& ctx, std::string value) {
    // A missing header and an empty one are treated alike: neither adds a middleware.
    if (value.empty()) return ctx;
    return httpclient::WithContextualMiddleware(ctx, {AlertClientMiddleware(std::move(value))});
  }
};

// On request, records the HTTP traffic of a query and returns it as an extra entry in the query
// response. Only QueryData is overridden.
class HTTPCapture final : public BaseHandler {
 public:
  using BaseHandler::BaseHandler;
  Error QueryData(const Context& ctx, const QueryDataRequest& req,
                  std::shared_ptr<QueryDataResponse>* resp) override {
    auto it = req.Headers.find("X-Tavolin-HAR-Capture");
    // The value must be exactly "true"; "True" or "1" leaves the query uncaptured.
    if (it == req.Headers.end() || it->second != "true") return next_->QueryData(ctx, req, resp);
    std::shared_ptr<harcapture::Recorder> recorder = harcapture::NewRecorder();
    if (!recorder) return next_->QueryData(ctx, req, resp);
    // The recorder sees requests made with context c, so c and not ctx has to go down the chain.
    Context c = httpclient::WithContextualMiddleware(ctx, {recorder->ClientMiddleware()});
    Error err = next_->QueryData(c, req, resp);
    // Without recorded traffic, or if serializing it fails below, the query's own result and error
    // are returned unchanged.
    if (recorder->Len() == 0) return err;
    auto har = recorder->ToHARString();
    if (!har.ok()) return err;
    // A failed query may have left no response, and the capture entry needs one to live in.
    if (!*resp) *resp = std::make_shared<QueryDataResponse>();
    // For a data source with UID "abc" the entry is stored under "__har__abc"; without data source
    // settings it is plain "__har__".
    std::string ref_id = "__har__";
    if (const auto& ds = req.PluginContext.DataSourceInstanceSettings) ref_id += ds->UID;
    auto& responses = (*resp)->Responses;
    // Assigning to an existing key would replace the plugin's data, so on a clash the capture is
    // given up and the original error is returned.
    if (responses.count(ref_id)) {
      log::DefaultLogger()->FromContext(ctx)->Warn(
          "HAR capture: reserved refID already used by the plugin response; skipping capture "
          "frame to avoid overwriting real data",
          "refID", ref_id);
      return err;
    }
    JsonWriter w;
    // The capture is stored as a JSON string, not as a nested object, so a reader has to parse it
    // a second time. "queryError" is present only when the query failed.
    w.BeginObject().Key("har").String(*har);
    if (err) w.Key("queryError").String(err.Text());
    w.EndObject();
    data::FrameMeta meta;
    meta.custom = data::RawJSON{w.Take()};
    auto frame = std::make_shared<data::Frame>(ref_id);
    frame->SetMeta(std::move(meta));
    DataResponse dr;
    dr.Frames.push_back(frame);
    dr.Error = err;
    responses[ref_id] = std::move(dr);
    // Reports success even if the query failed: the error now travels in the capture entry's Error
    // and in "queryError". Callers must look at the entries to notice the failure.
    return Error();
  }
};

// Decides whether a failure is to be blamed on a downstream service or on the plugin. It completes
// the failed entries of a query response and records a downstream verdict through the context,
// where the tracing, metrics and logging middlewares read it.
class ErrorSourceMw final : public AroundMiddleware {
 public:
  using AroundMiddleware::AroundMiddleware;

 protected:
  Error Around(const Context& ctx, const Call& call, const Next& next) override {
    Error err = next(ctx);
    if (err) {
      if (IsDownstreamError(err)) {
        // WithSource hands back only an error, not a new context. If it fails, both errors are
        // returned together so that the original cause is not lost.
        if (Error set = WithSource(ctx, ErrorSource::Downstream())) {
          return Error::WithCauses("failed to set downstream error source: " + set.Text() + ": " +
                                       err.Text(),
                                   {set, err});
        }
      }
      return err;
    }
    if (!call.query_response || !*call.query_response) return err;
    bool any = false, all_downstream = true;
    // Iterates by reference because the source and status are written back into the response.
    for (auto& [ref_id, dr] : (*call.query_response)->Responses) {
      if (!dr.Error) continue;
      // A source or status that the plugin has set is kept; only missing ones are derived from the
      // error.
      if (!dr.ErrorSource.IsValid()) {
        dr.ErrorSource =
            IsDownstreamError(dr.Error) ? ErrorSource::Downstream() : ErrorSource::Plugin();
      }
      if (!dr.Status.IsValid()) dr.Status = StatusFromError(dr.Error);
      any = true;
      if (!(dr.ErrorSource == ErrorSource::Downstream())) all_downstream = false;
    }
    // The request counts as downstream only if at least one entry failed and all failures are
    // downstream. Downstream A with healthy B qualifies; downstream A with plugin error B does
    // not. Without the "any" test, a response free of errors would qualify too, since
    // all_downstream starts as true.
    if (any && all_downstream) {
      if (Error set = WithSource(ctx, ErrorSource::Downstream())) {
        // Reached when the call itself had no error, so a failure to record the source turns it
        // into a failed call.
        return Wrap(set, "failed to set downstream status source");
      }
    }
    return err;
  }
};

}  // namespace

// The order in which these are chained matters. ContextualLogger has to wrap Logger for its
// attributes to show up in Logger's records, and ErrorSource has to run inside Tracing, Metrics
// and Logger, which read the source from the context after next returns.
HandlerMiddleware TenantIDMiddleware() { return Make<TenantID>(); }
HandlerMiddleware ContextualLoggerMiddleware() { return Make<ContextualLogger>(); }
HandlerMiddleware TracingMiddleware() { return Make<Tracing>(); }
HandlerMiddleware MetricsMiddleware() { return Make<Metrics>(); }
HandlerMiddleware LoggerMiddleware() { return Make<Logger>(); }
HandlerMiddleware ForwardHeadersMiddleware() { return Make<ForwardHeaders>(); }
HandlerMiddleware ForwardAlertMiddleware() { return Make<ForwardAlert>(); }
HandlerMiddleware HTTPCaptureMiddleware() { return Make<HTTPCapture>(); }
HandlerMiddleware ErrorSourceMiddleware() { return Make<ErrorSourceMw>(); }

}  // namespace tv::backend
