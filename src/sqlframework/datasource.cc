/*
 * Answers data requests by giving each query its own thread, which interpolates the SQL, picks a
 * connection, runs the query and, for the failures the driver settings name, reconnects and runs
 * it again. An object is built in two steps: the constructor reads the driver's converters and
 * optional hooks, then the member NewDatasource builds the connector, routes, metrics and row
 * limit. Queries read that state without a lock, so configuration has to finish before requests
 * arrive. The threads put their answers into one mutex-guarded Response, and QueryData joins them
 * before it reads the result.
 */
#include "sqlframework/datasource.h"

#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "core/text.h"
#include "sdk/backend/config_from_context.h"
#include "sdk/data/sqlutil/frame_from_rows.h"
#include "sdk/errorsource/errorsource.h"
#include "sdk/log/log.h"
#include "sqlframework/stack.h"

namespace tv::sqlframework {

// ---- errors ----

const Error& ErrorNotImplemented() {
  // A function-local static is initialised on first use, and by one thread only, so this can be
  // called from other static initialisers whatever their order.
  static const Error e = Error::New("not implemented");
  return e;
}
const Error& ErrorQuery() {
  static const Error e = Error::New("error querying the database");
  return e;
}
const Error& ErrorNoResults() {
  static const Error e = Error::New("no results returned from query");
  return e;
}
const Error& ErrorRowValidation() {
  static const Error e = Error::New("SQL rows validation failed");
  return e;
}
const Error& ErrorMultipleConnectionsDisabled() {
  // The plugin source is attached once here, so code returning this error does not have to wrap it
  // again.
  static const Error e = backend::PluginError(
      Error::New("received connection arguments but the feature is not enabled"));
  return e;
}
const Error& ErrorMissingDBConnection() {
  static const Error e = backend::PluginError(Error::New("unable to get default db connection"));
  return e;
}

bool ShouldRetry(const std::vector<std::string>& retry_on, const std::string& message) {
  // With "reset" in the list, "connection reset by peer" matches and "Connection Reset" does not.
  // An empty entry is contained in every message and so makes every error retryable.
  for (const auto& s : retry_on) {
    if (absl::StrContains(message, s)) return true;
  }
  return false;
}

bool IsDownstream(const Error& err) {
  if (!err) return false;
  // A plugin source does not settle the answer: a timeout or cancellation carrying one still
  // counts as downstream through the last test.
  if (const backend::ErrorSource* s = backend::SourceOf(err)) {
    if (*s == backend::ErrorSource::Downstream()) return true;
  }
  return As<TimeoutPayload>(err) != nullptr || backend::IsCancelledError(err);
}

// ---- Response ----

void Response::Set(const std::string& ref_id, backend::DataResponse res) {
  std::lock_guard<std::mutex> l(mu_);
  // Assignment by key: if two queries share a RefID, the one that finishes last replaces the
  // other's answer.
  res_->Responses[ref_id] = std::move(res);
}

std::shared_ptr<backend::QueryDataResponse> Response::Take() {
  std::lock_guard<std::mutex> l(mu_);
  // Hands out the shared object itself, not a snapshot, so the lock covers only the pointer copy.
  // Call it once all writers are done, as QueryData does after its joins.
  return res_;
}

// ---- construction ----

Result<std::string> DefaultInterpolate(const Context& ctx, Driver* driver,
                                       const sqlutil::Query& query) {
  sqlutil::Macros macros;
  // Without a driver the map stays empty and no driver macros are passed on.
  if (driver) macros = driver->Macros();
  auto [sql, err] = sqlutil::Interpolate(ctx, query, macros);
  if (err) return err;
  return sql;
}

SQLDatasource::SQLDatasource(std::shared_ptr<Driver> driver, DatasourceOptions options)
    : DatasourceOptions(std::move(options)),
      driver_(std::move(driver)),
      connector_(std::make_shared<Connector>()) {
  // The hook pointers below borrow from the driver and stay valid because driver_ keeps it alive
  // as long as this object.
  Driver* d = driver_.get();
  if (d) {
    cached_converters_ = d->Converters();
    // A failed cast gives null, which is how an absent hook is represented; each use tests its
    // pointer first.
    query_data_mutator_ = dynamic_cast<QueryDataMutator*>(d);
    query_mutator_ = dynamic_cast<QueryMutator*>(d);
    response_mutator_ = dynamic_cast<ResponseMutator*>(d);
    query_arg_setter_ = dynamic_cast<QueryArgSetter*>(d);
    query_error_mutator_ = dynamic_cast<QueryErrorMutator*>(d);
    check_health_mutator_ = dynamic_cast<CheckHealthMutator*>(d);
  }
  if (!Interpolator) {
    // Captures the raw driver pointer, so a copy of this function must not outlive the driver. The
    // raw query JSON is ignored here; it is passed for interpolators supplied through the options.
    Interpolator = [d](const Context& ctx, const sqlutil::Query& q, const std::string&) {
      return DefaultInterpolate(ctx, d, q);
    };
  }
}

std::shared_ptr<SQLDatasource> NewDatasource(std::shared_ptr<Driver> driver,
                                             DatasourceOptions options) {
  // Shared ownership is required, not just convenient: the member NewDatasource calls
  // shared_from_this, which throws std::bad_weak_ptr on an object no shared_ptr owns.
  return std::make_shared<SQLDatasource>(std::move(driver), std::move(options));
}

Result<std::shared_ptr<instancemgmt::Instance>> SQLDatasource::NewDatasource(
    const Context& ctx, const backend::DataSourceInstanceSettings& settings) {
  std::vector<ConnectorOption> opts;
  if (ConnectionCacheFactory) opts.push_back(WithCache(ConnectionCacheFactory()));
  // Replaces the placeholder connector from the constructor. This has to come before the row limit
  // and capacity hint below, which both read the new connector's driver settings.
  connector_ = NewConnector(ctx, driver_, settings, EnableMultipleConnections, opts);

  auto mux = std::make_shared<backend::resource::ServeMux>();
  // Returning here leaves resource_handler_ unset on a first configuration, so CallResource goes
  // on answering that the instance is not configured.
  if (Error err = RegisterRoutes(*mux)) return backend::PluginError(err);
  // The lambda holds the mux by shared_ptr, which keeps the routes alive for as long as the
  // adapter exists.
  resource_handler_ = backend::resource::NewHTTPAdapter(
      [mux](backend::resource::ResponseWriter& w, const backend::resource::HttpRequest& r) {
        mux->ServeHTTP(w, r);
      });
  // The middleware's result takes the handler's place, so it has to wrap or return the one it is
  // given; a null result makes CallResource report an unconfigured instance.
  if (ResourceMiddleware) resource_handler_ = ResourceMiddleware(resource_handler_);

  metrics_ = NewMetrics(settings.Name, settings.Type, kEndpointQuery);
  row_limit_ = ResolveRowLimit(ctx);
  row_capacity_hint_ = connector_->driver_settings().RowCapacityHint;
  return std::shared_ptr<instancemgmt::Instance>(shared_from_this());
}

void SQLDatasource::SetDefaultRowLimit(int64_t limit) {
  EnableRowLimit = true;
  default_row_limit_ = limit;
  // Takes effect at once on a configured object. If configuration runs afterwards, ResolveRowLimit
  // overwrites this value and uses the limit only as its last fallback.
  row_limit_ = limit;
}

// The first source with a value wins: driver settings, environment variable, host configuration,
// then the default from SetDefaultRowLimit. The result is -1 when limiting is off or no source has
// a value.
int64_t SQLDatasource::ResolveRowLimit(const Context& ctx) const {
  if (!EnableRowLimit) return -1;
  const DriverSettings& ds = connector_->driver_settings();
  if (ds.RowLimit != 0) return ds.RowLimit;
  auto logger = log::DefaultLogger()->FromContext(ctx);
  if (const char* env = std::getenv("TV_DATAPROXY_ROW_LIMIT"); env && *env) {
    std::optional<int64_t> v = config::ParseInt64(env);
    // An unusable value is logged and the search goes on: "-5" and "abc" both fall through to the
    // host configuration, while "0" is accepted and returned as 0.
    if (v && *v >= 0) return *v;
    std::string why =
        v ? absl::StrCat("row limit must not be negative: ", *v)
          : absl::StrCat("strconv.ParseInt: parsing ", Quote(env), ": invalid syntax");
    logger->Error("failed setting row limit from environment variable: " + why);
  }
  const config::TavolinCfg* cfg = config::LookupTavolinCfg(ctx);
  const backend::PluginContext* pc = ctx.Value(backend::PluginContextKey());
  // One of the two is non-null past this test, so pc is dereferenced only when cfg is null. A
  // configuration found directly in the context takes precedence over the plugin context's.
  if (cfg || pc) {
    // The row limit is read on its own: a host that sets it but leaves out a pool default still
    // gets its limit.
    Result<std::optional<int64_t>> limit = (cfg ? *cfg : pc->TavolinConfig).SQLRowLimit();
    if (!limit.ok()) {
      logger->Error("failed setting row limit from sql config: " + limit.error().Text());
    } else if (limit->has_value()) {
      return **limit;
    }
  }
  if (default_row_limit_ != 0) return default_row_limit_;
  return -1;
}

void SQLDatasource::Dispose() { connector_->Dispose(); }

Result<DBHandle> SQLDatasource::GetDBFromQuery(const Context& ctx, const sqlutil::Query& query) {
  Result<Connector::Selected> sel = connector_->GetConnectionFromQuery(ctx, query);
  if (!sel.ok()) return sel.error();
  return sel->conn.DB();
}

Error SQLDatasource::CallResource(const Context& ctx, const backend::CallResourceRequest& req,
                                  const backend::CallResourceResponseSender& sender) {
  if (!resource_handler_) return Error::New("data source instance is not configured");
  return resource_handler_->CallResource(ctx, req, sender);
}

// ---- queries ----

Error SQLDatasource::QueryData(const Context& ctx_in, const backend::QueryDataRequest& req_in,
                               std::shared_ptr<backend::QueryDataResponse>* resp) {
  // Read from the original request, before the mutator runs, so header changes made by
  // MutateQueryData do not reach the query tasks.
  const HttpHeader headers = backend::GetHTTPHeaders(req_in.Headers);
  Response response;
  Context ctx = ctx_in;
  const backend::QueryDataRequest* req = &req_in;
  backend::QueryDataRequest mutated;
  if (query_data_mutator_) {
    std::tie(ctx, mutated) = query_data_mutator_->MutateQueryData(ctx, req_in);
    // The tasks keep references into mutated.Queries, which is why it is declared at function
    // scope and outlives the joins.
    req = &mutated;
  }

  std::vector<std::thread> tasks;
  // With the room reserved, emplace_back does not reallocate. An exception from a reallocation
  // would unwind past joinable threads, and destroying a joinable std::thread terminates the
  // process.
  tasks.reserve(req->Queries.size());
  for (const backend::DataQuery& q : req->Queries) {
    try {
      // Everything but this is captured by reference, which holds only because all threads are
      // joined before these locals go away.
      tasks.emplace_back(
          [this, &ctx, &q, &headers, &response] { RunTask(ctx, q, headers, response); });
    } catch (const std::system_error&) {
      RunTask(ctx, q, headers, response);  // no thread left: answer this query here
    }
  }
  for (auto& t : tasks) t.join();

  std::shared_ptr<backend::QueryDataResponse> out = response.Take();
  std::vector<std::string> errs;
  std::vector<Error> causes;
  for (const auto& [ref, dr] : out->Responses) {
    if (dr.Error) {
      errs.push_back(dr.Error.Text());
      causes.push_back(dr.Error);
    }
  }
  Error joined;
  // Two failed queries with texts "a" and "b" give one error whose text has them on separate
  // lines, with both errors kept as causes.
  if (!errs.empty()) {
    joined = Error::WithCauses(absl::StrJoin(errs, "\n"), causes);
    log::DefaultLogger()->FromContext(ctx)->Error(joined.Text());
  }
  *resp = std::move(out);
  // The response is handed over in either case, so a caller that gets the joined error still has
  // the frames of the queries that succeeded.
  return connector_->driver_settings().Errors ? joined : Error();
}

void SQLDatasource::RunTask(const Context& ctx, const backend::DataQuery& query,
                            const HttpHeader& headers, Response& response) {
  std::string panic;
  // An exception leaving a thread's function would call std::terminate, so everything thrown by
  // the query or the driver hooks is stopped here.
  try {
    auto [frames, err] = HandleQuery(ctx, query, headers);
    // HandleQuery reports a query without results as success, so the mutator sees those frames
    // too. If the mutator fails, the unmutated frames are sent along with its error.
    if (!err && response_mutator_) {
      Result<data::Frames> mutated = response_mutator_->MutateResponse(ctx, frames);
      if (mutated.ok()) {
        frames = std::move(mutated).value();
      } else {
        err = backend::PluginError(mutated.error());
      }
    }
    backend::DataResponse dr;
    dr.Frames = std::move(frames);
    dr.Error = err;
    dr.Status = backend::ErrorStatus(err);
    // A null error is not downstream, so a successful answer carries the plugin source.
    dr.ErrorSource =
        IsDownstream(err) ? backend::ErrorSource::Downstream() : backend::ErrorSource::Plugin();
    response.Set(query.RefID, std::move(dr));
    return;
  } catch (const std::exception& e) {
    panic = e.what();
  } catch (...) {
    panic = "unknown exception";
  }
  // A crashed task answers its own query; the other queries are not affected.
  std::string msg = "SQL datasource query execution panic: " + panic;
  auto logger = log::DefaultLogger()->FromContext(ctx);
  logger->Error(msg, "panic", panic, "refID", query.RefID, "queryType", query.QueryType,
                "maxDataPoints", query.MaxDataPoints, "interval",
                tv::FormatDuration(query.Interval));
  logger->Debug("Panic stack trace", "stack", CurrentStack());
  backend::DataResponse dr;
  dr.Error = backend::PluginError(Error::New(msg));
  dr.ErrorSource = backend::ErrorSource::Plugin();
  response.Set(query.RefID, std::move(dr));
}

DBQuery SQLDatasource::MakeDBQuery(const DBHandle& db, const CachedConnection& conn,
                                   const std::optional<data::FillMissing>& fill,
                                   const DriverSettings& settings, bool with_thresholds) const {
  // Built anew for every run because a reconnect changes the handle, while converters, fill mode
  // and row limit stay the same for all attempts.
  DBQuery q = NewQuery(db, conn.Settings(), cached_converters_, fill, row_limit_);
  q.rowCapacityHint = row_capacity_hint_;
  if (with_thresholds) q.thresholds = settings.ResponseThresholds;
  return q;
}

std::pair<data::Frames, Error> SQLDatasource::HandleQuery(const Context& ctx_in,
                                                          const backend::DataQuery& query_in,
                                                          const HttpHeader& headers) {
  const DriverSettings settings = connector_->driver_settings();
  Context ctx = ctx_in;
  backend::DataQuery dq = query_in;
  if (query_mutator_) std::tie(ctx, dq) = query_mutator_->MutateQuery(ctx, query_in);

  Result<sqlutil::Query> parsed = GetQuery(ctx, dq, headers, settings.ForwardHeaders);
  // No query could be parsed, so unlike the later failures this one has no error frame to show the
  // SQL in.
  if (!parsed.ok()) return {data::Frames{}, backend::PluginError(parsed.error())};
  sqlutil::Query q = std::move(parsed).value();

  Result<std::string> sql = Interpolator(ctx, q, dq.JSON);
  if (!sql.ok()) {
    Error err = sql.error();
    // Both errors stem from how macros are written in the query text, so they are marked
    // downstream instead of being counted against the plugin.
    if (Is(err, sqlutil::ErrorBadArgumentCount()) || Is(err, ErrorParsingMacroBrackets())) {
      err = backend::DownstreamError(err);
    }
    Error wrapped = Error::WithCauses("Could not apply macros: " + err.Text(), {err});
    return {data::Frames{sqlutil::ErrorFrameFromQuery(q)}, wrapped};
  }
  // From here on q holds the interpolated SQL, so retries run the same text without expanding
  // macros again.
  q.RawSQL = std::move(sql).value();

  // The query's own fill setting wins over the driver's default.
  const std::optional<data::FillMissing> fill = q.FillMissing ? q.FillMissing : settings.FillMode;

  Result<Connector::Selected> sel = connector_->GetConnectionFromQuery(ctx, q);
  if (!sel.ok()) return {data::Frames{sqlutil::ErrorFrameFromQuery(q)}, sel.error()};
  // Reconnects pass this same key, so they apply to the connection selected here.
  const std::string key = sel->key;
  // The entry a reconnect replaces: the selected one, then the last reconnected one.
  CachedConnection conn = sel->conn;

  Context qctx = ctx;
  Context::CancelFunc cancel;
  if (settings.Timeout != absl::ZeroDuration()) {
    std::tie(qctx, cancel) = ctx.WithTimeout(absl::ToChronoNanoseconds(settings.Timeout));
  }
  // Cancels the timeout context on every way out, exceptions included. It refers to cancel, which
  // is declared earlier and so destroyed later; with no timeout cancel is empty and nothing is
  // called.
  struct Release {
    Context::CancelFunc& f;
    ~Release() {
      if (f) f();
    }
  } release{cancel};

  std::vector<sql::NamedArg> args;
  // Computed once and reused by every retry, so all attempts bind the same arguments.
  if (query_arg_setter_) args = query_arg_setter_->SetQueryArgs(ctx, headers);

  DBQuery dbq = MakeDBQuery(conn.DB(), conn, fill, settings, true);
  auto [frames, err] = dbq.Run(qctx, q, query_error_mutator_, args);
  if (!err) return {std::move(frames), Error()};
  // An empty result is a valid answer, so the error is dropped and the frames are kept.
  if (Is(err, ErrorNoResults())) return {std::move(frames), Error()};

  auto logger = log::DefaultLogger()->FromContext(ctx);
  // A query error can also be a timeout. Those are left to the second loop, because qctx has
  // expired by then and every retry on it would fail at once.
  if (Is(err, ErrorQuery()) && !Is(err, DeadlineExceeded()) &&
      ShouldRetry(settings.RetryOn, err.Text())) {
    // Retries counts the runs after the first, so a value of 3 allows up to four runs in total.
    for (int i = 0; i < settings.Retries; ++i) {
      // Retries are counted from 1, as the connector counts its connect retries.
      logger->Warn(absl::StrCat("query failed: ", err.Text(), ". Retrying ", i + 1, " times"));
      Result<DBHandle> db = connector_->Reconnect(qctx, conn, q, key);
      if (!db.ok()) return {data::Frames{}, backend::DownstreamError(db.error())};
      conn = CachedConnection(*db, conn.SettingsPtr());
      // The pause runs on qctx and uses up the query's deadline: with a 10-second timeout and a
      // 4-second pause, two pauses leave under 2 seconds for all the runs together.
      if (settings.Pause > 0) qctx.SleepFor(std::chrono::seconds(settings.Pause));
      DBQuery retry = MakeDBQuery(*db, conn, fill, settings, true);
      auto [rframes, rerr] = retry.Run(qctx, q, query_error_mutator_, args);
      if (!rerr) return {std::move(rframes), Error()};
      // A failure outside the RetryOn list ends the loop early and is returned as it is.
      if (!ShouldRetry(settings.RetryOn, rerr.Text())) return {std::move(rframes), rerr};
      logger->Warn("Retry failed: " + rerr.Text());
      frames = std::move(rframes);
    }
  }
  // A failure that matches RetryOn is attributed to the database, unless it already counts as
  // downstream.
  if (Is(err, ErrorQuery()) && ShouldRetry(settings.RetryOn, err.Text()) && !IsDownstream(err)) {
    err = backend::DownstreamError(err);
  }

  if (Is(err, DeadlineExceeded())) {
    for (int i = 0; i < settings.Retries; ++i) {
      logger->Warn(absl::StrCat("connection timed out. retrying ", i + 1, " times"));
      // Uses ctx, since qctx is past its deadline.
      Result<DBHandle> db = connector_->Reconnect(ctx, conn, q, key);
      // A failed reconnect uses up one attempt and the loop goes on, whereas in the loop above it
      // ends the query.
      if (!db.ok()) continue;
      conn = CachedConnection(*db, conn.SettingsPtr());
      // Each retry gets its own deadline: the first one has already passed.
      Context rctx = ctx;
      Context::CancelFunc rcancel;
      if (settings.Timeout != absl::ZeroDuration()) {
        std::tie(rctx, rcancel) = ctx.WithTimeout(absl::ToChronoNanoseconds(settings.Timeout));
      }
      DBQuery retry = MakeDBQuery(*db, conn, fill, settings, false);
      auto [rframes, rerr] = retry.Run(rctx, q, query_error_mutator_, args);
      // Release covers only the first run's context, so each retry's timer is released here before
      // the next pass.
      if (rcancel) rcancel();
      if (!rerr) return {std::move(rframes), Error()};
      frames = std::move(rframes);
    }
  }
  return {std::move(frames), err};
}

}  // namespace tv::sqlframework
