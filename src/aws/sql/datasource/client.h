// The AWS SQL client of one data source instance: it keeps the instance settings by data source
// ID and a cache of API clients by ID and options, and builds API clients, drivers and database
// handles through the data source's loader. It is typed by the loader's settings and API client
// types, which reach the loader's next step and the client's callers without a cast.
//
// Thread safety: every operation is safe for concurrent use. The two maps take no outside lock;
// two calls that build a client for the same key at once both build one and the later store
// wins. Entries are replaced, never removed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "aws/sql/api/api.h"
#include "aws/sql/api/async_db.h"
#include "aws/sql/datasource/loader.h"
#include "aws/sql/sync_map.h"
#include "core/context.h"
#include "core/error.h"
#include "sdk/backend/backend.h"
#include "sql/sql.h"

namespace tv::aws::sql::datasource {

// The API cache key: the decimal ID, "-", and the options as "map[k1:v1 k2:v2]" (keys in
// ascending byte order, written unquoted). "map[...]" is this key's fixed form, not a debug
// print of the options.
std::string APIKey(int64_t id, const api::Options& options);

// The client's interface, typed by the API client it hands out (A, an api::AWSAPI).
template <class A>
class TypedAWSClient {
 public:
  virtual ~TypedAWSClient() = default;
  // The cached client for (id, options), else a new one (stored).
  virtual Result<std::shared_ptr<A>> GetAPI(const Context& ctx, int64_t id,
                                            const api::Options& options) = 0;
  // Always builds a new API client (replacing the cached one) and a new driver.
  virtual Result<std::shared_ptr<api::AsyncDB>> GetAsyncDB(const Context& ctx, int64_t id,
                                                           const api::Options& options) = 0;
  virtual Result<std::shared_ptr<::tv::sql::DB>> GetDB(const Context& ctx, int64_t id,
                                                       const api::Options& options) = 0;
  // Stores (replaces) the settings under their ID; call it before GetDB and GetAsyncDB.
  virtual void Init(const backend::DataSourceInstanceSettings& settings) = 0;
};

using AWSClient = TypedAWSClient<api::AWSAPI>;

// The steps of the client that do not depend on the data source's types.
namespace client_steps {
// Loads the stored instance settings (if any) into s, then applies the options. Errors:
// "unable to find stored configuration for datasource %d. Initialize it first",
// "error reading settings: %s".
Error FillSettings(models::Settings* s,
                   const std::optional<backend::DataSourceInstanceSettings>& stored, int64_t id,
                   const api::Options& options);
// "%w: Failed to create client"; for a null result "the data source gave no <what>: Failed to
// create client".
Error CreateError(const Error& cause, const char* what);
// "%w: failed to connect to database (check hostname and port?)", without the question mark for
// the asynchronous database.
Error ConnectError(const Error& cause, bool async);
}  // namespace client_steps

// Errors of the getters:
//   "unable to find stored configuration for datasource %d. Initialize it first"
//   "error reading settings: %s"
//   "%w: Failed to create client"
//   "%w: failed to connect to database (check hostname and port?)"   (GetDB)
//   "%w: failed to connect to database (check hostname and port)"    (GetAsyncDB)
template <class S, class A>
class awsClient final : public TypedAWSClient<A> {  // NOLINT(readability-identifier-naming)
 public:
  explicit awsClient(std::shared_ptr<TypedLoader<S, A>> loader) : loader_(std::move(loader)) {}

  Result<std::shared_ptr<A>> GetAPI(const Context& ctx, int64_t id,
                                    const api::Options& options) override {
    if (std::optional<std::shared_ptr<A>> cached = api_.Load(APIKey(id, options))) return *cached;
    return newAPI(ctx, id, options);
  }
  Result<std::shared_ptr<api::AsyncDB>> GetAsyncDB(const Context& ctx, int64_t id,
                                                   const api::Options& options) override {
    Result<std::shared_ptr<A>> client = newAPI(ctx, id, options);
    if (!client.ok()) return client.error();
    Result<std::shared_ptr<async::Driver>> drv = loader_->LoadAsyncDriver(ctx, *client);
    if (!drv.ok() || !*drv) return client_steps::CreateError(drv.error(), "driver");
    Result<std::shared_ptr<api::AsyncDB>> db = (*drv)->GetAsyncDB();
    if (!db.ok()) return client_steps::ConnectError(db.error(), true);
    return db;
  }
  Result<std::shared_ptr<::tv::sql::DB>> GetDB(const Context& ctx, int64_t id,
                                               const api::Options& options) override {
    Result<std::shared_ptr<A>> client = newAPI(ctx, id, options);
    if (!client.ok()) return client.error();
    Result<std::shared_ptr<driver::Driver>> drv = loader_->LoadDriver(ctx, *client);
    if (!drv.ok() || !*drv) return client_steps::CreateError(drv.error(), "driver");
    Result<std::shared_ptr<::tv::sql::DB>> db = (*drv)->OpenDB();
    if (!db.ok()) return client_steps::ConnectError(db.error(), false);
    return db;
  }
  void Init(const backend::DataSourceInstanceSettings& settings) override {
    config_.Store(settings.ID, settings);
  }

 private:
  // New settings for the stored instance settings and the options, then a new API client for
  // them, stored under (id, options).
  Result<std::shared_ptr<A>> newAPI(const Context& ctx, int64_t id, const api::Options& options) {
    std::shared_ptr<S> settings = loader_->LoadSettings(ctx);
    if (!settings) return Error::New("error reading settings: the data source gave no settings");
    if (Error err = client_steps::FillSettings(settings.get(), config_.Load(id), id, options)) {
      return err;
    }
    Result<std::shared_ptr<A>> client = loader_->LoadAPI(ctx, settings);
    if (!client.ok() || !*client) return client_steps::CreateError(client.error(), "API client");
    api_.Store(APIKey(id, options), *client);
    return client;
  }

  SyncMap<int64_t, backend::DataSourceInstanceSettings> config_;
  SyncMap<std::string, std::shared_ptr<A>> api_;
  std::shared_ptr<TypedLoader<S, A>> loader_;
};

// A new AWS SQL client over the data source's loader, typed by the loader's settings and API.
template <class L>
std::shared_ptr<TypedAWSClient<typename L::APIType>> New(std::shared_ptr<L> loader) {
  using S = typename L::SettingsType;
  using A = typename L::APIType;
  return std::make_shared<awsClient<S, A>>(std::shared_ptr<TypedLoader<S, A>>(std::move(loader)));
}

// The ID of the data source in the call's plugin context, 0 when there is none.
int64_t GetDatasourceID(const Context& ctx);
// That data source's last-updated time as "2024-05-01 10:20:30.5 +0000 UTC" (fractional seconds
// only when not zero), empty when there is none.
std::string GetDatasourceLastUpdatedTime(const Context& ctx);
// The same text form for any time (in UTC).
std::string FormatTimeDefault(absl::Time t);

}  // namespace tv::aws::sql::datasource
