// What a concrete SQL data source supplies to the generic SQL data source: the driver, its
// per-instance settings, the optional hooks it may also implement, and the schema completion
// provider.
//
// Drivers are shared by every query task of an instance and must be safe for concurrent use.
// Optional capabilities are discovered with dynamic_cast on the driver object.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http_header.h"
#include "sdk/backend/backend.h"
#include "sdk/data/sqlutil/converter.h"
#include "sdk/data/sqlutil/macros.h"
#include "sdk/data/sqlutil/query.h"
#include "sql/sql.h"

namespace tv::sqlframework {

// A database handle: a pool of connections of the SQL access layer.
using DBHandle = std::shared_ptr<sql::DB>;

// Size thresholds above which a response is reported as large; 0 disables a threshold.
struct Thresholds {
  int64_t Bytes = 0;
  int64_t Rows = 0;
};

// Per-instance behaviour chosen by the driver. Every field defaults to its zero value.
struct DriverSettings {
  std::optional<data::FillMissing> FillMode;
  // An error is retryable when its message contains one of these (case-sensitive) substrings.
  std::vector<std::string> RetryOn;
  // Deadline of each query and each ping; zero means none.
  absl::Duration Timeout = absl::ZeroDuration();
  // Retries of retryable query errors, timed-out queries and health-check connects.
  int Retries = 0;
  // Seconds slept between retries; 0 or less means no sleep.
  int Pause = 0;
  // Forward the request's HTTP headers inside the connection arguments.
  bool ForwardHeaders = false;
  // QueryData also returns the joined per-query errors as its own error.
  bool Errors = false;
  // Takes precedence over every other source of the row limit (when row limiting is on).
  int64_t RowLimit = 0;
  // Initial row capacity of frame building when positive.
  int64_t RowCapacityHint = 0;
  Thresholds ResponseThresholds;
};

// Connection arguments given to the completion operations (and the shape of their request body).
using Options = std::map<std::string, std::string>;

class Driver {
 public:
  virtual ~Driver() = default;
  // Opens a database handle. connection_args holds the raw JSON bytes of a query's connection
  // arguments, empty when there are none.
  virtual Result<DBHandle> Connect(const Context& ctx,
                                   const backend::DataSourceInstanceSettings& settings,
                                   const std::string& connection_args) = 0;
  // Read once when the data source object is constructed.
  virtual std::vector<sqlutil::Converter> Converters() = 0;
  // Read on every query by the default interpolator.
  virtual sqlutil::Macros Macros() = 0;
  // Read once per instance, when its connector is built.
  virtual DriverSettings Settings(const Context& ctx,
                                  const backend::DataSourceInstanceSettings& settings) = 0;
};

// Schema completion for the query editor. A provider may return no list (std::nullopt), which
// is answered as JSON null.
using CompletionList = std::optional<std::vector<std::string>>;
class Completable {
 public:
  virtual ~Completable() = default;
  virtual Result<CompletionList> Schemas(const Context& ctx, const Options& options) = 0;
  virtual Result<CompletionList> Tables(const Context& ctx, const Options& options) = 0;
  virtual Result<CompletionList> Columns(const Context& ctx, const Options& options) = 0;
};

// Optional driver hooks.
class QueryDataMutator {
 public:
  virtual ~QueryDataMutator() = default;
  // Applied once per QueryData call, before the queries are dispatched.
  virtual std::pair<Context, backend::QueryDataRequest> MutateQueryData(
      const Context& ctx, const backend::QueryDataRequest& req) = 0;
};
class QueryMutator {
 public:
  virtual ~QueryMutator() = default;
  // The first step of every query.
  virtual std::pair<Context, backend::DataQuery> MutateQuery(const Context& ctx,
                                                             const backend::DataQuery& query) = 0;
};
class ResponseMutator {
 public:
  virtual ~ResponseMutator() = default;
  // Applied after every successful query.
  virtual Result<data::Frames> MutateResponse(const Context& ctx, const data::Frames& frames) = 0;
};
class QueryArgSetter {
 public:
  virtual ~QueryArgSetter() = default;
  // The bind arguments passed with the SQL text of every run.
  virtual std::vector<sql::NamedArg> SetQueryArgs(const Context& ctx,
                                                  const HttpHeader& headers) = 0;
};
class QueryErrorMutator {
 public:
  virtual ~QueryErrorMutator() = default;
  // Classifies a database error; the result must carry an error source.
  virtual Error MutateQueryError(const Error& err) = 0;
};
class CheckHealthMutator {
 public:
  virtual ~CheckHealthMutator() = default;
  // The first step of the health check.
  virtual std::pair<Context, backend::CheckHealthRequest> MutateCheckHealth(
      const Context& ctx, const backend::CheckHealthRequest& req) = 0;
};

// Errors defined by the framework (sentinels: test for them with Is).
const Error& ErrorNotImplemented();  // "not implemented"
const Error& ErrorQuery();           // "error querying the database"
const Error& ErrorNoResults();       // "no results returned from query"
const Error& ErrorRowValidation();   // "SQL rows validation failed"
// "failed to parse macro arguments (missing close bracket?)", defined with the macro engine.
using sqlutil::ErrorParsingMacroBrackets;
const Error& ErrorMultipleConnectionsDisabled();  // source plugin
const Error& ErrorMissingDBConnection();          // "unable to get default db connection", plugin

// True when err's message contains one of the substrings (an empty list never matches).
bool ShouldRetry(const std::vector<std::string>& retry_on, const std::string& message);

// Downstream when the outermost error source in err's chain is "downstream", or err reports a
// timeout or a cancellation.
bool IsDownstream(const Error& err);

}  // namespace tv::sqlframework
