/*
 * Turns calls for queries and metadata into requests to the Athena client and brings the answers
 * back as results or classified errors. A start first learns the workgroup's engine version,
 * builds the request and sends it under a token; the execution ID it returns is what later
 * polling, stopping and leaving work with. The metadata listings run through one cache helper and,
 * where the service pages its answer, one paging loop. The factory at the end assembles the HTTP,
 * Athena and optional S3 clients from the settings, and the finished object shares its registry of
 * executions and listings with the other clients given the same one.
 */
#include "athena/api/api.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

#include "absl/strings/str_cat.h"
#include "aws/athena/query_state.h"
#include "aws/awsds/errors.h"
#include "aws/awsds/settings.h"
#include "aws/protocol/protocol.h"
#include "core/text.h"
#include "aws/sigv4/signer.h"
#include "sdk/backend/httpclient/client.h"
#include "sdk/backend/httpclient/http_settings.h"
#include "sdk/backend/stop.h"
#include "sdk/errorsource/errorsource.h"
#include "sdk/log/log.h"

namespace tv::athena::api {
namespace athena = ::tv::aws::athena;
using aws::awsds::QueryExecutionError;

namespace {

// "%w: %v" of the sentinel and the service error: the sentinel stays the cause, the service
// error contributes its text.
Error ExecutingQueryError(const Error& err) {
  // Only the text of err survives the wrapping, so code that needs the service's error code must
  // read it from err beforehand.
  return backend::DownstreamError(
      Error::WithCauses(ErrExecutingQuery().Text() + ": " + err.Text(), {ErrExecutingQuery()}));
}

// The start-error mapping: the user's fault for a rejected request, the service's for its own
// failure, otherwise a plain downstream error.
Error ExecuteError(const Error& err) {
  Error e = ExecutingQueryError(err);
  // The codes are looked up in err, not in e, because e has just the sentinel as its cause.
  if (aws::protocol::IsErrorCode(err, "InvalidRequestException")) {
    return QueryExecutionError::New(e, aws::awsds::QueryFailedUser);
  }
  if (aws::protocol::IsErrorCode(err, "InternalServerException")) {
    return QueryExecutionError::New(e, aws::awsds::QueryFailedInternal);
  }
  return e;
}

// A missing key and an empty value give the same empty text, so callers can't tell the two apart.
std::string Option(const Options& options, const char* key) {
  auto it = options.find(key);
  return it == options.end() ? std::string() : it->second;
}

// Calls one listing operation page by page; the first error drops what was read.
template <typename In, typename Out, typename Call, typename Names>
Result<std::vector<std::string>> Paged(In in, Call call, Names names) {
  // The input is taken by value because the loop writes each page's token into it; everything else
  // in the request stays the same from page to page.
  std::vector<std::string> out;
  while (true) {
    Result<Out> page = call(in);
    if (!page.ok()) return backend::DownstreamError(page.error());
    names(*page, &out);
    // A page without a token is the last one. Its names were already appended above, so a
    // single-page listing ends here after one call.
    if (!page->NextToken) break;
    if (page->NextToken == in.NextToken) {
      // The same token again would bring the same page for ever.
      return backend::DownstreamError(
          Error::New("the listing answered with the NextToken it was sent: its pages do not end"));
    }
    in.NextToken = page->NextToken;
  }
  return out;
}

}  // namespace

const Error& ErrExecutingQuery() {
  // A function-local static is built on first use, also when several threads arrive together, and
  // it can be used safely by other static initialisers.
  static const Error kErr = Error::New("error executing query");
  return kErr;
}

const std::vector<std::string>& BuiltInRegions() {
  static const std::vector<std::string> kRegions = {
      "af-south-1",    "ap-east-1",      "ap-northeast-1", "ap-northeast-2", "ap-northeast-3",
      "ap-south-1",    "ap-southeast-1", "ap-southeast-2", "ca-central-1",   "eu-central-1",
      "eu-north-1",    "eu-south-1",     "eu-west-1",      "eu-west-2",      "eu-west-3",
      "me-south-1",    "sa-east-1",      "us-east-1",      "us-east-2",      "us-gov-east-1",
      "us-gov-west-1", "us-west-1",      "us-west-2"};
  return kRegions;
}

// The poller is made from the member client_, not from the parameter, which has been moved from by
// then. This relies on client_ being declared before poller_ in the class, since members are
// initialised in declaration order.
API::API(std::shared_ptr<athena::Client> client,
         std::shared_ptr<const models::AthenaDataSourceSettings> settings,
         std::shared_ptr<aws::s3::Client> s3, std::shared_ptr<resultreader::ObjectGate> s3_gate,
         std::shared_ptr<Executions> executions)
    : client_(std::move(client)),
      settings_(std::move(settings)),
      s3_(std::move(s3)),
      s3_gate_(std::move(s3_gate)),
      poller_(std::make_unique<StatusPoller>(client_)),
      executions_(executions ? std::move(executions) : std::make_shared<Executions>()) {}

Result<ExecuteQueryOutput> API::Execute(const Context& ctx, const ExecuteQueryInput& input) {
  return Execute(ctx, input, "");
}

// With a window of 60 s, a time 125 s after the epoch is floored to 120 s and gets index 2, while
// 119 s gets index 1, so these two starts have different tokens although they are 6 s apart. A
// time of 179 s still shares index 2.
std::string DerivedClientRequestToken(std::string_view key, absl::Duration window, absl::Time now) {
  if (window <= absl::ZeroDuration()) return "";
  absl::Duration rest;
  // Flooring comes before the division because IDivDuration rounds toward zero: without it, 10 s
  // before the epoch and 10 s after it would both fall in index 0. After flooring, rest is zero
  // and is needed just as an output argument.
  const int64_t index =
      absl::IDivDuration(absl::Floor(now - absl::UnixEpoch(), window), window, &rest);
  std::string text(key);
  // The window's length is part of the text so that equal indexes of different windows don't give
  // the same token. The line breaks keep the two numbers from running together.
  absl::StrAppend(&text, "\n", absl::ToInt64Nanoseconds(window), "\n", index);
  return aws::sigv4::HashHex(text);
}

Result<ExecuteQueryOutput> API::Execute(const Context& ctx, const ExecuteQueryInput& input,
                                        const std::string& token) {
  // The engine version is needed before the request can be built, so a failed lookup ends the
  // start here, with the same error mapping as a refused start. With a metadata cache lifetime
  // set, the lookup need not cost a request for each query.
  auto engine = WorkgroupEngineVersion(ctx, {{"workgroup", settings_->WorkGroup}});
  if (!engine.ok()) return ExecuteError(engine.error());

  athena::StartQueryExecutionInput in;
  in.QueryString = input.Query;
  in.QueryExecutionContext = athena::QueryExecutionContext{settings_->Database, settings_->Catalog};
  in.WorkGroup = settings_->WorkGroup;
  // A workgroup whose engine version is unknown gives an empty text here, which differs from
  // version 2, so the reuse settings are sent for it too.
  if (*engine != kEngineVersion2) {
    in.ResultReuseConfiguration =
        athena::ResultReuseConfiguration{athena::ResultReuseByAgeConfiguration{
            settings_->ResultReuseEnabled, settings_->ResultReuseMaxAgeInMinutes}};
  }
  // Without a location the whole optional stays unset, instead of sending a configuration that
  // holds an empty location.
  if (!settings_->OutputLocation.empty()) {
    in.ResultConfiguration = athena::ResultConfiguration{settings_->OutputLocation};
  }
  // The token is chosen here, so that a start whose answer is lost can be asked about again.
  in.ClientRequestToken = token.empty() ? athena::NewClientRequestToken() : token;
  // Recorded before the call, because afterwards a context that ended during the request looks the
  // same as one that was over from the beginning. Only the first case needs the clean-up below.
  const bool sent_live = !ctx.Done();
  // The account's active-query limit is a queue to wait in, not a failure, while ctx lasts.
  const Context start_ctx = aws::protocol::WithRetryUntilDone(
      ctx, {"StartQueryExecution", "TooManyRequestsException", kActiveQueryLimitFirstWait,
            kActiveQueryLimitMaxWait});
  // The request is kept unchanged after this call, since the clean-up has to repeat it with the
  // same token and parameters.
  auto out = client_->StartQueryExecution(start_ctx, in);
  if (out.ok()) {
    if (!out->QueryExecutionId) {
      return ExecuteError(Error::New("the service returned no query execution ID"));
    }
    // A random token names a fresh execution, so the extra request is made just for a token given
    // by the caller.
    if (!token.empty()) {
      // The token may name an execution that another process started in the same window, and
      // that may have ended: one that failed or was stopped is not an answer.
      auto known = client_->GetQueryExecution(ctx, {*out->QueryExecutionId});
      // This check can only reject the execution on a clear report of failure. If the request
      // itself fails or brings no execution, the ID is returned as it is and later polling finds
      // out the state.
      if (known.ok() && known->QueryExecution &&
          athena::IsFailure(athena::StateOf(*known->QueryExecution))) {
        // The empty token makes the nested call skip this block, so the recursion goes one level
        // deep at most.
        return Execute(ctx, input, "");
      }
    }
    return ExecuteQueryOutput{*out->QueryExecutionId};
  }
  // Cut off by the caller's end (its deadline, its cancellation, the process's stop) before the
  // service answered.
  if (sent_live && ctx.Done() && !aws::protocol::AsAPIError(out.error())) EndCutOffStart(ctx, in);
  // Reaching this point with this code means the retries went on until ctx ended. The service's
  // error is kept as a second cause here, unlike in ExecutingQueryError, so its code can still be
  // found by callers.
  if (ctx.Done() && aws::protocol::IsErrorCode(out.error(), "TooManyRequestsException")) {
    return backend::DownstreamError(Error::WithCauses(
        absl::StrCat(ErrExecutingQuery().Text(),
                     ": the active-query limit was reached and the query could not start: ",
                     out.error().Text()),
        {ErrExecutingQuery(), out.error()}));
  }
  return ExecuteError(out.error());
}

// Runs inside Execute, whose return waits for it, and reports its outcome to the log alone: the
// caller still gets the error of the original start. The input must be the one already sent, as
// Athena refuses a token that comes back with different parameters.
void API::EndCutOffStart(const Context& ctx, const athena::StartQueryExecutionInput& in) {
  // The request may have reached the service, which then runs a query whose ID nobody holds.
  // Asked again with the same token, the service answers that query's ID (or starts it now).
  auto logger = log::DefaultLogger()->FromContext(ctx);
  // ctx has ended by now and could not carry another request. Both the repeated start and the stop
  // share this one time limit.
  auto [again_ctx, cancel] = backend::StopperOf(ctx).CleanupContext(kCutOffStartTimeout);
  auto again = client_->StartQueryExecution(again_ctx, in);
  if (!again.ok() || !again->QueryExecutionId) {
    // An answer without an ID, or a refusal, means no query runs for the token.
    if (!again.ok() && !aws::protocol::AsAPIError(again.error())) {
      // Logged just for failures without an answer from the service, where it stays open whether a
      // query is running.
      logger->Warn("could not learn whether a start that was cut off runs a query", "error",
                   again.error());
    }
    cancel();
    return;
  }
  const std::string& id = *again->QueryExecutionId;
  // Both conditions are needed: Execute fills in the reuse configuration for other engines than
  // version 2 even when reuse is switched off, so its presence alone does not mean that the result
  // can be reused.
  if (in.ResultReuseConfiguration && settings_->ResultReuseEnabled) {
    logger->Debug(
        "query left running after its start was cut off: its result can serve the "
        "next refresh",
        "query ID", id);
  } else if (auto res = client_->StopQueryExecution(again_ctx, {id}); !res.ok()) {
    logger->Warn("failed to stop a query whose start was cut off", "query ID", id, "error",
                 res.error());
  }
  // The early return above cancels as well, so the clean-up context is released on both ways out.
  cancel();
}

Result<std::optional<std::string>> API::GetQueryID(const Context&, const std::string&,
                                                   const std::vector<sql::NamedArg>&) {
  return std::optional<std::string>();
}

Result<aws::athena::QueryExecution> API::Execution(const Context& ctx,
                                                   const std::string& query_id) {
  auto res = client_->GetQueryExecution(ctx, {query_id});
  // No fault is assigned here, in contrast to a failed start: an error of the status request says
  // nothing about whose fault the query's failure would be.
  if (!res.ok()) return ExecutingQueryError(res.error());
  if (!res->QueryExecution) {
    return ExecutingQueryError(Error::New("the service answered without the query execution"));
  }
  return std::move(*res->QueryExecution);
}

// Makes one direct request and does not wait or go through the poller; AwaitExecution is the
// waiting counterpart.
Result<ExecuteQueryStatus> API::Status(const Context& ctx, const ExecuteQueryOutput& output) {
  auto execution = Execution(ctx, output.ID);
  if (!execution.ok()) return execution.error();
  return StatusOf(output.ID, *execution);
}

Result<athena::QueryExecution> API::AwaitExecution(const Context& ctx,
                                                   const std::string& query_id) {
  auto res = poller_->Await(ctx, query_id);
  // Once ctx has ended, the result is passed on unwrapped so that the caller can recognise the
  // context's own error. A successful answer passes through unchanged even if ctx ended meanwhile.
  if (!res.ok() && !ctx.Done()) return ExecutingQueryError(res.error());
  return res;
}

Result<ExecuteQueryStatus> API::StatusOf(const std::string& query_id,
                                         const athena::QueryExecution& execution) {
  // Decisions are made on the parsed state, while the service's own text is what gets reported. An
  // answer without a status or state gives an empty text.
  const athena::QueryState parsed = athena::StateOf(execution);
  const std::string state = execution.Status ? execution.Status->State.value_or("") : "";
  if (athena::IsFailure(parsed)) {
    // The dereference relies on StateOf reporting a failure only when the execution has a Status;
    // keep that true if the parsing changes.
    const athena::QueryExecutionStatus* status = &*execution.Status;
    std::string msg = status->StateChangeReason.value_or("");
    // For example, a cancelled query without a reason gives "query execution CANCELLED".
    if (msg.empty()) msg = "query execution " + state;
    Error err = backend::DownstreamError(Error::New(msg));
    // An absent category, or one other than 1 and 2, leaves the plain downstream error without a
    // fault.
    if (status->AthenaError && status->AthenaError->ErrorCategory) {
      if (*status->AthenaError->ErrorCategory == 1) {
        err = QueryExecutionError::New(err, aws::awsds::QueryFailedInternal);
      } else if (*status->AthenaError->ErrorCategory == 2) {
        err = QueryExecutionError::New(err, aws::awsds::QueryFailedUser);
      }
    }
    return err;
  }
  ExecuteQueryStatus out;
  out.ID = query_id;
  out.State = state;
  // Failures have already left as errors, so false here means that the query has not reached
  // success and can be polled again.
  out.Finished = parsed == athena::QueryState::kSucceeded;
  return out;
}

std::vector<sql::QueryStatistic> QueryStatistics(const athena::QueryExecution& execution,
                                                 double price_per_tb) {
  std::vector<sql::QueryStatistic> out;
  if (!execution.Statistics) return out;
  const athena::QueryExecutionStatistics& st = *execution.Statistics;
  auto add = [&](const char* name, const char* unit, const std::optional<int64_t>& v) {
    // An unset value is left out, but a reported zero is shown.
    if (v) out.push_back({name, unit, static_cast<double>(*v)});
  };
  add("Data scanned", "bytes", st.DataScannedInBytes);
  add("Engine time", "ms", st.EngineExecutionTimeInMillis);
  add("Queue time", "ms", st.QueryQueueTimeInMillis);
  add("Planning time", "ms", st.QueryPlanningTimeInMillis);
  add("Service processing time", "ms", st.ServiceProcessingTimeInMillis);
  add("Total time", "ms", st.TotalExecutionTimeInMillis);
  const bool reused = st.ResultReuseInformation && st.ResultReuseInformation->ReusedPreviousResult;
  if (st.ResultReuseInformation)
    out.push_back({"Result reused", "bool_yes_no", reused ? 1.0 : 0.0});
  const bool ddl = execution.StatementType == athena::kStatementTypeDDL;
  // A reused result or a DDL statement has a known cost of 0 even without a byte count. For other
  // statements a missing count means that the cost is unknown, so no line is added.
  if (price_per_tb > 0 && (st.DataScannedInBytes || reused || ddl)) {
    double cost = 0;
    if (!reused && !ddl) {
      constexpr int64_t kMB = int64_t{1} << 20;
      // A negative count is treated as zero, which the minimum then raises to 10 MB.
      const int64_t bytes = std::max<int64_t>(st.DataScannedInBytes.value_or(0), 0);
      // Rounds up by quotient and remainder, which can't overflow as adding kMB - 1 first could.
      // For example, 10,485,761 bytes are 10 MB and one byte and count as 11 MB; a single byte
      // rounds to 1 MB and is raised to 10.
      const int64_t mb = std::max<int64_t>(bytes / kMB + (bytes % kMB != 0 ? 1 : 0), 10);
      // kMB serves here as the number of MB in a TB, because 2^40 / 2^20 is again 2^20. At a price
      // of 5, 11 MB cost 55 / 1,048,576, about 0.0000525.
      cost = price_per_tb * static_cast<double>(mb) / static_cast<double>(kMB);
    }
    out.push_back({"Estimated cost", "currencyUSD", cost});
  }
  return out;
}

Error API::Stop(const ExecuteQueryOutput& output) {
  // A context of its own: the stop is sent even when the caller's request is already cancelled.
  return CancelQuery(Context::Background(), {}, output.ID);
}

Error API::CancelQuery(const Context& ctx, const Options&, const std::string& query_id) {
  auto res = client_->StopQueryExecution(ctx, {query_id});
  if (!res.ok()) {
    return backend::DownstreamError(
        Error::WithCauses(res.error().Text() + ": unable to stop query", {res.error()}));
  }
  // A default-constructed Error is the success value, testing false in a condition.
  return Error();
}

Error API::Leave(const std::string& query_id) {
  // While others hold the query this reports success without sending anything, and the query runs
  // on.
  if (!executions_->Leave(query_id)) return Error();
  return Stop(ExecuteQueryOutput{query_id});
}

// Bypasses the cache, since the list is fixed in the program and costs no request.
Result<std::vector<std::string>> API::Regions(const Context&) { return BuiltInRegions(); }

// fetch is called before this method returns and is not stored, which is why the callers' lambdas
// may capture ctx and options by reference.
Result<std::vector<std::string>> API::Listed(
    std::string_view operation, const Options& options,
    const std::function<Result<std::vector<std::string>>()>& fetch) {
  const absl::Duration ttl = settings_->MetadataCacheTTL;
  // Without a lifetime the cache is neither read nor written.
  if (ttl <= absl::ZeroDuration()) return fetch();
  std::string key = SharingKey(*settings_, operation);
  // Each option goes on a line of its own, such as "catalog=x", so listings of different catalogs,
  // databases or tables are kept apart. A new option that changes the answer must be passed in
  // here, or callers would get each other's lists.
  for (const auto& [k, v] : options) absl::StrAppend(&key, "\n", k, "=", v);
  if (auto hit = executions_->Listings().Get(key)) return *hit;
  Result<std::vector<std::string>> out = fetch();
  // A successful but empty list is stored too, so something newly created may stay unseen until
  // the entry expires.
  if (out.ok()) {
    // An estimate of the memory held, given to the cache with the entry: the key, a fixed
    // allowance, and for each name its characters plus the string object. A 100-character key with
    // two 5-character names gives 174 bytes plus two string objects.
    size_t bytes = key.size() + 64;
    for (const std::string& name : *out) bytes += name.size() + sizeof(std::string);
    executions_->Listings().Put(key, *out, bytes, absl::ToChronoNanoseconds(ttl));
  }
  return out;
}

Result<std::vector<std::string>> API::DataCatalogs(const Context& ctx) {
  return Listed("ListDataCatalogs", {}, [&] { return ListDataCatalogs(ctx); });
}

Result<std::vector<std::string>> API::ListDataCatalogs(const Context& ctx) {
  return Paged<athena::ListDataCatalogsInput, athena::ListDataCatalogsOutput>(
      athena::ListDataCatalogsInput{},
      [&](const athena::ListDataCatalogsInput& in) { return client_->ListDataCatalogs(ctx, in); },
      [](const athena::ListDataCatalogsOutput& page, std::vector<std::string>* out) {
        // An entry without a name stays in the list as an empty text.
        for (const auto& c : page.DataCatalogsSummary) out->push_back(c.CatalogName.value_or(""));
      });
}

Result<std::vector<std::string>> API::Workgroups(const Context& ctx) {
  return Listed("ListWorkGroups", {}, [&]() -> Result<std::vector<std::string>> {
    return Paged<athena::ListWorkGroupsInput, athena::ListWorkGroupsOutput>(
        athena::ListWorkGroupsInput{},
        [&](const athena::ListWorkGroupsInput& in) { return client_->ListWorkGroups(ctx, in); },
        [](const athena::ListWorkGroupsOutput& page, std::vector<std::string>* out) {
          for (const auto& g : page.WorkGroups) out->push_back(g.Name.value_or(""));
        });
  });
}

std::string API::CatalogOption(const Options& options) const {
  std::string catalog = Option(options, "catalog");
  // Only the default marker is replaced. A missing option gives an empty catalog name, which goes
  // to the service as it is and does not fall back to the settings.
  return catalog == models::kDefaultOption ? settings_->Catalog : catalog;
}

std::string API::DatabaseOption(const Options& options) const {
  std::string database = Option(options, "database");
  return database == models::kDefaultOption ? settings_->Database : database;
}

Result<std::vector<std::string>> API::Databases(const Context& ctx, const Options& options) {
  // The options go into the cache key as the caller gave them, so the default marker and the
  // catalog name it stands for have separate entries.
  return Listed("ListDatabases", options, [&] { return ListDatabases(ctx, options); });
}

Result<std::vector<std::string>> API::ListDatabases(const Context& ctx, const Options& options) {
  athena::ListDatabasesInput in;
  in.CatalogName = CatalogOption(options);
  return Paged<athena::ListDatabasesInput, athena::ListDatabasesOutput>(
      std::move(in),
      [&](const athena::ListDatabasesInput& in) { return client_->ListDatabases(ctx, in); },
      [](const athena::ListDatabasesOutput& page, std::vector<std::string>* out) {
        for (const auto& d : page.DatabaseList) out->push_back(d.Name);
      });
}

Result<std::vector<std::string>> API::Tables(const Context& ctx, const Options& options) {
  return Listed("ListTableMetadata", options, [&] { return ListTables(ctx, options); });
}

Result<std::vector<std::string>> API::ListTables(const Context& ctx, const Options& options) {
  // The default markers are resolved when the request is built, thus only when the cache has no
  // answer.
  athena::ListTableMetadataInput in;
  in.CatalogName = CatalogOption(options);
  in.DatabaseName = DatabaseOption(options);
  return Paged<athena::ListTableMetadataInput, athena::ListTableMetadataOutput>(
      std::move(in),
      [&](const athena::ListTableMetadataInput& in) { return client_->ListTableMetadata(ctx, in); },
      [](const athena::ListTableMetadataOutput& page, std::vector<std::string>* out) {
        for (const auto& t : page.TableMetadataList) out->push_back(t.Name);
      });
}

Result<std::vector<std::string>> API::Columns(const Context& ctx, const Options& options) {
  return Listed("GetTableMetadata", options, [&] { return ListColumns(ctx, options); });
}

Result<std::vector<std::string>> API::ListColumns(const Context& ctx, const Options& options) {
  athena::GetTableMetadataInput in;
  in.CatalogName = CatalogOption(options);
  in.DatabaseName = DatabaseOption(options);
  in.TableName = Option(options, "table");
  // One table is described by a single answer, so there is no paging here and the error has to be
  // marked downstream at this place instead of in Paged.
  auto res = client_->GetTableMetadata(ctx, in);
  if (!res.ok()) return backend::DownstreamError(res.error());
  std::vector<std::string> out;
  // An answer without table metadata gives an empty list, not an error.
  if (res->TableMetadata) {
    for (const auto& c : res->TableMetadata->Columns) out.push_back(c.Name);
    for (const auto& c : res->TableMetadata->PartitionKeys) out.push_back(c.Name);
  }
  return out;
}

// The version is wrapped as a list of one text so that it can use the same cache as the listings,
// and is unwrapped at the end.
Result<std::string> API::WorkgroupEngineVersion(const Context& ctx, const Options& options) {
  const std::string workgroup = Option(options, "workgroup");
  auto listed =
      Listed("GetWorkGroup", {{"workgroup", workgroup}}, [&]() -> Result<std::vector<std::string>> {
        auto res = client_->GetWorkGroup(ctx, {workgroup});
        // Left unwrapped so that Execute can still read the service's error code and assign the
        // fault.
        if (!res.ok()) return res.error();
        // A workgroup without configuration or engine version names no engine.
        if (!res->WorkGroup || !res->WorkGroup->Configuration ||
            !res->WorkGroup->Configuration->EngineVersion) {
          // A list holding one empty text is a successful result, so the lack of a version is
          // cached like a version.
          return std::vector<std::string>{""};
        }
        return std::vector<std::string>{
            res->WorkGroup->Configuration->EngineVersion->EffectiveEngineVersion.value_or("")};
      });
  if (!listed.ok()) return listed.error();
  return listed->empty() ? std::string() : listed->front();
}

namespace {

// The gate of the data source, with the logger of the process (a refusal outlives any request).
std::shared_ptr<resultreader::ObjectGate> S3GateFor(const models::AthenaDataSourceSettings& s) {
  // The numeric ID is the fallback for a data source without a UID. The hooks below capture the
  // name by value because they outlive this function and the settings passed to it.
  const std::string name = s.Config.UID.empty() ? absl::StrCat(s.Config.ID) : s.Config.UID;
  resultreader::ObjectGate::Hooks hooks;
  hooks.remembered = [name](const std::string& reason, absl::Time until) {
    log::DefaultLogger()->Warn("reading results from S3 failed and is not tried again for a while",
                               "datasource", name, "until",
                               absl::FormatTime("%H:%M UTC", until, absl::UTCTimeZone()), "error",
                               CutText(reason));
  };
  hooks.retrying = [name] {
    log::DefaultLogger()->Warn("reading results from S3 is tried again", "datasource", name);
  };
  // The time of the last save is part of the key, so saving the settings leads to a new gate and
  // refusals remembered under the old settings no longer count.
  return resultreader::ObjectGate::ForDataSource(
      absl::StrCat(name, "@", absl::ToUnixNanos(s.Config.Updated)), std::move(hooks));
}

}  // namespace

Result<std::shared_ptr<API>> New(const Context& ctx,
                                 std::shared_ptr<const models::AthenaDataSourceSettings> settings,
                                 std::shared_ptr<Executions> executions) {
  return New(ctx, std::move(settings), aws::awsauth::NewConfigProvider(), std::move(executions));
}

Result<std::shared_ptr<API>> New(const Context& ctx,
                                 std::shared_ptr<const models::AthenaDataSourceSettings> s,
                                 const std::shared_ptr<aws::awsauth::ConfigProvider>& provider,
                                 std::shared_ptr<Executions> executions) {
  auto logger = log::DefaultLogger()->FromContext(ctx);

  httpclient::Options http_opts;
  // An Error tests true when it holds a failure; on success http_opts has been filled for the
  // provider below.
  if (Error err = httpclient::HTTPClientOptions(s->Config, ctx, &http_opts)) {
    logger->Error("failed to create HTTP client options", "error", err.Text());
    return err;
  }
  auto http = httpclient::NewProvider().New(http_opts);
  if (!http.ok()) {
    logger->Error("failed to create HTTP client", "error", http.error().Text());
    return http.error();
  }

  aws::awsauth::Settings auth;
  auth.LegacyAuthType = s->AuthType;
  auth.AccessKey = s->AccessKey;
  auth.SecretKey = s->SecretKey;
  auth.SessionToken = s->SessionToken;
  auth.Region = aws::awsds::RegionOr(s->Region, s->DefaultRegion);
  auth.CredentialsProfile = s->Profile;
  auth.AssumeRoleARN = s->AssumeRoleARN;
  auth.Endpoint = s->Endpoint;
  auth.ExternalID = s->ExternalID;
  auth.TavolinExternalID = s->TavolinExternalID;
  auth.UsePerDatasourceExternalID = s->UsePerDatasourceExternalID;
  auth.UserAgent = "athena";
  // The HTTP client travels inside the AWS configuration, from which both the Athena and the S3
  // client are then made.
  auth.HTTPClient = http.value();

  auto cfg = provider->GetConfig(ctx, std::move(auth));
  if (!cfg.ok()) return backend::DownstreamError(cfg.error());
  auto client = athena::NewFromConfig(cfg.value());
  if (!client.ok()) return client.error();
  std::shared_ptr<aws::s3::Client> s3;
  std::shared_ptr<resultreader::ObjectGate> gate;
  // Automatically, objects are read only where S3 is known to be: AWS's own (the Athena endpoint
  // is not overridden) or "s3Endpoint". An Athena endpoint elsewhere names buckets that AWS's S3
  // need not hold, and no signed request goes there on a guess.
  if (s->ResultsFromS3.value_or(s->Endpoint.empty() || !s->S3Endpoint.empty())) {
    // Works on a copy, so the Athena configuration keeps its endpoint. The assignment is made even
    // when the S3 endpoint is empty, because the copy would otherwise send S3 requests to an
    // overridden Athena endpoint.
    aws::Config s3_cfg = cfg.value();
    s3_cfg.BaseEndpoint = s->S3Endpoint;
    auto made = aws::s3::NewFromConfig(s3_cfg);
    if (!made.ok()) return Wrap(made.error(), "S3 client for results");
    s3 = made.value();
  }
  // An explicit true gives a client without a gate, and an explicit false gives neither. With the
  // setting absent, client and gate come together or not at all. The gate has to be made before s
  // is moved into the API below.
  if (s3 && !s->ResultsFromS3) gate = S3GateFor(*s);
  return std::make_shared<API>(client.value(), std::move(s), std::move(s3), std::move(gate),
                               std::move(executions));
}

}  // namespace tv::athena::api
