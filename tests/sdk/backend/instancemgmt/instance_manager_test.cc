/*
 * These tests drive the standard and the time-to-live instance managers, the wrapper that picks
 * between them per call, and the automatic manager on top. A counting factory feeds them, so a
 * test tells reuse from rebuilding by comparing returned pointers and the number of builds.
 * Disposal is read from each instance's own count and from the active-instances gauge, measured
 * against a value taken at the start of the test. The standard manager disposes a replaced
 * instance after a delay, so its tests poll, while the time-to-live tests move a clock by hand or
 * by an offset.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sdk/backend/instancemgmt/datasource_provider.h"
#include "sdk/metrics/registry.h"
#include "test_support.h"

namespace tv::instancemgmt {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using testing::Eventually;
using testing::LogCapture;
using testing::PC;
using testing::PlainInstance;
using testing::TestInstance;

// A factory whose builds are counted and can be made to fail or to take time.
struct Factory {
  // Raised before the failure check, so a failed build also uses up a number.
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  std::atomic<bool> plain{false};  // build instances without Dispose
  // Not atomic, unlike the flags: set it before any thread can trigger a build.
  std::chrono::milliseconds delay{0};

  // The returned function keeps a pointer to this object, so the factory must outlive the manager
  // that holds it.
  InstanceFactoryFunc Func() {
    return [this](const Context&, const backend::DataSourceInstanceSettings&)
               -> Result<std::shared_ptr<Instance>> {
      int n = ++calls;
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      if (fail) return backend::DownstreamError(Errorf("build %d failed", n));
      if (plain) return std::shared_ptr<Instance>(std::make_shared<PlainInstance>());
      return std::shared_ptr<Instance>(std::make_shared<TestInstance>(n));
    };
  }
};

// The reference cast throws std::bad_cast for an instance built with plain set, so pass only
// non-null instances built as TestInstance.
TestInstance& AsTest(const std::shared_ptr<Instance>& i) {
  return dynamic_cast<TestInstance&>(*i);
}

// The gauge is shared by the whole process, so tests compare it with an earlier reading and not
// with a fixed number.
double Active() { return ActiveInstances().Value(); }

// A standard manager around the data-source provider, with its own timer service and a short
// dispose delay.
struct StandardFixture {
  explicit StandardFixture(std::chrono::milliseconds dispose_ttl = 100ms)
      : manager(std::make_shared<DataSourceInstanceProvider>(factory.Func()),
                StandardManagerOptions{.dispose_ttl = dispose_ttl, .timers = &timers}) {}
  // The manager's initializer uses both the factory and the timers. Members are constructed in
  // declaration order, so these two have to stay above it.
  Factory factory;
  TimerService timers;  // destroyed after the manager: pending disposals are dropped
  StandardManager manager;
};

TEST(StandardManagerTest, ConcurrentFirstCallsBuildOneInstance) {
  StandardFixture f;
  // Keeps the first build running long enough for the other threads to arrive while it is
  // unfinished.
  f.factory.delay = 50ms;
  double active = Active();
  Context ctx = Context::Background();
  // Each thread writes only its own slot and the slots are read after the joins, so no lock is
  // needed.
  std::vector<std::shared_ptr<Instance>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto r = f.manager.Get(ctx, PC(1, 10));
      if (r.ok()) got[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.factory.calls, 1);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  // Eight null pointers would also compare equal above; this rules out that every call failed.
  ASSERT_NE(got[0], nullptr);
  EXPECT_EQ(Active(), active + 1);
  // Later calls with the same settings reuse it.
  EXPECT_EQ(*f.manager.Get(ctx, PC(1, 10)), got[0]);
  EXPECT_EQ(f.factory.calls, 1);
}

TEST(StandardManagerTest, NewerSettingsRebuildAndDisposeTheOldInstanceLater) {
  // The long delay leaves time to check that the first instance is still undisposed before its
  // timer fires.
  StandardFixture f(500ms);
  Context ctx = Context::Background();
  double active = Active();
  auto first = *f.manager.Get(ctx, PC(1, 10));
  auto second = *f.manager.Get(ctx, PC(1, 20));
  ASSERT_NE(first, second);
  EXPECT_EQ(AsTest(first).disposed, 0);  // calls holding it can still finish
  EXPECT_EQ(Active(), active + 2);
  ASSERT_TRUE(Eventually([&] { return AsTest(first).disposed == 1; }));
  // Polled separately, because seeing the disposal count change does not show that the gauge has
  // changed too.
  EXPECT_TRUE(Eventually([&] { return Active() == active + 1; }));
  EXPECT_EQ(AsTest(second).disposed, 0);
  EXPECT_EQ(*f.manager.Get(ctx, PC(1, 20)), second);

  // A host-configuration change also rebuilds; an instance without Dispose leaves the gauge at
  // once.
  f.factory.plain = true;
  auto third = *f.manager.Get(ctx, PC(1, 20, {{"k", "v"}}));
  f.factory.plain = false;
  EXPECT_NE(third, second);
  // This one is built as a TestInstance again, and it pushes out the plain third instance.
  auto fourth = *f.manager.Get(ctx, PC(1, 20, {{"k", "w"}}));
  EXPECT_NE(fourth, third);
  // third left the gauge at once; second is still waiting for its disposal.
  EXPECT_EQ(AsTest(second).disposed, 0);
  // The two counted here are second, awaiting disposal, and fourth, now current. Had third waited
  // as well, the difference would be 3.
  EXPECT_EQ(Active(), active + 2);
  ASSERT_TRUE(Eventually([&] { return AsTest(second).disposed == 1; }));
  EXPECT_TRUE(Eventually([&] { return Active() == active + 1; }));
  EXPECT_EQ(f.factory.calls, 4);
}

TEST(StandardManagerTest, ReplacedInstanceIsDisposedAfterFiveSeconds) {
  // The production delay on the process-wide timer service.
  Factory factory;
  StandardManager manager(std::make_shared<DataSourceInstanceProvider>(factory.Func()));
  Context ctx = Context::Background();
  double active = Active();
  auto old = *manager.Get(ctx, PC(9, 1));
  // Taken before the call that replaces the instance, so the measured wait cannot come out shorter
  // than the real delay.
  auto replaced_at = std::chrono::steady_clock::now();
  auto fresh = *manager.Get(ctx, PC(9, 2));
  EXPECT_EQ(Active(), active + 2);
  ASSERT_TRUE(Eventually([&] { return AsTest(old).disposed == 1; }, 15s));
  auto waited = std::chrono::steady_clock::now() - replaced_at;
  // Allows 100 ms below the five seconds.
  EXPECT_GE(waited, 4900ms);
  EXPECT_EQ(Active(), active + 1);
  EXPECT_EQ(AsTest(fresh).disposed, 0);
}

TEST(StandardManagerTest, FailingFactoryStoresNothingAndTheNextCallRetries) {
  StandardFixture f;
  Context ctx = Context::Background();
  double active = Active();
  f.factory.fail = true;
  auto r = f.manager.Get(ctx, PC(1, 10));
  ASSERT_FALSE(r.ok());
  // The number comes from the factory's counter, so this also shows that exactly one build was
  // tried.
  EXPECT_EQ(r.error().Text(), "build 1 failed");
  ASSERT_NE(backend::SourceOf(r.error()), nullptr);  // the source survives for per-query answers
  EXPECT_EQ(Active(), active);

  f.factory.fail = false;
  auto ok = f.manager.Get(ctx, PC(1, 10));
  ASSERT_TRUE(ok.ok());
  // Serial 2 proves a new build, since the failed attempt took number 1.
  EXPECT_EQ(AsTest(*ok).serial, 2);
  EXPECT_EQ(Active(), active + 1);
}

TEST(StandardManagerTest, StaleInstanceWhoseReplacementFailedIsNeverReusedNorDisposedTwice) {
  StandardFixture f(100ms);
  Context ctx = Context::Background();
  double active = Active();
  auto stale = *f.manager.Get(ctx, PC(1, 10));

  // From here the factory cannot deliver, so a successful call could only mean that the stale
  // instance was handed out again.
  f.factory.fail = true;
  EXPECT_FALSE(f.manager.Get(ctx, PC(1, 20)).ok());
  // Neither the new settings nor the old ones get the stale instance back.
  EXPECT_FALSE(f.manager.Get(ctx, PC(1, 20)).ok());
  EXPECT_FALSE(f.manager.Get(ctx, PC(1, 10)).ok());

  f.factory.fail = false;
  auto fresh = *f.manager.Get(ctx, PC(1, 20));
  EXPECT_NE(fresh, stale);
  ASSERT_TRUE(Eventually([&] { return AsTest(stale).disposed == 1; }));
  // Three times the 100 ms dispose delay, enough for a second timer to have fired.
  std::this_thread::sleep_for(300ms);  // past any second (wrong) disposal
  EXPECT_EQ(AsTest(stale).disposed, 1);
  EXPECT_EQ(f.timers.Pending(), 0u);
  EXPECT_EQ(Active(), active + 1);
}

// All calls use the same settings, so the tenant in the call context is the only thing that can
// separate the instances.
TEST(StandardManagerTest, TenantsGetTheirOwnInstances) {
  StandardFixture f;
  Context bg = Context::Background();
  Context t1 = backend::WithTenantID(bg, "t1");
  Context t2 = backend::WithTenantID(bg, "t2");
  auto a = *f.manager.Get(t1, PC(5, 1));
  auto b = *f.manager.Get(t2, PC(5, 1));
  auto none = *f.manager.Get(bg, PC(5, 1));
  EXPECT_NE(a, b);
  EXPECT_NE(a, none);
  EXPECT_EQ(*f.manager.Get(t1, PC(5, 1)), a);
  EXPECT_EQ(*f.manager.Get(t2, PC(5, 1)), b);
  // One build each for t1, t2 and no tenant; the two repeated calls add none. This also shows that
  // b and none differ.
  EXPECT_EQ(f.factory.calls, 3);
}

TEST(StandardManagerTest, ConcurrentCallsAcrossKeysAndUpdates) {
  // Readers, rebuilds and several keys at once: every call gets a live instance of its key, and
  // every replaced instance is disposed exactly once.
  StandardFixture f(1ms);
  Context ctx = Context::Background();
  std::mutex mu;
  std::vector<std::shared_ptr<Instance>> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        // Six threads share three keys, two threads to each, and the settings step from 0 to 3
        // every 25 rounds. Two threads on one key can be at different steps, so the number of
        // rebuilds varies from run to run.
        auto r = f.manager.Get(ctx, PC(t % 3, i / 25));
        ASSERT_TRUE(r.ok());
        // Locked only after Get returns, so the calls into the manager still overlap.
        std::lock_guard<std::mutex> lock(mu);
        seen.push_back(*r);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Sorting puts equal pointers side by side, which std::unique needs. The list keeps every
  // instance alive, so no address is reused and each distinct pointer is one build.
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  // Every instance that was built reached some caller.
  EXPECT_EQ(static_cast<int>(seen.size()), f.factory.calls.load());
  // Sums the disposals over all instances. With 12 builds, for example, the total must settle at
  // 9, leaving one live instance for each of the three keys.
  auto disposed = [&] {
    int n = 0;
    for (const auto& s : seen) n += AsTest(s).disposed;
    return n;
  };
  // Whatever the interleaving, each key ends with one live instance.
  EXPECT_TRUE(Eventually([&] { return disposed() == static_cast<int>(seen.size()) - 3; }));
  // The sum alone could hide one instance disposed twice and another missed.
  for (const auto& s : seen) EXPECT_LE(AsTest(s).disposed, 1);
}

// A time-to-live manager with a clock the test moves.
struct TTLFixture {
  // The clock callback captures this and reads mu and now, so those members are declared before
  // the manager and outlive it.
  TTLFixture()
      : now(std::chrono::steady_clock::now()),
        manager(std::make_shared<DataSourceInstanceProvider>(factory.Func()),
                TTLManagerOptions{.clock = [this] { return Now(); }, .timers = &timers}) {}
  // Locked because a cleanup pass may read the clock on another thread while the test advances it.
  std::chrono::steady_clock::time_point Now() {
    std::lock_guard<std::mutex> lock(mu);
    return now;
  }
  void Advance(std::chrono::steady_clock::duration d) {
    std::lock_guard<std::mutex> lock(mu);
    now += d;
  }
  Factory factory;
  std::mutex mu;
  std::chrono::steady_clock::time_point now;
  TimerService timers;
  TTLManager manager;
};

TEST(TTLManagerTest, UnusedInstancesAreEvictedByTheCleanupPass) {
  TTLFixture f;
  Context ctx = Context::Background();
  double active = Active();
  LogCapture logs;
  auto first = *f.manager.Get(ctx, PC(1, 1));
  EXPECT_EQ(Active(), active + 1);

  f.Advance(50min);
  EXPECT_EQ(*f.manager.Get(ctx, PC(1, 1)), first);  // restarts its life
  // Minute 100 since the build but only 50 since the last use, so the pass must keep the instance.
  f.Advance(50min);
  f.manager.DeleteExpired();
  EXPECT_EQ(AsTest(first).disposed, 0);
  // Now 61 minutes since the last use, which is past its life.
  f.Advance(11min);
  f.manager.DeleteExpired();
  // No polling here: DeleteExpired disposes before it returns.
  EXPECT_EQ(AsTest(first).disposed, 1);
  EXPECT_EQ(Active(), active);
  auto evicted = logs.Matching("\"@message\":\"Evicted instance\"");
  ASSERT_THAT(evicted, SizeIs(1));
  EXPECT_THAT(evicted[0], HasSubstr("\"key\":\"1##\""));

  auto second = *f.manager.Get(ctx, PC(1, 1));
  EXPECT_NE(second, first);
  EXPECT_EQ(f.factory.calls, 2);
  // The evicted instance must not be disposed again, and the new one is too young to go.
  f.manager.DeleteExpired();
  EXPECT_EQ(AsTest(first).disposed, 1);
}

TEST(TTLManagerTest, ExpiredOrStaleEntriesAreReplacedAndDisposedAtOnce) {
  TTLFixture f;
  Context ctx = Context::Background();
  double active = Active();
  auto first = *f.manager.Get(ctx, PC(1, 1));
  auto second = *f.manager.Get(ctx, PC(1, 2));  // newer settings
  EXPECT_NE(second, first);
  // Checked without waiting, since this manager disposes a replaced instance within the Get call,
  // unlike the standard one.
  EXPECT_EQ(AsTest(first).disposed, 1);
  EXPECT_EQ(Active(), active + 1);

  // No DeleteExpired call follows, so Get itself has to notice the expiry.
  f.Advance(61min);  // expired, not yet swept
  auto third = *f.manager.Get(ctx, PC(1, 2));
  EXPECT_NE(third, second);
  EXPECT_EQ(AsTest(second).disposed, 1);
  EXPECT_EQ(Active(), active + 1);

  f.factory.fail = true;
  f.Advance(61min);
  // The expired entry is given up even though its replacement fails, so the gauge falls back to
  // the starting value.
  EXPECT_FALSE(f.manager.Get(ctx, PC(1, 2)).ok());
  EXPECT_EQ(AsTest(third).disposed, 1);
  EXPECT_EQ(Active(), active);
  f.manager.DeleteExpired();
  EXPECT_EQ(AsTest(third).disposed, 1);
}

TEST(TTLManagerTest, CleanupRunsPeriodically) {
  Factory factory;
  TimerService timers;
  // Atomic because the periodic pass reads it through the clock while the test changes it.
  std::atomic<int64_t> offset_min{0};
  auto start = std::chrono::steady_clock::now();
  TTLManager manager(std::make_shared<DataSourceInstanceProvider>(factory.Func()),
                     TTLManagerOptions{.cleanup_interval = 5ms,
                                       .clock = [&] { return start + std::chrono::minutes(
                                                                         offset_min.load()); },
                                       .timers = &timers});
  auto inst = *manager.Get(Context::Background(), PC(1, 1));
  // Time for several 5 ms passes with the clock standing still; none may evict a fresh instance.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(AsTest(inst).disposed, 0);
  // Nothing calls Get or DeleteExpired after this, so only the periodic pass can dispose the
  // instance.
  offset_min = 61;
  EXPECT_TRUE(Eventually([&] { return AsTest(inst).disposed == 1; }));
}

TEST(ManagerWrapperTest, ChoosesTheManagerPerCallFromTheToggle) {
  Factory factory;
  TimerService timers;
  // Both managers share one provider, so the factory counts the builds of both together.
  ManagerWrapper wrapper(std::make_shared<DataSourceInstanceProvider>(factory.Func()),
                         StandardManagerOptions{.timers = &timers},
                         TTLManagerOptions{.timers = &timers});
  Context bg = Context::Background();
  // The toggle sits second in a comma-separated list, so comparing the whole value with its name
  // would miss it.
  const std::map<std::string, std::string> ttl_on = {
      {config::kFeatureTogglesEnable, "other,ttlPluginInstanceManager"}};

  auto standard = *wrapper.Get(bg, PC(1, 1));
  // The configuration stored in the call context decides; the plugin context is the same.
  Context with_ttl = config::WithTavolinCfg(bg, config::TavolinCfg(ttl_on));
  auto ttl = *wrapper.Get(with_ttl, PC(1, 1));
  EXPECT_NE(ttl, standard);
  EXPECT_EQ(*wrapper.Get(with_ttl, PC(1, 1)), ttl);
  EXPECT_EQ(*wrapper.Get(bg, PC(1, 1)), standard);
  // Without a stored configuration the plugin context's own is read.
  auto ttl_from_pc = *wrapper.Get(bg, PC(2, 1, ttl_on));
  EXPECT_EQ(*wrapper.Get(with_ttl, PC(2, 1, ttl_on)), ttl_from_pc);
  // A toggle with blanks around it is a different toggle.
  auto spaced = *wrapper.Get(bg, PC(3, 1, {{config::kFeatureTogglesEnable, " ttlPluginInstanceManager"}}));
  EXPECT_EQ(*wrapper.Get(bg, PC(3, 1, {{config::kFeatureTogglesEnable, " ttlPluginInstanceManager"}})),
            spaced);
  // Key 1 is built once in each manager, keys 2 and 3 once each.
  EXPECT_EQ(factory.calls, 4);
}

TEST(InstanceManagerTest, DoCallsBackWithTheInstance) {
  StandardFixture f;
  Context ctx = Context::Background();
  EXPECT_EQ(f.manager.Do(ctx, PC(1, 1), nullptr).Text(), "fn cannot be nil");
  std::shared_ptr<Instance> got;
  // A returned error converts to true, so false means success.
  EXPECT_FALSE(f.manager.Do(ctx, PC(1, 1), [&](const std::shared_ptr<Instance>& i) { got = i; }));
  EXPECT_EQ(got, *f.manager.Get(ctx, PC(1, 1)));
  bool called = false;
  // An empty plugin context has no data source settings, so Do must fail before it reaches the
  // callback.
  EXPECT_EQ(f.manager.Do(ctx, backend::PluginContext{}, [&](const auto&) { called = true; }).Text(),
            "data source instance settings cannot be nil");
  EXPECT_FALSE(called);
}

TEST(InstanceManagerTest, MetricsAreExposedWithTheirHelpTexts) {
  // Both metrics are touched here, so the test does not depend on an earlier one having used them.
  ActiveInstances();
  DatasourceInstancesTotal().Inc();  // a counter at zero is still listed, but make sure of it
  auto text = metrics::GatherText(metrics::DefaultRegistry());
  ASSERT_TRUE(text.ok());
  EXPECT_THAT(*text, HasSubstr("# HELP plugins_active_instances The number of active plugin "
                               "instances\n# TYPE plugins_active_instances gauge\n"));
  EXPECT_THAT(*text, HasSubstr("# HELP plugins_datasource_instances_total The total number of "
                               "data source instances created\n# TYPE "
                               "plugins_datasource_instances_total counter\n"));
}

TEST(AutomaticManagerTest, CallsReuseTheCachedInstance) {
  Factory factory;
  Manager manager(NewInstanceManagerLookup(factory.Func()));
  backend::QueryDataRequest req;
  req.PluginContext = PC(77, 1);
  req.Queries.emplace_back();
  // The response map is looked up by this RefID below.
  req.Queries.back().RefID = "A";
  for (int i = 0; i < 3; ++i) {
    std::shared_ptr<backend::QueryDataResponse> resp;
    ASSERT_FALSE(manager.QueryData(Context::Background(), req, &resp));
    EXPECT_EQ(resp->Responses.at("A").Status.value(), 201);  // built once, by the first call
  }
  EXPECT_EQ(factory.calls, 1);
}

}  // namespace
}  // namespace tv::instancemgmt
