// The default client middlewares and the outgoing request metrics.
//
// Default order, outermost first: "Tracing", "datasource_metrics", "BasicAuth", "CustomHeaders",
// "UserAgent", "contextual-middleware", "ErrorSource", "response-limit". Middlewares keep no
// per-client mutable state besides the metrics; they are safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "sdk/backend/httpclient/middleware.h"
#include "sdk/metrics/metrics.h"

namespace tv::httpclient {

std::vector<Middleware> DefaultMiddlewares();

// One client span "HTTP Outgoing Request" per request, with the options' labels as attributes
// and the trace context injected into the request headers.
Middleware TracingMiddleware();
// Request metrics, when the options' labels hold a usable "datasource_type". The method label is
// the request method in lower case; the code label the status code ("200").
Middleware DataSourceMetricMiddleware();
// Basic authentication from the options unless the request has an Authorization header.
Middleware BasicAuthenticationMiddleware();
// The options' headers ("Host" sets the request's host).
Middleware CustomHeadersMiddleware();
// "Tavolin/<version> (<os>; <arch>) <pluginID>/<pluginVersion>" unless the request has one.
Middleware UserAgentMiddleware();
// The middlewares carried by the request context, chained in front of the rest.
Middleware ContextualMiddlewareChain();
// Marks downstream HTTP errors (IsDownstreamHTTPError) downstream.
Middleware ErrorSourceMiddleware();
// Limits response bodies: the context override, the host configuration's response limit,
// TV_DATAPROXY_RESPONSE_LIMIT (read now), else limit (0: none). Reading past the limit fails with
// "error: http: response body too large, response limit is set to: N".
Middleware ResponseLimitMiddleware(int64_t limit = 0);

// The error wrapped by a body that exceeds its limit: "http: response body too large".
const Error& ErrResponseBodyTooLarge();
// A per-request response limit override (positive values only take effect).
Context WithResponseLimit(const Context& ctx, int64_t limit);
int64_t ResponseLimitFromContext(const Context& ctx);

// Wraps body so that reading more than limit bytes fails (see ResponseLimitMiddleware); on_exceed
// runs once, at the first failing read.
std::shared_ptr<Body> MaxBytesBody(std::shared_ptr<Body> body, int64_t limit,
                                   std::function<void()> on_exceed);

// The response limit in force for a request made with ctx: the context override, the host
// configuration's response limit, TV_DATAPROXY_RESPONSE_LIMIT, else fallback (0: none).
int64_t ResponseLimit(const Context& ctx, int64_t fallback);
// Reads the whole body of resp and closes it, failing with ErrResponseBodyTooLarge in the chain
// once more than max bytes arrive (max < 1: no limit). An announced Content-Length above max fails
// before anything is read, so an endless or oversized answer never fills the memory.
Result<std::string> ReadBodyAtMost(Response& resp, int64_t max);

// The outgoing request metrics, registered in the default registry when the library loads.
struct OutgoingMetrics {
  std::shared_ptr<metrics::CounterVec> request_total;
  std::shared_ptr<metrics::HistogramVec> request_duration;
  std::shared_ptr<metrics::HistogramVec> response_size_histogram;
  std::shared_ptr<metrics::GaugeVec> response_size;
  std::shared_ptr<metrics::GaugeVec> in_flight;
};
const OutgoingMetrics& GetOutgoingMetrics();

// The label-value form of a data source name or type: ASCII letters and "_" remain, digits remain
// except first, a blank becomes "_", everything else is dropped. Empty or nothing left is an
// error.
Result<std::string> SanitizeLabelName(std::string_view name);

}  // namespace tv::httpclient
