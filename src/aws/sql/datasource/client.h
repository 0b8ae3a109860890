// The AWS SQL client of one data source instance: it keeps the instance settings by data source
// ID and a cache of API clients by ID and options, and builds API clients, drivers and database
// handles through the data source's Loader.
//
// Thread safety: every operation is safe for concurrent use. The two maps take no outside lock;
// two calls that build a client for the same key at once both build one and the later store
// wins. Entries are replaced, never removed.
#pragma once

#include <cstdint>
#include <memory>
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

class AWSClient {
 public:
  virtual ~AWSClient() = default;
  // The cached client for (id, options), else a new one (stored).
  virtual Result<std::shared_ptr<api::AWSAPI>> GetAPI(const Context& ctx, int64_t id,
                                                      const api::Options& options) = 0;
  // Always builds a new API client (replacing the cached one) and a new driver.
  virtual Result<std::shared_ptr<api::AsyncDB>> GetAsyncDB(const Context& ctx, int64_t id,
                                                           const api::Options& options) = 0;
  virtual Result<std::shared_ptr<::tv::sql::DB>> GetDB(const Context& ctx, int64_t id,
                                                       const api::Options& options) = 0;
  // Stores (replaces) the settings under their ID; call it before GetDB and GetAsyncDB.
  virtual void Init(const backend::DataSourceInstanceSettings& settings) = 0;
};

// Errors of the getters:
//   "unable to find stored configuration for datasource %d. Initialize it first"
//   "error reading settings: %s"
//   "%w: Failed to create client"
//   "%w: failed to connect to database (check hostname and port?)"   (GetDB)
//   "%w: failed to connect to database (check hostname and port)"    (GetAsyncDB)
class awsClient final : public AWSClient {  // NOLINT(readability-identifier-naming)
 public:
  explicit awsClient(std::shared_ptr<Loader> loader) : loader_(std::move(loader)) {}

  Result<std::shared_ptr<api::AWSAPI>> GetAPI(const Context& ctx, int64_t id,
                                              const api::Options& options) override;
  Result<std::shared_ptr<api::AsyncDB>> GetAsyncDB(const Context& ctx, int64_t id,
                                                   const api::Options& options) override;
  Result<std::shared_ptr<::tv::sql::DB>> GetDB(const Context& ctx, int64_t id,
                                               const api::Options& options) override;
  void Init(const backend::DataSourceInstanceSettings& settings) override;

 private:
  Result<std::shared_ptr<models::Settings>> parseSettings(const Context& ctx, int64_t id,
                                                          const api::Options& options);
  Result<std::shared_ptr<api::AWSAPI>> createAPI(const Context& ctx, int64_t id,
                                                 const api::Options& options,
                                                 const std::shared_ptr<models::Settings>& s);

  SyncMap<int64_t, backend::DataSourceInstanceSettings> config_;
  SyncMap<std::string, std::shared_ptr<api::AWSAPI>> api_;
  std::shared_ptr<Loader> loader_;
};

// A new AWS SQL client over the data source's loader.
std::shared_ptr<AWSClient> New(std::shared_ptr<Loader> loader);

// The API cache key: the decimal ID, "-", and the options as "map[k1:v1 k2:v2]" (keys in
// ascending byte order, written unquoted). "map[...]" is this key's fixed form, not a debug
// print of the options.
std::string APIKey(int64_t id, const api::Options& options);

// The ID of the data source in the call's plugin context, 0 when there is none.
int64_t GetDatasourceID(const Context& ctx);
// That data source's last-updated time as "2024-05-01 10:20:30.5 +0000 UTC" (fractional seconds
// only when not zero), empty when there is none.
std::string GetDatasourceLastUpdatedTime(const Context& ctx);
// The same text form for any time (in UTC).
std::string FormatTimeDefault(absl::Time t);

}  // namespace tv::aws::sql::datasource
