// The instance provider for data sources, and the lookup the serving entry uses.
#pragma once

#include <memory>
#include <string>

#include "sdk/backend/instancemgmt/instance.h"
#include "sdk/backend/instancemgmt/instance_manager.h"

namespace tv::instancemgmt {

// Keys instances by "<settings ID>#<tenant ID>#<proxy hash>", rebuilds them when the settings'
// Updated time or the host configuration changes, and builds them with the factory (which gets a
// copy of the settings). Every build attempt counts in plugins_datasource_instances_total.
// Calls without data-source settings fail with "data source instance settings cannot be nil".
// Safe for concurrent use when the factory is.
class DataSourceInstanceProvider final : public InstanceProvider {
 public:
  explicit DataSourceInstanceProvider(InstanceFactoryFunc factory)
      : factory_(std::move(factory)) {}

  Result<std::string> GetKey(const Context& ctx, const backend::PluginContext& pc) override;
  bool NeedsUpdate(const Context& ctx, const backend::PluginContext& pc,
                   const CachedInstance& cached) override;
  Result<std::shared_ptr<Instance>> NewInstance(const Context& ctx,
                                                const backend::PluginContext& pc) override;

 private:
  InstanceFactoryFunc factory_;
};

// A caching lookup for the automatic instance manager: the data-source provider around factory,
// behind a ManagerWrapper with the given options.
InstanceLookup NewInstanceManagerLookup(InstanceFactoryFunc factory,
                                        StandardManagerOptions std_opts,
                                        TTLManagerOptions ttl_opts);

}  // namespace tv::instancemgmt
