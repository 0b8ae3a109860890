// Request and response records of the Athena operations this system calls. Members follow the
// service's public names; an optional member that is unset is not sent (a set empty text is
// sent as ""). Members of the service's answers that are not listed here are ignored.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv::aws::athena {

// Query states and error categories of GetQueryExecution.
inline constexpr std::string_view kQueryStateQueued = "QUEUED";
inline constexpr std::string_view kQueryStateRunning = "RUNNING";
inline constexpr std::string_view kQueryStateSucceeded = "SUCCEEDED";
inline constexpr std::string_view kQueryStateFailed = "FAILED";
inline constexpr std::string_view kQueryStateCancelled = "CANCELLED";

struct QueryExecutionContext {
  std::optional<std::string> Database;
  std::optional<std::string> Catalog;
};
struct ResultConfiguration {
  std::optional<std::string> OutputLocation;
};
struct ResultReuseByAgeConfiguration {
  bool Enabled = false;
  std::optional<int32_t> MaxAgeInMinutes;
};
struct ResultReuseConfiguration {
  std::optional<athena::ResultReuseByAgeConfiguration> ResultReuseByAgeConfiguration;
};

struct StartQueryExecutionInput {
  std::string QueryString;
  // Empty: a fresh token is generated per call (the same one on every retry of that call).
  std::optional<std::string> ClientRequestToken;
  std::optional<athena::QueryExecutionContext> QueryExecutionContext;
  std::optional<athena::ResultConfiguration> ResultConfiguration;
  std::optional<std::string> WorkGroup;
  std::optional<athena::ResultReuseConfiguration> ResultReuseConfiguration;
};
struct StartQueryExecutionOutput {
  std::optional<std::string> QueryExecutionId;
};

struct GetQueryExecutionInput {
  std::string QueryExecutionId;
};
struct AthenaError {
  std::optional<int32_t> ErrorCategory;  // 1 system, 2 user, 3 other
  std::optional<int32_t> ErrorType;
  bool Retryable = false;
  std::optional<std::string> ErrorMessage;
};
struct QueryExecutionStatus {
  std::optional<std::string> State;
  std::optional<std::string> StateChangeReason;
  std::optional<athena::AthenaError> AthenaError;
};
struct QueryExecution {
  std::optional<std::string> QueryExecutionId;
  std::optional<std::string> Query;
  std::optional<QueryExecutionStatus> Status;
};
struct GetQueryExecutionOutput {
  std::optional<athena::QueryExecution> QueryExecution;
};

struct StopQueryExecutionInput {
  std::string QueryExecutionId;
};
struct StopQueryExecutionOutput {};

struct GetQueryResultsInput {
  std::string QueryExecutionId;
  std::optional<std::string> NextToken;
  std::optional<int32_t> MaxResults;
};

// One value of a result row; the text lives in the page's shared storage, which every copy of
// the page keeps alive.
struct Datum {
  std::optional<std::string_view> VarCharValue;  // absent: SQL NULL
};
struct Row {
  std::vector<Datum> Data;
};
struct ColumnInfo {
  std::string CatalogName;
  std::string SchemaName;
  std::string TableName;
  std::string Name;
  std::string Label;
  std::string Type;
  std::optional<int32_t> Precision;
  std::optional<int32_t> Scale;
  std::optional<std::string> Nullable;
  std::optional<bool> CaseSensitive;
};
struct ResultSetMetadata {
  std::vector<athena::ColumnInfo> ColumnInfo;
};
struct ResultSet {
  std::vector<Row> Rows;
  std::optional<athena::ResultSetMetadata> ResultSetMetadata;
};
struct GetQueryResultsOutput {
  std::optional<athena::ResultSet> ResultSet;
  std::optional<std::string> NextToken;
  std::optional<int64_t> UpdateCount;
  // The storage behind every Datum text of this page.
  std::shared_ptr<const std::string> Storage;
};

struct ListDataCatalogsInput {
  std::optional<std::string> NextToken;
  std::optional<int32_t> MaxResults;
};
struct DataCatalogSummary {
  std::optional<std::string> CatalogName;
  std::optional<std::string> Type;
};
struct ListDataCatalogsOutput {
  std::vector<DataCatalogSummary> DataCatalogsSummary;
  std::optional<std::string> NextToken;
};

struct ListDatabasesInput {
  std::string CatalogName;
  std::optional<std::string> NextToken;
  std::optional<int32_t> MaxResults;
};
struct Database {
  std::string Name;
};
struct ListDatabasesOutput {
  std::vector<Database> DatabaseList;
  std::optional<std::string> NextToken;
};

struct ListWorkGroupsInput {
  std::optional<std::string> NextToken;
  std::optional<int32_t> MaxResults;
};
struct WorkGroupSummary {
  std::optional<std::string> Name;
  std::optional<std::string> State;
};
struct ListWorkGroupsOutput {
  std::vector<WorkGroupSummary> WorkGroups;
  std::optional<std::string> NextToken;
};

struct GetWorkGroupInput {
  std::string WorkGroup;
};
struct EngineVersion {
  std::optional<std::string> SelectedEngineVersion;
  std::optional<std::string> EffectiveEngineVersion;
};
struct WorkGroupConfiguration {
  std::optional<athena::EngineVersion> EngineVersion;
};
struct WorkGroup {
  std::string Name;
  std::optional<std::string> State;
  std::optional<WorkGroupConfiguration> Configuration;
};
struct GetWorkGroupOutput {
  std::optional<athena::WorkGroup> WorkGroup;
};

struct ListTableMetadataInput {
  std::string CatalogName;
  std::string DatabaseName;
  std::optional<std::string> Expression;
  std::optional<std::string> NextToken;
  std::optional<int32_t> MaxResults;
};
struct Column {
  std::string Name;
  std::optional<std::string> Type;
};
struct TableMetadata {
  std::string Name;
  std::vector<Column> Columns;
  std::vector<Column> PartitionKeys;
};
struct ListTableMetadataOutput {
  std::vector<TableMetadata> TableMetadataList;
  std::optional<std::string> NextToken;
};

struct GetTableMetadataInput {
  std::string CatalogName;
  std::string DatabaseName;
  std::string TableName;
};
struct GetTableMetadataOutput {
  std::optional<athena::TableMetadata> TableMetadata;
};

}  // namespace tv::aws::athena
