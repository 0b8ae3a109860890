/*
 * Builds the layers an outgoing request passes through and the metrics they feed. Each factory
 * returns a Middleware whose function runs while a client is built; it copies what it needs from
 * the options, or returns next itself when there is nothing to do. The lambda it returns runs per
 * request, around the call to next. Size counting and limiting happen later, because they wrap the
 * response body and act as the caller reads it. In the default order the counter wraps the
 * limiter, so it counts bytes the limiter let through.
 */
#include "sdk/backend/httpclient/middlewares.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "absl/strings/ascii.h"
#include "core/base64.h"
#include "core/text.h"
#include "sdk/backend/backend.h"
#include "sdk/backend/config_from_context.h"
#include "sdk/backend/httpclient/options.h"
#include "sdk/backend/httpclient/proxy.h"
#include "sdk/backend/httpclient/transport.h"
#include "sdk/backend/middleware.h"
#include "sdk/buildinfo/buildinfo.h"
#include "sdk/config/config.h"
#include "sdk/errorsource/errorsource.h"
#include "sdk/log/log.h"
#include "sdk/metrics/registry.h"
#include "sdk/tracing/tracing.h"

namespace tv::httpclient {

namespace {

// Sets only create_with_options, the variant CreateMiddleware tries first, so even factories that
// ignore the options share one signature.
Middleware Named(std::string name,
                 std::function<RoundTripper(const Options& opts, RoundTripper next)> f) {
  Middleware m;
  m.name = std::move(name);
  m.create_with_options = std::move(f);
  return m;
}

// Counts the bytes read from a body and reports the total once, when it is closed (or dropped).
class CountingBody final : public Body {
 public:
  CountingBody(std::shared_ptr<Body> inner, std::function<void(int64_t)> on_close)
      : inner_(std::move(inner)), on_close_(std::move(on_close)) {}
  ~CountingBody() override { Report(); }

  Result<size_t> Read(char* buf, size_t n) override {
    auto r = inner_->Read(buf, n);
    // A failed read adds nothing, so the total is what the reader received, not what the server
    // announced.
    if (r.ok()) read_ += static_cast<int64_t>(*r);
    return r;
  }
  void Close() override {
    inner_->Close();
    Report();
  }

 private:
  void Report() {
    // Close may run more than once and the destructor follows it; the flag keeps one response from
    // being observed twice.
    if (reported_) return;
    reported_ = true;
    on_close_(read_);
  }
  std::shared_ptr<Body> inner_;
  std::function<void(int64_t)> on_close_;
  int64_t read_ = 0;
  bool reported_ = false;
};

// "error: http: response body too large, response limit is set to: N".
Error TooLarge(int64_t limit) {
  // The shared error is both part of the text and the cause, so callers can match it in the chain
  // whatever the limit in the message.
  return Error::WithCauses(absl::StrFormat("error: %s, response limit is set to: %d",
                                           ErrResponseBodyTooLarge().Text(), limit),
                           {ErrResponseBodyTooLarge()});
}

// Hands out at most limit_ bytes, then checks whether the stream really goes on. With a limit of
// 5, a 5-byte body ends normally, while a 6-byte body yields 5 bytes and fails on the next read.
class MaxBytesBodyImpl final : public Body {
 public:
  MaxBytesBodyImpl(std::shared_ptr<Body> inner, int64_t limit, std::function<void()> on_exceed)
      : inner_(std::move(inner)), remaining_(limit), limit_(limit),
        on_exceed_(std::move(on_exceed)) {}

  Result<size_t> Read(char* buf, size_t n) override {
    // The failure is sticky: later reads return the same error without touching inner_ or running
    // on_exceed_ again.
    if (err_) return err_;
    // Must come before the probe below, which would otherwise consume a byte for a caller that
    // asked for none.
    if (n == 0) return size_t{0};
    if (remaining_ > 0) {
      // Asking for no more than remaining_ keeps it from going below zero.
      size_t want = std::min<size_t>(n, static_cast<size_t>(remaining_));
      auto r = inner_->Read(buf, want);
      if (r.ok()) remaining_ -= static_cast<int64_t>(*r);
      return r;
    }
    // At the limit: any further byte exceeds it.
    char probe;
    // Reading one byte is the only way to tell a body of exactly limit_ bytes from a longer one.
    // The byte is never handed on, since its arrival already means failure.
    auto r = inner_->Read(&probe, 1);
    if (!r.ok()) return r;
    if (*r == 0) return size_t{0};
    err_ = TooLarge(limit_);
    if (on_exceed_) on_exceed_();
    return err_;
  }
  void Close() override { inner_->Close(); }

 private:
  std::shared_ptr<Body> inner_;
  int64_t remaining_;
  int64_t limit_;
  std::function<void()> on_exceed_;
  Error err_;
};

const ContextKey<int64_t>& ResponseLimitKey() {
  static const auto* k = new ContextKey<int64_t>();
  return *k;
}

std::string LowerMethod(const std::string& m) { return absl::AsciiStrToLower(m); }

}  // namespace

// ---------------------------------------------------------------------------------------------

const Error& ErrResponseBodyTooLarge() {
  static const Error* e = new Error(Error::New("http: response body too large"));
  return *e;
}

Context WithResponseLimit(const Context& ctx, int64_t limit) {
  return ctx.WithValue(ResponseLimitKey(), limit);
}

int64_t ResponseLimitFromContext(const Context& ctx) {
  const int64_t* v = ctx.Value(ResponseLimitKey());
  // 0 stands for no override, which ResolveResponseLimit treats like any other non-positive value.
  return v ? *v : 0;
}

std::shared_ptr<Body> MaxBytesBody(std::shared_ptr<Body> body, int64_t limit,
                                   std::function<void()> on_exceed) {
  return std::make_shared<MaxBytesBodyImpl>(std::move(body), limit, std::move(on_exceed));
}

namespace {

// An unset, unparsable or non-positive variable gives 0, so the next source in line decides.
int64_t EnvResponseLimit() {
  if (const char* v = std::getenv("TV_DATAPROXY_RESPONSE_LIMIT")) {
    if (auto n = config::ParseInt64(v); n && *n > 0) return *n;
  }
  return 0;
}

// The first positive value wins; it is not the smallest that counts. With no override, no
// configured limit, env_limit 1000 and fallback 500, the result is 1000. A result below 1 means no
// limit.
int64_t ResolveResponseLimit(const Context& ctx, int64_t env_limit, int64_t fallback) {
  int64_t max = ResponseLimitFromContext(ctx);
  if (max <= 0) max = config::FromContext(ctx).ResponseLimit();
  if (max <= 0) max = env_limit;
  if (max <= 0) max = fallback;
  return max;
}

}  // namespace

int64_t ResponseLimit(const Context& ctx, int64_t fallback) {
  return ResolveResponseLimit(ctx, EnvResponseLimit(), fallback);
}

Result<std::string> ReadBodyAtMost(Response& resp, int64_t max) {
  if (!resp.body) return std::string();
  // Without a limit the plain read is enough, and ReadBody closes the body itself.
  if (max < 1) return resp.ReadBody();
  // An unknown length is -1 and passes this test, so the counted read below has to catch an
  // oversized body. With max 100, an announced 250 fails here, while an unannounced body fails
  // when its 101st byte arrives.
  if (resp.content_length > max) {
    resp.body->Close();
    return TooLarge(max);
  }
  MaxBytesBodyImpl limited(resp.body, max, nullptr);
  auto all =
      ReadAll(limited, resp.content_length > 0 ? static_cast<size_t>(resp.content_length) : 0);
  // Runs after failed reads as well, so the body is closed on each path.
  resp.body->Close();
  return all;
}

Result<std::string> SanitizeLabelName(std::string_view name) {
  if (name.empty()) return Errorf("label name cannot be empty: %s", std::string(name));
  std::string out;
  for (char c : name) {
    bool letter = absl::ascii_isalpha(static_cast<unsigned char>(c)) || c == '_';
    bool digit = absl::ascii_isdigit(static_cast<unsigned char>(c));
    // Digits are kept only once something precedes them: "2my db-1" becomes "my_db1", losing the
    // leading 2 and the dash. A leading blank counts as a character, so " 1" becomes "_1".
    if (letter || (digit && !out.empty())) {
      out += c;
    } else if (c == ' ') {
      out += '_';
    }
  }
  if (out.empty()) return Errorf("label name only contains invalid chars: %s", Quote(name));
  return out;
}

const OutgoingMetrics& GetOutgoingMetrics() {
  // The static initializer runs once even with concurrent first calls, so the families are
  // registered a single time. The object is never freed and stays usable during program exit.
  static const OutgoingMetrics* m = [] {
    auto* out = new OutgoingMetrics();
    // WithLabelValues takes values by position, so this order and the one in size_labels must
    // match the lists in DataSourceMetricMiddleware.
    std::vector<std::string> labels = {"datasource_type", "code", "method",
                                       "secure_socks_ds_proxy_enabled", "endpoint"};
    std::vector<std::string> size_labels = {"datasource_type", "secure_socks_ds_proxy_enabled",
                                            "endpoint"};
    out->request_total = metrics::NewCounterVec(
        {"plugins", "", "datasource_request_total",
         "A counter for outgoing requests for an external data source", {}},
        labels);
    metrics::HistogramOpts dur;
    dur.namespace_name = "plugins";
    dur.name = "datasource_request_duration_seconds";
    dur.help = "histogram of durations of outgoing external data source requests sent from Tavolin";
    dur.buckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 25, 50, 100};
    out->request_duration = metrics::NewHistogramVec(dur, labels);
    metrics::HistogramOpts size;
    size.namespace_name = "plugins";
    size.name = "datasource_response_size_bytes";
    size.help = "histogram of external data source response sizes returned to Tavolin";
    // Bounds double from 128 bytes; the 27th is 128 * 2^26, or 8 GiB.
    size.buckets = metrics::ExponentialBuckets(128, 2, 27);
    size.native_histogram_bucket_factor = 1.1;
    size.native_histogram_max_bucket_number = 100;
    size.native_histogram_min_reset_duration = absl::Hours(1);
    out->response_size_histogram = metrics::NewHistogramVec(size, size_labels);
    out->response_size = metrics::NewGaugeVec(
        {"plugins", "", "datasource_response_size",
         "gauge of data source response sizes returned to Tavolin in bytes", {}},
        size_labels);
    out->in_flight = metrics::NewGaugeVec(
        {"plugins", "", "datasource_request_in_flight",
         "A gauge of outgoing external data source requests currently being sent by Tavolin", {}},
        size_labels);
    metrics::DefaultRegistry().MustRegister({out->request_total, out->request_duration,
                                             out->response_size_histogram, out->response_size,
                                             out->in_flight});
    return out;
  }();
  return *m;
}

namespace {
// Registered when the library is loaded, so that the families exist before the first request.
[[maybe_unused]] const bool kMetricsRegistered = (GetOutgoingMetrics(), true);
}  // namespace

// ---------------------------------------------------------------------------------------------
// The middlewares.

Middleware TracingMiddleware() {
  return Named("Tracing", [](const Options& opts, RoundTripper next) -> RoundTripper {
    // Labels are copied while the client is built, as the lambda outlives the opts reference;
    // later changes to the options do not reach the spans.
    tracing::Attributes attrs;
    for (const auto& [k, v] : opts.Labels) attrs.emplace_back(k, v);
    return [attrs, next = std::move(next)](Request& req) -> Result<std::shared_ptr<Response>> {
      auto tracer = tracing::DefaultTracer();
      auto [ctx, span] =
          tracer->Start(req.ctx, "HTTP Outgoing Request", tracing::SpanKind::kClient, attrs);
      // The inner layers and the transport must see the context that holds the new span, so it
      // replaces the request's own before next runs.
      req.ctx = ctx;
      tracing::Carrier carrier;
      tracing::GetPropagator()->Inject(ctx, &carrier);
      for (const auto& [name, values] : carrier) {
        // Removing the name first replaces trace headers the caller had set instead of sending
        // both.
        req.header.Del(name);
        for (const auto& v : values) req.header.Add(name, v);
      }
      auto res = next(req);
      // Set after next, so the span records the URL as the inner layers left it, with the password
      // masked.
      span->SetAttribute("http.url", RedactURLPassword(req.url));
      span->SetAttribute("http.method", req.method);
      if (!res.ok()) {
        span->SetStatusError("request failed");
        span->RecordError(res.error());
      } else {
        const Response& r = **res;
        if (r.content_length > 0) span->SetAttribute("http.content_length", r.content_length);
        span->SetAttribute("http.status_code", static_cast<int64_t>(r.status));
        // A 404 marks the span as failed, yet the caller still receives it as a successful result
        // with its response.
        if (r.status >= 400) {
          span->SetStatusError("error with HTTP status code " + std::to_string(r.status));
        }
      }
      // The span covers the round trip up to the response, not the time the caller spends reading
      // the body.
      span->End();
      return res;
    };
  });
}

Middleware DataSourceMetricMiddleware() {
  return Named("datasource_metrics", [](const Options& opts, RoundTripper next) -> RoundTripper {
    auto it = opts.Labels.find("datasource_type");
    // Without a usable type there is no wrapper at all, so such clients pay nothing per request.
    if (it == opts.Labels.end()) return next;
    auto type = SanitizeLabelName(it->second);
    if (!type.ok()) {
      log::DefaultLogger()->Error("failed to sanitize datasource type", "error", type.error());
      return next;
    }
    std::string proxy = proxy::New(opts.ProxyOptions)->SecureSocksProxyEnabled() ? "true" : "false";
    return [type = *type, proxy, next = std::move(next)](
               Request& req) -> Result<std::shared_ptr<Response>> {
      const OutgoingMetrics& m = GetOutgoingMetrics();
      std::string endpoint = backend::EndpointFromContext(req.ctx);
      metrics::Gauge& in_flight = m.in_flight->WithLabelValues({type, proxy, endpoint});
      in_flight.Inc();
      auto start = std::chrono::steady_clock::now();
      auto res = next(req);
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // Comes before the error check so that failed requests leave the gauge too. The gauge drops
      // once next returns, even if the body is still to be read.
      in_flight.Dec();
      // Transport errors have no status code for the code label, so they are neither counted nor
      // timed.
      if (!res.ok()) return res;
      Response& r = **res;
      std::string code = std::to_string(r.status);
      std::string method = LowerMethod(req.method);
      m.request_total->WithLabelValues({type, code, method, proxy, endpoint}).Inc();
      m.request_duration->WithLabelValues({type, code, method, proxy, endpoint}).Observe(secs);
      // 101 hands the connection to another protocol, so its body is left unwrapped and no size is
      // reported.
      if (r.status != 101) {
        metrics::Histogram* hist = &m.response_size_histogram->WithLabelValues({type, proxy, endpoint});
        metrics::Gauge* gauge = &m.response_size->WithLabelValues({type, proxy, endpoint});
        // The size is known only when the body is closed or dropped. The histogram gathers each
        // size, while the gauge keeps just the latest one.
        r.body = std::make_shared<CountingBody>(r.body, [hist, gauge](int64_t n) {
          hist->Observe(static_cast<double>(n));
          gauge->Set(static_cast<double>(n));
        });
      }
      return res;
    };
  });
}

Middleware BasicAuthenticationMiddleware() {
  return Named("BasicAuth", [](const Options& opts, RoundTripper next) -> RoundTripper {
    if (!opts.BasicAuth) return next;
    std::string value = "Basic " + Base64Encode(opts.BasicAuth->User + ":" + opts.BasicAuth->Password);
    return [value, next = std::move(next)](Request& req) {
      // In the default order CustomHeaders runs after this, so an Authorization value among the
      // options' headers replaces the one set here.
      if (!req.header.Has("Authorization")) req.header.Set("Authorization", value);
      return next(req);
    };
  });
}

Middleware CustomHeadersMiddleware() {
  return Named("CustomHeaders", [](const Options& opts, RoundTripper next) -> RoundTripper {
    if (opts.Header.empty()) return next;
    HttpHeader headers = opts.Header;
    return [headers, next = std::move(next)](Request& req) {
      for (const auto& [name, values] : headers.map()) {
        // The host travels in its own request field, not in the header map; only the first value
        // is used, and an empty list leaves the host alone.
        if (name == "Host") {
          if (!values.empty()) req.host = values.front();
          continue;
        }
        req.header.Del(name);
        for (const auto& v : values) req.header.Add(name, v);
      }
      return next(req);
    };
  });
}

Middleware UserAgentMiddleware() {
  return Named("UserAgent", [](const Options&, RoundTripper next) -> RoundTripper {
    // Looked up once per client build; the suffix is then fixed for all its requests.
    auto info = buildinfo::GetBuildInfo();
    if (!info.ok()) {
      log::DefaultLogger()->Debug(
          "failed to get plugin build info, HTTP requests will not have a user agent set");
      return next;
    }
    std::string suffix = " " + info->PluginID + "/" + info->Version;
    return [suffix, next = std::move(next)](Request& req) {
      if (!req.header.Has("User-Agent")) {
        useragent::UserAgent ua = backend::UserAgentFromContext(req.ctx);
        // With plugin "p" at version "1.0" and no known agent in the context, the header reads
        // "Tavolin p/1.0".
        req.header.Set("User-Agent", (ua.IsUnknown() ? std::string("Tavolin") : ua.String()) + suffix);
      }
      return next(req);
    };
  });
}

Middleware ContextualMiddlewareChain() {
  return Named("contextual-middleware", [](const Options& opts, RoundTripper next) -> RoundTripper {
    // One copy of the options, shared by copies of the lambda, because opts is only a reference
    // and requests come after the build.
    auto shared_opts = std::make_shared<const Options>(opts);
    return [shared_opts, next = std::move(next)](Request& req) {
      std::vector<Middleware> mws = ContextualMiddlewareFromContext(req.ctx);
      if (mws.empty()) return next(req);
      // The list differs per request, so the chain is built anew each time; next is copied, not
      // moved, as later requests need it.
      return Chain(*shared_opts, mws, next)(req);
    };
  });
}

Middleware ErrorSourceMiddleware() {
  return Named("ErrorSource", [](const Options&, RoundTripper next) -> RoundTripper {
    return [next = std::move(next)](Request& req) -> Result<std::shared_ptr<Response>> {
      auto res = next(req);
      // Sees errors of the round trip itself; those met later, while the body is read, do not pass
      // through here.
      if (!res.ok() && IsDownstreamHTTPError(res.error())) {
        return backend::DownstreamError(res.error());
      }
      return res;
    };
  });
}

Middleware ResponseLimitMiddleware(int64_t limit) {
  // Read once when the middleware is made, unlike ResponseLimit, which reads the variable on each
  // call. The context and configuration are still consulted per request.
  int64_t env_limit = EnvResponseLimit();
  return Named(
      "response-limit", [limit, env_limit](const Options&, RoundTripper next) -> RoundTripper {
        return [limit, env_limit,
                next = std::move(next)](Request& req) -> Result<std::shared_ptr<Response>> {
          int64_t max = ResolveResponseLimit(req.ctx, env_limit, limit);
          auto res = next(req);
          if (!res.ok() || max < 1) return res;
          Response& r = **res;
          // After a protocol switch the stream has no natural size, so a byte limit would cut off
          // a working connection.
          if (r.status == 101) return res;
          backend::PluginContext pc = backend::PluginConfigFromContext(req.ctx);
          std::string uid, name;
          if (pc.DataSourceInstanceSettings) {
            uid = pc.DataSourceInstanceSettings->UID;
            name = pc.DataSourceInstanceSettings->Name;
          }
          auto logger = log::DefaultLogger()->FromContext(req.ctx);
          // The callback holds copies, not references to req, since the body may be read after the
          // request is gone.
          r.body = MaxBytesBody(r.body, max, [logger, uid, name, max] {
            logger->Warn("downstream response body exceeded limit", "datasource_uid", uid,
                         "datasource_name", name, "limit_bytes", max);
          });
          return res;
        };
      });
}

std::vector<Middleware> DefaultMiddlewares() {
  // The order matters: CustomHeaders precedes UserAgent, so a configured User-Agent is kept, and
  // contextual layers wrap ErrorSource, so they see errors already marked.
  return {TracingMiddleware(),        DataSourceMetricMiddleware(), BasicAuthenticationMiddleware(),
          CustomHeadersMiddleware(),  UserAgentMiddleware(),        ContextualMiddlewareChain(),
          ErrorSourceMiddleware(),    ResponseLimitMiddleware()};
}

}  // namespace tv::httpclient
