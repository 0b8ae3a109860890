// Per-data-source instances and the automatic instance manager that routes each call to one.
#pragma once

#include <functional>
#include <memory>

#include "core/context.h"
#include "core/error.h"
#include "sdk/backend/backend.h"

namespace tv::instancemgmt {

// An instance built for one data source. Its capabilities (backend::QueryDataHandler,
// backend::CheckHealthHandler, backend::CallResourceHandler, InstanceDisposer, ...) are
// discovered with dynamic_cast.
class Instance {
 public:
  virtual ~Instance() = default;
};

// Offered by instances that hold resources to release when they are replaced.
class InstanceDisposer {
 public:
  virtual ~InstanceDisposer() = default;
  virtual void Dispose() = 0;
};

using InstanceFactoryFunc = std::function<Result<std::shared_ptr<Instance>>(
    const Context& ctx, const backend::DataSourceInstanceSettings& settings)>;

// Finds (or builds) the instance for a call's plugin context.
using InstanceLookup = std::function<Result<std::shared_ptr<Instance>>(
    const Context& ctx, const backend::PluginContext& pc)>;

// A lookup that builds a fresh instance for every call (no caching); fails with "data source
// instance settings cannot be nil" when the call has no data-source settings.
InstanceLookup NewUncachedLookup(InstanceFactoryFunc factory);

// The caching lookup of the serving entry: one instance per data source (and tenant and proxy
// key), rebuilt when its settings or the host configuration change. See datasource_provider.h.
InstanceLookup NewInstanceManagerLookup(InstanceFactoryFunc factory);

// The automatic instance manager: implements the handler operations by looking up the call's
// instance and forwarding to it. Lookup failures and missing operations are answered by the
// fixed rules: a query with a sourced lookup error gets a per-query error for its first refId;
// a health check gets ERROR with the error's text; chunked queries and stream calls are
// UNIMPLEMENTED "unimplemented".
class Manager final : public backend::Handler {
 public:
  explicit Manager(InstanceLookup lookup) : lookup_(std::move(lookup)) {}

  Error CallResource(const Context& ctx, const backend::CallResourceRequest& req,
                     const backend::CallResourceResponseSender& sender) override;
  Error CheckHealth(const Context& ctx, const backend::CheckHealthRequest& req,
                    std::shared_ptr<backend::CheckHealthResult>* result) override;
  Error CollectMetrics(const Context& ctx, const backend::CollectMetricsRequest& req,
                       std::shared_ptr<backend::CollectMetricsResult>* result) override;
  Error ConvertObjects(const Context& ctx, const backend::ConversionRequest& req,
                       std::shared_ptr<backend::ConversionResponse>* resp) override;
  Error MutateAdmission(const Context& ctx, const backend::AdmissionRequest& req,
                        std::shared_ptr<backend::MutationResponse>* resp) override;
  Error ValidateAdmission(const Context& ctx, const backend::AdmissionRequest& req,
                          std::shared_ptr<backend::ValidationResponse>* resp) override;
  Error PublishStream(const Context& ctx, const backend::PublishStreamRequest& req,
                      std::shared_ptr<backend::PublishStreamResponse>* resp) override;
  Error QueryChunkedData(const Context& ctx, const backend::QueryChunkedDataRequest& req,
                         backend::ChunkedDataWriter& w) override;
  Error QueryData(const Context& ctx, const backend::QueryDataRequest& req,
                  std::shared_ptr<backend::QueryDataResponse>* resp) override;
  Error RunStream(const Context& ctx, const backend::RunStreamRequest& req,
                  backend::StreamSender& sender) override;
  Error SubscribeStream(const Context& ctx, const backend::SubscribeStreamRequest& req,
                        std::shared_ptr<backend::SubscribeStreamResponse>* resp) override;

 private:
  InstanceLookup lookup_;
};

// The gRPC UNIMPLEMENTED "unimplemented" error.
Error Unimplemented();

}  // namespace tv::instancemgmt
