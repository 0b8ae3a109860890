/*
 * Runs one SQL query, or takes rows from an opener callback, and turns the outcome into data
 * frames plus an error tagged with its source. GetQuery comes first: it parses the request and may
 * add forwarded headers to the connection arguments. Run then hands its SQL call to Read, which
 * opens and times the rows, and Read passes them to ConvertRowsToFrames, where GetFrames builds
 * and shapes the frame and ObserveResponseSize measures it. Opening and conversion are timed as
 * separate duration samples, while one start time taken in Read gives the total that the
 * large-response check sees.
 */
#include "sqlframework/query.h"

#include <algorithm>
#include <exception>
#include <map>

#include "absl/strings/str_cat.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "sdk/data/sqlutil/frame_from_rows.h"
#include "sdk/data/timeseries.h"
#include "sdk/errorsource/errorsource.h"
#include "sdk/log/log.h"
#include "sqlframework/stack.h"

namespace tv::sqlframework {
namespace {

using Clock = std::chrono::steady_clock;

// The steady clock does not follow wall-clock changes, so a duration cannot come out negative.
double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string HeadersJSON(const HttpHeader& headers) {
  JsonWriter w;
  w.BeginObject();
  for (const auto& [name, values] : headers.map()) {
    w.Key(name).BeginArray();
    for (const auto& v : values) w.String(v);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

// Re-encodes a decoded JSON value the way a generic map/list value is written back: object keys
// sorted (the last of duplicate keys wins), numbers as 64-bit floats.
void Reencode(JsonWriter& w, simdjson::dom::element e) {
  switch (e.type()) {
    case simdjson::dom::element_type::OBJECT: {
      // The keys and values are views into the parser's document, so the parser in ApplyHeaders
      // has to outlive the whole recursion.
      std::map<std::string_view, simdjson::dom::element> members;
      simdjson::dom::object obj = e.get_object().value();
      for (auto field : obj) members[field.key] = field.value;
      w.BeginObject();
      for (const auto& [k, v] : members) {
        w.Key(k);
        Reencode(w, v);
      }
      w.EndObject();
      break;
    }
    case simdjson::dom::element_type::ARRAY: {
      w.BeginArray();
      simdjson::dom::array arr = e.get_array().value();
      for (auto v : arr) Reencode(w, v);
      w.EndArray();
      break;
    }
    // Integers beyond 2^53 lose their low digits here: 9007199254740993 is written back as
    // 9007199254740992.
    case simdjson::dom::element_type::INT64:
      w.Double(static_cast<double>(e.get_int64().value()));
      break;
    case simdjson::dom::element_type::UINT64:
      w.Double(static_cast<double>(e.get_uint64().value()));
      break;
    case simdjson::dom::element_type::DOUBLE:
      w.Double(e.get_double().value());
      break;
    case simdjson::dom::element_type::STRING:
      w.String(e.get_string().value());
      break;
    case simdjson::dom::element_type::BOOL:
      w.Bool(e.get_bool().value());
      break;
    // A JSON null has no case of its own and lands here.
    default:
      w.Null();
  }
}

}  // namespace

// Has two ways to add the member: a text splice when the arguments look like an object that does
// not mention the key, and a decode and re-encode otherwise. The splice keeps the order of the
// members and the text of numbers, which the second way does not.
void ApplyHeaders(const Context& ctx, sqlutil::Query& q, const HttpHeader& headers) {
  const std::string headers_json = HeadersJSON(headers);
  // The quotes belong to the search text, so a longer key such as "x-tavolin-http-headers" is no
  // match. A string value with exactly this text does match, which merely sends the arguments down
  // the slow path.
  const std::string quoted_key = absl::StrCat("\"", kHeaderKey, "\"");

  // Fast path: splice the member into the object text without decoding it.
  std::string_view trimmed = TrimSpace(q.ConnectionArgs);
  // Blank arguments count as an empty object, so they take the fast path too.
  if (trimmed.empty()) trimmed = "{}";
  if (trimmed.size() >= 2 && trimmed.front() == '{' && trimmed.back() == '}' &&
      trimmed.find(quoted_key) == std::string_view::npos) {
    std::string_view inner = TrimSpace(trimmed.substr(1, trimmed.size() - 2));
    std::string out = "{";
    out.append(inner);
    // An empty object gets no comma: {} becomes {"tavolin-http-headers":{...}}, while {"a":1}
    // becomes {"a":1,"tavolin-http-headers":{...}}.
    if (!inner.empty()) out += ",";
    out += quoted_key + ":" + headers_json + "}";
    // trimmed and inner may point into ConnectionArgs, so the new text has to be complete before
    // it replaces the old one.
    q.ConnectionArgs = std::move(out);
    return;
  }

  // Slow path: decode, set the member and encode again.
  std::string args = q.ConnectionArgs.empty() ? "{}" : q.ConnectionArgs;
  // Owns the decoded document; doc, obj and the members map below refer into it until the result
  // is written.
  simdjson::dom::parser parser;
  Result<simdjson::dom::element> doc = json::Parse(parser, args);
  Error err;
  if (!doc.ok()) {
    err = doc.error();
  } else if (!doc->is_object()) {
    // A fixed text of the wire: the host shows it to the user as it stands.
    err = Errorf("json: cannot unmarshal %s into Go value of type map[string]interface {}",
                 json::TypeName(*doc));
  }
  // Decoding errors and non-object documents leave together here, before ConnectionArgs is
  // assigned.
  if (err) {
    log::DefaultLogger()->FromContext(ctx)->Warn("Failed to apply headers: " + err.Text());
    return;
  }
  std::map<std::string_view, simdjson::dom::element> members;
  simdjson::dom::object obj = doc->get_object().value();
  for (auto field : obj) members[field.key] = field.value;
  JsonWriter w;
  w.BeginObject();
  bool written = false;
  for (const auto& [k, v] : members) {
    // The members come in sorted order, and the header member is put before the first key that
    // sorts after it. With "a" and "z" the output order is "a", "tavolin-http-headers", "z".
    if (!written && k > std::string_view(kHeaderKey)) {
      w.Key(kHeaderKey).Raw(headers_json);
      written = true;
    }
    // A member already present under this key is dropped, so the forwarded headers replace it
    // instead of appearing next to it.
    if (k == kHeaderKey) continue;
    w.Key(k);
    Reencode(w, v);
  }
  // Reached unwritten when no key sorts after the header key, for example with no other members.
  if (!written) w.Key(kHeaderKey).Raw(headers_json);
  w.EndObject();
  q.ConnectionArgs = w.Take();
}

Result<sqlutil::Query> GetQuery(const Context& ctx, const backend::DataQuery& query,
                                const HttpHeader& headers, bool forward_headers) {
  Result<sqlutil::Query> q = sqlutil::GetQuery(query);
  if (!q.ok()) return backend::PluginError(q.error());
  // ApplyHeaders returns nothing, so a failed injection still gives the caller the parsed query,
  // without the headers.
  if (forward_headers) ApplyHeaders(ctx, *q, headers);
  return q;
}

// Leaves rowCapacityHint and thresholds at their defaults; a caller that wants others sets them
// before running the query.
DBQuery NewQuery(DBHandle db, const backend::DataSourceInstanceSettings& settings,
                 std::vector<sqlutil::Converter> converters,
                 std::optional<data::FillMissing> fill_mode, int64_t row_limit) {
  DBQuery q;
  q.DB = std::move(db);
  q.fillMode = fill_mode;
  q.Settings = settings;
  // The metrics carry the sanitised name as a label, while DSName below keeps the name as
  // configured.
  q.metrics = NewMetrics(settings.Name, settings.Type, kEndpointQuery);
  q.DSName = settings.Name;
  q.converters = std::move(converters);
  q.rowLimit = row_limit;
  return q;
}

std::pair<data::Frames, Error> DBQuery::Run(const Context& ctx, const sqlutil::Query& query,
                                            QueryErrorMutator* mutator,
                                            const std::vector<sql::NamedArg>& args) {
  // The lambda holds references to this call's arguments, which is enough because Read calls it
  // before returning.
  return Read(ctx, query, mutator, [&] { return DB->QueryContext(ctx, query.RawSQL, args); });
}

std::pair<data::Frames, Error> DBQuery::Read(const Context& ctx, const sqlutil::Query& query,
                                             QueryErrorMutator* mutator, const RowsOpener& open) {
  // Covers the opening and, passed on to the conversion, the total time reported for large
  // responses.
  const Clock::time_point start = Clock::now();
  auto error_frames = [&] { return data::Frames{sqlutil::ErrorFrameFromQuery(query)}; };

  Result<std::unique_ptr<sql::Rows>> rows = open();
  if (!rows.ok()) {
    Error err = rows.error();
    // Cancellation is tested before the error is wrapped and before the mutator is asked, so a
    // cancelled query counts as downstream whatever the mutator would say.
    if (Is(err, ContextCanceled())) {
      err = backend::DownstreamError(err);
    } else {
      // Both errors are kept as causes, so Is can find the general query error as well as the
      // driver's own, and the mutator receives the combined error.
      err = Error::WithCauses(absl::StrCat(ErrorQuery().Text(), ": ", err.Text()),
                              {ErrorQuery(), err});
      err = mutator ? mutator->MutateQueryError(err) : backend::PluginError(err);
    }
    // The label is read from the final error, so it has to be computed after the mutator or the
    // default has set the source.
    metrics.CollectDuration(IsDownstream(err) ? kSourceDownstream : kSourcePlugin, kStatusError,
                            SecondsSince(start));
    return {error_frames(), err};
  }
  // Times the opening alone. Rows that turn out to hold an error add a second sample below, with
  // the error status, unless that error is ErrNoRows.
  metrics.CollectDuration(kSourceDownstream, kStatusOK, SecondsSince(start));

  std::unique_ptr<sql::Rows> r = std::move(rows).value();
  // Opened rows can already hold an error, which is checked here before anything is converted.
  if (Error rerr = r->Err()) {
    Error err;
    // An empty answer of this kind is put down to the database: the mutator is not asked and no
    // error sample is added.
    if (Is(rerr, sql::ErrNoRows())) {
      err = backend::DownstreamError(
          Error::WithCauses(absl::StrCat(rerr.Text(), ": Error response from database"), {rerr}));
    } else {
      err = Error::WithCauses(absl::StrCat(ErrorQuery().Text(), ": ", rerr.Text()),
                              {ErrorQuery(), rerr});
      err = mutator ? mutator->MutateQueryError(err) : backend::PluginError(err);
      metrics.CollectDuration(IsDownstream(err) ? kSourceDownstream : kSourcePlugin, kStatusError,
                              SecondsSince(start));
    }
    // The query's error is what the caller gets; a failure to close is logged.
    if (Error cerr = r->Close()) {
      log::DefaultLogger()->FromContext(ctx)->Error(cerr.Text());
    }
    return {error_frames(), err};
  }

  // The conversion borrows the rows and Read keeps ownership, so closing waits until the frames
  // are built. A failed close is logged and does not discard them.
  auto result = ConvertRowsToFrames(ctx, r.get(), query, mutator, start);
  if (Error cerr = r->Close()) log::DefaultLogger()->FromContext(ctx)->Error(cerr.Text());
  return result;
}

std::pair<data::Frames, Error> DBQuery::ConvertRowsToFrames(const Context& ctx, sql::Rows* rows,
                                                            const sqlutil::Query& query,
                                                            QueryErrorMutator* mutator,
                                                            Clock::time_point start) {
  // A clock of its own, so the conversion sample leaves out the time already counted for opening.
  const Clock::time_point conv_start = Clock::now();
  std::string source = kSourcePlugin;
  std::string status = kStatusOK;
  Result<data::Frames> frames = GetFrames(ctx, rows, query);
  std::pair<data::Frames, Error> out;
  if (!frames.ok()) {
    status = kStatusError;
    const Error& err = frames.error();
    backend::ErrorSource es = backend::ErrorSource::Plugin();
    // A downstream mark on the error itself wins. Otherwise the mutator, if there is one, may name
    // a source, and without an answer the source stays plugin.
    if (IsDownstream(err)) {
      es = backend::ErrorSource::Downstream();
    } else if (mutator) {
      if (const backend::ErrorSource* s = backend::SourceOf(mutator->MutateQueryError(err))) {
        es = *s;
      }
    }
    source = es.String();
    // The wrapped text starts with the original error, the reverse of the order used in Read.
    Error wrapped =
        Error::WithCauses(absl::StrCat(err.Text(), ": Could not process SQL results"), {err});
    out = {data::Frames{sqlutil::ErrorFrameFromQuery(query)},
           backend::ErrorWithSource(wrapped, es)};
  } else {
    // The report and the size check both need the frames and so come before the move below. The
    // report also reads the driver's rows, which Read closes after this method returns.
    sqlutil::AddQueryReport(rows->driver_rows(), &*frames);
    ObserveResponseSize(ctx, *frames, query, start);
    out = {std::move(frames).value(), Error()};
  }
  metrics.CollectDuration(source, status, SecondsSince(conv_start));
  return out;
}

// Checks that the rows are usable, reads them into one frame, then shapes that frame by the
// query's format.
Result<data::Frames> DBQuery::GetFrames(const Context& ctx, sql::Rows* rows,
                                        const sqlutil::Query& query) {
  Error invalid;
  if (rows == nullptr) {
    invalid = Error::WithCauses(absl::StrCat(ErrorRowValidation().Text(), ": rows is nil"),
                                {ErrorRowValidation()});
  } else {
    try {
      // The column names are not used; the call shows whether the rows answer at all. An exception
      // thrown by it becomes an ordinary error.
      Result<std::vector<std::string>> cols = rows->Columns();
      if (!cols.ok()) {
        invalid =
            Error::WithCauses(absl::StrCat(ErrorRowValidation().Text(), ": ", cols.error().Text()),
                              {ErrorRowValidation(), cols.error()});
      }
    } catch (const std::exception& e) {
      invalid = Errorf("panic accessing columns: %s", e.what());
      log::DefaultLogger()->FromContext(ctx)->Debug("accessColumns panic stack trace", "stack",
                                                    CurrentStack());
    } catch (...) {
      invalid = Error::New("panic accessing columns: unknown exception");
      log::DefaultLogger()->FromContext(ctx)->Debug("accessColumns panic stack trace", "stack",
                                                    CurrentStack());
    }
  }
  if (invalid) {
    log::DefaultLogger()->FromContext(ctx)->Error("Invalid SQL rows", "error", invalid);
    return invalid;
  }

  // A negative capacity hint is passed on as 0.
  sqlutil::FrameFromRowsResult res = sqlutil::FrameFromRowsWithCapacity(
      *rows, rowLimit, rowCapacityHint > 0 ? rowCapacityHint : 0, converters);
  if (res.err) return res.err;
  std::shared_ptr<data::Frame> frame = res.frame;
  frame->name = query.RefID;
  if (!frame->meta) frame->meta = data::FrameMeta();
  const size_t count = frame->Rows();
  frame->meta->executed_query_string = query.RawSQL;
  // This value stays for the multi and default formats; table, logs and trace overwrite it.
  frame->meta->preferred_visualization = "graph";

  switch (query.Format) {
    // Table, logs and trace return the frame as read, even with zero rows, whereas the two formats
    // below answer zero rows with ErrorNoResults.
    case sqlutil::FormatOptionTable:
      frame->meta->preferred_visualization = "table";
      return data::Frames{frame};
    case sqlutil::FormatOptionLogs:
      frame->meta->preferred_visualization = "logs";
      return data::Frames{frame};
    case sqlutil::FormatOptionTrace:
      frame->meta->preferred_visualization = "trace";
      return data::Frames{frame};
    case sqlutil::FormatOptionMulti: {
      if (count == 0) return ErrorNoResults();
      // A frame that is not a long time series has nothing to split and is returned as one frame.
      if (data::GetTimeSeriesSchema(*frame).Type != data::TimeSeriesTypeLong) {
        return data::Frames{frame};
      }
      // Changes the frame in place and has to come before LongToMulti, which needs the non-null
      // time field and the long mark.
      if (Error err = FixFrameForLongToMulti(frame.get())) return err;
      data::Frames in{frame};
      return data::LongToMulti(&in);
    }
    // Every format without a case above is treated as a time series: a long frame is pivoted to a
    // wide one, with fillMode passed along for missing values.
    default: {
      if (count == 0) return ErrorNoResults();
      if (data::GetTimeSeriesSchema(*frame).Type != data::TimeSeriesTypeLong) {
        return data::Frames{frame};
      }
      Result<std::shared_ptr<data::Frame>> wide = data::LongToWide(*frame, fillMode);
      if (!wide.ok()) {
        // A result too large to reshape is the query's doing: the user can aggregate it.
        if (Is(wide.error(), data::ErrWideFrameTooLarge())) {
          return backend::DownstreamError(wide.error());
        }
        return wide.error();
      }
      return data::Frames{*wide};
    }
  }
}

// Adds up rows and cells over the frames: 10 rows of 3 fields and 5 rows of 2 fields give 15 rows
// and 40 cells.
void DBQuery::ObserveResponseSize(const Context& ctx, const data::Frames& frames,
                                  const sqlutil::Query& query, Clock::time_point start) {
  int64_t rows = 0, cells = 0;
  for (const auto& f : frames) {
    if (!f) continue;
    Result<size_t> n = f->RowLen();
    // One frame without a usable length drops the measurement for the whole response, since a
    // partial sum would understate it.
    if (!n.ok()) {
      log::DefaultLogger()->FromContext(ctx)->Debug("skipping response size observation", "error",
                                                    n.error());
      return;
    }
    rows += static_cast<int64_t>(*n);
    cells += static_cast<int64_t>(*n) * static_cast<int64_t>(f->fields.size());
  }
  metrics.CollectResponseSize(rows, cells);
  ResponseObservation obs;
  obs.Settings = Settings;
  obs.Rows = rows;
  obs.Cells = cells;
  // start comes from Read, so this covers opening the rows as well as converting them.
  obs.Duration = absl::FromChrono(Clock::now() - start);
  obs.RefID = query.RefID;
  Observe(ctx, thresholds, obs);
}

Error FixFrameForLongToMulti(data::Frame* frame) {
  if (frame == nullptr) return Error::New("can not convert to wide series, input is nil");
  std::vector<size_t> times =
      frame->TypeIndices({data::FieldTypeTime, data::FieldTypeNullableTime});
  if (times.empty()) {
    return Error::New("can not convert to wide series, input is missing a time field");
  }
  // Refers to a field owned by the frame, so its name, labels and config must be copied before the
  // slot is overwritten below.
  const data::Field& old = *frame->fields[times[0]];
  if (old.Type() == data::FieldTypeNullableTime) {
    std::vector<data::Time> values;
    values.reserve(old.Len());
    for (size_t i = 0; i < old.Len(); ++i) {
      auto [v, ok] = old.ConcreteAt(i);
      // Nothing has been written to the frame yet, so a null time leaves it unchanged.
      if (!ok) return Error::New("can not convert to wide series, input has null time values");
      values.push_back(std::get<data::Time>(v));
    }
    auto field = data::NewField(old.name, old.labels, values);
    field->config = old.config;
    frame->fields[times[0]] = std::move(field);
  }
  // Splitting needs the long layout marked, whether or not the time field had to change.
  if (!frame->meta) frame->meta = data::FrameMeta();
  frame->meta->type = std::string(data::kFrameTypeTimeSeriesLong);
  frame->meta->type_version = data::FrameTypeVersion{0, 1};
  return Error();
}

}  // namespace tv::sqlframework
