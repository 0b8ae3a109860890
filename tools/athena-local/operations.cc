/*
 * Answers the Athena JSON API by turning a request body into calls on the Engine and the outcome
 * into JSON. RunOperation parses the body, wraps its root in an Input and passes that to the
 * handler kOperations lists for the name. Handlers read and check their members in a fixed order,
 * which decides the error reported when several apply, then call the engine and map a ServiceError
 * through FromServiceError. Catalog, table and workgroup handlers run behind WithListing, which
 * checks the paging members first. The parsed document lives in a per-thread parser, so an Input
 * is good only for the request being handled.
 */
#include "tools/athena-local/operations.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "re2/re2.h"
#include "tools/athena-local/strings.h"

namespace tv::athenalocal {

// The type decides the shape. The two framework types get a "com.amazon.coral.service#" prefix and
// a lower-case "message" key, the modelled ones keep their plain name and use "Message", and any
// other type has a plain name with "message".
HttpResponse ErrorResponse(int status, std::string_view type, std::string_view message) {
  JsonWriter w(false);
  bool framework = type == "UnknownOperationException" || type == "SerializationException";
  bool modelled = type == "InvalidRequestException" || type == "MetadataException" ||
                  type == "InternalServerException" || type == "TooManyRequestsException";
  w.BeginObject().Key("__type").String(framework ? Cat("com.amazon.coral.service#", type)
                                                 : std::string(type));
  // An empty message leaves the key out, which is how UnknownOperation comes to answer with __type
  // alone.
  if (!message.empty()) w.Key(modelled ? "Message" : "message").String(message);
  // The one reason the service gives for refusing a start.
  if (type == "TooManyRequestsException") w.Key("Reason").String("CONCURRENT_QUERY_LIMIT_EXCEEDED");
  w.EndObject();
  return {status, w.Take()};
}

namespace {

HttpResponse Invalid(std::string_view message) {
  return ErrorResponse(400, "InvalidRequestException", message);
}

// Only InternalServerException becomes a 500; any other engine error, TooManyRequestsException
// included, goes out as a 400.
HttpResponse FromServiceError(const ServiceError& e) {
  int status = e.type == "InternalServerException" ? 500 : 400;
  return ErrorResponse(status, e.type, e.message);
}

// Reads the request's members; a member of the wrong JSON type is a validation error.
class Input {
 public:
  // Keeps a reference into the parser's document, not a copy, so it must not be used after the
  // same parser parses again.
  explicit Input(simdjson::dom::element root) : root_(root) {}

  // Follows a dotted path one object at a time. A missing step and a parent that is not an object
  // both give nullopt, so "QueryExecutionContext": "x" makes QueryExecutionContext.Database
  // absent, not an error. A JSON null at the end of the path is returned as an element, and
  // callers have to test for it.
  std::optional<simdjson::dom::element> Get(std::string_view path) const {
    simdjson::dom::element cur = root_;
    for (absl::string_view part : absl::StrSplit(AbslView(path), '.')) {
      simdjson::dom::object o;
      if (cur.get_object().get(o) != simdjson::SUCCESS) return std::nullopt;
      simdjson::dom::element next;
      if (o[std::string_view(part.data(), part.size())].get(next) != simdjson::SUCCESS)
        return std::nullopt;
      cur = next;
    }
    return cur;
  }
  // Fails (with error set) when present but not a string.
  bool String(std::string_view path, std::string* out, std::string* error) const {
    auto e = Get(path);
    // Missing and null are alike and leave *out untouched, so whatever the caller initialised it
    // with serves as the default.
    if (!e || e->is_null()) return true;
    std::string_view s;
    if (e->get_string().get(s) != simdjson::SUCCESS) {
      *error = Cat("Start of structure or map found where not expected for ", path);
      return false;
    }
    *out = std::string(s);
    return true;
  }
  // Accepts JSON integers that fit int64_t; 5.5 and "5" are errors. The optional lets callers tell
  // an explicit 0 from a member that was not given.
  bool Int(std::string_view path, std::optional<int64_t>* out, std::string* error) const {
    auto e = Get(path);
    if (!e || e->is_null()) return true;
    int64_t v;
    if (e->get_int64().get(v) != simdjson::SUCCESS) {
      *error = Cat("Value for ", path, " must be an integer");
      return false;
    }
    *out = v;
    return true;
  }
  // Takes JSON true or false, so the string "true" is an error. An absent member leaves the
  // optional empty and the default to the caller.
  bool Bool(std::string_view path, std::optional<bool>* out, std::string* error) const {
    auto e = Get(path);
    if (!e || e->is_null()) return true;
    bool v;
    if (e->get_bool().get(v) != simdjson::SUCCESS) {
      *error = Cat("Value for ", path, " must be a boolean");
      return false;
    }
    *out = v;
    return true;
  }

 private:
  simdjson::dom::element root_;
};

// member is the camel-case name the message shows, such as queryString for QueryString. Callers
// use this for an empty string too, so "" and a missing member get the same answer.
std::string Required(std::string_view member) {
  return Cat("1 validation error detected: Value null at '", member,
             "' failed to satisfy constraint: Member must not be null");
}

double EpochSeconds(absl::Time t) { return absl::ToDoubleSeconds(t - absl::UnixEpoch()); }

// Paging of the listings: the token is the offset of the next item.
struct Page {
  // Half-open: items from..to-1 are on the page, and to doubles as the next token when more is
  // set.
  size_t from = 0, to = 0;
  bool more = false;
};
// Returns nullopt for a token that is not a number or lies past the end; a token equal to count
// gives an empty page. With 120 items, token "50" and no max, the page is 50..99, more is true and
// the next token is "100". max must not be negative, since it is converted to size_t; WithListing
// keeps it within 1..50. Offsets mean the same item only while the list keeps its order between
// requests.
std::optional<Page> PageOf(size_t count, const std::string& token, std::optional<int64_t> max,
                           int64_t limit) {
  Page p;
  if (!token.empty()) {
    uint64_t off;
    if (!absl::SimpleAtoi(token, &off) || off > count) return std::nullopt;
    p.from = off;
  }
  int64_t n = max.value_or(limit);
  p.to = std::min(count, p.from + static_cast<size_t>(n));
  p.more = p.to < count;
  return p;
}

void WriteEngineVersion(JsonWriter& w, const std::string& version) {
  w.Key("EngineVersion").BeginObject();
  // Version 2 is reported as an explicit selection, while any other version appears as AUTO with
  // the real one under EffectiveEngineVersion.
  w.Key("SelectedEngineVersion").String(version == "Athena engine version 2" ? version : "AUTO");
  w.Key("EffectiveEngineVersion").String(version);
  w.EndObject();
}

// ---- the operations: each reads its members in a fixed order and answers ----

using Handler = HttpResponse (*)(Engine& engine, const Input& in);

// Types of all the members are checked before any value, so a numeric WorkGroup is reported ahead
// of a missing QueryString. Nothing reaches the engine until every check has passed.
HttpResponse StartQueryExecution(Engine& engine, const Input& in) {
  std::string err;
  StartRequest r;
  std::optional<bool> reuse;
  std::optional<int64_t> age;
  // The || chain stops at the first member of the wrong type, leaving that member's message in
  // err.
  if (!in.String("QueryString", &r.query, &err) ||
      !in.String("QueryExecutionContext.Database", &r.database, &err) ||
      !in.String("QueryExecutionContext.Catalog", &r.catalog, &err) ||
      !in.String("WorkGroup", &r.workgroup, &err) ||
      !in.String("ClientRequestToken", &r.client_request_token, &err) ||
      !in.String("ResultConfiguration.OutputLocation", &r.output_location, &err) ||
      !in.Bool("ResultReuseConfiguration.ResultReuseByAgeConfiguration.Enabled", &reuse, &err) ||
      !in.Int("ResultReuseConfiguration.ResultReuseByAgeConfiguration.MaxAgeInMinutes", &age,
              &err)) {
    return Invalid(err);
  }
  if (r.query.empty()) return Invalid(Required("queryString"));
  // size() counts bytes, so text outside ASCII uses up the limit with fewer characters.
  if (r.query.size() > 262144) {
    return Invalid(
        "1 validation error detected: Value at 'queryString' failed to satisfy "
        "constraint: Member must have length less than or equal to 262144");
  }
  // Presence alone is refused, even with null or an empty list, because Get returns an element for
  // both.
  if (in.Get("ExecutionParameters")) {
    return Invalid("ExecutionParameters are not supported by athena-local");
  }
  // Checked whether or not reuse is enabled, so a bad age fails the request even when it would
  // have no effect.
  if (age && (*age < 0 || *age > 10080)) {
    return Invalid("MaxAgeInMinutes must be between 0 and 10080");
  }
  if (!r.output_location.empty()) {
    std::string_view bucket = r.output_location;
    if (!ConsumePrefix(&bucket, "s3://") || bucket.empty() || bucket[0] == '/') {
      return Invalid(Cat("The output location ", r.output_location,
                         " is not an S3 location such as s3://bucket/prefix/"));
    }
  }
  r.reuse_enabled = reuse.value_or(false);
  // The default of 60 is stored even with reuse off; WriteExecution shows the age only when reuse
  // is enabled.
  r.reuse_max_age_minutes = age.value_or(60);
  // Gives the request away, so r must not be read after this call.
  auto id = engine.StartQuery(std::move(r));
  if (auto* e = std::get_if<ServiceError>(&id)) return FromServiceError(*e);
  JsonWriter w(false);
  w.BeginObject().Key("QueryExecutionId").String(std::get<std::string>(id)).EndObject();
  return {200, w.Take()};
}

// The QueryExecutionId member, which the operations on one execution read first: an error
// response when it is not a string or missing.
std::optional<HttpResponse> ReadExecutionId(const Input& in, std::string* id) {
  std::string err;
  if (!in.String("QueryExecutionId", id, &err)) return Invalid(err);
  if (id->empty()) return Invalid(Required("queryExecutionId"));
  return std::nullopt;
}

HttpResponse StopQueryExecution(Engine& engine, const Input& in) {
  std::string id;
  if (auto bad = ReadExecutionId(in, &id)) return *bad;
  // Stop returns an error or nothing; success is answered with an empty JSON object.
  if (auto e = engine.Stop(id)) return FromServiceError(*e);
  return {200, "{}"};
}

// Has its own paging instead of WithListing's: up to 1000 rows a page, and a token tied to the
// execution. The token is checked last because its row bound comes from the result, so an engine
// error for the ID is reported before a bad token.
HttpResponse GetQueryResults(Engine& engine, const Input& in) {
  std::string id;
  if (auto bad = ReadExecutionId(in, &id)) return *bad;
  std::string err;
  std::string token;
  std::optional<int64_t> max;
  if (!in.String("NextToken", &token, &err) || !in.Int("MaxResults", &max, &err)) {
    return Invalid(err);
  }
  if (max && (*max < 1 || *max > 1000)) {
    return Invalid(
        "1 validation error detected: Value at 'maxResults' failed to satisfy "
        "constraint: Member must have value between 1 and 1000");
  }
  auto rs = engine.Results(id);
  if (auto* e = std::get_if<ServiceError>(&rs)) return FromServiceError(*e);
  const auto& result = std::get<std::shared_ptr<const ResultSet>>(rs);
  size_t offset = 0;
  // The first eight characters of the ID are the token's second half. For an ID starting
  // "1a2b3c4d", row 1000 gives "1000.1a2b3c4d", and the same token sent with an ID that starts
  // differently is refused.
  std::string_view prefix = std::string_view(id).substr(0, 8);
  if (!token.empty()) {
    std::string_view t = token;
    uint64_t off = 0;
    size_t dot = t.find('.');
    // The short-circuit order matters: the dot must exist before its position is used to cut the
    // token. The row bound keeps offset within the result for the calls below.
    if (dot == std::string_view::npos || t.substr(dot + 1) != prefix ||
        !absl::SimpleAtoi(AbslView(t.substr(0, dot)), &off) || off > result->RowCount()) {
      return Invalid("The NextToken is not valid for this query");
    }
    offset = off;
  }
  size_t page_max = static_cast<size_t>(max.value_or(1000));
  // PageEnd and AppendPage must get the same offset, first-page flag and maximum, or the token in
  // next would not name the row where the written page stops.
  size_t end = result->PageEnd(offset, token.empty(), page_max);
  std::string next = Cat(end, ".", prefix);
  std::string out;
  // AppendPage requires this output argument, but the answer has no use for it.
  size_t unused;
  result->AppendPage(offset, token.empty(), page_max, next, &out, &unused);
  return {200, std::move(out)};
}

// Milliseconds since the epoch, so that the times derived from them add up exactly.
int64_t Millis(absl::Time t) { return absl::ToUnixMillis(t); }

// The execution's statistics. Queue, engine and service processing times add up to the total:
// QUEUED from the submission to the start, the engine from the start to the end of the run (the
// SQL and the query's minimum run time), the service from there until the result is published.
// Planning (rewriting and preparing the SQL) is part of the engine's time. An execution that has
// not finished reports its times so far.
void WriteStatistics(JsonWriter& w, const Execution& x) {
  // Read once, so that every figure for a running execution refers to the same instant.
  int64_t now = Millis(absl::Now());
  bool finished = IsFinished(x.state);
  int64_t submitted = Millis(x.submitted);
  // For an unfinished execution the current time stands in for the end, which makes the total grow
  // from one call to the next.
  int64_t completed = finished ? Millis(x.completed) : now;
  // A default absl::Time is the Unix epoch and serves as "not set" for started, engine_done and
  // completed.
  bool started = x.started != absl::Time();
  // An execution that never started counts its whole life as queue time. One submitted at 1000,
  // started at 1200, done in the engine at 1900 and completed at 1950 reports queue 200, engine
  // 700, service 50 and total 950.
  int64_t start = started ? Millis(x.started) : completed;
  // Without an engine end the engine's time runs up to completed, which leaves a service time of
  // 0.
  int64_t engine_done = x.engine_done != absl::Time() ? Millis(x.engine_done) : completed;
  w.Key("Statistics").BeginObject();
  w.Key("EngineExecutionTimeInMillis").Int(started ? engine_done - start : 0);
  w.Key("DataScannedInBytes").Int(x.scanned_bytes);
  w.Key("TotalExecutionTimeInMillis").Int(completed - submitted);
  w.Key("QueryQueueTimeInMillis").Int(start - submitted);
  w.Key("QueryPlanningTimeInMillis").Int(absl::ToInt64Milliseconds(x.planning));
  w.Key("ServiceProcessingTimeInMillis").Int(finished ? completed - engine_done : 0);
  w.Key("ResultReuseInformation")
      .BeginObject()
      .Key("ReusedPreviousResult")
      .Bool(x.reused)
      .EndObject();
  w.EndObject();
}

// One QueryExecution object, as GetQueryExecution and BatchGetQueryExecution answer it.
void WriteExecution(JsonWriter& w, const Execution& x) {
  w.BeginObject();
  w.Key("QueryExecutionId").String(x.id);
  w.Key("Query").String(x.request.query);
  w.Key("StatementType").String(x.statement_type);
  w.Key("ResultConfiguration").BeginObject();
  // With managed results the location is left out and the ResultConfiguration object stays,
  // possibly empty.
  if (!x.managed_results) w.Key("OutputLocation").String(x.output_location);
  if (!x.encryption_option.empty()) {
    w.Key("EncryptionConfiguration").BeginObject();
    w.Key("EncryptionOption").String(x.encryption_option);
    w.EndObject();
  }
  w.EndObject();
  w.Key("ResultReuseConfiguration")
      .BeginObject()
      .Key("ResultReuseByAgeConfiguration")
      .BeginObject();
  w.Key("Enabled").Bool(x.request.reuse_enabled);
  if (x.request.reuse_enabled) w.Key("MaxAgeInMinutes").Int(x.request.reuse_max_age_minutes);
  w.EndObject().EndObject();
  w.Key("QueryExecutionContext").BeginObject();
  // The request is stored as it was sent, so empty names are replaced by their defaults only here,
  // on output. The catalog and the workgroup below are treated the same way.
  w.Key("Database").String(x.request.database.empty() ? "default" : x.request.database);
  w.Key("Catalog").String(x.request.catalog.empty() ? kCatalog : x.request.catalog);
  w.EndObject();
  w.Key("Status").BeginObject();
  w.Key("State").String(QueryStateName(x.state));
  if (!x.reason.empty()) w.Key("StateChangeReason").String(x.reason);
  w.Key("SubmissionDateTime").Double(EpochSeconds(x.submitted));
  // Omitted until set; otherwise a running execution would show the epoch as its completion time.
  if (x.completed != absl::Time()) w.Key("CompletionDateTime").Double(EpochSeconds(x.completed));
  // Only a failure carries AthenaError. The reason then appears twice, here and as
  // StateChangeReason, whereas any other state with a reason shows just the latter.
  if (x.state == QueryState::kFailed) {
    w.Key("AthenaError").BeginObject();
    w.Key("ErrorCategory").Int(ErrorCategoryNumber(x.error_category));
    w.Key("ErrorType").Int(ErrorTypeNumber(x.error_category));
    w.Key("Retryable").Bool(false);
    w.Key("ErrorMessage").String(x.reason);
    w.EndObject();
  }
  w.EndObject();
  WriteStatistics(w, x);
  w.Key("WorkGroup").String(x.request.workgroup.empty() ? "primary" : x.request.workgroup);
  WriteEngineVersion(w, x.engine_version);
  w.EndObject();
}

// Get returns an Execution or a ServiceError by value, so the JSON is written from this call's own
// copy.
HttpResponse GetQueryExecution(Engine& engine, const Input& in) {
  std::string id;
  if (auto bad = ReadExecutionId(in, &id)) return *bad;
  auto got = engine.Get(id);
  if (auto* e = std::get_if<ServiceError>(&got)) return FromServiceError(*e);
  JsonWriter w(false);
  w.BeginObject().Key("QueryExecution");
  WriteExecution(w, std::get<Execution>(got));
  w.EndObject();
  return {200, w.Take()};
}

// Up to 50 executions at once. An ID that names no execution is listed among the unprocessed
// ones with the error GetQueryExecution would answer for it; the others come in the order asked.
HttpResponse BatchGetQueryExecution(Engine& engine, const Input& in) {
  constexpr size_t kMaxIds = 50;
  auto list = in.Get("QueryExecutionIds");
  if (!list || list->is_null()) return Invalid(Required("queryExecutionIds"));
  simdjson::dom::array array;
  if (list->get_array().get(array) != simdjson::SUCCESS) {
    return Invalid("Start of list found where not expected for QueryExecutionIds");
  }
  std::vector<std::string> ids;
  for (simdjson::dom::element item : array) {
    std::string_view id;
    if (item.get_string().get(id) != simdjson::SUCCESS) {
      return Invalid("Value for QueryExecutionIds must be a list of strings");
    }
    // IDs are checked one by one before the list is counted, so a list of 51 with an empty string
    // in it reports the empty string, not the length.
    if (id.empty() || id.size() > 128) {
      return Invalid(
          "1 validation error detected: Value at 'queryExecutionIds' failed to satisfy "
          "constraint: Member must satisfy constraint: [Member must have length less than or "
          "equal to 128, Member must have length greater than or equal to 1]");
    }
    ids.emplace_back(id);
  }
  if (ids.empty() || ids.size() > kMaxIds) {
    return Invalid(
        Cat("1 validation error detected: Value at 'queryExecutionIds' failed to satisfy "
            "constraint: Member must have length ",
            ids.empty() ? "greater than or equal to 1" : "less than or equal to 50"));
  }
  // The lookups finish before any output because the two lists are written in separate passes.
  // Using the same stored outcomes puts each entry in exactly one list, even if an execution
  // changes meanwhile. A repeated ID is looked up and listed again.
  std::vector<std::variant<Execution, ServiceError>> got;
  got.reserve(ids.size());
  for (const std::string& id : ids) got.push_back(engine.Get(id));
  JsonWriter w(false);
  w.BeginObject().Key("QueryExecutions").BeginArray();
  for (const auto& g : got) {
    if (const auto* x = std::get_if<Execution>(&g)) WriteExecution(w, *x);
  }
  w.EndArray().Key("UnprocessedQueryExecutionIds").BeginArray();
  for (size_t i = 0; i < ids.size(); ++i) {
    // got[i] belongs to ids[i]; the index supplies the ID, which is taken from the request and not
    // from the error.
    const auto* e = std::get_if<ServiceError>(&got[i]);
    if (!e) continue;
    w.BeginObject().Key("QueryExecutionId").String(ids[i]);
    w.Key("ErrorCode").String(e->type).Key("ErrorMessage").String(e->message).EndObject();
  }
  w.EndArray().EndObject();
  return {200, w.Take()};
}

// ---- the listings and lookups of the catalog, its databases, tables and workgroups ----

// The paging members, read and checked before an operation's own members.
struct Listing {
  // An empty token asks for the first page, and an unset max lets PageOf use its limit.
  std::string token;
  std::optional<int64_t> max;
};
using ListingHandler = HttpResponse (*)(Engine& engine, const Input& in, const Listing& listing);

// Adapts a three-argument handler to the Handler signature. The handler is a template argument, so
// each instantiation is a plain function that fits the kOperations table.
template <ListingHandler kHandler>
HttpResponse WithListing(Engine& engine, const Input& in) {
  std::string err;
  Listing l;
  if (!in.String("NextToken", &l.token, &err) || !in.Int("MaxResults", &l.max, &err)) {
    return Invalid(err);
  }
  // PageOf depends on this range: a negative value would turn into a huge count, and 0 would give
  // a page whose token never advances.
  if (l.max && (*l.max < 1 || *l.max > 50)) {
    return Invalid(
        "1 validation error detected: Value at 'maxResults' failed to satisfy "
        "constraint: Member must have value between 1 and 50");
  }
  return kHandler(engine, in, l);
}

HttpResponse BadToken() { return Invalid("The NextToken is not valid"); }

// The CatalogName member: an error response unless it names the one catalog.
std::optional<HttpResponse> CheckCatalog(const Input& in, std::string* catalog) {
  std::string err;
  if (!in.String("CatalogName", catalog, &err)) return Invalid(err);
  if (catalog->empty()) return Invalid(Required("catalogName"));
  if (!IEq(*catalog, kCatalog)) {
    return ErrorResponse(400, "MetadataException", Cat("Catalog ", *catalog, " was not found"));
  }
  return std::nullopt;
}

// The list has one entry, so the page can only hold it or, with token "1", be empty. Since max is
// at least 1, no further page can exist and NextToken is not written.
HttpResponse ListDataCatalogs(Engine&, const Input&, const Listing& l) {
  auto p = PageOf(1, l.token, l.max, 50);
  if (!p) return BadToken();
  JsonWriter w(false);
  w.BeginObject().Key("DataCatalogsSummary").BeginArray();
  if (p->from == 0) {
    w.BeginObject().Key("CatalogName").String(kCatalog).Key("Type").String("GLUE").EndObject();
  }
  w.EndArray().EndObject();
  return {200, w.Take()};
}

HttpResponse ListDatabases(Engine& engine, const Input& in, const Listing& l) {
  std::string catalog;
  if (auto bad = CheckCatalog(in, &catalog)) return *bad;
  auto names = engine.Databases();
  // Comes after the catalog check, so a wrong catalog is reported ahead of a bad token.
  auto p = PageOf(names.size(), l.token, l.max, 50);
  if (!p) return BadToken();
  JsonWriter w(false);
  w.BeginObject().Key("DatabaseList").BeginArray();
  for (size_t i = p->from; i < p->to; ++i) {
    w.BeginObject()
        .Key("Name")
        .String(names[i])
        .Key("Parameters")
        .BeginObject()
        .EndObject()
        .EndObject();
  }
  w.EndArray();
  // Written only while names remain: 120 databases with no MaxResults give "50", then "100", and
  // the third page has no token.
  if (p->more) w.Key("NextToken").String(Cat(p->to));
  w.EndObject();
  return {200, w.Take()};
}

// A workgroup: in full (GetWorkGroup) or as a listing's summary.
void WriteWorkGroup(JsonWriter& w, const WorkGroupInfo& g, bool full) {
  w.BeginObject().Key("Name").String(g.name).Key("State").String("ENABLED");
  // The engine version sits inside Configuration in the full form and at the top level in the
  // summary, hence the two calls under opposite conditions.
  if (full) {
    w.Key("Configuration").BeginObject();
    w.Key("ResultConfiguration")
        .BeginObject()
        .Key("OutputLocation")
        .String(g.output_location)
        .EndObject();
    // These three settings are constants, not taken from the WorkGroupInfo.
    w.Key("EnforceWorkGroupConfiguration").Bool(false);
    w.Key("PublishCloudWatchMetricsEnabled").Bool(false);
    w.Key("RequesterPaysEnabled").Bool(false);
    WriteEngineVersion(w, g.engine_version);
    w.EndObject();
  }
  w.Key("Description").String(g.description);
  // A fixed value, so every workgroup reports the same creation time; WriteTable uses it for
  // tables as well.
  w.Key("CreationTime").Double(1704067200);
  if (!full) WriteEngineVersion(w, g.engine_version);
  w.EndObject();
}

HttpResponse ListWorkGroups(Engine& engine, const Input&, const Listing& l) {
  auto groups = engine.WorkGroups();
  auto p = PageOf(groups.size(), l.token, l.max, 50);
  if (!p) return BadToken();
  JsonWriter w(false);
  w.BeginObject().Key("WorkGroups").BeginArray();
  for (size_t i = p->from; i < p->to; ++i) WriteWorkGroup(w, groups[i], false);
  w.EndArray();
  if (p->more) w.Key("NextToken").String(Cat(p->to));
  w.EndObject();
  return {200, w.Take()};
}

// Does not page, but runs behind WithListing all the same, so a bad NextToken or MaxResults is
// reported before a missing WorkGroup.
HttpResponse GetWorkGroup(Engine& engine, const Input& in, const Listing&) {
  std::string err;
  std::string name;
  if (!in.String("WorkGroup", &name, &err)) return Invalid(err);
  if (name.empty()) return Invalid(Required("workGroup"));
  auto g = engine.FindWorkGroup(name);
  // An unknown group is an InvalidRequestException, unlike an unknown catalog or table, which is a
  // MetadataException.
  if (!g) return Invalid(Cat("WorkGroup ", name, " is not found."));
  JsonWriter w(false);
  w.BeginObject().Key("WorkGroup");
  WriteWorkGroup(w, *g, true);
  w.EndObject();
  return {200, w.Take()};
}

// The members shared by ListTableMetadata and GetTableMetadata, read in this order.
struct TableRequest {
  // Both operations read all four members although each uses only some. A non-string Expression
  // therefore fails GetTableMetadata too, and an empty table is an error only there.
  std::string catalog, database, table, expression;
};
// The catalog is checked completely, its name included, before the other members are read, so an
// unknown catalog is reported ahead of a missing or mistyped database.
std::optional<HttpResponse> ReadTableRequest(const Input& in, TableRequest* r) {
  if (auto bad = CheckCatalog(in, &r->catalog)) return *bad;
  std::string err;
  if (!in.String("DatabaseName", &r->database, &err) || !in.String("TableName", &r->table, &err) ||
      !in.String("Expression", &r->expression, &err)) {
    return Invalid(err);
  }
  if (r->database.empty()) return Invalid(Required("databaseName"));
  return std::nullopt;
}

void WriteTable(JsonWriter& w, const TableInfo& t) {
  w.BeginObject().Key("Name").String(t.name);
  w.Key("CreateTime").Double(1704067200);
  w.Key("TableType").String(t.type);
  w.Key("Columns").BeginArray();
  for (const auto& c : t.columns) {
    w.BeginObject().Key("Name").String(c.name).Key("Type").String(c.type).EndObject();
  }
  w.EndArray();
  // Partition keys and parameters are always written empty, whatever the table.
  w.Key("PartitionKeys").BeginArray().EndArray();
  w.Key("Parameters").BeginObject().EndObject();
  w.EndObject();
}

HttpResponse GetTableMetadata(Engine& engine, const Input& in, const Listing&) {
  TableRequest r;
  if (auto bad = ReadTableRequest(in, &r)) return *bad;
  if (r.table.empty()) return Invalid(Required("tableName"));
  // Fetches the tables of the whole database and searches them, so an engine error about the
  // database comes out before "not found" for the table.
  auto tables = engine.Tables(r.database);
  if (auto* e = std::get_if<ServiceError>(&tables)) return FromServiceError(*e);
  for (const auto& t : std::get<std::vector<TableInfo>>(tables)) {
    if (IEq(t.name, r.table)) {
      JsonWriter w(false);
      w.BeginObject().Key("TableMetadata");
      // Writes the engine's spelling of the name, which may differ from the requested one where
      // IEq accepts both.
      WriteTable(w, t);
      w.EndObject();
      return {200, w.Take()};
    }
  }
  return ErrorResponse(400, "MetadataException",
                       Cat("Table ", r.table, " not found in database ", r.database));
}

HttpResponse ListTableMetadata(Engine& engine, const Input& in, const Listing& l) {
  TableRequest r;
  if (auto bad = ReadTableRequest(in, &r)) return *bad;
  auto tables = engine.Tables(r.database);
  if (auto* e = std::get_if<ServiceError>(&tables)) return FromServiceError(*e);
  // A mutable reference into the variant, so the filter below removes entries in place without
  // copying the list.
  auto& list = std::get<std::vector<TableInfo>>(tables);
  if (!r.expression.empty()) {
    // Quiet keeps RE2 from logging a pattern it cannot parse; the reason goes to the client
    // through re.error() instead.
    RE2 re(r.expression, RE2::Quiet);
    if (!re.ok()) return Invalid(Cat("Expression is not a valid pattern: ", re.error()));
    // The pattern must match the whole name: "ord" does not select "orders", "ord.*" does.
    // Filtering comes before PageOf, so offsets count matching tables and a token makes sense only
    // with the same Expression.
    std::erase_if(list, [&](const TableInfo& t) { return !RE2::FullMatch(t.name, re); });
  }
  auto p = PageOf(list.size(), l.token, l.max, 50);
  if (!p) return BadToken();
  JsonWriter w(false);
  w.BeginObject().Key("TableMetadataList").BeginArray();
  for (size_t i = p->from; i < p->to; ++i) WriteTable(w, list[i]);
  w.EndArray();
  if (p->more) w.Key("NextToken").String(Cat(p->to));
  w.EndObject();
  return {200, w.Take()};
}

// An operation athena-local does not serve. Its paging members are still checked first, so that
// a malformed NextToken or MaxResults is reported before the unknown name.
HttpResponse UnknownOperation(Engine&, const Input&, const Listing&) {
  return ErrorResponse(400, "UnknownOperationException", "");
}

struct Operation {
  std::string_view name;  // the X-Amz-Target operation, after "AmazonAthena."
  Handler handler;
};
// The single list of served operations, read by both IsOperation and RunOperation, so one new
// entry makes a name known to both. Entries without WithListing read any paging members
// themselves.
const Operation kOperations[] = {
    {"StartQueryExecution", StartQueryExecution},
    {"GetQueryExecution", GetQueryExecution},
    {"BatchGetQueryExecution", BatchGetQueryExecution},
    {"StopQueryExecution", StopQueryExecution},
    {"GetQueryResults", GetQueryResults},
    {"ListDataCatalogs", WithListing<ListDataCatalogs>},
    {"ListDatabases", WithListing<ListDatabases>},
    {"ListWorkGroups", WithListing<ListWorkGroups>},
    {"GetWorkGroup", WithListing<GetWorkGroup>},
    {"ListTableMetadata", WithListing<ListTableMetadata>},
    {"GetTableMetadata", WithListing<GetTableMetadata>},
};

}  // namespace

// An exact, case-sensitive match on the bare operation name, without the target prefix.
bool IsOperation(std::string_view operation) {
  for (const Operation& o : kOperations) {
    if (o.name == operation) return true;
  }
  return false;
}

// The body is judged before the name, so invalid JSON sent to an unknown operation is a
// SerializationException.
HttpResponse RunOperation(Engine& engine, std::string_view op, std::string_view body) {
  // One parser per thread lets requests reuse its buffers without a lock. root and the strings
  // read from it point into this parser, so a handler must copy what it keeps and must not call
  // RunOperation again while still using its Input.
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element root;
  // The body needs no padding after its end, since simdjson copies it into a padded buffer by
  // default. An empty body is a parse error, so a request without members has to send "{}".
  if (parser.parse(body.data(), body.size()).get(root) != simdjson::SUCCESS) {
    return ErrorResponse(400, "SerializationException", "The request body is not valid JSON");
  }
  simdjson::dom::object obj;
  // obj is not used afterwards; the conversion is there for its type check. Without it, a body
  // such as [] would look to Input like an object with every member missing.
  if (root.get_object().get(obj) != simdjson::SUCCESS) {
    return ErrorResponse(400, "SerializationException", "The request body must be a JSON object");
  }
  Input in(root);
  for (const Operation& o : kOperations) {
    if (o.name == op) return o.handler(engine, in);
  }
  return WithListing<UnknownOperation>(engine, in);
}

}  // namespace tv::athenalocal
