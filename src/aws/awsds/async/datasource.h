// The asynchronous query flow of AWS SQL data sources.
//
// AsyncAWSDatasource wraps the generic SQL data source. A data request whose queries all ask for
// the asynchronous flow ("meta": {"queryFlow": "async"}) and that does not come from alerting or
// a server-side expression runs in several short requests: the first starts the query and answers
// at once with its ID ("started"); later requests carrying "queryID" answer its status
// ("submitted", "running", ...) until it has finished, when the result is read and shaped by the
// SQL framework. Every other request goes through the SQL framework synchronously. The wrapper
// also owns the instance's health check and a cache of asynchronous databases, one per data
// source and set of connection arguments.
//
// Thread safety: after NewDatasource the object is shared by concurrent calls. The database cache
// takes no outside lock (the last store wins); opening a missing default database is serialised
// so that it is opened once.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "aws/sql/api/async_db.h"
#include "aws/sql/sync_map.h"
#include "core/context.h"
#include "core/error.h"
#include "sdk/backend/backend.h"
#include "sdk/backend/instancemgmt/instance.h"
#include "sdk/data/frame.h"
#include "sdk/data/sqlutil/query.h"
#include "sqlframework/datasource.h"
#include "sqlframework/driver.h"

namespace tv::aws::awsds::async {

// What the concrete data source supplies: the SQL framework's driver plus its asynchronous
// databases. connection_args holds a query's raw connection-argument bytes, empty for none.
class AsyncDriver : public sqlframework::Driver {
 public:
  virtual Result<std::shared_ptr<sql::api::AsyncDB>> GetAsyncDB(
      const Context& ctx, const backend::DataSourceInstanceSettings& settings,
      const std::string& connection_args) = 0;
};

struct QueryMeta {
  std::string QueryFlow;  // "async" selects the asynchronous flow
};

// A query of the asynchronous flow: the SQL query model plus "queryID" and "meta".
struct AsyncQuery : sqlutil::Query {
  std::string QueryID;
  QueryMeta Meta;
};

// Decodes the query JSON (the SQL query keys plus "queryID" and "meta") and takes refId,
// interval, time range and max data points from the data query. Error: "%w: %v" of
// "error unmarshaling query JSON to the Query Model" and the decoder's error.
Result<AsyncQuery> GetQuery(const backend::DataQuery& query);

class AsyncAWSDatasource final : public instancemgmt::Instance,
                                 public instancemgmt::InstanceDisposer,
                                 public backend::QueryDataHandler,
                                 public backend::CheckHealthHandler,
                                 public backend::CallResourceHandler,
                                 public std::enable_shared_from_this<AsyncAWSDatasource> {
 public:
  // Use NewAsyncAWSDatasource.
  AsyncAWSDatasource(std::shared_ptr<sqlframework::SQLDatasource> sql,
                     std::shared_ptr<AsyncDriver> driver);

  // Prepares this object (and the SQL data source inside) for one data source and returns it as
  // the instance, with the SQL data source's error. The default asynchronous database is opened
  // now when possible; otherwise the first query or health check opens it.
  Result<std::shared_ptr<instancemgmt::Instance>> NewDatasource(
      const Context& ctx, const backend::DataSourceInstanceSettings& settings);

  // Never fails on the asynchronous path: per-query errors go into the response.
  Error QueryData(const Context& ctx, const backend::QueryDataRequest& req,
                  std::shared_ptr<backend::QueryDataResponse>* resp) override;
  // Never fails: failures are results with status error.
  Error CheckHealth(const Context& ctx, const backend::CheckHealthRequest& req,
                    std::shared_ptr<backend::CheckHealthResult>* result) override;
  // The SQL data source's resource routes.
  Error CallResource(const Context& ctx, const backend::CallResourceRequest& req,
                     const backend::CallResourceResponseSender& sender) override;
  // Disposes the SQL data source's connections; asynchronous databases are left as they are.
  void Dispose() override;

  const std::shared_ptr<sqlframework::SQLDatasource>& SQLDatasource() const { return sql_; }

 private:
  struct dbConnection {                     // NOLINT(readability-identifier-naming)
    std::shared_ptr<sql::api::AsyncDB> db;  // null when opening failed
    std::shared_ptr<const backend::DataSourceInstanceSettings> settings;
  };

  std::pair<data::Frames, Error> handleAsyncQuery(const Context& ctx,
                                                  const backend::DataQuery& query,
                                                  const backend::DataSourceInstanceSettings& ds);
  Result<std::shared_ptr<sql::api::AsyncDB>> getAsyncDBFromQuery(
      const Context& ctx, const sqlutil::Query& query,
      const backend::DataSourceInstanceSettings& ds);
  Result<std::shared_ptr<sql::api::AsyncDB>> ensureDefaultAsyncDB(const Context& ctx,
                                                                  const std::string& key);
  void runTask(const Context& ctx, const backend::DataQuery& query,
               const backend::DataSourceInstanceSettings& ds, sqlframework::Response& response);

  std::shared_ptr<sqlframework::SQLDatasource> sql_;
  sql::SyncMap<std::string, dbConnection> dbConnections;
  std::mutex asyncDBMu;
  std::shared_ptr<AsyncDriver> driver_;
  std::shared_ptr<backend::QueryDataHandler> sqlQueryDataHandler;
};

std::shared_ptr<AsyncAWSDatasource> NewAsyncAWSDatasource(
    std::shared_ptr<sqlframework::SQLDatasource> sql, std::shared_ptr<AsyncDriver> driver);

// Cache keys. The base is the data source's UID, or its numeric ID in decimal when the UID is
// empty (so that such a data source finds its own entries): "<base>-default" and
// "<base>-<raw connection-argument bytes>".
std::string DefaultKey(const backend::DataSourceInstanceSettings& settings);
std::string ConnectionArgsKey(const backend::DataSourceInstanceSettings& settings,
                              const std::string& args);

}  // namespace tv::aws::awsds::async
