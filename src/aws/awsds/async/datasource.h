// The asynchronous query flow of AWS SQL data sources.
//
// AsyncAWSDatasource wraps the generic SQL data source. A data request whose queries all ask for
// the asynchronous flow ("meta": {"queryFlow": "async"}) and that does not come from alerting or
// a server-side expression runs in several short requests: the first starts the query and answers
// at once with its ID ("started"); later requests carrying "queryID" answer its status
// ("submitted", "running", ...) until it has finished, when its rows are read by ID and shaped
// into frames as the SQL framework shapes a synchronous result. Every other request goes through
// the SQL framework synchronously. The wrapper also owns the instance's health check.
//
// Connections: there is one cache, the SQL framework's connector (default entry and one entry per
// set of connection arguments, its keys, its multiple-connections rule and its errors). A cached
// handle is opened over an asynchronous driver, whose AsyncDB (aws::sql::async::AsyncDBOf) is the
// entry's asynchronous side: the flow starts, polls and reads on the same database and API client
// as the synchronous path, and opens nothing of its own.
//
// Errors of the flow: "error unmarshaling query JSON to the Query Model: ..." (query JSON),
// "Could not apply macros: ..." (macros), the connector's errors ("unable to get default db
// connection" also for a request naming another data source; "received connection arguments but
// the feature is not enabled"; a connect error, marked downstream), the AsyncDB's start, status
// and read errors, and the result shaping's errors; each goes into its query's response.
//
// Thread safety: after NewDatasource the object is shared by concurrent calls and holds no
// mutable state of its own; the connector serialises the lazy opening of the default handle.
// QueryData runs one thread per asynchronous query and waits for all of them.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "aws/sql/api/async_db.h"
#include "core/context.h"
#include "core/error.h"
#include "sdk/backend/backend.h"
#include "sdk/backend/instancemgmt/instance.h"
#include "sdk/data/frame.h"
#include "sdk/data/sqlutil/query.h"
#include "sqlframework/datasource.h"
#include "sqlframework/driver.h"

namespace tv::aws::awsds::async {

// What the concrete data source supplies: the SQL framework's driver, whose Connect opens handles
// over an asynchronous driver of the AWS SQL layer (aws::sql::async::Driver), so that each cached
// handle has its asynchronous database (a handle over any other driver fails the asynchronous
// flow's queries and health check with "the database handle has no asynchronous database").
class AsyncDriver : public sqlframework::Driver {};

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
  // the instance, with the SQL data source's error. The connector opens the default handle now
  // when it can; otherwise the first query or health check opens it.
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
  // Disposes the SQL data source's connections (and so their asynchronous databases).
  void Dispose() override;

  const std::shared_ptr<sqlframework::SQLDatasource>& SQLDatasource() const { return sql_; }

 private:
  // A query's cache entry and its asynchronous side.
  struct asyncConnection {  // NOLINT(readability-identifier-naming)
    sqlframework::CachedConnection conn;
    std::shared_ptr<sql::api::AsyncDB> db;
  };

  std::pair<data::Frames, Error> handleAsyncQuery(const Context& ctx,
                                                  const backend::DataQuery& query,
                                                  const backend::DataSourceInstanceSettings& ds);
  // The connector's entry for the query (the default one for a query without connection
  // arguments), opened when missing, with its AsyncDB.
  Result<asyncConnection> getAsyncDBFromQuery(const Context& ctx, const sqlutil::Query& query,
                                              const backend::DataSourceInstanceSettings& ds);
  void runTask(const Context& ctx, const backend::DataQuery& query,
               const backend::DataSourceInstanceSettings& ds, sqlframework::Response& response);

  std::shared_ptr<sqlframework::SQLDatasource> sql_;
  std::shared_ptr<AsyncDriver> driver_;
  sqlframework::QueryErrorMutator* query_error_mutator_;  // the driver's, or null
  std::shared_ptr<backend::QueryDataHandler> sqlQueryDataHandler;
};

std::shared_ptr<AsyncAWSDatasource> NewAsyncAWSDatasource(
    std::shared_ptr<sqlframework::SQLDatasource> sql, std::shared_ptr<AsyncDriver> driver);

}  // namespace tv::aws::awsds::async
