// The AWS SQL client: its settings look-up, the API client cache and the getters' errors, on a
// scripted loader.
#include "aws/sql/datasource/client.h"

#include <atomic>

#include "absl/time/civil_time.h"
#include "gtest/gtest.h"
#include "sdk/errorsource/errorsource.h"
#include "tests/aws/sql/scripted.h"

namespace tv::aws::sql {
namespace {

using datasource::APIKey;

// Runs the client against a loader whose steps succeed or fail on request. The fixture stores
// settings for data source 12 with Init, which must come before a getter for that ID; a getter
// then asks ScriptedLoader for settings, an API and, for the database getters, a driver, which
// opens the handle. Tests read what happened from the loader's counters and last_ pointers, and
// from what RecordingSettings saw. Caching is judged by pointer identity, so the fakes behind the
// pointers do almost nothing.
class RecordingSettings final : public models::Settings {
 public:
  explicit RecordingSettings(Error load_err) : load_err_(std::move(load_err)) {}
  Error Load(const backend::DataSourceInstanceSettings& config) override {
    loaded_json = config.JSONData;
    return load_err_;
  }
  void Apply(const models::Options& options) override { applied = options; }

  std::string loaded_json;
  models::Options applied;

 private:
  Error load_err_;
};

// Answers each call with success and fixed values. The tests look only at which instance they get,
// not at what it returns.
class NullAPI final : public api::AWSAPI {
 public:
  Error CancelQuery(const Context&, const api::Options&, const std::string&) override {
    return Error();
  }
  Result<std::vector<std::string>> Databases(const Context&, const api::Options&) override {
    return std::vector<std::string>{};
  }
  Result<std::vector<std::string>> Regions(const Context&) override {
    return std::vector<std::string>{};
  }
  Result<api::ExecuteQueryOutput> Execute(const Context&, const api::ExecuteQueryInput&) override {
    return api::ExecuteQueryOutput{"id"};
  }
  Result<api::ExecuteQueryStatus> Status(const Context&, const api::ExecuteQueryOutput&) override {
    return api::ExecuteQueryStatus{};
  }
  Error Stop(const api::ExecuteQueryOutput&) override { return Error(); }
};

class TestDriver final : public async::Driver {
 public:
  Error open_err;
  Result<std::shared_ptr<::tv::sql::Conn>> Open(const std::string&) override {
    return Error::New("not used");
  }
  bool Closed() override { return false; }
  Result<std::shared_ptr<::tv::sql::DB>> OpenDB() override {
    if (open_err) return open_err;
    // A handle over a null driver is enough here, as the tests check only that GetDB succeeds and
    // run no query on it.
    return std::shared_ptr<::tv::sql::DB>(::tv::sql::OpenDB(nullptr));
  }
  Result<std::shared_ptr<api::AsyncDB>> GetAsyncDB() override {
    if (open_err) return open_err;
    return std::shared_ptr<api::AsyncDB>(std::make_shared<testing::ScriptedAsyncDB>());
  }
};

class ScriptedLoader final : public datasource::Loader {
 public:
  // Each makes one step fail while set; an empty Error lets the step succeed. The Errors test
  // clears one before it sets the next, since an earlier failure would hide the later steps.
  Error load_err, api_err, driver_err, open_err;
  std::atomic<int> settings_made{0}, apis_made{0};
  std::shared_ptr<RecordingSettings> last_settings;
  std::shared_ptr<api::AWSAPI> last_api;

  Result<std::shared_ptr<api::AWSAPI>> LoadAPI(const Context&,
                                               const std::shared_ptr<models::Settings>&) override {
    if (api_err) return api_err;
    ++apis_made;
    last_api = std::make_shared<NullAPI>();
    return last_api;
  }
  Result<std::shared_ptr<async::Driver>> LoadAsyncDriver(
      const Context&, const std::shared_ptr<api::AWSAPI>&) override {
    if (driver_err) return driver_err;
    auto d = std::make_shared<TestDriver>();
    d->open_err = open_err;
    return std::shared_ptr<async::Driver>(d);
  }
  Result<std::shared_ptr<driver::Driver>> LoadDriver(
      const Context& ctx, const std::shared_ptr<api::AWSAPI>& a) override {
    auto d = LoadAsyncDriver(ctx, a);
    if (!d.ok()) return d.error();
    return std::shared_ptr<driver::Driver>(*d);
  }
  std::shared_ptr<models::Settings> LoadSettings(const Context&) override {
    ++settings_made;
    // Takes load_err as it is now; a later change does not reach settings already handed out.
    last_settings = std::make_shared<RecordingSettings>(load_err);
    return last_settings;
  }
};

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : loader_(std::make_shared<ScriptedLoader>()), client_(datasource::New(loader_)) {
    settings_.ID = 12;
    settings_.UID = "u12";
    settings_.JSONData = R"({"region":"eu-west-1"})";
    client_->Init(settings_);
  }

  backend::DataSourceInstanceSettings settings_;
  // Declared before client_: members are initialised in this order, and client_ is built from
  // loader_.
  std::shared_ptr<ScriptedLoader> loader_;
  std::shared_ptr<datasource::AWSClient> client_;
};

// The key is the ID, a dash, then the options as name:value pairs in byte order of the names. In
// the last case "B" sorts before "a:b" and "b", since upper-case letters come first in ASCII, and
// an empty value leaves "b:".
TEST(APIKeyTest, GoMapTextWithSortedKeys) {
  EXPECT_EQ(APIKey(12, {{"updated", "2024-05-01 10:20:30 +0000 UTC"}, {"region", "us-east-1"}}),
            "12-map[region:us-east-1 updated:2024-05-01 10:20:30 +0000 UTC]");
  EXPECT_EQ(APIKey(0, {}), "0-map[]");
  EXPECT_EQ(APIKey(-3, {{"b", ""}, {"B", "x y"}, {"a:b", "c"}}), "-3-map[B:x y a:b:c b:]");
}

// Two option maps with equal entries must share one cached client however they were filled, while
// another region must give a different one. One LoadSettings call after two GetAPI calls shows
// that a hit skips the settings as well.
TEST_F(ClientTest, GetAPIIsCachedByIDAndOptions) {
  api::Options a;
  a["region"] = "us-east-1";
  a["catalog"] = "c";
  api::Options b;  // the same entries, inserted the other way round
  b["catalog"] = "c";
  b["region"] = "us-east-1";
  auto first = client_->GetAPI(Context::Background(), 12, a);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(loader_->last_settings->loaded_json, settings_.JSONData);
  EXPECT_EQ(loader_->last_settings->applied, a);
  auto second = client_->GetAPI(Context::Background(), 12, b);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(loader_->settings_made.load(), 1);  // settings loaded once

  auto other = client_->GetAPI(Context::Background(), 12, {{"region", "us-east-2"}});
  ASSERT_TRUE(other.ok());
  EXPECT_NE(first->get(), other->get());
}

// GetAPI makes the first API, GetDB the second and GetAsyncDB the third. A GetAPI after each
// database getter must return the newest one, so the cache entry was replaced and not merely
// bypassed.
TEST_F(ClientTest, GetDBAndGetAsyncDBAlwaysBuildANewClientThatReplacesTheCachedOne) {
  const api::Options o{{"region", "eu-west-1"}};
  auto cached = client_->GetAPI(Context::Background(), 12, o);
  ASSERT_TRUE(cached.ok());
  ASSERT_TRUE(client_->GetDB(Context::Background(), 12, o).ok());
  EXPECT_EQ(loader_->apis_made.load(), 2);
  auto now = client_->GetAPI(Context::Background(), 12, o);
  EXPECT_EQ(now->get(), loader_->last_api.get());
  EXPECT_NE(now->get(), cached->get());

  ASSERT_TRUE(client_->GetAsyncDB(Context::Background(), 12, o).ok());
  // Three and not four: the GetAPI after GetDB came from the cache.
  EXPECT_EQ(loader_->apis_made.load(), 3);
  EXPECT_EQ(client_->GetAPI(Context::Background(), 12, o)->get(), loader_->last_api.get());
}

// Walks the steps in turn: finding the stored settings, reading them, API, driver, opening the
// handle. The database getters build afresh each time, so an error set between calls takes effect
// at once.
TEST_F(ClientTest, Errors) {
  const Context bg = Context::Background();
  // No Init for the ID.
  EXPECT_EQ(client_->GetDB(bg, 99, {}).error().Text(),
            "unable to find stored configuration for datasource 99. Initialize it first");
  EXPECT_EQ(client_->GetAsyncDB(bg, 99, {}).error().Text(),
            "unable to find stored configuration for datasource 99. Initialize it first");
  EXPECT_EQ(client_->GetAPI(bg, 99, {}).error().Text(),
            "unable to find stored configuration for datasource 99. Initialize it first");

  loader_->load_err = Error::New("could not unmarshal DatasourceSettings json: bad");
  EXPECT_EQ(client_->GetDB(bg, 12, {}).error().Text(),
            "error reading settings: could not unmarshal DatasourceSettings json: bad");
  loader_->load_err = Error();

  // The suffix is added after the cause, yet Is must still find the original error and the
  // downstream mark must survive the wrapping.
  Error no_region = backend::DownstreamError(Error::New("no region"));
  loader_->api_err = no_region;
  Error e = client_->GetAsyncDB(bg, 12, {}).error();
  EXPECT_EQ(e.Text(), "no region: Failed to create client");
  EXPECT_TRUE(Is(e, no_region));
  EXPECT_TRUE(backend::IsDownstreamError(e));
  loader_->api_err = Error();

  loader_->driver_err = Error::New("wrong API type");
  EXPECT_EQ(client_->GetDB(bg, 12, {}).error().Text(), "wrong API type: Failed to create client");
  loader_->driver_err = Error();

  // Only the handle's message asks a question.
  loader_->open_err = Error::New("refused");
  EXPECT_EQ(client_->GetDB(bg, 12, {}).error().Text(),
            "refused: failed to connect to database (check hostname and port?)");
  EXPECT_EQ(client_->GetAsyncDB(bg, 12, {}).error().Text(),
            "refused: failed to connect to database (check hostname and port)");
}

// A second Init for the same ID overrides the first. GetDB shows this because it loads settings
// anew instead of taking a cached client.
TEST_F(ClientTest, InitReplacesTheStoredSettings) {
  settings_.JSONData = R"({"region":"ap-south-1"})";
  client_->Init(settings_);
  ASSERT_TRUE(client_->GetDB(Context::Background(), 12, {}).ok());
  EXPECT_EQ(loader_->last_settings->loaded_json, settings_.JSONData);
}

// A context without plugin data, and one whose plugin data holds no data source, both give ID 0.
TEST(DatasourceContextTest, IDAndLastUpdatedTime) {
  EXPECT_EQ(datasource::GetDatasourceID(Context::Background()), 0);
  EXPECT_EQ(datasource::GetDatasourceLastUpdatedTime(Context::Background()), "");

  backend::PluginContext pc;
  EXPECT_EQ(datasource::GetDatasourceID(backend::WithPluginContext(Context::Background(), pc)), 0);
  backend::DataSourceInstanceSettings ds;
  ds.ID = 31;
  // Half a second shows that trailing zeros of the fraction are dropped: 500 ms prints as .5,
  // while below a whole second prints no fraction and 1 ns prints all nine digits.
  ds.Updated = absl::FromCivil(absl::CivilSecond(2024, 5, 1, 10, 20, 30), absl::UTCTimeZone()) +
               absl::Milliseconds(500);
  pc.DataSourceInstanceSettings = ds;
  Context ctx = backend::WithPluginContext(Context::Background(), pc);
  EXPECT_EQ(datasource::GetDatasourceID(ctx), 31);
  EXPECT_EQ(datasource::GetDatasourceLastUpdatedTime(ctx), "2024-05-01 10:20:30.5 +0000 UTC");
  EXPECT_EQ(datasource::FormatTimeDefault(absl::FromUnixSeconds(1714558830)),
            "2024-05-01 10:20:30 +0000 UTC");
  EXPECT_EQ(datasource::FormatTimeDefault(absl::FromUnixNanos(1714558830000000001)),
            "2024-05-01 10:20:30.000000001 +0000 UTC");
}

}  // namespace
}  // namespace tv::aws::sql
