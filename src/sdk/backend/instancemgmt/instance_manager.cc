/*
 * Caches plugin instances by the key their provider computes, and rebuilds an instance when the
 * provider calls it outdated. ManagerWrapper picks one of two strategies per call from a feature
 * toggle: StandardManager keeps entries until they are replaced and disposes them after a delay,
 * while TTLManager also evicts entries that go unused for a set life. Both look up first without
 * exclusive access, then take the key's write guard and look again before building, so concurrent
 * callers share one build. The active-instances gauge goes up after each successful build and
 * comes down when an instance is retired, so the two must stay paired.
 */
#include "sdk/backend/instancemgmt/instance_manager.h"

#include <utility>
#include <vector>

#include "sdk/config/config.h"
#include "sdk/log/log.h"
#include "sdk/metrics/registry.h"

namespace tv::instancemgmt {

namespace {

// Returns the metric the registry hands back, so callers must count on the result and not on the
// object they passed in.
template <typename T>
std::shared_ptr<T> RegisterOrKeep(std::shared_ptr<T> m) {
  auto r = metrics::DefaultRegistry().RegisterOrReuse(m);
  return r.ok() ? *r : m;  // an unregistrable metric still counts, it is just not exposed
}

// A null instance is harmless here: dynamic_cast of a null pointer yields null and nothing is
// called.
void DisposeIfOffered(const std::shared_ptr<Instance>& inst) {
  if (auto* d = dynamic_cast<InstanceDisposer*>(inst.get())) {
    try {
      d->Dispose();
    } catch (...) {
      // Disposal is best effort; a throwing instance must not take the timer thread down.
    }
  }
}

}  // namespace

// The function-local static makes registration happen once, on the first call, even when threads
// race to it.
metrics::Gauge& ActiveInstances() {
  static const std::shared_ptr<metrics::Gauge> g = RegisterOrKeep(metrics::NewGauge(
      {.namespace_name = "plugins",
       .name = "active_instances",
       .help = "The number of active plugin instances"}));
  return *g;
}

metrics::Counter& DatasourceInstancesTotal() {
  static const std::shared_ptr<metrics::Counter> c = RegisterOrKeep(metrics::NewCounter(
      {.namespace_name = "plugins",
       .name = "datasource_instances_total",
       .help = "The total number of data source instances created"}));
  return *c;
}

// The local result holds a shared pointer, so the instance outlives the callback even if it is
// replaced in the cache meanwhile. The callback does not run when the lookup fails.
Error InstanceManager::Do(const Context& ctx, const backend::PluginContext& pc,
                          const InstanceCallbackFunc& fn) {
  if (!fn) return Error::New("fn cannot be nil");
  auto inst = Get(ctx, pc);
  if (!inst.ok()) return inst.error();
  fn(*inst);
  return Error();
}

// ---------------------------------------------------------------------------------------------
// Standard manager.

StandardManager::StandardManager(std::shared_ptr<InstanceProvider> provider,
                                 StandardManagerOptions opts)
    : provider_(std::move(provider)), opts_(opts) {
  if (opts_.timers == nullptr) opts_.timers = &TimerService::Default();
}

// Returns a copy, so the entry and its instance stay usable after mu_ is released. mu_ protects
// only the map structure; the per-key locker orders lookups against rebuilds.
std::optional<CachedInstance> StandardManager::Load(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

// Calls that obtained the old instance earlier get dispose_ttl to finish with it. Until then it
// still counts as active: replacing one disposable instance shows 2 on the gauge after the
// rebuild, then 1 once the timer fires. Instances with nothing to dispose are uncounted at once.
void StandardManager::ScheduleDispose(std::shared_ptr<Instance> old) {
  if (dynamic_cast<InstanceDisposer*>(old.get()) == nullptr) {
    ActiveInstances().Dec();
    return;
  }
  // The timer keeps the instance alive until it has been disposed.
  opts_.timers->After(opts_.dispose_ttl, [old = std::move(old)] {
    DisposeIfOffered(old);
    ActiveInstances().Dec();
  });
}

Result<std::shared_ptr<Instance>> StandardManager::Get(const Context& ctx,
                                                       const backend::PluginContext& pc) {
  Result<std::string> key = provider_->GetKey(ctx, pc);
  if (!key.ok()) return key.error();

  std::optional<CachedInstance> cached;
  {
    Locker::ReadGuard read(locker_, *key);
    cached = Load(*key);
  }
  if (cached && !provider_->NeedsUpdate(ctx, pc, *cached)) return cached->instance;

  // The state may have changed between the two guards, hence the second lookup. If two callers
  // both see a stale entry, the first one rebuilds it and the second finds the fresh one here
  // instead of building again.
  Locker::WriteGuard write(locker_, *key);
  cached = Load(*key);
  if (cached) {
    if (!provider_->NeedsUpdate(ctx, pc, *cached)) return cached->instance;
    // The stale entry leaves the cache now: should the rebuild fail, it is neither handed out
    // again nor scheduled for disposal a second time.
    {
      std::lock_guard<std::mutex> lock(mu_);
      cache_.erase(*key);
    }
    ScheduleDispose(std::move(cached->instance));
  }

  Result<std::shared_ptr<Instance>> inst = provider_->NewInstance(ctx, pc);
  if (!inst.ok()) return inst.error();
  {
    // mu_ is taken only for the store, not during the build, so a slow factory does not hold up
    // lookups of other keys.
    std::lock_guard<std::mutex> lock(mu_);
    cache_[*key] = CachedInstance{pc, *inst};
  }
  ActiveInstances().Inc();
  return *inst;
}

// ---------------------------------------------------------------------------------------------
// Time-to-live manager.

// Entries with a life restarted by each store; expired entries are invisible to lookups and
// removed by DeleteExpired. Removing an entry (Delete, DeleteExpired) runs the eviction hook once,
// outside the cache's lock.
class TTLManager::Cache {
 public:
  using Clock = TTLManagerOptions::Clock;

  Cache(Clock::duration ttl, std::function<Clock::time_point()> clock)
      : ttl_(ttl), clock_(std::move(clock)) {}

  std::optional<CachedInstance> Get(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = items_.find(key);
    // The comparison is strict: with a life of 60 s, an entry stored at 0 s is still served at
    // exactly 60 s and hidden after that. DeleteExpired uses the same test, so it removes just
    // what lookups no longer see.
    if (it == items_.end() || clock_() > it->second.expires) return std::nullopt;
    return it->second.value;
  }

  void Set(const std::string& key, CachedInstance value) {
    std::lock_guard<std::mutex> lock(mu_);
    items_[key] = Item{std::move(value), clock_() + ttl_};
  }

  // Restarts the life of the entry when it still holds inst. A plain store of a looked-up entry
  // could put back an instance that a concurrent rebuild has just evicted and disposed.
  bool Touch(const std::string& key, const std::shared_ptr<Instance>& inst) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = items_.find(key);
    // Compares instance identity, not just the key. False sends the caller on to the guarded path.
    // Expiry is not checked, so an entry that ran out after the caller's Get but has not been
    // swept is revived.
    if (it == items_.end() || it->second.value.instance != inst) return false;
    it->second.expires = clock_() + ttl_;
    return true;
  }

  void Delete(const std::string& key) {
    std::optional<CachedInstance> evicted;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = items_.find(key);
      // Leaving early for an unknown key keeps the gauge from being lowered for an instance that
      // was never removed.
      if (it == items_.end()) return;
      evicted = std::move(it->second.value);
      items_.erase(it);
    }
    OnEvicted(key, *evicted);
  }

  void DeleteExpired() {
    // Evicted values are moved out and handled after unlocking, because Dispose is instance code
    // that may be slow or call back into the cache.
    std::vector<std::pair<std::string, CachedInstance>> evicted;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Read once so that all entries are judged against the same instant.
      Clock::time_point now = clock_();
      for (auto it = items_.begin(); it != items_.end();) {
        if (now > it->second.expires) {
          evicted.emplace_back(it->first, std::move(it->second.value));
          it = items_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& [key, value] : evicted) OnEvicted(key, value);
  }

 private:
  struct Item {
    CachedInstance value;
    Clock::time_point expires;
  };

  // Disposes right away, without the delay StandardManager applies.
  static void OnEvicted(const std::string& key, const CachedInstance& value) {
    DisposeIfOffered(value.instance);
    log::DefaultLogger()->Debug("Evicted instance", "key", key);
    ActiveInstances().Dec();
  }

  const Clock::duration ttl_;
  const std::function<Clock::time_point()> clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Item> items_;
};

TTLManager::TTLManager(std::shared_ptr<InstanceProvider> provider, TTLManagerOptions opts)
    : provider_(std::move(provider)),
      timers_(opts.timers ? opts.timers : &TimerService::Default()),
      cache_(std::make_shared<Cache>(opts.ttl, opts.clock ? std::move(opts.clock)
                                                          : [] { return Cache::Clock::now(); })) {
  // The timer callback holds only a weak reference, so it does not prolong the cache's life, and a
  // run that starts after the cache is gone does nothing.
  std::weak_ptr<Cache> weak = cache_;
  cleanup_timer_ = timers_->Every(opts.cleanup_interval, [weak] {
    if (auto c = weak.lock()) c->DeleteExpired();
  });
}

TTLManager::~TTLManager() { timers_->Cancel(cleanup_timer_); }

void TTLManager::DeleteExpired() { cache_->DeleteExpired(); }

// The first lookup takes no per-key guard; it relies on Touch to reject an instance that was
// swapped out after Get returned it.
Result<std::shared_ptr<Instance>> TTLManager::Get(const Context& ctx,
                                                  const backend::PluginContext& pc) {
  Result<std::string> key = provider_->GetKey(ctx, pc);
  if (!key.ok()) return key.error();

  if (auto cached = cache_->Get(*key);
      cached && !provider_->NeedsUpdate(ctx, pc, *cached) && cache_->Touch(*key, cached->instance)) {
    return cached->instance;
  }

  Locker::WriteGuard write(locker_, *key);
  if (auto cached = cache_->Get(*key);
      cached && !provider_->NeedsUpdate(ctx, pc, *cached) && cache_->Touch(*key, cached->instance)) {
    return cached->instance;
  }
  // Drops a stale entry, or an expired one that Get hides but the sweep has not reached. Set would
  // otherwise overwrite it without disposal or a gauge decrement. If the build then fails, the key
  // stays empty and the next call tries again.
  cache_->Delete(*key);

  Result<std::shared_ptr<Instance>> inst = provider_->NewInstance(ctx, pc);
  if (!inst.ok()) return inst.error();
  cache_->Set(*key, CachedInstance{pc, *inst});
  ActiveInstances().Inc();
  return *inst;
}

// ---------------------------------------------------------------------------------------------
// Wrapper.

ManagerWrapper::ManagerWrapper(std::shared_ptr<InstanceProvider> provider,
                               StandardManagerOptions std_opts, TTLManagerOptions ttl_opts)
    : provider_(provider), standard_(provider, std_opts), ttl_opts_(std::move(ttl_opts)) {
  // Registered now so that the metrics are reported (at zero) before the first instance.
  ActiveInstances();
  DatasourceInstancesTotal();
}

// Built on first use, so the cleanup timer does not run until some call has the toggle on;
// call_once covers concurrent first calls.
TTLManager& ManagerWrapper::TTL() {
  std::call_once(ttl_once_, [this] { ttl_ = std::make_unique<TTLManager>(provider_, ttl_opts_); });
  return *ttl_;
}

Result<std::shared_ptr<Instance>> ManagerWrapper::Get(const Context& ctx,
                                                      const backend::PluginContext& pc) {
  // Configuration carried by the context wins over the plugin context's. The toggle is read on
  // each call and the two managers have separate caches, so after a switch the same key is built
  // anew in the other one.
  const config::TavolinCfg* cfg = config::LookupTavolinCfg(ctx);
  if (cfg == nullptr) cfg = &pc.TavolinConfig;
  if (cfg->GetFeatureToggles().IsEnabled(config::kTTLPluginInstanceManager)) {
    return TTL().Get(ctx, pc);
  }
  return standard_.Get(ctx, pc);
}

}  // namespace tv::instancemgmt
