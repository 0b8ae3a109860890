#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sdk/backend/instancemgmt/datasource_provider.h"
#include "test_support.h"

namespace tv::instancemgmt {
namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;
using testing::LogCapture;
using testing::PC;
using testing::TestInstance;

constexpr char kPem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4v\n"
    "-----END PRIVATE KEY-----\n";

InstanceFactoryFunc Succeeding(std::atomic<int>* calls = nullptr) {
  return [calls](const Context&, const backend::DataSourceInstanceSettings& s)
             -> Result<std::shared_ptr<Instance>> {
    if (calls) ++*calls;
    return std::shared_ptr<Instance>(std::make_shared<TestInstance>(static_cast<int>(s.ID)));
  };
}

TEST(DataSourceProviderTest, KeyIsIDTenantAndProxyHash) {
  DataSourceInstanceProvider p(Succeeding());
  Context bg = Context::Background();

  backend::PluginContext no_settings;
  EXPECT_EQ(p.GetKey(bg, no_settings).error().Text(), "data source instance settings cannot be nil");
  EXPECT_EQ(p.NewInstance(bg, no_settings).error().Text(),
            "data source instance settings cannot be nil");

  EXPECT_EQ(*p.GetKey(bg, PC(7, 0)), "7##");
  EXPECT_EQ(*p.GetKey(backend::WithTenantID(bg, "tenant-1"), PC(7, 0)), "7#tenant-1#");
  EXPECT_EQ(*p.GetKey(bg, PC(-3, 0, {{config::kProxyClientKeyVal, kPem}})),
            "-3##Tb3CsrYssAdJeFvIQgIjbbw3d9dGYGEbjliBLwz95sM=");
}

TEST(DataSourceProviderTest, NeedsUpdateOnNewerSettingsOrAnyConfigChange) {
  DataSourceInstanceProvider p(Succeeding());
  Context ctx = backend::WithTenantID(Context::Background(), "t");
  const std::map<std::string, std::string> base = {{"a", "1"},
                                                   {config::kFeatureTogglesEnable, "x,y"}};
  CachedInstance cached{PC(1, 100, base), std::make_shared<TestInstance>(1)};

  {
    LogCapture logs;
    EXPECT_FALSE(p.NeedsUpdate(ctx, PC(1, 100, base), cached));
    EXPECT_THAT(logs.Lines(), SizeIs(0));
  }
  {
    LogCapture logs;
    EXPECT_TRUE(p.NeedsUpdate(ctx, PC(1, 101, base), cached));
    auto lines = logs.Lines();
    ASSERT_THAT(lines, SizeIs(1));
    EXPECT_THAT(lines[0], HasSubstr("\"@level\":\"debug\""));
    EXPECT_THAT(lines[0], HasSubstr(
        "\"@message\":\"Datasource instance needs update: datasource settings changed\""));
    EXPECT_THAT(lines[0], HasSubstr("\"key\":\"1#t#\""));
  }
  {
    LogCapture logs;
    auto changed = base;
    changed[config::kFeatureTogglesEnable] = "y,x";  // same toggles, other order
    changed["new"] = "";
    changed.erase("a");
    EXPECT_TRUE(p.NeedsUpdate(ctx, PC(1, 100, changed), cached));
    auto lines = logs.Matching("config changed");
    ASSERT_THAT(lines, SizeIs(1));
    EXPECT_THAT(lines[0], HasSubstr(
        "\"diff\":[\"TV_INSTANCE_FEATURE_TOGGLES_ENABLE\",\"a\",\"new\"]"));
    EXPECT_THAT(lines[0], HasSubstr("\"key\":\"1#t#\""));
    EXPECT_THAT(logs.Matching("settings changed"), SizeIs(0));
  }
  {
    LogCapture logs;
    EXPECT_TRUE(p.NeedsUpdate(ctx, PC(1, 99, {}), cached));  // older also counts as different
    EXPECT_THAT(logs.Lines(), SizeIs(2));
  }
}

TEST(DataSourceProviderTest, NewInstanceCountsEveryBuildAndPassesTheSettings) {
  metrics::Counter& total = DatasourceInstancesTotal();
  Context ctx = Context::Background();
  backend::DataSourceInstanceSettings seen;
  DataSourceInstanceProvider ok(
      [&](const Context&, const backend::DataSourceInstanceSettings& s)
          -> Result<std::shared_ptr<Instance>> {
        seen = s;
        return std::shared_ptr<Instance>(std::make_shared<TestInstance>(1));
      });
  DataSourceInstanceProvider failing(
      [](const Context&, const backend::DataSourceInstanceSettings&)
          -> Result<std::shared_ptr<Instance>> {
        return backend::DownstreamError(Error::New("bad credentials"));
      });

  LogCapture logs;
  double before = total.Value();
  auto inst = ok.NewInstance(ctx, PC(42, 5));
  ASSERT_TRUE(inst.ok());
  EXPECT_EQ(seen.ID, 42);
  EXPECT_EQ(seen.Name, "ds42");
  EXPECT_EQ(seen.Updated, absl::FromUnixSeconds(5));
  auto failed = failing.NewInstance(ctx, PC(43, 5));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "bad credentials");
  ASSERT_NE(backend::SourceOf(failed.error()), nullptr);
  EXPECT_EQ(backend::SourceOf(failed.error())->Raw(), "downstream");
  EXPECT_EQ(total.Value(), before + 2);

  auto created = logs.Matching("\"@message\":\"Datasource instance created\"");
  ASSERT_THAT(created, SizeIs(2));
  EXPECT_THAT(created[0], HasSubstr("\"key\":\"42##\""));
  EXPECT_THAT(created[0], HasSubstr("\"@level\":\"debug\""));
}

}  // namespace
}  // namespace tv::instancemgmt
