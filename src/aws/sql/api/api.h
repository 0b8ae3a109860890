// The contract between the AWS SQL layer and the API client of one AWS query service: starting,
// polling and stopping queries, and the listings that the shared resource routes serve.
//
// Implementations are shared by every query and resource call of a data source instance and must
// be safe for concurrent use. Errors are returned as values; service errors should carry the
// source "downstream" and, for a failed query, a QueryExecutionError payload.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace tv::aws::sql::api {

// Connection options: region, catalog, database, ... (the same type as the SQL framework's
// options).
using Options = std::map<std::string, std::string>;

struct ExecuteQueryInput {
  std::string ID;  // not read by this layer
  std::string Query;
};

struct ExecuteQueryOutput {
  std::string ID;  // the service's query execution ID
};

struct ExecuteQueryStatus {
  std::string ID;
  bool Finished = false;  // true once the query has succeeded, failed or been cancelled
  std::string State;      // the service's state name, such as "RUNNING"
};

// What the shared resource routes need.
class Resources {
 public:
  virtual ~Resources() = default;
  virtual Error CancelQuery(const Context& ctx, const Options& options,
                            const std::string& query_id) = 0;
  virtual Result<std::vector<std::string>> Databases(const Context& ctx,
                                                     const Options& options) = 0;
  virtual Result<std::vector<std::string>> Regions(const Context& ctx) = 0;
};

// A service's API client as this layer uses it.
class AWSAPI : public Resources {
 public:
  virtual Result<ExecuteQueryOutput> Execute(const Context& ctx,
                                             const ExecuteQueryInput& input) = 0;
  virtual Result<ExecuteQueryStatus> Status(const Context& ctx,
                                            const ExecuteQueryOutput& output) = 0;
  // Stops a running query; runs on its own background context.
  virtual Error Stop(const ExecuteQueryOutput& output) = 0;
};

}  // namespace tv::aws::sql::api
