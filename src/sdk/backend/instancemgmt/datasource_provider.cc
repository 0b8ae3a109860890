/*
 * Supplies the key, the staleness test and the construction step that let a manager cache data
 * source instances, and builds the caching lookup on top of them. A manager asks GetKey first,
 * checks a cached entry with NeedsUpdate, and calls NewInstance on a miss or a stale entry. The
 * provider keeps no state besides its factory, so serializing builds of the same key is left to
 * the manager.
 */
#include "sdk/backend/instancemgmt/datasource_provider.h"

#include "absl/strings/str_format.h"
#include "sdk/log/log.h"

namespace tv::instancemgmt {

namespace {

Error NoSettings() { return Error::New("data source instance settings cannot be nil"); }

}  // namespace

Result<std::string> DataSourceInstanceProvider::GetKey(const Context& ctx,
                                                       const backend::PluginContext& pc) {
  if (!pc.DataSourceInstanceSettings) return NoSettings();
  return absl::StrFormat("%d#%s#%s", pc.DataSourceInstanceSettings->ID,
                         backend::TenantIDFromContext(ctx), pc.TavolinConfig.ProxyHash());
}

// Compares the call with the plugin context stored when the instance was built. A changed settings
// ID, tenant or proxy hash alters the key itself, so it normally shows up as a cache miss rather
// than here.
bool DataSourceInstanceProvider::NeedsUpdate(const Context& ctx, const backend::PluginContext& pc,
                                             const CachedInstance& cached) {
  const auto& now = pc.DataSourceInstanceSettings;
  const auto& before = cached.PluginContext.DataSourceInstanceSettings;
  // The has_value test must come first: once both sides agree and now is set, before is set too,
  // so both dereferences are valid.
  bool settings_changed = now.has_value() != before.has_value() ||
                          (now.has_value() && now->Updated != before->Updated);
  bool config_changed = !pc.TavolinConfig.Equal(cached.PluginContext.TavolinConfig);
  if (!settings_changed && !config_changed) return false;

  Result<std::string> key = GetKey(ctx, pc);
  // The key only feeds the log lines; when the settings have disappeared GetKey fails and an empty
  // text is logged, while the update is still reported.
  std::string key_text = key.ok() ? *key : std::string();
  auto logger = log::DefaultLogger()->FromContext(ctx);
  if (settings_changed) {
    logger->Debug("Datasource instance needs update: datasource settings changed", "key",
                  key_text);
  }
  if (config_changed) {
    logger->Debug("Datasource instance needs update: config changed", "key", key_text, "diff",
                  cached.PluginContext.TavolinConfig.Diff(pc.TavolinConfig));
  }
  return true;
}

Result<std::shared_ptr<Instance>> DataSourceInstanceProvider::NewInstance(
    const Context& ctx, const backend::PluginContext& pc) {
  if (!pc.DataSourceInstanceSettings) return NoSettings();
  DatasourceInstancesTotal().Inc();
  Result<std::string> key = GetKey(ctx, pc);
  log::DefaultLogger()->FromContext(ctx)->Debug("Datasource instance created", "key",
                                                key.ok() ? *key : std::string());
  // This copy lives only until the factory returns, so an instance must not keep a reference to
  // it.
  backend::DataSourceInstanceSettings copy = *pc.DataSourceInstanceSettings;
  return factory_(ctx, copy);
}

InstanceLookup NewInstanceManagerLookup(InstanceFactoryFunc factory,
                                        StandardManagerOptions std_opts,
                                        TTLManagerOptions ttl_opts) {
  auto manager = std::make_shared<ManagerWrapper>(
      std::make_shared<DataSourceInstanceProvider>(std::move(factory)), std_opts,
      std::move(ttl_opts));
  // The lambda shares ownership of the manager, so every copy of the lookup uses the same caches.
  return [manager](const Context& ctx, const backend::PluginContext& pc) {
    return manager->Get(ctx, pc);
  };
}

InstanceLookup NewInstanceManagerLookup(InstanceFactoryFunc factory) {
  return NewInstanceManagerLookup(std::move(factory), {}, {});
}

}  // namespace tv::instancemgmt
