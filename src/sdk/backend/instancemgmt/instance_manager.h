// The instance cache: providers describe how instances are keyed, checked and built; managers
// cache them per key, rebuild them when the provider says so, and dispose of replaced ones.
//
// Thread safety: every manager is safe for concurrent use. Calls for different keys never wait
// for each other; for one key, lookups run in parallel and building is serialised by the key's
// write lock, so concurrent first calls build one instance.
//
// Metrics (process-wide default registry): the gauge plugins_active_instances counts stored
// instances until they are disposed or evicted.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/context.h"
#include "core/error.h"
#include "core/timer.h"
#include "sdk/backend/backend.h"
#include "sdk/backend/instancemgmt/instance.h"
#include "sdk/backend/instancemgmt/locker.h"
#include "sdk/metrics/metrics.h"

namespace tv::instancemgmt {

// An instance together with the plugin context it was built for.
struct CachedInstance {
  backend::PluginContext PluginContext;
  std::shared_ptr<Instance> instance;
};

// Describes how instances are keyed, when they are stale and how they are built. Operations may
// run concurrently, also for one key.
class InstanceProvider {
 public:
  virtual ~InstanceProvider() = default;
  virtual Result<std::string> GetKey(const Context& ctx, const backend::PluginContext& pc) = 0;
  virtual bool NeedsUpdate(const Context& ctx, const backend::PluginContext& pc,
                           const CachedInstance& cached) = 0;
  virtual Result<std::shared_ptr<Instance>> NewInstance(const Context& ctx,
                                                        const backend::PluginContext& pc) = 0;
};

using InstanceCallbackFunc = std::function<void(const std::shared_ptr<Instance>&)>;

class InstanceManager {
 public:
  virtual ~InstanceManager() = default;
  // The instance for the call's plugin context, built when missing or stale. Errors of the
  // provider (key, factory) are returned unchanged; nothing is cached then.
  virtual Result<std::shared_ptr<Instance>> Get(const Context& ctx,
                                                const backend::PluginContext& pc) = 0;
  // Get, then fn(instance). A Get error is returned without calling fn; an absent fn is refused
  // with "fn cannot be nil".
  Error Do(const Context& ctx, const backend::PluginContext& pc, const InstanceCallbackFunc& fn);
};

// The process-wide instance metrics (registered in metrics::DefaultRegistry() on first use).
metrics::Gauge& ActiveInstances();            // plugins_active_instances
metrics::Counter& DatasourceInstancesTotal();  // plugins_datasource_instances_total

struct StandardManagerOptions {
  // Delay between storing a replacement and disposing of the replaced instance, so that calls
  // still holding the old one can finish.
  std::chrono::steady_clock::duration dispose_ttl = std::chrono::seconds(5);
  // Runs the disposals; null means TimerService::Default(). Must outlive pending disposals.
  TimerService* timers = nullptr;
};

// Caches one instance per key for the life of the process. A replaced instance is removed from
// the cache at once and disposed dispose_ttl later (on the timer service, outside any lock);
// when building its replacement fails, nothing is cached and the next call builds again, so the
// stale instance is never handed out again nor disposed twice.
class StandardManager final : public InstanceManager {
 public:
  StandardManager(std::shared_ptr<InstanceProvider> provider, StandardManagerOptions opts = {});

  Result<std::shared_ptr<Instance>> Get(const Context& ctx,
                                        const backend::PluginContext& pc) override;

 private:
  std::optional<CachedInstance> Load(const std::string& key);
  void ScheduleDispose(std::shared_ptr<Instance> old);

  std::shared_ptr<InstanceProvider> provider_;
  StandardManagerOptions opts_;
  Locker locker_;
  std::mutex mu_;  // guards cache_ only (never held while building)
  std::unordered_map<std::string, CachedInstance> cache_;
};

struct TTLManagerOptions {
  using Clock = std::chrono::steady_clock;
  // Life of an entry after its last use.
  Clock::duration ttl = std::chrono::hours(1);
  // Period of the pass that evicts entries past their life.
  Clock::duration cleanup_interval = std::chrono::hours(2);
  // The time source for entry lives; null means Clock::now.
  std::function<Clock::time_point()> clock{};
  // Runs the cleanup pass; null means TimerService::Default().
  TimerService* timers = nullptr;
};

// Caches one instance per key until it has not been used for ttl. Evicting an entry (replacement,
// or the cleanup pass) disposes of its instance at once, logs "Evicted instance" at Debug and
// decrements plugins_active_instances. Each entry is evicted exactly once.
class TTLManager final : public InstanceManager {
 public:
  TTLManager(std::shared_ptr<InstanceProvider> provider, TTLManagerOptions opts = {});
  ~TTLManager() override;  // stops the cleanup pass; cached instances are not disposed

  Result<std::shared_ptr<Instance>> Get(const Context& ctx,
                                        const backend::PluginContext& pc) override;

  // Runs the cleanup pass now.
  void DeleteExpired();

  class Cache;  // the expiring cache (instance_manager.cc)

 private:
  std::shared_ptr<InstanceProvider> provider_;
  TimerService* timers_;
  Locker locker_;
  std::shared_ptr<Cache> cache_;
  TimerService::TimerId cleanup_timer_ = 0;
};

// Chooses per call: the time-to-live manager when the call's host configuration enables the
// feature toggle "ttlPluginInstanceManager", else the standard manager. The configuration is the
// one stored in the call context, or else that of the call's plugin context. The time-to-live
// manager is created on first need and then kept.
class ManagerWrapper final : public InstanceManager {
 public:
  ManagerWrapper(std::shared_ptr<InstanceProvider> provider, StandardManagerOptions std_opts = {},
                 TTLManagerOptions ttl_opts = {});

  Result<std::shared_ptr<Instance>> Get(const Context& ctx,
                                        const backend::PluginContext& pc) override;

 private:
  TTLManager& TTL();

  std::shared_ptr<InstanceProvider> provider_;
  StandardManager standard_;
  TTLManagerOptions ttl_opts_;
  std::once_flag ttl_once_;
  std::unique_ptr<TTLManager> ttl_;
};

}  // namespace tv::instancemgmt
