// The schema completion routes and the custom routes of a SQL data source.
#include "core/json_read.h"
#include "core/json_writer.h"
#include "sdk/log/log.h"
#include "sqlframework/datasource.h"

namespace tv::sqlframework {
namespace {

// Used twice: to register the completion routes, and to refuse custom routes on the same paths.
// The second column is the name that ServeCompletion selects by.
constexpr const char* kCompletionPaths[][2] = {
    {"/tables", "tables"}, {"/schemas", "schemas"}, {"/columns", "columns"}};

// The request body as a JSON object of strings (absent or empty body: no options).
Result<Options> DecodeOptions(const backend::resource::HttpRequest& r) {
  Options options;
  if (!r.body || r.body->empty()) return options;
  simdjson::dom::parser parser;
  Result<simdjson::dom::element> doc = json::Parse(parser, *r.body);
  if (!doc.ok()) return doc.error();
  // A JSON null counts as no options, like an empty body.
  if (doc->is_null()) return options;
  if (!doc->is_object()) {
    // A fixed text of the wire: the host and the query editor show and match it as it stands.
    return Errorf("json: cannot unmarshal %s into Go value of type map[string]string",
                  json::TypeName(*doc));
  }
  simdjson::dom::object obj = doc->get_object().value();
  // A null value becomes an empty string, and a repeated key keeps its last value.
  // {"a":null,"b":"x"} gives a="" and b="x", while {"a":1} fails the whole body.
  for (auto field : obj) {
    if (field.value.is_null()) {
      options[std::string(field.key)] = "";
    } else if (field.value.is_string()) {
      options[std::string(field.key)] = std::string(field.value.get_string().value());
    } else {
      return Errorf("json: cannot unmarshal %s into Go value of type string",
                    json::TypeName(field.value));
    }
  }
  return options;
}

// Answers with status 400 whatever went wrong: a missing Completable, an undecodable body or a
// failed listing.
void WriteError(backend::resource::ResponseWriter& w, const Error& err) {
  w.WriteHeader(400);
  w.Write(err.Text());
}

void WriteList(backend::resource::ResponseWriter& w, const CompletionList& list) {
  JsonWriter out;
  // An absent list is written as null and an empty one as [], so the client can tell them apart.
  if (!list) {
    out.Null();
  } else {
    out.BeginArray();
    for (const auto& s : *list) out.String(s);
    out.EndArray();
  }
  w.Header().Set("Content-Type", "application/json");
  w.Write(out.str() + "\n");
}

}  // namespace

// The handlers capture this, so the data source has to outlive the mux. When a custom path is
// refused, the routes registered before it remain in the mux.
Error SQLDatasource::RegisterRoutes(backend::resource::ServeMux& mux) {
  for (const auto& [path, name] : kCompletionPaths) {
    std::string n = name;
    mux.HandleFunc(
        path, [this, n](backend::resource::ResponseWriter& w,
                        const backend::resource::HttpRequest& r) { ServeCompletion(n, w, r); });
  }
  for (const auto& [path, handler] : CustomRoutes) {
    for (const auto& [reserved, name] : kCompletionPaths) {
      // The comparison is for equal paths: "/tables" is refused, "/tables/x" is not.
      if (path == reserved) {
        return Errorf("unable to redefine %s, use the Completable interface instead", path);
      }
    }
    mux.HandleFunc(path, handler);
  }
  return Error();
}

void SQLDatasource::ServeCompletion(const std::string& name, backend::resource::ResponseWriter& w,
                                    const backend::resource::HttpRequest& r) {
  // Tested before the body is read, so without a Completable even a malformed body gets the
  // not-implemented error.
  if (!Completable) return WriteError(w, ErrorNotImplemented());
  Result<Options> options = DecodeOptions(r);
  if (!options.ok()) return WriteError(w, options.error());
  // The names come from kCompletionPaths, so whatever is neither tables nor schemas is columns.
  Result<CompletionList> list = name == "tables"    ? Completable->Tables(r.ctx, *options)
                                : name == "schemas" ? Completable->Schemas(r.ctx, *options)
                                                    : Completable->Columns(r.ctx, *options);
  if (!list.ok()) return WriteError(w, list.error());
  WriteList(w, *list);
}

}  // namespace tv::sqlframework
