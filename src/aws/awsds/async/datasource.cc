/*
 * Routes a data request either to the SQL framework's synchronous handler or to one thread per
 * query. Each thread decodes its query, expands the macros, obtains the connection with its
 * asynchronous database, and then takes a single step: start, report status, or read rows. Which
 * step is taken depends on the query ID the request carries, so progress between requests lives in
 * the frame metadata that callers send back, not in this object. Health checks reach the database
 * through the same connection lookup as queries.
 */
#include "aws/awsds/async/datasource.h"

#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "aws/awsds/errors.h"
#include "aws/sql/async/driver.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "sdk/data/sqlutil/macros.h"
#include "sdk/errorsource/errorsource.h"
#include "sdk/log/log.h"

namespace tv::aws::awsds::async {
namespace {

using sql::api::AsyncDB;

// The sentinel is attached as the cause, so callers can match it with Is; the decoder's own error
// survives only as text in the message.
Error DecodeError(const Error& cause) {
  return backend::DownstreamError(Error::WithCauses(
      absl::StrCat(sqlutil::ErrorJSON().Text(), ": ", cause.Text()), {sqlutil::ErrorJSON()}));
}

// JSON null leaves *out as it was, just as an absent member does; any other non-string is an error
// naming the type found.
Error ReadText(simdjson::dom::element e, std::string_view member, std::string* out) {
  if (e.is_null()) return Error();
  std::string_view s;
  if (e.get(s) != simdjson::SUCCESS) {
    return Errorf("cannot unmarshal %s into AsyncQuery.%s of type string", json::TypeName(e),
                  member);
  }
  out->assign(s);
  return Error();
}

// {"queryID": id, "status": status} as custom frame metadata.
std::string CustomMeta(const std::string& query_id, std::string_view status) {
  JsonWriter w;
  w.BeginObject();
  w.Key("queryID").String(query_id);
  w.Key("status").String(status);
  w.EndObject();
  return w.Take();
}

// One frame without name and fields that reports the query's status.
data::Frames StatusFrames(const AsyncQuery& q, std::string_view status) {
  auto f = std::make_shared<data::Frame>();
  f->meta = data::FrameMeta();
  // handleAsyncQuery has already replaced RawSQL with the macro-expanded text, so this shows what
  // was given to the database.
  f->meta->executed_query_string = q.RawSQL;
  f->meta->custom = data::RawJSON{CustomMeta(q.QueryID, status)};
  return data::Frames{f};
}

// One query is enough to send the whole request down the synchronous path: flows "async" and ""
// together give false. A query that cannot be parsed does the same after being logged. A request
// without queries passes the loop, and the headers alone decide.
bool IsAsyncRequest(const Context& ctx, const backend::QueryDataRequest& req) {
  for (const backend::DataQuery& dq : req.Queries) {
    Result<AsyncQuery> q = GetQuery(dq);
    if (!q.ok()) {
      log::DefaultLogger()->FromContext(ctx)->Error("Error parsing query", "error", q.error());
      return false;
    }
    if (q->Meta.QueryFlow != "async") return false;
  }
  // Alerting and server-side expressions need the result in this request.
  return req.Headers.find("FromAlert") == req.Headers.end() &&
         req.Headers.find("http_X-Tavolin-From-Expr") == req.Headers.end();
}

}  // namespace

Result<AsyncQuery> GetQuery(const backend::DataQuery& dq) {
  Result<sqlutil::Query> base = sqlutil::GetQuery(dq);
  if (!base.ok()) return base.error();
  AsyncQuery q;
  // Assigns only the inherited part; QueryID and Meta keep their empty defaults until the members
  // below are read.
  static_cast<sqlutil::Query&>(q) = std::move(base).value();
  simdjson::dom::parser parser;
  Result<simdjson::dom::element> root = json::Parse(parser, dq.JSON);
  if (!root.ok()) return DecodeError(root.error());  // already refused above
  simdjson::dom::object obj;
  if (root->get(obj) != simdjson::SUCCESS) return q;  // null: no members
  if (auto e = json::Field(obj, "queryID")) {
    if (Error err = ReadText(*e, "queryID", &q.QueryID)) return DecodeError(err);
  }
  // A missing or null "meta" leaves QueryFlow empty, which IsAsyncRequest treats as synchronous.
  if (auto e = json::Field(obj, "meta"); e && !e->is_null()) {
    simdjson::dom::object meta;
    if (e->get(meta) != simdjson::SUCCESS) {
      return DecodeError(
          Errorf("cannot unmarshal %s into AsyncQuery.meta of type QueryMeta", json::TypeName(*e)));
    }
    if (auto f = json::Field(meta, "queryFlow")) {
      if (Error err = ReadText(*f, "meta.queryFlow", &q.Meta.QueryFlow)) return DecodeError(err);
    }
  }
  return q;
}

// The parameters are moved from first, so the later initializers must read the members, which
// relies on sql_ and driver_ being declared before the fields built from them. The raw mutator
// pointer stays valid because driver_ keeps its object alive.
AsyncAWSDatasource::AsyncAWSDatasource(std::shared_ptr<sqlframework::SQLDatasource> sql,
                                       std::shared_ptr<AsyncDriver> driver)
    : sql_(std::move(sql)),
      driver_(std::move(driver)),
      query_error_mutator_(dynamic_cast<sqlframework::QueryErrorMutator*>(driver_.get())),
      sqlQueryDataHandler(sql_) {}

std::shared_ptr<AsyncAWSDatasource> NewAsyncAWSDatasource(
    std::shared_ptr<sqlframework::SQLDatasource> sql, std::shared_ptr<AsyncDriver> driver) {
  return std::make_shared<AsyncAWSDatasource>(std::move(sql), std::move(driver));
}

Result<std::shared_ptr<instancemgmt::Instance>> AsyncAWSDatasource::NewDatasource(
    const Context& ctx, const backend::DataSourceInstanceSettings& settings) {
  Result<std::shared_ptr<instancemgmt::Instance>> inner = sql_->NewDatasource(ctx, settings);
  if (!inner.ok()) return inner.error();
  // shared_from_this requires that a shared_ptr already owns the object, which is why construction
  // goes through NewAsyncAWSDatasource.
  return std::shared_ptr<instancemgmt::Instance>(shared_from_this());
}

Error AsyncAWSDatasource::CallResource(const Context& ctx, const backend::CallResourceRequest& req,
                                       const backend::CallResourceResponseSender& sender) {
  return sql_->CallResource(ctx, req, sender);
}

void AsyncAWSDatasource::Dispose() { sql_->Dispose(); }

Error AsyncAWSDatasource::QueryData(const Context& ctx, const backend::QueryDataRequest& req,
                                    std::shared_ptr<backend::QueryDataResponse>* resp) {
  if (!IsAsyncRequest(ctx, req)) return sqlQueryDataHandler->QueryData(ctx, req, resp);

  // Absent settings become a default record, whose UID getAsyncDBFromQuery then compares like any
  // other.
  const backend::DataSourceInstanceSettings ds =
      req.PluginContext.DataSourceInstanceSettings.value_or(backend::DataSourceInstanceSettings{});
  sqlframework::Response response;
  std::vector<std::thread> tasks;
  // With the capacity reserved, emplace_back never reallocates. An allocation failure there would
  // unwind past running threads, and destroying a joinable std::thread terminates the process.
  tasks.reserve(req.Queries.size());
  for (const backend::DataQuery& q : req.Queries) {
    try {
      // The captured references point at this frame's locals and at the caller's arguments; they
      // stay valid because the threads are joined before the response is taken and the method
      // returns.
      tasks.emplace_back([this, &ctx, &q, &ds, &response] { runTask(ctx, q, ds, response); });
    } catch (const std::system_error&) {
      runTask(ctx, q, ds, response);  // no thread left: answer this query here
    }
  }
  for (std::thread& t : tasks) t.join();
  *resp = response.Take();
  return Error();
}

// Turns the outcome of one query into its entry in the response. Nothing thrown by the query may
// leave the thread function, since that would call std::terminate, so both catch clauses only
// record a text and the error response is built after them.
void AsyncAWSDatasource::runTask(const Context& ctx, const backend::DataQuery& query,
                                 const backend::DataSourceInstanceSettings& ds,
                                 sqlframework::Response& response) {
  std::string panic;
  try {
    auto [frames, err] = handleAsyncQuery(ctx, query, ds);
    backend::DataResponse dr;
    if (err) {
      dr = backend::ErrorResponseWithErrorSource(err);
      // A QueryExecutionError that blames the user gives 400 and one that blames the service 500;
      // an error without that payload gives 0.
      dr.Status = QueryErrorStatus(err);
    } else {
      dr.Frames = std::move(frames);
    }
    response.Set(query.RefID, std::move(dr));
    return;
  } catch (const std::exception& e) {
    panic = e.what();
  } catch (...) {
    panic = "unknown exception";
  }
  // A crashed task answers its own query; the other queries are not affected.
  std::string msg = "async query execution panic: " + panic;
  log::DefaultLogger()->FromContext(ctx)->Error(msg, "refID", query.RefID);
  backend::DataResponse dr;
  dr.Error = backend::PluginError(Error::New(msg));
  dr.ErrorSource = backend::ErrorSource::Plugin();
  response.Set(query.RefID, std::move(dr));
}

// Performs one step of a query's life. Without a query ID it finds or starts a run and answers
// "started"; with one it asks for the status, and reads the rows only when that is finished.
// Errors are returned for runTask to place in the response.
std::pair<data::Frames, Error> AsyncAWSDatasource::handleAsyncQuery(
    const Context& ctx, const backend::DataQuery& dq,
    const backend::DataSourceInstanceSettings& ds) {
  Result<AsyncQuery> parsed = GetQuery(dq);
  if (!parsed.ok()) return {data::Frames{}, parsed.error()};
  AsyncQuery q = std::move(parsed).value();

  // Expansion comes before the lookup and the start, so GetQueryID searches for exactly the text
  // that StartQuery would run.
  Result<std::string> expanded = sqlframework::DefaultInterpolate(ctx, driver_.get(), q);
  if (!expanded.ok()) {
    return {data::Frames{}, Error::WithCauses("Could not apply macros: " + expanded.error().Text(),
                                              {expanded.error()})};
  }
  q.RawSQL = std::move(expanded).value();

  // The query's own fill mode wins; the driver's setting applies only when the query has none.
  const std::optional<data::FillMissing> fill =
      q.FillMissing ? q.FillMissing : sql_->GetDriverSettings().FillMode;

  Result<asyncConnection> conn = getAsyncDBFromQuery(ctx, q, ds);
  if (!conn.ok()) return {data::Frames{}, conn.error()};
  // db refers to an object held by conn, which therefore has to stay in scope until the rows have
  // been read.
  AsyncDB& db = *conn->db;

  if (q.QueryID.empty()) {
    // A run already known for this SQL is reused instead of starting a second one. The answer is
    // "started" either way; its real status is fetched once a request carries the ID.
    Result<std::optional<std::string>> found = db.GetQueryID(ctx, q.RawSQL, {});
    if (!found.ok()) return {data::Frames{}, found.error()};
    if (found->has_value()) {
      q.QueryID = **found;
    } else {
      Result<std::string> id = db.StartQuery(ctx, q.RawSQL, {});
      if (!id.ok()) return {data::Frames{}, id.error()};
      q.QueryID = *id;
    }
    return {StatusFrames(q, "started"), Error()};
  }

  Result<sql::api::QueryStatus> status = db.QueryStatus(ctx, q.QueryID);
  if (!status.ok()) return {data::Frames{}, status.error()};
  // Each status other than finished, whatever it means, is returned as an ordinary frame with its
  // text, not as an error.
  if (*status != sql::api::QueryStatus::kFinished)
    return {StatusFrames(q, sql::api::QueryStatusText(*status)), Error()};

  // Finished: the rows go from the database into frames, shaped (and their errors classified) as
  // the SQL framework shapes a synchronous run's.
  sqlframework::DBQuery run = sqlframework::NewQuery(
      conn->conn.DB(), conn->conn.Settings(), driver_->Converters(), fill, sql_->GetRowLimit());
  auto [frames, err] =
      run.Read(ctx, q, query_error_mutator_, [&]() -> Result<std::unique_ptr<::tv::sql::Rows>> {
        // An ended request reads nothing, as a handle refuses to run on it.
        if (Error ended = ctx.Err()) return ended;
        // Rows are fetched by query ID, so this step does not start the SQL again.
        Result<std::unique_ptr<::tv::sql::DriverRows>> rows = db.GetRows(ctx, q.QueryID);
        if (!rows.ok()) return rows.error();
        return ::tv::sql::AdoptRows(ctx, std::move(rows).value());
      });
  // A finished query without results is not a failure: it must still report "finished" to the
  // caller, so that error is dropped and the lines below supply a frame to carry the metadata.
  if (err && !Is(err, sqlframework::ErrorNoResults())) return {data::Frames{}, err};
  if (frames.empty() || !frames.front()) frames = data::Frames{std::make_shared<data::Frame>()};
  // Metadata set while shaping the result is kept; only its custom part is replaced, and only on
  // the first frame.
  if (!frames.front()->meta) frames.front()->meta = data::FrameMeta();
  frames.front()->meta->custom = data::RawJSON{CustomMeta(q.QueryID, "finished")};
  return {std::move(frames), Error()};
}

Result<AsyncAWSDatasource::asyncConnection> AsyncAWSDatasource::getAsyncDBFromQuery(
    const Context& ctx, const sqlutil::Query& q, const backend::DataSourceInstanceSettings& ds) {
  // The UID is compared before the connector is asked, so a request for another data source never
  // gets this one's handle. The asynchronous database is taken from the selected handle before
  // that handle is moved into the result.
  const std::shared_ptr<sqlframework::Connector>& connector = sql_->connector();
  // The instance serves one data source: a request naming another has no entry here.
  if (ds.UID != connector->UID()) return sqlframework::ErrorMissingDBConnection();
  Result<sqlframework::Connector::Selected> sel = connector->GetConnectionFromQuery(ctx, q);
  if (!sel.ok()) return sel.error();
  Result<std::shared_ptr<AsyncDB>> db = sql::async::AsyncDBOf(*sel->conn.DB());
  if (!db.ok()) return db.error();
  return asyncConnection{std::move(sel->conn), std::move(db).value()};
}

// Each outcome goes through the answer lambda, which fills *result and returns an empty Error. A
// missing connection gets a message naming the UID, other connection errors keep their own text,
// and a connection that opens must still answer a ping.
Error AsyncAWSDatasource::CheckHealth(const Context& ctx, const backend::CheckHealthRequest& req,
                                      std::shared_ptr<backend::CheckHealthResult>* result) {
  const backend::DataSourceInstanceSettings ds =
      req.PluginContext.DataSourceInstanceSettings.value_or(backend::DataSourceInstanceSettings{});
  const int kError = static_cast<int>(backend::HealthStatus::kError);
  auto answer = [&](int status, std::string message) {
    *result = std::make_shared<backend::CheckHealthResult>(
        backend::CheckHealthResult{status, std::move(message), ""});
    return Error();
  };
  // The default entry: a query without connection arguments.
  Result<asyncConnection> conn = getAsyncDBFromQuery(ctx, sqlutil::Query(), ds);
  if (!conn.ok()) {
    if (Is(conn.error(), sqlframework::ErrorMissingDBConnection())) {
      return answer(kError, "No database connection found for datasource uid: " + ds.UID);
    }
    return answer(kError, conn.error().Text());
  }
  if (Error err = conn->db->Ping(ctx)) return answer(kError, err.Text());
  return answer(static_cast<int>(backend::HealthStatus::kOk), "Data source is working");
}

}  // namespace tv::aws::awsds::async
