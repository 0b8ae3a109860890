// The generic SQL data source: one instance per configured data source, answering data requests
// with one task per query, the health check and the schema completion routes.
//
// Construction: NewDatasource(driver, options) builds the object with its options (schema
// completion, custom routes, multiple connections, row limiting, the health and resource hooks,
// the interpolator, the connection cache factory); NewDatasource(ctx, settings) then configures it
// for one data source and returns it as the instance. After that the object is shared by
// concurrent calls and is not modified. The options are also public members, which a caller that
// builds the object without them may set before NewDatasource(ctx, settings).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "sdk/backend/backend.h"
#include "sdk/backend/instancemgmt/instance.h"
#include "sdk/backend/resource/httpadapter.h"
#include "sqlframework/connector.h"
#include "sqlframework/driver.h"
#include "sqlframework/metrics.h"
#include "sqlframework/query.h"

namespace tv::sqlframework {

// The collector of one QueryData call. Set is safe for concurrent use.
class Response {
 public:
  void Set(const std::string& ref_id, backend::DataResponse res);
  std::shared_ptr<backend::QueryDataResponse> Take();

 private:
  std::mutex mu_;
  std::shared_ptr<backend::QueryDataResponse> res_ = std::make_shared<backend::QueryDataResponse>();
};

using HealthFunc = std::function<backend::CheckHealthResult(
    const Context& ctx, const backend::CheckHealthRequest& req)>;
using ResourceMiddlewareFunc = std::function<std::shared_ptr<backend::CallResourceHandler>(
    std::shared_ptr<backend::CallResourceHandler>)>;
using InterpolatorFunc = std::function<Result<std::string>(
    const Context& ctx, const sqlutil::Query& query, const std::string& raw_query_json)>;
using ConnectionCacheFactoryFunc = std::function<std::shared_ptr<ConnectionCache>()>;

// What the data source assembly chooses for a SQL data source, given at construction.
struct DatasourceOptions {
  // Schema completion provider; none answers the completion routes with "not implemented".
  std::shared_ptr<::tv::sqlframework::Completable> Completable;
  // Extra resource routes; a path equal to a completion route fails instance creation.
  std::map<std::string, backend::resource::HttpHandler> CustomRoutes;
  bool EnableMultipleConnections = false;
  bool EnableRowLimit = false;
  HealthFunc PreCheckHealth;
  HealthFunc PostCheckHealth;
  ResourceMiddlewareFunc ResourceMiddleware;
  // None: the default interpolator over the driver's macros.
  InterpolatorFunc Interpolator;
  ConnectionCacheFactoryFunc ConnectionCacheFactory;
};

class SQLDatasource final : public DatasourceOptions,
                            public instancemgmt::Instance,
                            public instancemgmt::InstanceDisposer,
                            public backend::QueryDataHandler,
                            public backend::CheckHealthHandler,
                            public backend::CallResourceHandler,
                            public std::enable_shared_from_this<SQLDatasource> {
 public:
  // Use NewDatasource(driver, options).
  SQLDatasource(std::shared_ptr<Driver> driver, DatasourceOptions options);

  // Configures this object for one data source and returns it. Fails (source plugin) only when
  // the resource routes cannot be registered.
  Result<std::shared_ptr<instancemgmt::Instance>> NewDatasource(
      const Context& ctx, const backend::DataSourceInstanceSettings& settings);

  Error QueryData(const Context& ctx, const backend::QueryDataRequest& req,
                  std::shared_ptr<backend::QueryDataResponse>* resp) override;
  // Never returns an error: failures are results with status error.
  Error CheckHealth(const Context& ctx, const backend::CheckHealthRequest& req,
                    std::shared_ptr<backend::CheckHealthResult>* result) override;
  Error CallResource(const Context& ctx, const backend::CallResourceRequest& req,
                     const backend::CallResourceResponseSender& sender) override;
  // Closes every cached database handle.
  void Dispose() override;

  DriverSettings GetDriverSettings() const { return connector_->driver_settings(); }
  // The handle the connector selects for the query.
  Result<DBHandle> GetDBFromQuery(const Context& ctx, const sqlutil::Query& query);
  int64_t GetRowLimit() const { return row_limit_; }
  // Turns row limiting on; before instance creation, limit is the fallback of the resolution.
  void SetDefaultRowLimit(int64_t limit);

  const std::shared_ptr<Connector>& connector() const { return connector_; }

 private:
  // The frames and error of one query.
  std::pair<data::Frames, Error> HandleQuery(const Context& ctx, const backend::DataQuery& query,
                                             const HttpHeader& headers);
  void RunTask(const Context& ctx, const backend::DataQuery& query, const HttpHeader& headers,
               Response& response);
  DBQuery MakeDBQuery(const DBHandle& db, const CachedConnection& conn,
                      const std::optional<data::FillMissing>& fill, const DriverSettings& settings,
                      bool with_thresholds) const;
  int64_t ResolveRowLimit(const Context& ctx) const;
  Error RegisterRoutes(backend::resource::ServeMux& mux);
  void ServeCompletion(const std::string& name, backend::resource::ResponseWriter& w,
                       const backend::resource::HttpRequest& r);

  std::shared_ptr<Driver> driver_;
  std::shared_ptr<backend::CallResourceHandler> resource_handler_;
  std::shared_ptr<Connector> connector_;
  Metrics metrics_;
  int64_t row_limit_ = -1;
  int64_t default_row_limit_ = 0;
  std::vector<sqlutil::Converter> cached_converters_;
  QueryDataMutator* query_data_mutator_ = nullptr;
  QueryMutator* query_mutator_ = nullptr;
  ResponseMutator* response_mutator_ = nullptr;
  QueryArgSetter* query_arg_setter_ = nullptr;
  QueryErrorMutator* query_error_mutator_ = nullptr;
  CheckHealthMutator* check_health_mutator_ = nullptr;
  int64_t row_capacity_hint_ = 0;
};

// A new SQL data source over driver with its options: converters read once, hooks looked up, the
// default interpolator set unless the options give one.
std::shared_ptr<SQLDatasource> NewDatasource(std::shared_ptr<Driver> driver,
                                             DatasourceOptions options = {});

// The default interpolator: the generic macros merged with the driver's, bounded in length and
// stopped when ctx ends (see sqlutil::Interpolate).
Result<std::string> DefaultInterpolate(const Context& ctx, Driver* driver,
                                       const sqlutil::Query& query);

}  // namespace tv::sqlframework
