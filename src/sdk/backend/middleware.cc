/*
 * Prepares the context of each incoming call, passes the call to a chain of handlers, and
 * condenses errors into a request status. HandlerFromMiddlewares builds the chain once and puts a
 * MiddlewareHandler in front of it. Each operation of that handler derives a new context with
 * CallContext, so code further down the chain can ask EndpointFromContext or UserAgentFromContext
 * about the current call. The status functions work on returned errors and responses and do not
 * depend on the chain.
 */
#include "sdk/backend/middleware.h"

#include "sdk/backend/config_from_context.h"

namespace tv::backend {

namespace {

// One key object serves both the code that stores the endpoint and the code that reads it. It is
// created on first use and never destroyed, so it stays valid during process shutdown.
const ContextKey<std::string>& EndpointKey() {
  static const auto* k = new ContextKey<std::string>();
  return *k;
}

// The caller's context is not modified; the values are layered onto a derived one. It is passed on
// as a temporary that lives until the chain call returns, so a handler that works on afterwards
// needs its own copy.
Context CallContext(const Context& ctx, const char* endpoint, const PluginContext& pc) {
  Context c = WithErrorSourceHolder(ctx, ErrorSource::Plugin());
  c = c.WithValue(EndpointKey(), std::string(endpoint));
  c = config::WithTavolinCfg(c, pc.TavolinConfig);
  return WithPluginContext(c, pc);
}

}  // namespace

// Empty when the context did not pass through CallContext, for example when a handler is called
// directly.
std::string EndpointFromContext(const Context& ctx) {
  const std::string* e = ctx.Value(EndpointKey());
  return e ? *e : std::string();
}

useragent::UserAgent UserAgentFromContext(const Context& ctx) {
  const PluginContext* pc = ctx.Value(PluginContextKey());
  // Both the plugin context and its user agent may be absent; either case gives the unknown agent,
  // so callers need no check of their own.
  if (pc && pc->UserAgent) return *pc->UserAgent;
  return useragent::UserAgent::Unknown();
}

Error MiddlewareHandler::CallResource(const Context& ctx, const CallResourceRequest& req,
                                      const CallResourceResponseSender& sender) {
  // An absent sender is refused before any context is built, so no middleware ever sees the call.
  if (!sender) return Error::New("sender cannot be nil");
  return chain_->CallResource(CallContext(ctx, endpoint::kCallResource, req.PluginContext), req,
                              sender);
}

Error MiddlewareHandler::CheckHealth(const Context& ctx, const CheckHealthRequest& req,
                                     std::shared_ptr<CheckHealthResult>* result) {
  return chain_->CheckHealth(CallContext(ctx, endpoint::kCheckHealth, req.PluginContext), req,
                             result);
}

Error MiddlewareHandler::CollectMetrics(const Context& ctx, const CollectMetricsRequest& req,
                                        std::shared_ptr<CollectMetricsResult>* result) {
  return chain_->CollectMetrics(CallContext(ctx, endpoint::kCollectMetrics, req.PluginContext),
                                req, result);
}

Error MiddlewareHandler::ConvertObjects(const Context& ctx, const ConversionRequest& req,
                                        std::shared_ptr<ConversionResponse>* resp) {
  return chain_->ConvertObjects(CallContext(ctx, endpoint::kConvertObjects, req.PluginContext),
                                req, resp);
}

Error MiddlewareHandler::MutateAdmission(const Context& ctx, const AdmissionRequest& req,
                                         std::shared_ptr<MutationResponse>* resp) {
  return chain_->MutateAdmission(CallContext(ctx, endpoint::kMutateAdmission, req.PluginContext),
                                 req, resp);
}

Error MiddlewareHandler::ValidateAdmission(const Context& ctx, const AdmissionRequest& req,
                                           std::shared_ptr<ValidationResponse>* resp) {
  return chain_->ValidateAdmission(
      CallContext(ctx, endpoint::kValidateAdmission, req.PluginContext), req, resp);
}

Error MiddlewareHandler::PublishStream(const Context& ctx, const PublishStreamRequest& req,
                                       std::shared_ptr<PublishStreamResponse>* resp) {
  return chain_->PublishStream(CallContext(ctx, endpoint::kPublishStream, req.PluginContext), req,
                               resp);
}

Error MiddlewareHandler::QueryChunkedData(const Context& ctx, const QueryChunkedDataRequest& req,
                                          ChunkedDataWriter& w) {
  return chain_->QueryChunkedData(
      CallContext(ctx, endpoint::kQueryChunkedData, req.PluginContext), req, w);
}

Error MiddlewareHandler::QueryData(const Context& ctx, const QueryDataRequest& req,
                                   std::shared_ptr<QueryDataResponse>* resp) {
  return chain_->QueryData(CallContext(ctx, endpoint::kQueryData, req.PluginContext), req, resp);
}

Error MiddlewareHandler::RunStream(const Context& ctx, const RunStreamRequest& req,
                                   StreamSender& sender) {
  return chain_->RunStream(CallContext(ctx, endpoint::kRunStream, req.PluginContext), req,
                           sender);
}

Error MiddlewareHandler::SubscribeStream(const Context& ctx, const SubscribeStreamRequest& req,
                                         std::shared_ptr<SubscribeStreamResponse>* resp) {
  return chain_->SubscribeStream(CallContext(ctx, endpoint::kSubscribeStream, req.PluginContext),
                                 req, resp);
}

Result<std::shared_ptr<Handler>> HandlerFromMiddlewares(std::shared_ptr<Handler> final,
                                                       const std::vector<HandlerMiddleware>& mws) {
  // Refused here, before any middleware factory runs, as the chain would otherwise end in a null
  // handler.
  if (!final) return Error::New("finalHandler cannot be nil");
  std::shared_ptr<Handler> h = std::move(final);
  // Wrapping starts at the innermost handler, so the list is walked backwards. For middlewares A
  // and B, h becomes B(final) and then A(B(final)), and a call runs through A, B and final in that
  // order.
  for (auto it = mws.rbegin(); it != mws.rend(); ++it) {
    auto next = (*it)(h);
    // The first failure ends the build; factories earlier in the list have not run yet, and the
    // handlers wrapped so far are released with h.
    if (!next.ok()) return next.error();
    h = *next;
  }
  // The context setup goes on last and therefore runs first, also when the list is empty and the
  // chain is just the final handler.
  return std::shared_ptr<Handler>(std::make_shared<MiddlewareHandler>(h));
}

const char* RequestStatusText(RequestStatus s) {
  switch (s) {
    case RequestStatus::kOK: return "ok";
    case RequestStatus::kCancelled: return "cancelled";
    case RequestStatus::kError: return "error";
  }
  // Reached only for a value outside the three enumerators, such as one made by a cast.
  return "ok";
}

// Cancellation is kept apart from failure, so a call that the client gave up is not counted as an
// error.
RequestStatus RequestStatusFromError(const Error& err) {
  if (!err) return RequestStatus::kOK;
  return IsCancelledError(err) ? RequestStatus::kCancelled : RequestStatus::kError;
}

// An error of the call itself decides alone, and the response is then not looked at. Without one,
// the worst status among the responses wins: error over cancelled over ok. No response at all
// counts as ok.
RequestStatus RequestStatusFromQueryDataResponse(const QueryDataResponse* resp, const Error& err) {
  if (err) return RequestStatusFromError(err);
  RequestStatus status = RequestStatus::kOK;
  if (!resp) return status;
  for (const auto& [ref, dr] : resp->Responses) {
    if (!dr.Error) continue;
    if (IsCancelledError(dr.Error)) {
      // The loop goes on, since a later response may hold a real error. With A cancelled, B fine
      // and C failed the result is error, whatever order the map is walked in.
      status = RequestStatus::kCancelled;
    } else {
      return RequestStatus::kError;
    }
  }
  return status;
}

}  // namespace tv::backend
