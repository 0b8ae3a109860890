// The default handler middlewares, built over the HTTP client, HTTP capture, tracing and metrics.
#pragma once

#include "sdk/backend/middleware.h"

namespace tv::backend {

// The nine default middlewares, outermost first: tenant, contextual logger, tracing, metrics,
// logger, header forwarding, alert forwarding, HTTP capture, error source.
HandlerMiddleware TenantIDMiddleware();
HandlerMiddleware ContextualLoggerMiddleware();
HandlerMiddleware TracingMiddleware();
HandlerMiddleware MetricsMiddleware();
HandlerMiddleware LoggerMiddleware();
HandlerMiddleware ForwardHeadersMiddleware();
HandlerMiddleware ForwardAlertMiddleware();
HandlerMiddleware HTTPCaptureMiddleware();
HandlerMiddleware ErrorSourceMiddleware();

}  // namespace tv::backend
