/*
 * Turns typed Athena requests into JSON, sends them through a shared protocol caller and decodes
 * the answers into records that own their data. An error from the caller is returned as it is,
 * while an answer the decoders here cannot use becomes a downstream error wrapped with the
 * operation's name. Most simple lookups and listings share one private template; starting and
 * inspecting executions use free encoders and decoders that need no connection. Parsed JSON
 * objects are views into a parser local to the call, so values are copied out before it ends.
 */
#include "aws/athena/client.h"

#include <random>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "aws/protocol/protocol.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "sdk/errorsource/errorsource.h"
#include "simdjson.h"

namespace tv::aws::athena {
namespace {

using simdjson::dom::element;
using simdjson::dom::object;

// An answer that cannot be decoded is the service's (or the endpoint's) fault.
Error DecodeError(std::string_view what) {
  return backend::DownstreamError(
      Error::New(absl::StrCat("failed to decode response body: ", std::string(what))));
}

// An unset value writes no key at all, which is different from sending an empty text or a null.
void OptString(JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
  if (v) w.Key(key).String(*v);
}
void OptInt(JsonWriter& w, std::string_view key, const std::optional<int32_t>& v) {
  if (v) w.Key(key).Int(*v);
}

// DOM helpers: a member of the wanted type, or nothing (a member of another type is an error
// reported by the callers that need it).
std::optional<element> Member(object o, std::string_view key) {
  // A JSON null is treated like a missing member, so the typed readers below need no null case of
  // their own.
  auto v = o[key];
  if (v.error() || v.is_null()) return std::nullopt;
  return v.value_unsafe();
}
std::optional<std::string> Str(object o, std::string_view key) {
  auto m = Member(o, key);
  if (!m || !m->is_string()) return std::nullopt;
  // Copied because the text belongs to the parser's document and would dangle once the parser is
  // gone.
  return std::string(m->get_string().value_unsafe());
}
std::optional<int64_t> Int(object o, std::string_view key) {
  auto m = Member(o, key);
  if (!m) return std::nullopt;
  int64_t v;
  // A fraction such as 1.5, a text or a number beyond the signed 64-bit range yields nothing
  // instead of an error.
  if (m->get_int64().get(v)) return std::nullopt;
  return v;
}
std::optional<object> Obj(object o, std::string_view key) {
  auto m = Member(o, key);
  if (!m || !m->is_object()) return std::nullopt;
  return m->get_object().value_unsafe();
}
template <typename Fn>
void EachObject(object o, std::string_view key, Fn fn) {
  // A missing member or one that is not an array means zero calls of fn, so a list absent from the
  // answer decodes as an empty list.
  auto m = Member(o, key);
  if (!m) return;
  simdjson::dom::array arr;
  if (m->get_array().get(arr)) return;
  for (element e : arr) {
    object o;
    // Elements that are not objects are skipped; the rest are visited in the order of the array.
    if (!e.get_object().get(o)) fn(o);
  }
}

// The returned object is a view into the parser's document: the parser must outlive it and must
// not parse another body while it is in use.
Result<object> ParseObject(simdjson::dom::parser& parser, std::string_view body) {
  auto doc = json::Parse(parser, body);
  if (!doc.ok()) return DecodeError(doc.error().Text());
  if (!doc->is_object()) return DecodeError("not a JSON object");
  return doc->get_object().value_unsafe();
}

Column DecodeColumn(object o) {
  Column c;
  // A missing name becomes an empty text, while a missing type stays unset and can be told apart
  // from an empty one.
  c.Name = Str(o, "Name").value_or("");
  c.Type = Str(o, "Type");
  return c;
}

TableMetadata DecodeTable(object o) {
  TableMetadata t;
  t.Name = Str(o, "Name").value_or("");
  EachObject(o, "Columns", [&](object c) { t.Columns.push_back(DecodeColumn(c)); });
  // Partition keys are kept in a list of their own and are not added to Columns; a caller that
  // wants every column has to read both.
  EachObject(o, "PartitionKeys", [&](object c) { t.PartitionKeys.push_back(DecodeColumn(c)); });
  return t;
}

// A QueryExecution object: members the answer lacks stay unset. Error: no Status.State.
Result<QueryExecution> DecodeQueryExecution(object qe) {
  // The state is settled first because it is the one required member. Past this check st is known
  // to hold an object, which is why it is dereferenced below without another test.
  std::optional<object> st = Obj(qe, "Status");
  std::optional<std::string> state = st ? Str(*st, "State") : std::nullopt;
  if (!state) return DecodeError("the answer has no QueryExecution.Status.State");
  QueryExecution q;
  q.QueryExecutionId = Str(qe, "QueryExecutionId");
  q.Query = Str(qe, "Query");
  q.StatementType = Str(qe, "StatementType");
  if (auto rc = Obj(qe, "ResultConfiguration")) {
    // Only the output location is set here; the encryption option is filled in below when the
    // answer has that nested object.
    q.ResultConfiguration = ResultConfiguration{Str(*rc, "OutputLocation")};
    if (auto enc = Obj(*rc, "EncryptionConfiguration")) {
      q.ResultConfiguration->EncryptionOption = Str(*enc, "EncryptionOption");
    }
  }
  QueryExecutionStatus s;
  s.State = std::move(state);
  s.StateChangeReason = Str(*st, "StateChangeReason");
  if (auto ae = Obj(*st, "AthenaError")) {
    AthenaError a;
    if (auto c = Int(*ae, "ErrorCategory")) a.ErrorCategory = static_cast<int32_t>(*c);
    if (auto t = Int(*ae, "ErrorType")) a.ErrorType = static_cast<int32_t>(*t);
    // A member that is not a boolean leaves the flag unset, so "not told" stays distinct from
    // false.
    if (auto r = Member(*ae, "Retryable"); r && r->is_bool()) {
      a.Retryable = r->get_bool().value_unsafe();
    }
    a.ErrorMessage = Str(*ae, "ErrorMessage");
    s.AthenaError = a;
  }
  q.Status = std::move(s);
  // Without a Statistics object the whole record stays unset; with one, each figure may still be
  // missing by itself. A reader has to check both levels.
  if (auto so = Obj(qe, "Statistics")) {
    QueryExecutionStatistics st;
    st.EngineExecutionTimeInMillis = Int(*so, "EngineExecutionTimeInMillis");
    st.DataScannedInBytes = Int(*so, "DataScannedInBytes");
    st.TotalExecutionTimeInMillis = Int(*so, "TotalExecutionTimeInMillis");
    st.QueryQueueTimeInMillis = Int(*so, "QueryQueueTimeInMillis");
    st.QueryPlanningTimeInMillis = Int(*so, "QueryPlanningTimeInMillis");
    st.ServiceProcessingTimeInMillis = Int(*so, "ServiceProcessingTimeInMillis");
    if (auto ri = Obj(*so, "ResultReuseInformation")) {
      ResultReuseInformation r;
      if (auto b = Member(*ri, "ReusedPreviousResult"); b && b->is_bool()) {
        r.ReusedPreviousResult = b->get_bool().value_unsafe();
      }
      // Set even when the flag inside is missing, so its presence says only that the answer had
      // the object, not that a result was reused.
      st.ResultReuseInformation = r;
    }
    q.Statistics = st;
  }
  return q;
}

// The client that sends real requests. Its only state is the shared caller; writers, parsers and
// outputs are local to each call.
class ClientImpl : public Client {
 public:
  explicit ClientImpl(std::shared_ptr<protocol::Caller> caller) : caller_(std::move(caller)) {}

  Result<StartQueryExecutionOutput> StartQueryExecution(
      const Context& ctx, const StartQueryExecutionInput& in) override {
    auto body = caller_->CallJSON(ctx, "StartQueryExecution", EncodeStartQueryExecution(in));
    if (!body.ok()) return body.error();
    simdjson::dom::parser p;
    auto o = ParseObject(p, *body);
    if (!o.ok()) return Wrap(o.error(), "operation error Athena: StartQueryExecution");
    std::optional<std::string> id = Str(*o, "QueryExecutionId");
    // An execution without an ID could be neither polled nor stopped, so an empty ID fails the
    // start just as a missing one does.
    if (!id || id->empty()) {
      return Wrap(DecodeError("the answer has no QueryExecutionId"),
                  "operation error Athena: StartQueryExecution");
    }
    return StartQueryExecutionOutput{std::move(id)};
  }

  Result<GetQueryExecutionOutput> GetQueryExecution(const Context& ctx,
                                                    const GetQueryExecutionInput& in) override {
    JsonWriter w(false);
    w.BeginObject().Key("QueryExecutionId").String(in.QueryExecutionId).EndObject();
    auto body = caller_->CallJSON(ctx, "GetQueryExecution", w.Take());
    if (!body.ok()) return body.error();
    // The decoder needs nothing but the body, and it adds the operation's name to its own errors.
    return DecodeGetQueryExecution(*body);
  }

  Result<BatchGetQueryExecutionOutput> BatchGetQueryExecution(
      const Context& ctx, const BatchGetQueryExecutionInput& in) override {
    JsonWriter w(false);
    w.BeginObject().Key("QueryExecutionIds").BeginArray();
    // The IDs go out in the given order and with duplicates kept; an empty list is sent as an
    // empty array. The number of IDs is not checked here.
    for (const std::string& id : in.QueryExecutionIds) w.String(id);
    w.EndArray().EndObject();
    auto body = caller_->CallJSON(ctx, "BatchGetQueryExecution", w.Take());
    if (!body.ok()) return body.error();
    return DecodeBatchGetQueryExecution(*body);
  }

  Result<StopQueryExecutionOutput> StopQueryExecution(const Context& ctx,
                                                      const StopQueryExecutionInput& in) override {
    JsonWriter w(false);
    w.BeginObject().Key("QueryExecutionId").String(in.QueryExecutionId).EndObject();
    auto body = caller_->CallJSON(ctx, "StopQueryExecution", w.Take());
    if (!body.ok()) return body.error();
    // The answer's body is not parsed: a call that returned without an error is all the caller
    // learns.
    return StopQueryExecutionOutput{};
  }

  Result<GetQueryResultsOutput> GetQueryResults(const Context& ctx,
                                                const GetQueryResultsInput& in) override {
    JsonWriter w(false);
    w.BeginObject().Key("QueryExecutionId").String(in.QueryExecutionId);
    // Absent for the first page; for a later one, the token returned with the page before it.
    OptString(w, "NextToken", in.NextToken);
    OptInt(w, "MaxResults", in.MaxResults);
    w.EndObject();
    auto body = caller_->CallJSON(ctx, "GetQueryResults", w.Take());
    if (!body.ok()) return body.error();
    // The body is moved because this function has no further use for it, which spares a copy of a
    // possibly large page.
    return DecodeGetQueryResults(std::move(body.value()));
  }

  Result<ListDataCatalogsOutput> ListDataCatalogs(const Context& ctx,
                                                  const ListDataCatalogsInput& in) override {
    JsonWriter w(false);
    w.BeginObject();
    OptString(w, "NextToken", in.NextToken);
    OptInt(w, "MaxResults", in.MaxResults);
    w.EndObject();
    return Decode<ListDataCatalogsOutput>(ctx, "ListDataCatalogs", w.Take(), [](object o) {
      ListDataCatalogsOutput out;
      EachObject(o, "DataCatalogsSummary", [&](object c) {
        out.DataCatalogsSummary.push_back({Str(c, "CatalogName"), Str(c, "Type")});
      });
      // One call fetches one page. The token is handed back for the caller to send in its next
      // request; unset means that the answer named no further page.
      out.NextToken = Str(o, "NextToken");
      return out;
    });
  }

  Result<ListDatabasesOutput> ListDatabases(const Context& ctx,
                                            const ListDatabasesInput& in) override {
    JsonWriter w(false);
    w.BeginObject().Key("CatalogName").String(in.CatalogName);
    OptString(w, "NextToken", in.NextToken);
    OptInt(w, "MaxResults", in.MaxResults);
    w.EndObject();
    return Decode<ListDatabasesOutput>(ctx, "ListDatabases", w.Take(), [](object o) {
      ListDatabasesOutput out;
      // A database entry without a name is kept with an empty name, so the list has one entry for
      // each object in the answer.
      EachObject(o, "DatabaseList",
                 [&](object d) { out.DatabaseList.push_back({Str(d, "Name").value_or("")}); });
      out.NextToken = Str(o, "NextToken");
      return out;
    });
  }

  Result<ListWorkGroupsOutput> ListWorkGroups(const Context& ctx,
                                              const ListWorkGroupsInput& in) override {
    JsonWriter w(false);
    w.BeginObject();
    OptString(w, "NextToken", in.NextToken);
    OptInt(w, "MaxResults", in.MaxResults);
    w.EndObject();
    return Decode<ListWorkGroupsOutput>(ctx, "ListWorkGroups", w.Take(), [](object o) {
      ListWorkGroupsOutput out;
      EachObject(o, "WorkGroups", [&](object g) {
        // Name and state stay optional here, unlike the name in GetWorkGroup, which falls back to
        // an empty text.
        out.WorkGroups.push_back({Str(g, "Name"), Str(g, "State")});
      });
      out.NextToken = Str(o, "NextToken");
      return out;
    });
  }

  Result<GetWorkGroupOutput> GetWorkGroup(const Context& ctx,
                                          const GetWorkGroupInput& in) override {
    JsonWriter w(false);
    w.BeginObject().Key("WorkGroup").String(in.WorkGroup).EndObject();
    return Decode<GetWorkGroupOutput>(ctx, "GetWorkGroup", w.Take(), [](object o) {
      GetWorkGroupOutput out;
      // Each nested level is set only if the answer has it, so a caller looking for the engine
      // version must test the configuration and then the version before reading either text.
      if (auto g = Obj(o, "WorkGroup")) {
        WorkGroup wg;
        wg.Name = Str(*g, "Name").value_or("");
        wg.State = Str(*g, "State");
        if (auto c = Obj(*g, "Configuration")) {
          WorkGroupConfiguration conf;
          if (auto ev = Obj(*c, "EngineVersion")) {
            conf.EngineVersion = EngineVersion{Str(*ev, "SelectedEngineVersion"),
                                               Str(*ev, "EffectiveEngineVersion")};
          }
          wg.Configuration = conf;
        }
        out.WorkGroup = std::move(wg);
      }
      return out;
    });
  }

  Result<ListTableMetadataOutput> ListTableMetadata(const Context& ctx,
                                                    const ListTableMetadataInput& in) override {
    JsonWriter w(false);
    w.BeginObject().Key("CatalogName").String(in.CatalogName);
    w.Key("DatabaseName").String(in.DatabaseName);
    // The optional filter is sent as the caller wrote it; when unset, its key is left out.
    OptString(w, "Expression", in.Expression);
    OptString(w, "NextToken", in.NextToken);
    OptInt(w, "MaxResults", in.MaxResults);
    w.EndObject();
    return Decode<ListTableMetadataOutput>(ctx, "ListTableMetadata", w.Take(), [](object o) {
      ListTableMetadataOutput out;
      EachObject(o, "TableMetadataList",
                 [&](object t) { out.TableMetadataList.push_back(DecodeTable(t)); });
      out.NextToken = Str(o, "NextToken");
      return out;
    });
  }

  Result<GetTableMetadataOutput> GetTableMetadata(const Context& ctx,
                                                  const GetTableMetadataInput& in) override {
    JsonWriter w(false);
    w.BeginObject().Key("CatalogName").String(in.CatalogName);
    w.Key("DatabaseName").String(in.DatabaseName);
    w.Key("TableName").String(in.TableName);
    w.EndObject();
    return Decode<GetTableMetadataOutput>(ctx, "GetTableMetadata", w.Take(), [](object o) {
      GetTableMetadataOutput out;
      // An answer without the table still counts as a success and leaves the output's member as it
      // was constructed, so the caller has to tell that case apart.
      if (auto t = Obj(o, "TableMetadata")) out.TableMetadata = DecodeTable(*t);
      return out;
    });
  }

 private:
  // Sends one request and hands the parsed top-level object to fn, which builds the output. fn
  // runs while the body and the parser are alive, so what it returns must own its data. It has no
  // way to report an error: missing members have to show as unset or empty values.
  template <typename Out, typename Fn>
  Result<Out> Decode(const Context& ctx, std::string_view op, std::string req, Fn fn) {
    auto body = caller_->CallJSON(ctx, op, std::move(req));
    if (!body.ok()) return body.error();
    simdjson::dom::parser p;
    auto o = ParseObject(p, *body);
    // Only decoding errors gain the operation's name here; an error from the caller was already
    // returned unchanged above.
    if (!o.ok()) return Wrap(o.error(), absl::StrCat("operation error Athena: ", std::string(op)));
    return fn(*o);
  }

  std::shared_ptr<protocol::Caller> caller_;
};

}  // namespace

// Builds a random UUID of version 4 from two 64-bit draws, of which 122 bits stay random after the
// version and variant are fixed.
std::string NewClientRequestToken() {
  // One generator per thread, seeded at the thread's first call, so concurrent calls need no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t a = rng(), b = rng();
  // Sets the version digit: low bits 0xdef0 become 0x0ef0 and then 0x4ef0, so the third group
  // starts with 4.
  a = (a & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;
  // Sets the top two bits to 10, the variant: a leading 0xffff becomes 0xbfff, so the fourth group
  // starts with 8, 9, a or b.
  b = (b & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;
  // The first three groups take the 32, 16 and 16 bits of a, the last two the 16 and 48 bits of b.
  // The zero padding keeps the length at 36 characters.
  return absl::StrFormat("%08x-%04x-%04x-%04x-%012x", a >> 32, (a >> 16) & 0xffff, a & 0xffff,
                         b >> 48, b & 0xffffffffffffULL);
}

std::string EncodeStartQueryExecution(const StartQueryExecutionInput& in) {
  JsonWriter w(false);
  w.BeginObject().Key("QueryString").String(in.QueryString);
  // Athena uses this token to recognise a repeated start. Without one from the caller, each
  // encoding makes a new token, so encoding the same input twice yields two distinct requests; a
  // caller that repeats a start must supply its own.
  w.Key("ClientRequestToken")
      .String(in.ClientRequestToken ? *in.ClientRequestToken : NewClientRequestToken());
  // A context that is present but has neither member set is still written, as an empty object.
  if (in.QueryExecutionContext) {
    w.Key("QueryExecutionContext").BeginObject();
    OptString(w, "Database", in.QueryExecutionContext->Database);
    OptString(w, "Catalog", in.QueryExecutionContext->Catalog);
    w.EndObject();
  }
  if (in.ResultConfiguration) {
    w.Key("ResultConfiguration").BeginObject();
    // The location is the only member sent; an EncryptionOption in the same record is not written.
    OptString(w, "OutputLocation", in.ResultConfiguration->OutputLocation);
    w.EndObject();
  }
  OptString(w, "WorkGroup", in.WorkGroup);
  if (in.ResultReuseConfiguration) {
    w.Key("ResultReuseConfiguration").BeginObject();
    // The age object is nested in the reuse object, and Enabled is written even when false. Only
    // the maximum age may be left out.
    if (const auto& age = in.ResultReuseConfiguration->ResultReuseByAgeConfiguration) {
      w.Key("ResultReuseByAgeConfiguration").BeginObject();
      w.Key("Enabled").Bool(age->Enabled);
      OptInt(w, "MaxAgeInMinutes", age->MaxAgeInMinutes);
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

Result<GetQueryExecutionOutput> DecodeGetQueryExecution(std::string_view body) {
  simdjson::dom::parser p;
  auto o = ParseObject(p, body);
  if (!o.ok()) return Wrap(o.error(), "operation error Athena: GetQueryExecution");
  std::optional<object> qe = Obj(*o, "QueryExecution");
  // Reports the same text as a missing state, since without this object there is no state either.
  if (!qe) {
    return Wrap(DecodeError("the answer has no QueryExecution.Status.State"),
                "operation error Athena: GetQueryExecution");
  }
  auto q = DecodeQueryExecution(*qe);
  if (!q.ok()) return Wrap(q.error(), "operation error Athena: GetQueryExecution");
  GetQueryExecutionOutput out;
  out.QueryExecution = std::move(q).value();
  return out;
}

Result<BatchGetQueryExecutionOutput> DecodeBatchGetQueryExecution(std::string_view body) {
  constexpr char kOp[] = "operation error Athena: BatchGetQueryExecution";
  simdjson::dom::parser p;
  auto o = ParseObject(p, body);
  if (!o.ok()) return Wrap(o.error(), kOp);
  BatchGetQueryExecutionOutput out;
  // Holds the first failure. The callback can only return to the loop, so later entries are still
  // visited and the outcome is decided after it.
  Error bad;
  EachObject(*o, "QueryExecutions", [&](object qe) {
    auto q = DecodeQueryExecution(qe);
    if (!q.ok()) {
      if (!bad) bad = q.error();
      return;
    }
    out.QueryExecutions.push_back(std::move(q).value());
  });
  // One entry without a state fails the whole batch, and the entries already decoded are dropped
  // with out.
  if (bad) return Wrap(bad, kOp);
  // IDs the service did not process are part of a successful answer: they are returned beside the
  // executions with their codes and messages, and the caller has to look at both lists.
  EachObject(*o, "UnprocessedQueryExecutionIds", [&](object u) {
    out.UnprocessedQueryExecutionIds.push_back(UnprocessedQueryExecutionId{
        Str(u, "QueryExecutionId"), Str(u, "ErrorCode"), Str(u, "ErrorMessage")});
  });
  return out;
}

// The answer of a client that does not override this operation: an error without a request being
// sent. The payload carries the code, so a caller can recognise the case without reading the text.
Result<BatchGetQueryExecutionOutput> Client::BatchGetQueryExecution(
    const Context&, const BatchGetQueryExecutionInput&) {
  protocol::APIError api;
  api.Code = "UnknownOperationException";
  api.Message = "this client does not send BatchGetQueryExecution";
  // The text is built before api is given away, because the object of a member call is evaluated
  // before its arguments.
  return backend::DownstreamError(
      Error::New(absl::StrCat(api.Code, ": ", api.Message)).WithPayload(std::move(api)));
}

Result<std::shared_ptr<Client>> NewFromConfig(const Config& cfg) {
  auto caller = protocol::Caller::New(cfg, {"Athena", "athena", "AmazonAthena"});
  // A configuration the caller refuses ends here with its error, so a client that is returned has
  // a caller to send through.
  if (!caller.ok()) return caller.error();
  return std::shared_ptr<Client>(std::make_shared<ClientImpl>(caller.value()));
}

}  // namespace tv::aws::athena
