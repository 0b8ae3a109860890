// The Athena data source's client of the Amazon Athena service: starts, polls and stops queries
// and lists what the query editor needs (regions, catalogs, workgroups and their engine version,
// databases, tables, columns).
//
// An API is built from one filled AthenaDataSourceSettings record by New; its only mutable state
// is its status poller (poller.h), which is safe for concurrent use: many tasks use one API at
// once. Service errors are marked "downstream"; a query that
// fails to start or fails on the service carries a QueryExecutionError with the user's or the
// service's fault where the service says which.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "athena/api/executions.h"
#include "athena/api/poller.h"
#include "athena/models/settings.h"
#include "aws/athena/client.h"
#include "aws/awsauth/config_provider.h"
#include "aws/s3/client.h"
#include "aws/sql/api/api.h"
#include "aws/sql/models/settings.h"
#include "core/context.h"
#include "core/error.h"
#include "resultreader/object_gate.h"
#include "sql/driver.h"
#include "sql/value.h"

namespace tv::athena::api {

using aws::sql::api::ExecuteQueryInput;
using aws::sql::api::ExecuteQueryOutput;
using aws::sql::api::ExecuteQueryStatus;
using aws::sql::api::Options;

// The engine on which result reuse is not requested.
inline constexpr std::string_view kEngineVersion2 = "Athena engine version 2";

// The waits of a start at the account's active-query limit (Execute).
inline constexpr absl::Duration kActiveQueryLimitFirstWait = absl::Milliseconds(250);
inline constexpr absl::Duration kActiveQueryLimitMaxWait = absl::Seconds(5);

// How long the clean-up of a start that was cut off may take (shorter while the process stops).
inline constexpr std::chrono::seconds kCutOffStartTimeout{10};

// "error executing query": the cause of every start and poll failure.
const Error& ErrExecutingQuery();

// The regions offered to the query editor, in this order (the service is not asked).
const std::vector<std::string>& BuiltInRegions();

class API final : public aws::sql::api::AWSAPI {
 public:
  // s3: the client that reads result objects; null when results are read through their pages
  // only. executions: the shared executions of the data source instance (null: a registry of
  // this client's own).
  API(std::shared_ptr<aws::athena::Client> client,
      std::shared_ptr<const models::AthenaDataSourceSettings> settings,
      std::shared_ptr<aws::s3::Client> s3 = nullptr,
      std::shared_ptr<resultreader::ObjectGate> s3_gate = nullptr,
      std::shared_ptr<Executions> executions = nullptr);

  // Starts a query: GetWorkGroup for the settings' workgroup, then StartQueryExecution with a
  // new ClientRequestToken, the
  // query context (catalog, database), the workgroup, result reuse (unless the workgroup runs
  // engine version 2; sent also when reuse is off) and the output location (when set). A start
  // that ctx's end cuts off before the service answered is sent again
  // with the same token on a context of its own (kCutOffStartTimeout, the stopper's grace while
  // the process stops), and the query it names is stopped unless result reuse keeps it. Empty
  // texts are sent as they are. A start refused with TooManyRequestsException (the account's
  // active-query limit) is tried again for as long as ctx lasts, by the AWS client's retry policy
  // with its own waits: before retry k a random part of min(5 s, 250 ms * 2^(k-1)). Errors: "error
  // executing query: <service message>", as a QueryExecutionError with the user's fault for
  // InvalidRequestException and the service's for InternalServerException; once ctx ends while the
  // limit holds, "error executing query: the active-query limit was reached and the query could not
  // start: <service error>", downstream.
  Result<ExecuteQueryOutput> Execute(const Context& ctx, const ExecuteQueryInput& input) override;
  // The same with this ClientRequestToken (empty: a new random one). When a token is given, the
  // execution it names is asked about once (GetQueryExecution): one that has already ended FAILED
  // or CANCELLED is not used, and the query starts anew with a new random token.
  Result<ExecuteQueryOutput> Execute(const Context& ctx, const ExecuteQueryInput& input,
                                     const std::string& token);
  // Never finds an earlier query: always std::nullopt.
  Result<std::optional<std::string>> GetQueryID(const Context& ctx, const std::string& query,
                                                const std::vector<sql::NamedArg>& args);
  // The query's state. FAILED and CANCELLED are errors: the state change reason, or
  // "query execution <STATE>"; error category 1 makes it a QueryExecutionError with the
  // service's fault, 2 with the user's.
  Result<ExecuteQueryStatus> Status(const Context& ctx, const ExecuteQueryOutput& output) override;
  // The service's whole answer about the query (GetQueryExecution), before the state rules.
  // Error: "error executing query: <service error>", downstream.
  Result<aws::athena::QueryExecution> Execution(const Context& ctx, const std::string& query_id);
  // Waits for the query through the API's status poller until the service reports it finished
  // (SUCCEEDED, FAILED or CANCELLED; the answer before the state rules), a status request about
  // it fails ("error executing query: <service error>", downstream) or ctx ends (ctx's error).
  Result<aws::athena::QueryExecution> AwaitExecution(const Context& ctx,
                                                     const std::string& query_id);
  // The state rules of Status applied to one answer about the query with this ID.
  static Result<ExecuteQueryStatus> StatusOf(const std::string& query_id,
                                             const aws::athena::QueryExecution& execution);
  // Stops the query on a context of its own that is never cancelled.
  // Error: "<service error>: unable to stop query".
  Error Stop(const ExecuteQueryOutput& output) override;
  // Stops the query on ctx (the options are not read); the errors of Stop.
  Error CancelQuery(const Context& ctx, const Options& options,
                    const std::string& query_id) override;
  // A caller of the asynchronous flow gives up the query: it is stopped (Stop) only when no
  // other caller of the instance still holds it.
  Error Leave(const std::string& query_id);

  // The listings below (and the workgroup's engine version) are kept for the settings'
  // "metadataCacheTTL" (api/executions.h: shared by the instance's clients); a failed one is not.
  Result<std::vector<std::string>> Regions(const Context& ctx) override;
  Result<std::vector<std::string>> DataCatalogs(const Context& ctx);
  Result<std::vector<std::string>> Workgroups(const Context& ctx);
  // Options "catalog" (and "database", "table"); "__default" stands for the settings' own.
  Result<std::vector<std::string>> Databases(const Context& ctx, const Options& options) override;
  Result<std::vector<std::string>> Tables(const Context& ctx, const Options& options);
  // The table's columns followed by its partition keys.
  Result<std::vector<std::string>> Columns(const Context& ctx, const Options& options);
  // The effective engine version of the workgroup named by option "workgroup" (empty text when
  // the service names none). The service error is returned unchanged, without an error source.
  Result<std::string> WorkgroupEngineVersion(const Context& ctx, const Options& options);

  const std::shared_ptr<aws::athena::Client>& Client() const { return client_; }
  const std::shared_ptr<aws::s3::Client>& S3() const { return s3_; }
  // With S3 in the automatic mode, the data source's gate; else null (S3 always tried first).
  const std::shared_ptr<resultreader::ObjectGate>& S3Gate() const { return s3_gate_; }
  const models::AthenaDataSourceSettings& settings() const { return *settings_; }
  Executions& executions() const { return *executions_; }
  const std::shared_ptr<Executions>& shared_executions() const { return executions_; }

 private:
  // The listing under (operation, the settings' connection, options), kept for the settings'
  // "metadataCacheTTL" once fetched without an error.
  Result<std::vector<std::string>> Listed(
      std::string_view operation, const Options& options,
      const std::function<Result<std::vector<std::string>>()>& fetch);
  Result<std::vector<std::string>> ListDataCatalogs(const Context& ctx);
  Result<std::vector<std::string>> ListDatabases(const Context& ctx, const Options& options);
  Result<std::vector<std::string>> ListTables(const Context& ctx, const Options& options);
  Result<std::vector<std::string>> ListColumns(const Context& ctx, const Options& options);
  // Finds the query of a start that ended without an answer, through its token, and stops it.
  void EndCutOffStart(const Context& ctx, const aws::athena::StartQueryExecutionInput& in);
  std::string CatalogOption(const Options& options) const;
  std::string DatabaseOption(const Options& options) const;

  std::shared_ptr<aws::athena::Client> client_;
  std::shared_ptr<const models::AthenaDataSourceSettings> settings_;
  std::shared_ptr<aws::s3::Client> s3_;
  std::shared_ptr<resultreader::ObjectGate> s3_gate_;
  std::unique_ptr<StatusPoller> poller_;
  std::shared_ptr<Executions> executions_;
};

// The ClientRequestToken of a query whose starts within one window of time share an execution
// across plugin processes (Athena's idempotent start): the hex SHA-256 of its sharing key, the
// window's length and the window's index since the Unix epoch; empty (a random token is used)
// without a window.
std::string DerivedClientRequestToken(std::string_view key, absl::Duration window, absl::Time now);

// The statistics of a query execution as they are shown with its result, in this order, each
// only when the service sent it: "Data scanned" (bytes), "Engine time", "Queue time", "Planning
// time", "Service processing time", "Total time" (ms), "Result reused" (bool_yes_no, 1 or 0) and
// "Estimated cost" (currencyUSD): price_per_tb dollars per 2^40 bytes of the data scanned,
// counted in whole MB (2^20 bytes) and at least 10 MB; 0 for a reused result or a DDL statement;
// left out when price_per_tb is 0 or nothing was reported as scanned.
std::vector<sql::QueryStatistic> QueryStatistics(const aws::athena::QueryExecution& execution,
                                                 double price_per_tb);

// Builds an API for the settings: an HTTP client from the instance's HTTP options ("failed to
// create HTTP client options" / "failed to create HTTP client" are logged with the error and
// returned), the AWS configuration from a new configuration provider (region: Region, or
// DefaultRegion when that is empty or "default"; user agent "athena"; its error is marked
// downstream), and the Athena service client; unless "resultsFromS3" is false also an S3 client
// on the same configuration, sent to the "s3Endpoint" setting when it is set (instead of the
// Athena endpoint override), and without the setting (the automatic mode: only when "endpoint"
// is empty or "s3Endpoint" is set) the data source's gate
// (keyed by its UID, or ID, and the time its settings were saved), which logs a warning when it
// starts remembering a refusal and when S3 is tried again. executions: the instance's shared
// executions (null: the client's own).
Result<std::shared_ptr<API>> New(const Context& ctx,
                                 std::shared_ptr<const models::AthenaDataSourceSettings> settings,
                                 std::shared_ptr<Executions> executions = nullptr);
// The same with a given configuration provider (tests).
Result<std::shared_ptr<API>> New(const Context& ctx,
                                 std::shared_ptr<const models::AthenaDataSourceSettings> settings,
                                 const std::shared_ptr<aws::awsauth::ConfigProvider>& provider,
                                 std::shared_ptr<Executions> executions = nullptr);

}  // namespace tv::athena::api
