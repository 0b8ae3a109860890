/*
 * Routes handler calls to the instance that belongs to the call's plugin context. A routed
 * operation first runs lookup_, then casts the instance to the handler interface of that operation
 * and forwards the call, so an instance supports just the operations whose interfaces it
 * implements. A failed lookup ends the call with its error, except that CheckHealth, and QueryData
 * in some cases, turn it into a response. Operations without routing answer with the same error as
 * an instance that lacks the interface.
 */
#include "sdk/backend/instancemgmt/instance.h"

namespace tv::instancemgmt {

// 12 is the gRPC status code UNIMPLEMENTED; the payload carries it beside the text, so the code
// need not be derived from the message.
Error Unimplemented() {
  return Error::New("unimplemented").WithPayload(backend::GrpcCodePayload{12});
}

// The returned lookup runs the factory on every call and stores no instance, so two calls for one
// data source run it twice. The closure owns the factory.
InstanceLookup NewUncachedLookup(InstanceFactoryFunc factory) {
  return [factory = std::move(factory)](const Context& ctx, const backend::PluginContext& pc)
             -> Result<std::shared_ptr<Instance>> {
    // The settings are optional in a plugin context, so they are tested before the dereference
    // below and the factory can rely on having them.
    if (!pc.DataSourceInstanceSettings) {
      return Error::New("data source instance settings cannot be nil");
    }
    return factory(ctx, *pc.DataSourceInstanceSettings);
  };
}

Error Manager::QueryData(const Context& ctx, const backend::QueryDataRequest& req,
                         std::shared_ptr<backend::QueryDataResponse>* resp) {
  auto inst = lookup_(ctx, req.PluginContext);
  if (!inst.ok()) {
    const backend::ErrorSource* src = backend::SourceOf(inst.error());
    // Only an error that carries a source becomes a response, and it needs a query to be filed
    // under. Without queries or without a source it is returned as the error of the whole call.
    if (!req.Queries.empty() && src != nullptr) {
      auto r = std::make_shared<backend::QueryDataResponse>();
      backend::DataResponse dr;
      dr.Error = inst.error();
      dr.ErrorSource = *src;
      // The error is filed once, under the first query: for queries A and B the response has an
      // entry for A only.
      r->Responses[req.Queries.front().RefID] = std::move(dr);
      *resp = std::move(r);
      return Error();
    }
    return inst.error();
  }
  // The cast goes sideways from Instance to an interface the concrete class may also implement,
  // and gives null when it does not. inst shares ownership, so h stays valid until the forwarded
  // call returns.
  auto* h = dynamic_cast<backend::QueryDataHandler*>(inst->get());
  if (!h) return Unimplemented();
  return h->QueryData(ctx, req, resp);
}

Error Manager::CheckHealth(const Context& ctx, const backend::CheckHealthRequest& req,
                           std::shared_ptr<backend::CheckHealthResult>* result) {
  auto inst = lookup_(ctx, req.PluginContext);
  if (!inst.ok()) {
    // A failed lookup is itself a health finding: the call succeeds, and the result has the error
    // status with the lookup's text as message.
    auto r = std::make_shared<backend::CheckHealthResult>();
    r->Status = static_cast<int>(backend::HealthStatus::kError);
    r->Message = inst.error().Text();
    *result = std::move(r);
    return Error();
  }
  auto* h = dynamic_cast<backend::CheckHealthHandler*>(inst->get());
  if (!h) return Unimplemented();
  return h->CheckHealth(ctx, req, result);
}

Error Manager::CallResource(const Context& ctx, const backend::CallResourceRequest& req,
                            const backend::CallResourceResponseSender& sender) {
  auto inst = lookup_(ctx, req.PluginContext);
  if (!inst.ok()) return inst.error();
  auto* h = dynamic_cast<backend::CallResourceHandler*>(inst->get());
  if (!h) return Unimplemented();
  return h->CallResource(ctx, req, sender);
}

Error Manager::QueryChunkedData(const Context& ctx, const backend::QueryChunkedDataRequest& req,
                                backend::ChunkedDataWriter& w) {
  auto inst = lookup_(ctx, req.PluginContext);
  if (!inst.ok()) return inst.error();
  auto* h = dynamic_cast<backend::QueryChunkedDataHandler*>(inst->get());
  if (!h) return Unimplemented();
  return h->QueryChunkedData(ctx, req, w);
}

Error Manager::SubscribeStream(const Context& ctx, const backend::SubscribeStreamRequest& req,
                               std::shared_ptr<backend::SubscribeStreamResponse>* resp) {
  auto inst = lookup_(ctx, req.PluginContext);
  if (!inst.ok()) return inst.error();
  // SubscribeStream, PublishStream and RunStream share this one interface, so an instance takes
  // part in all three or in none.
  auto* h = dynamic_cast<backend::StreamHandler*>(inst->get());
  if (!h) return Unimplemented();
  return h->SubscribeStream(ctx, req, resp);
}

Error Manager::PublishStream(const Context& ctx, const backend::PublishStreamRequest& req,
                             std::shared_ptr<backend::PublishStreamResponse>* resp) {
  auto inst = lookup_(ctx, req.PluginContext);
  if (!inst.ok()) return inst.error();
  auto* h = dynamic_cast<backend::StreamHandler*>(inst->get());
  if (!h) return Unimplemented();
  return h->PublishStream(ctx, req, resp);
}

Error Manager::RunStream(const Context& ctx, const backend::RunStreamRequest& req,
                         backend::StreamSender& sender) {
  auto inst = lookup_(ctx, req.PluginContext);
  if (!inst.ok()) return inst.error();
  auto* h = dynamic_cast<backend::StreamHandler*>(inst->get());
  if (!h) return Unimplemented();
  return h->RunStream(ctx, req, sender);
}

// The operations below are not routed to instances.
Error Manager::CollectMetrics(const Context&, const backend::CollectMetricsRequest&,
                              std::shared_ptr<backend::CollectMetricsResult>*) {
  // No lookup is made here, so no instance is built for the call, and the result pointer is left
  // untouched.
  return Unimplemented();
}
Error Manager::ConvertObjects(const Context&, const backend::ConversionRequest&,
                              std::shared_ptr<backend::ConversionResponse>*) {
  return Unimplemented();
}
Error Manager::MutateAdmission(const Context&, const backend::AdmissionRequest&,
                               std::shared_ptr<backend::MutationResponse>*) {
  return Unimplemented();
}
Error Manager::ValidateAdmission(const Context&, const backend::AdmissionRequest&,
                                 std::shared_ptr<backend::ValidationResponse>*) {
  return Unimplemented();
}

}  // namespace tv::instancemgmt
