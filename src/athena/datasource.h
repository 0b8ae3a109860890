// The Athena data source: the driver the SQL framework and the asynchronous flow run queries
// with, the schema completion and listings of the query editor, and the loader through which the
// AWS SQL client builds Athena settings, API clients and drivers.
//
// Thread safety: an AthenaDatasource holds no mutable state of its own (all caching is in its AWS
// SQL client, which is safe for concurrent use); queries and routes of one instance run on it
// concurrently.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "athena/api/api.h"
#include "athena/models/settings.h"
#include "aws/awsds/async/datasource.h"
#include "aws/sql/api/api.h"
#include "aws/sql/datasource/client.h"
#include "aws/sql/datasource/loader.h"
#include "core/context.h"
#include "core/error.h"
#include "sdk/backend/backend.h"
#include "sqlframework/driver.h"

namespace tv::athena {

using Options = sqlframework::Options;
// The AWS SQL client as the Athena data source uses it: it hands out Athena API clients.
using AWSClient = aws::sql::datasource::TypedAWSClient<api::API>;

// Everything the Athena routes call: the drivers' operations, schema completion, the shared
// routes' resources and the Athena listings.
class AthenaDatasourceIface : public aws::awsds::async::AsyncDriver,
                              public sqlframework::Completable,
                              public aws::sql::api::Resources {
 public:
  virtual Result<std::vector<std::string>> DataCatalogs(const Context& ctx,
                                                        const Options& options) = 0;
  virtual Result<std::vector<std::string>> Workgroups(const Context& ctx,
                                                      const Options& options) = 0;
  virtual Result<std::string> WorkgroupEngineVersion(const Context& ctx,
                                                     const Options& options) = 0;
};

class AthenaDatasource final : public AthenaDatasourceIface,
                               public sqlframework::QueryErrorMutator {
 public:
  // alignment: the instance's "timeAlignment" (zero: the time ranges are left as they are).
  explicit AthenaDatasource(std::shared_ptr<AWSClient> aws_ds,
                            absl::Duration alignment = absl::ZeroDuration())
      : awsDS(std::move(aws_ds)), alignment_(alignment) {}

  // Driver. connection_args: the raw JSON of a query's connection arguments, empty for none.
  // Opens a handle for the options "region" (default "__default"), "catalog", "database", the
  // result reuse pair and "updated" (the settings' last change). The handle runs over an Athena
  // driver, whose asynchronous database is the one the asynchronous flow uses for it.
  Result<sqlframework::DBHandle> Connect(const Context& ctx,
                                         const backend::DataSourceInstanceSettings& settings,
                                         const std::string& connection_args) override;
  // None: the frame conversion's default rules.
  std::vector<sqlutil::Converter> Converters() override { return {}; }
  // The Athena macros, on the time range aligned to the instance's "timeAlignment".
  sqlutil::Macros Macros() override;
  // Fill mode null, everything else at its zero value.
  sqlframework::DriverSettings Settings(
      const Context& ctx, const backend::DataSourceInstanceSettings& settings) override;

  // QueryErrorMutator: a query that the service ran and failed, or any other downstream error,
  // is downstream, with status 400 when the service blames the user's query (error category 2)
  // and 500 for its own failures, as on the asynchronous flow; anything else is the plugin's.
  Error MutateQueryError(const Error& err) override;

  // Completable. Schemas is always an empty list; Columns without the option "table" is an
  // empty list without a call to the service.
  Result<sqlframework::CompletionList> Schemas(const Context& ctx, const Options& options) override;
  Result<sqlframework::CompletionList> Tables(const Context& ctx, const Options& options) override;
  Result<sqlframework::CompletionList> Columns(const Context& ctx, const Options& options) override;

  // Resources of the shared routes.
  // Gives up a query of the asynchronous flow: it is stopped only when no other caller of the
  // instance still holds it.
  Error CancelQuery(const Context& ctx, const Options& options,
                    const std::string& query_id) override;
  Result<std::vector<std::string>> Databases(const Context& ctx, const Options& options) override;
  // The built-in region list, once an API client can be built for the call's data source.
  Result<std::vector<std::string>> Regions(const Context& ctx) override;

  Result<std::vector<std::string>> DataCatalogs(const Context& ctx,
                                                const Options& options) override;
  Result<std::vector<std::string>> Workgroups(const Context& ctx, const Options& options) override;
  Result<std::string> WorkgroupEngineVersion(const Context& ctx, const Options& options) override;

  // The AWS SQL client of this instance.
  const std::shared_ptr<AWSClient> awsDS;  // NOLINT

 private:
  absl::Duration alignment_;
  // The Athena API client for the call's data source and the option "region".
  Result<std::shared_ptr<api::API>> getAPI(const Context& ctx, const Options& options);
  Result<Options> connectionOptions(const backend::DataSourceInstanceSettings& settings,
                                    const std::string& connection_args);
};

// The connection options of a query's connection arguments (raw JSON; empty for none):
// "region", "catalog", "database" when not empty, "resultReuseEnabled" = "true" when set,
// "resultReuseMaxAgeInMinutes" when positive. Keys match without regard to letter case. Error:
// "failed to parse query args: %w", marked downstream.
Result<Options> parseArgs(const std::string& connection_args);

// Builds Athena settings, API clients and drivers for the AWS SQL client. The API clients of
// one loader (one instance) share its executions.
class Loader final
    : public aws::sql::datasource::TypedLoader<models::AthenaDataSourceSettings, api::API> {
 public:
  Result<std::shared_ptr<api::API>> LoadAPI(
      const Context& ctx,
      const std::shared_ptr<models::AthenaDataSourceSettings>& settings) override;
  Result<std::shared_ptr<aws::sql::async::Driver>> LoadAsyncDriver(
      const Context& ctx, const std::shared_ptr<api::API>& api) override;
  Result<std::shared_ptr<aws::sql::driver::Driver>> LoadDriver(
      const Context& ctx, const std::shared_ptr<api::API>& api) override;
  std::shared_ptr<models::AthenaDataSourceSettings> LoadSettings(const Context& ctx) override;

 private:
  std::shared_ptr<api::Executions> executions_ = std::make_shared<api::Executions>();
};

}  // namespace tv::athena
