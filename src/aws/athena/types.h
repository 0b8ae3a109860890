// Request and response records of the Athena operations this system calls. Members follow the
// service's public names; an optional member that is unset is not sent (a set empty text is
// sent as ""). Members of the service's answers that are not listed here are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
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
  // EncryptionConfiguration.EncryptionOption of an answer ("SSE_S3", "SSE_KMS", "CSE_KMS");
  // never sent.
  std::optional<std::string> EncryptionOption = std::nullopt;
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
struct ResultReuseInformation {
  bool ReusedPreviousResult = false;
};
// What a query cost; the service fills the members it knows (all of them once it is finished).
struct QueryExecutionStatistics {
  std::optional<int64_t> EngineExecutionTimeInMillis;
  std::optional<int64_t> DataScannedInBytes;
  std::optional<int64_t> TotalExecutionTimeInMillis;
  std::optional<int64_t> QueryQueueTimeInMillis;
  std::optional<int64_t> QueryPlanningTimeInMillis;
  std::optional<int64_t> ServiceProcessingTimeInMillis;
  std::optional<athena::ResultReuseInformation> ResultReuseInformation;
};
// Statement types of a query execution.
inline constexpr std::string_view kStatementTypeDDL = "DDL";
inline constexpr std::string_view kStatementTypeDML = "DML";
struct QueryExecution {
  std::optional<std::string> QueryExecutionId;
  std::optional<std::string> Query;
  std::optional<std::string> StatementType;  // "DDL", "DML", "UTILITY"
  // Where the result was written: OutputLocation names the result's object
  // ("s3://bucket/prefix/<id>.csv"). Absent when the workgroup keeps managed results.
  std::optional<athena::ResultConfiguration> ResultConfiguration;
  std::optional<QueryExecutionStatus> Status;
  std::optional<QueryExecutionStatistics> Statistics;
};
struct GetQueryExecutionOutput {
  std::optional<athena::QueryExecution> QueryExecution;
};

// At most kMaxBatchGetQueryExecutionIds IDs per call.
inline constexpr size_t kMaxBatchGetQueryExecutionIds = 50;
struct BatchGetQueryExecutionInput {
  std::vector<std::string> QueryExecutionIds;
};
struct UnprocessedQueryExecutionId {
  std::optional<std::string> QueryExecutionId;
  std::optional<std::string> ErrorCode;
  std::optional<std::string> ErrorMessage;
};
struct BatchGetQueryExecutionOutput {
  std::vector<athena::QueryExecution> QueryExecutions;
  std::vector<athena::UnprocessedQueryExecutionId> UnprocessedQueryExecutionIds;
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

// The datums of one row, viewed in its page's datum array (valid while the page is unchanged).
class DatumList {
 public:
  DatumList() = default;
  DatumList(const Datum* data, size_t size) : data_(data), size_(size) {}
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Datum& operator[](size_t i) const { return data_[i]; }
  const Datum& at(size_t i) const {
    if (i >= size_) throw std::out_of_range("datum index out of range");
    return data_[i];
  }
  const Datum* begin() const { return data_; }
  const Datum* end() const { return data_ + size_; }

 private:
  const Datum* data_ = nullptr;
  size_t size_ = 0;
};

struct Row {
  DatumList Data;
};

// The rows of a page: every datum of the page in one array, row after row, and where each row
// ends, so that a page costs two allocations however many rows it has. Rows are handed out as
// views (Row by value).
class RowList {
 public:
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  Row operator[](size_t i) const {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return Row{DatumList(datums_.data() + begin, ends_[i] - begin)};
  }
  Row at(size_t i) const {
    if (i >= ends_.size()) throw std::out_of_range("row index out of range");
    return (*this)[i];
  }

  class const_iterator {
   public:
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const_iterator(const RowList* list, size_t i) : list_(list), i_(i) {}
    Row operator*() const { return (*list_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++i_;
      return old;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const RowList* list_ = nullptr;
    size_t i_ = 0;
  };
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, ends_.size()); }

  // Building: BeginRow starts a row; AddDatum appends a datum to the row begun last.
  void Reserve(size_t rows, size_t datums) {
    ends_.reserve(rows);
    datums_.reserve(datums);
  }
  void BeginRow() { ends_.push_back(datums_.size()); }
  Datum& AddDatum() {
    ++ends_.back();
    return datums_.emplace_back();
  }
  // Appends a row with these datums.
  void AddRow(const Datum* data, size_t size) {
    datums_.insert(datums_.end(), data, data + size);
    ends_.push_back(datums_.size());
  }
  void Clear() {
    datums_.clear();
    ends_.clear();
  }

 private:
  std::vector<Datum> datums_;
  std::vector<size_t> ends_;  // one past each row's last datum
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
  RowList Rows;
  std::optional<athena::ResultSetMetadata> ResultSetMetadata;
};
struct GetQueryResultsOutput {
  std::optional<athena::ResultSet> ResultSet;
  std::optional<std::string> NextToken;
  std::optional<int64_t> UpdateCount;
  // The storage behind every Datum text of this page (its body and any copied texts).
  std::shared_ptr<const void> Storage;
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
