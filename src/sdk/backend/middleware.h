// The handler middleware chain, the per-call context values it sets, and the request status.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "sdk/backend/backend.h"

namespace tv::backend {

// Wraps a handler: CreateHandlerMiddleware(next) -> handler.
using HandlerMiddleware = std::function<Result<std::shared_ptr<Handler>>(std::shared_ptr<Handler>)>;

// Forwards every operation to the next handler; middlewares derive from it and override the
// operations they treat.
class BaseHandler : public Handler {
 public:
  // The handler takes a share in the next one, so holding the outermost handler keeps the whole
  // chain alive. next must not be null, because the forwarding calls below use it unchecked.
  explicit BaseHandler(std::shared_ptr<Handler> next) : next_(std::move(next)) {}

  // Context, request and sender go on unchanged, so an operation that a derived class leaves alone
  // behaves as if that middleware were not in the chain. An override that wants to change the
  // context passes its own derived one to next_.
  Error CallResource(const Context& ctx, const CallResourceRequest& req,
                     const CallResourceResponseSender& sender) override {
    return next_->CallResource(ctx, req, sender);
  }
  // The result comes back through the pointer, so an override can inspect or replace it once next_
  // has returned.
  Error CheckHealth(const Context& ctx, const CheckHealthRequest& req,
                    std::shared_ptr<CheckHealthResult>* result) override {
    return next_->CheckHealth(ctx, req, result);
  }
  Error CollectMetrics(const Context& ctx, const CollectMetricsRequest& req,
                       std::shared_ptr<CollectMetricsResult>* result) override {
    return next_->CollectMetrics(ctx, req, result);
  }
  Error ConvertObjects(const Context& ctx, const ConversionRequest& req,
                       std::shared_ptr<ConversionResponse>* resp) override {
    return next_->ConvertObjects(ctx, req, resp);
  }
  Error MutateAdmission(const Context& ctx, const AdmissionRequest& req,
                        std::shared_ptr<MutationResponse>* resp) override {
    return next_->MutateAdmission(ctx, req, resp);
  }
  Error ValidateAdmission(const Context& ctx, const AdmissionRequest& req,
                          std::shared_ptr<ValidationResponse>* resp) override {
    return next_->ValidateAdmission(ctx, req, resp);
  }
  Error PublishStream(const Context& ctx, const PublishStreamRequest& req,
                      std::shared_ptr<PublishStreamResponse>* resp) override {
    return next_->PublishStream(ctx, req, resp);
  }
  // Chunks go straight to w and are not collected here; a middleware that has to see them must
  // hand its own writer to next_.
  Error QueryChunkedData(const Context& ctx, const QueryChunkedDataRequest& req,
                         ChunkedDataWriter& w) override {
    return next_->QueryChunkedData(ctx, req, w);
  }
  // Failures can come back in two ways, as the returned error or as errors of single queries
  // inside the response. An override that judges the outcome has to look at both, as
  // RequestStatusFromQueryDataResponse does.
  Error QueryData(const Context& ctx, const QueryDataRequest& req,
                  std::shared_ptr<QueryDataResponse>* resp) override {
    return next_->QueryData(ctx, req, resp);
  }
  // The sender is handed on by reference and must outlive the call. An override can wrap it to
  // observe what is sent.
  Error RunStream(const Context& ctx, const RunStreamRequest& req, StreamSender& sender) override {
    return next_->RunStream(ctx, req, sender);
  }
  Error SubscribeStream(const Context& ctx, const SubscribeStreamRequest& req,
                        std::shared_ptr<SubscribeStreamResponse>* resp) override {
    return next_->SubscribeStream(ctx, req, resp);
  }

 protected:
  // Protected so that overrides can call the next handler directly, before, after or instead of
  // their own work. An override that does not call it ends the chain there.
  std::shared_ptr<Handler> next_;
};

// Endpoint names of the operations.
namespace endpoint {
// MiddlewareHandler stores one of these names in the context of each call, and EndpointFromContext
// gives it back as a string, so they are compared by content, not by address. Each operation of
// Handler forwarded here has its own name.
inline constexpr char kQueryData[] = "queryData";
inline constexpr char kQueryChunkedData[] = "queryChunkedData";
inline constexpr char kCallResource[] = "callResource";
inline constexpr char kCheckHealth[] = "checkHealth";
inline constexpr char kCollectMetrics[] = "collectMetrics";
inline constexpr char kSubscribeStream[] = "subscribeStream";
inline constexpr char kPublishStream[] = "publishStream";
inline constexpr char kRunStream[] = "runStream";
inline constexpr char kValidateAdmission[] = "validateAdmission";
inline constexpr char kMutateAdmission[] = "mutateAdmission";
inline constexpr char kConvertObjects[] = "convertObjects";
}  // namespace endpoint

// The endpoint name of the current call, or an empty string when the context has none.
std::string EndpointFromContext(const Context& ctx);
// The user agent from the plugin context stored in ctx, or the unknown agent when either is
// missing.
useragent::UserAgent UserAgentFromContext(const Context& ctx);

// The outermost element of the chain: checks the request and sets the per-call context values
// (error-source holder initialised to "plugin", endpoint, plugin context, host configuration,
// user, user agent) before calling the chain.
class MiddlewareHandler final : public Handler {
 public:
  // chain must not be null, as the operations call it unchecked; HandlerFromMiddlewares makes sure
  // of a non-null final handler before it builds the chain.
  explicit MiddlewareHandler(std::shared_ptr<Handler> chain) : chain_(std::move(chain)) {}

  // The one operation that can be refused here: an absent sender gives "sender cannot be nil" and
  // the chain is not called.
  Error CallResource(const Context& ctx, const CallResourceRequest& req,
                     const CallResourceResponseSender& sender) override;
  // Like the operations after it, this adds the context values and returns the chain's error and
  // result as they are.
  Error CheckHealth(const Context& ctx, const CheckHealthRequest& req,
                    std::shared_ptr<CheckHealthResult>* result) override;
  Error CollectMetrics(const Context& ctx, const CollectMetricsRequest& req,
                       std::shared_ptr<CollectMetricsResult>* result) override;
  Error ConvertObjects(const Context& ctx, const ConversionRequest& req,
                       std::shared_ptr<ConversionResponse>* resp) override;
  Error MutateAdmission(const Context& ctx, const AdmissionRequest& req,
                        std::shared_ptr<MutationResponse>* resp) override;
  Error ValidateAdmission(const Context& ctx, const AdmissionRequest& req,
                          std::shared_ptr<ValidationResponse>* resp) override;
  Error PublishStream(const Context& ctx, const PublishStreamRequest& req,
                      std::shared_ptr<PublishStreamResponse>* resp) override;
  Error QueryChunkedData(const Context& ctx, const QueryChunkedDataRequest& req,
                         ChunkedDataWriter& w) override;
  Error QueryData(const Context& ctx, const QueryDataRequest& req,
                  std::shared_ptr<QueryDataResponse>* resp) override;
  Error RunStream(const Context& ctx, const RunStreamRequest& req, StreamSender& sender) override;
  Error SubscribeStream(const Context& ctx, const SubscribeStreamRequest& req,
                        std::shared_ptr<SubscribeStreamResponse>* resp) override;

 private:
  // The outermost middleware, or the final handler itself when there are no middlewares.
  std::shared_ptr<Handler> chain_;
};

// Builds the chain around final (the first middleware outermost) inside a MiddlewareHandler.
Result<std::shared_ptr<Handler>> HandlerFromMiddlewares(std::shared_ptr<Handler> final,
                                                       const std::vector<HandlerMiddleware>& mws);

// The three-valued request status.
enum class RequestStatus { kOK = 0, kCancelled = 1, kError = 2 };
// Returns a string literal, so the pointer stays valid for the life of the process and must not be
// freed.
const char* RequestStatusText(RequestStatus s);
// No error gives kOK, a cancellation kCancelled, and any other error kError.
RequestStatus RequestStatusFromError(const Error& err);
// resp may be null. Errors of single queries count too, so a call that returned no error can still
// have the status kError.
RequestStatus RequestStatusFromQueryDataResponse(const QueryDataResponse* resp, const Error& err);

}  // namespace tv::backend
