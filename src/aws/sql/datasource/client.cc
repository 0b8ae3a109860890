#include "aws/sql/datasource/client.h"

#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "aws/sql/models/settings.h"

namespace tv::aws::sql::datasource {
namespace {

// "<cause>: <suffix>" with the cause kept recognisable.
Error WithSuffix(const Error& cause, const char* suffix) {
  return Error::WithCauses(absl::StrCat(cause.Text(), ": ", suffix), {cause});
}

}  // namespace

std::string APIKey(int64_t id, const api::Options& options) {
  // std::map keeps its keys in ascending byte order already.
  std::string key = absl::StrCat(id, "-map[");
  bool first = true;
  for (const auto& [k, v] : options) {
    if (!first) key += ' ';
    first = false;
    absl::StrAppend(&key, k, ":", v);
  }
  key += ']';
  return key;
}

std::shared_ptr<AWSClient> New(std::shared_ptr<Loader> loader) {
  return std::make_shared<awsClient>(std::move(loader));
}

void awsClient::Init(const backend::DataSourceInstanceSettings& settings) {
  config_.Store(settings.ID, settings);
}

Result<std::shared_ptr<models::Settings>> awsClient::parseSettings(const Context& ctx, int64_t id,
                                                                   const api::Options& options) {
  std::shared_ptr<models::Settings> settings = loader_->LoadSettings(ctx);
  if (!settings) return Error::New("error reading settings: the data source gave no settings");
  std::optional<backend::DataSourceInstanceSettings> stored = config_.Load(id);
  if (!stored) {
    return Errorf("unable to find stored configuration for datasource %d. Initialize it first", id);
  }
  if (Error err = settings->Load(*stored)) {
    return Error::New(absl::StrCat("error reading settings: ", err.Text()));
  }
  settings->Apply(options);
  return settings;
}

Result<std::shared_ptr<api::AWSAPI>> awsClient::createAPI(
    const Context& ctx, int64_t id, const api::Options& options,
    const std::shared_ptr<models::Settings>& settings) {
  Result<std::shared_ptr<api::AWSAPI>> client = loader_->LoadAPI(ctx, settings);
  if (!client.ok()) return WithSuffix(client.error(), "Failed to create client");
  if (!*client) return Error::New("the data source gave no API client: Failed to create client");
  api_.Store(APIKey(id, options), *client);
  return *client;
}

Result<std::shared_ptr<api::AWSAPI>> awsClient::GetAPI(const Context& ctx, int64_t id,
                                                       const api::Options& options) {
  if (std::optional<std::shared_ptr<api::AWSAPI>> cached = api_.Load(APIKey(id, options))) {
    return *cached;
  }
  Result<std::shared_ptr<models::Settings>> settings = parseSettings(ctx, id, options);
  if (!settings.ok()) return settings.error();
  return createAPI(ctx, id, options, *settings);
}

Result<std::shared_ptr<::tv::sql::DB>> awsClient::GetDB(const Context& ctx, int64_t id,
                                                        const api::Options& options) {
  Result<std::shared_ptr<models::Settings>> settings = parseSettings(ctx, id, options);
  if (!settings.ok()) return settings.error();
  Result<std::shared_ptr<api::AWSAPI>> client = createAPI(ctx, id, options, *settings);
  if (!client.ok()) return client.error();
  Result<std::shared_ptr<driver::Driver>> drv = loader_->LoadDriver(ctx, *client);
  if (!drv.ok()) return WithSuffix(drv.error(), "Failed to create client");
  if (!*drv) return Error::New("the data source gave no driver: Failed to create client");
  Result<std::shared_ptr<::tv::sql::DB>> db = (*drv)->OpenDB();
  if (!db.ok()) {
    return WithSuffix(db.error(), "failed to connect to database (check hostname and port?)");
  }
  return *db;
}

Result<std::shared_ptr<api::AsyncDB>> awsClient::GetAsyncDB(const Context& ctx, int64_t id,
                                                            const api::Options& options) {
  Result<std::shared_ptr<models::Settings>> settings = parseSettings(ctx, id, options);
  if (!settings.ok()) return settings.error();
  Result<std::shared_ptr<api::AWSAPI>> client = createAPI(ctx, id, options, *settings);
  if (!client.ok()) return client.error();
  Result<std::shared_ptr<async::Driver>> drv = loader_->LoadAsyncDriver(ctx, *client);
  if (!drv.ok()) return WithSuffix(drv.error(), "Failed to create client");
  if (!*drv) return Error::New("the data source gave no driver: Failed to create client");
  Result<std::shared_ptr<api::AsyncDB>> db = (*drv)->GetAsyncDB();
  if (!db.ok()) {
    return WithSuffix(db.error(), "failed to connect to database (check hostname and port)");
  }
  return *db;
}

std::string FormatTimeDefault(absl::Time t) {
  // Go's default form: fractional seconds only when not zero, numeric offset and zone name.
  return absl::FormatTime("%Y-%m-%d %H:%M:%E*S %z %Z", t, absl::UTCTimeZone());
}

int64_t GetDatasourceID(const Context& ctx) {
  const backend::PluginContext* pc = ctx.Value(backend::PluginContextKey());
  if (pc == nullptr || !pc->DataSourceInstanceSettings) return 0;
  return pc->DataSourceInstanceSettings->ID;
}

std::string GetDatasourceLastUpdatedTime(const Context& ctx) {
  const backend::PluginContext* pc = ctx.Value(backend::PluginContextKey());
  if (pc == nullptr || !pc->DataSourceInstanceSettings) return "";
  return FormatTimeDefault(pc->DataSourceInstanceSettings->Updated);
}

}  // namespace tv::aws::sql::datasource
