/*
 * Answers the JSON calls of the playground page by turning each into a gRPC call to the running
 * plugin, or into a read or change of the data source settings. Handle picks the method by call
 * name and HTTP method; the request body is parsed, checked and translated, and the plugin's
 * answer comes back as one JSON document. Both query calls end in RunQueries, and both resource
 * calls end in CallResource. The settings are the shared state, guarded by mu_: plugin calls take
 * a snapshot through Context, and PutSettings swaps in a changed copy once any saving has
 * succeeded.
 */
#include "playground_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "absl/strings/match.h"
#include "absl/time/clock.h"
#include "core/base64.h"
#include "core/fd_io.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "describe.h"

namespace tv::host {

namespace {

using simdjson::dom::element;
using simdjson::dom::object;

// Builds an error answer in the one shape used throughout: {"error": "...", "errorSource": "..."},
// the second member left out when there is no source. The status tells who failed: 400, 404 and
// 405 the request, 500 the saving of settings, 502 the plugin.
APIResponse Failure(int status, std::string_view message, std::string_view source = "") {
  JsonWriter w;
  w.BeginObject().Key("error").String(message);
  if (!source.empty()) w.Key("errorSource").String(source);
  w.EndObject();
  return {status, w.Take()};
}

// A plugin call that failed as a call (not a query's own error).
APIResponse CallFailure(const grpc::Status& st) {
  return Failure(502, DescribeStatus(st), ErrorSourceOf(st));
}

// Parses `body` as one JSON object into `obj` (owned by `parser`).
Error ReadObject(simdjson::dom::parser& parser, std::string_view body, object* obj) {
  // A simdjson parser holds one document at a time. Values read from it turn invalid when the
  // parser is destroyed or parses again, so callers keep it alive, and unused otherwise, as long
  // as they use obj.
  auto doc = json::Parse(parser, body);
  if (!doc.ok()) return Wrap(doc.error(), "the request is not valid JSON");
  if (doc->get_object().get(*obj)) return Errorf("the request is not a JSON object");
  return {};
}

// The text member `key`: absent or null gives `fallback`; any other type is an error.
Result<std::string> TextMember(object obj, std::string_view key, std::string fallback = "") {
  auto e = json::Field(obj, key);
  if (!e || e->is_null()) return fallback;
  std::string_view s;
  // simdjson's get returns an error code, with 0 for success, so a true condition is the failure
  // branch. The same pattern is used throughout this code.
  if (e->get_string().get(s)) return Errorf("%s must be a text", Quote(key));
  return std::string(s);
}

// Compares keys without regard to ASCII case, so a member spelled "JSONData" is recognized as
// "jsonData" too.
bool KeyIs(std::string_view key, std::string_view name) {
  return absl::EqualsIgnoreCase(AbslView(key), AbslView(name));
}

void SetDeadline(grpc::ClientContext* c, std::chrono::seconds timeout) {
  c->set_deadline(std::chrono::system_clock::now() + timeout);
}

// Re-indents compact JSON text by two spaces per level.
std::string Indent(std::string_view compact) {
  // Walks the text once, tracking only the nesting depth and whether it is inside a string.
  // Whitespace outside strings would be copied and spoil the layout, hence the need for compact
  // input. For example {"a":[1],"b":{}} becomes lines holding {, then "a": [ at two spaces, 1 at
  // four, ], at two, "b": {} at two, and a closing }.
  std::string out;
  int depth = 0;
  bool in_string = false;
  auto newline = [&] { out += '\n' + std::string(2 * static_cast<size_t>(depth), ' '); };
  for (size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    out += c;
    if (in_string) {
      // Copies the escaped character along with its backslash, so that the quote in \" does not
      // end the string.
      if (c == '\\' && i + 1 < compact.size()) {
        out += compact[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      char next = i + 1 < compact.size() ? compact[i + 1] : '\0';
      // An empty object or array stays on one line. Its closing bracket is consumed here, so the
      // depth must not be raised.
      if (next == '}' || next == ']') {
        out += compact[++i];
      } else {
        ++depth;
        newline();
      }
    } else if (c == ',') {
      newline();
    } else if (c == ':') {
      out += ' ';
    } else if (c == '}' || c == ']') {
      // The bracket was already appended at the top of the loop. It is taken off and put back
      // after the line break, so that it stands at the outer level.
      out.pop_back();
      --depth;
      newline();
      out += c;
    }
  }
  out += '\n';
  return out;
}

// Writes the three members that the playground can change into an object the caller has already
// opened. Unlike SettingsLocked it writes the secret values themselves, so its output belongs in
// the settings file and not in an answer to the page.
void WriteDataSourceValues(JsonWriter& w, const DataSourceOptions& ds) {
  // A parser of its own, because RewriteSettingsFile calls this while it is still iterating over a
  // document in another one.
  simdjson::dom::parser parser;
  w.Key("jsonData");
  if (json::Parse(parser, ds.json_data).ok()) {
    w.Raw(ds.json_data);
  } else {
    // Text that is not valid JSON is stored as a JSON string, since writing it raw would make the
    // whole file unreadable.
    w.String(ds.json_data);
  }
  w.Key("decryptedSecureJsonData").BeginObject();
  for (const auto& [k, v] : ds.decrypted_secure_json_data) w.Key(k).String(v);
  w.EndObject();
  w.Key("lastUpdatedMS").Int(ds.last_updated_ms);
}

// Writes `text` to `path` through a new file beside it that replaces it at once, so that a
// failure leaves the old file whole. The new file keeps the old one's permission bits.
Error ReplaceFile(const std::string& path, std::string_view text) {
  struct stat st {};
  // Without an existing file the new one is readable by its owner only, as it can hold secrets.
  mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
  // The new file lies in the same directory, because rename can replace a file in one step only
  // within a file system. mkstemp fills in the X characters in place, so tmp then names the real
  // file.
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Errorf("create %s: %s", tmp, ErrnoText(errno));
  // mkstemp creates the file for its owner only, so the mode is set explicitly. fsync comes before
  // the rename; otherwise a crash could leave the final name pointing at data that never reached
  // the disk.
  bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, text) && ::fsync(fd) == 0;
  int err = errno;
  // close stands first so that it runs after a failed write too; a failing close also counts as a
  // failed write.
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return {};
  // errno has to be read before unlink, which may overwrite it.
  err = errno != 0 ? errno : err;
  ::unlink(tmp.c_str());
  return Errorf("write %s: %s", path, ErrnoText(err));
}

}  // namespace

// Gives the text of the settings file with the values of ds put in and the other members kept in
// their order. Inside the data source the replaced members move to the end:
// {"uid":"x","jsonData":{},"name":"n"} comes out as uid, name, jsonData, decryptedSecureJsonData,
// lastUpdatedMS. Nothing is written to disk here.
Result<std::string> RewriteSettingsFile(std::string_view original, const DataSourceOptions& ds) {
  simdjson::dom::parser parser;
  object root;
  if (Error err = ReadObject(parser, original, &root)) return Wrap(err, "the settings file");
  auto is_data_source = [](std::string_view key) {
    return KeyIs(key, "dataSource") || KeyIs(key, "dataSourceInstanceSettings");
  };
  auto is_replaced = [](std::string_view key) {
    return KeyIs(key, "jsonData") || KeyIs(key, "decryptedSecureJsonData") ||
           KeyIs(key, "lastUpdatedMS");
  };
  JsonWriter w(/*escape_html=*/false);
  w.BeginObject();
  bool found = false;
  for (auto [key, value] : root) {
    w.Key(key);
    object ds_obj;
    // The second test runs only for a data source key and fills ds_obj for the loop below. All
    // other members are copied with their values unchanged.
    if (!is_data_source(key) || value.get_object().get(ds_obj)) {
      w.Raw(json::Minify(value));
      continue;
    }
    found = true;
    w.BeginObject();
    for (auto [k, v] : ds_obj) {
      // The old values are skipped here because WriteDataSourceValues writes the new ones, and an
      // object should not hold a key twice.
      if (!is_replaced(k)) w.Key(k).Raw(json::Minify(v));
    }
    WriteDataSourceValues(w, ds);
    w.EndObject();
  }
  // The file had no data source object, so one is added with the identity the running settings
  // carry.
  if (!found) {
    w.Key("dataSource").BeginObject();
    w.Key("id").Int(ds.id).Key("uid").String(ds.uid).Key("name").String(ds.name);
    w.Key("url").String(ds.url);
    WriteDataSourceValues(w, ds);
    w.EndObject();
  }
  w.EndObject();
  return Indent(w.str());
}

PlaygroundAPI::PlaygroundAPI(PluginProcess& plugin, ContextOptions settings,
                             std::string settings_file, bool save, std::chrono::seconds timeout)
    : plugin_(plugin),
      settings_file_(std::move(settings_file)),
      save_(save),
      timeout_(timeout),
      settings_(std::move(settings)) {
  // SettingsLocked and PutSettings dereference the data source without a test; this is what makes
  // that valid.
  if (!settings_.data_source) settings_.data_source.emplace();
}

// Unknown names get 404 before the HTTP method is looked at, so 405 always means a known call with
// the wrong method.
APIResponse PlaygroundAPI::Handle(std::string_view method, std::string_view name,
                                  std::string_view body) {
  if (name == "settings") {
    if (method == "GET") return GetSettings();
    if (method == "PUT") return PutSettings(body);
    return Failure(405, "settings takes GET or PUT");
  }
  // A new call has to be listed here and dispatched below. If it is only listed, it ends up in
  // Resource, which takes whatever is left over.
  if (name != "health" && name != "query" && name != "async/start" && name != "async/status" &&
      name != "async/cancel" && name != "resource") {
    return Failure(404, "no such call: " + std::string(name));
  }
  if (method != "POST") return Failure(405, std::string(name) + " takes POST");
  if (name == "health") return Health();
  if (name == "query") return Query(body);
  if (name == "async/start") return AsyncQuery(body, /*with_id=*/false);
  if (name == "async/status") return AsyncQuery(body, /*with_id=*/true);
  if (name == "async/cancel") return AsyncCancel(body);
  return Resource(body);
}

// Builds the context under the lock and returns it by value, so that no lock is held during the
// plugin call and a slow query does not block the settings. It must not be called with mu_ held,
// since locking a std::mutex twice in one thread is undefined.
pluginv2::PluginContext PlaygroundAPI::Context() const {
  std::lock_guard<std::mutex> lock(mu_);
  return BuildPluginContext(settings_);
}

// The caller must hold mu_. Used for both GET and PUT, so the page gets the same shape from
// either.
APIResponse PlaygroundAPI::SettingsLocked() const {
  const DataSourceOptions& ds = *settings_.data_source;
  JsonWriter w;
  w.BeginObject().Key("dataSource").BeginObject();
  w.Key("id").Int(ds.id).Key("uid").String(ds.uid).Key("name").String(ds.name);
  simdjson::dom::parser parser;
  auto doc = json::Parse(parser, ds.json_data);
  w.Key("jsonData");
  if (doc.ok() && doc->is_object()) {
    w.Raw(json::Minify(*doc));
  } else {
    // The page is promised an object here, so stored text that is invalid or of another type is
    // shown as {}.
    w.BeginObject().EndObject();
  }
  // Which secrets are set, never their values.
  w.Key("secureJsonFields").BeginObject();
  for (const auto& [k, v] : ds.decrypted_secure_json_data) w.Key(k).Bool(true);
  w.EndObject();
  w.Key("lastUpdatedMS").Int(ds.last_updated_ms);
  w.EndObject();
  w.Key("settingsFile").String(settings_file_).Key("save").Bool(save_);
  w.EndObject();
  return {200, w.Take()};
}

APIResponse PlaygroundAPI::GetSettings() {
  std::lock_guard<std::mutex> lock(mu_);
  return SettingsLocked();
}

// Applies a partial change: "jsonData" replaces the old object whole, while secrets are merged one
// by one. With secrets a and b stored, {"secureJsonData": {"a": null, "c": "x"}} removes a, adds c
// and leaves b alone. The page never receives secret values, so it can leave out those it does not
// change.
APIResponse PlaygroundAPI::PutSettings(std::string_view body) {
  simdjson::dom::parser parser;
  object obj;
  if (Error err = ReadObject(parser, body, &obj)) return Failure(400, err.Text());
  std::optional<std::string> json_data;
  if (auto jd = json::Field(obj, "jsonData"); jd && !jd->is_null()) {
    if (!jd->is_object()) return Failure(400, "\"jsonData\" must be a JSON object");
    json_data = json::Minify(*jd);
  }
  std::map<std::string, std::optional<std::string>> secrets;
  if (auto sj = json::Field(obj, "secureJsonData"); sj && !sj->is_null()) {
    object so;
    if (sj->get_object().get(so)) return Failure(400, "\"secureJsonData\" must be a JSON object");
    for (auto [k, v] : so) {
      std::string_view s;
      if (v.is_null()) {
        // An empty optional marks a secret to delete, which differs from setting it to an empty
        // text.
        secrets[std::string(k)] = std::nullopt;
      } else if (!v.get_string().get(s)) {
        secrets[std::string(k)] = std::string(s);
      } else {
        return Failure(400, "secret " + Quote(k) + " must be a text or null");
      }
    }
  }

  // Taken only after the body has been checked, then held until the end. Two changes at once would
  // otherwise start from the same settings, and the later would undo the earlier in memory and in
  // the file.
  std::lock_guard<std::mutex> lock(mu_);
  // All changes go to a copy. Each error return below leaves the current settings as they were, so
  // memory does not run ahead of a file that could not be saved.
  ContextOptions next = settings_;
  DataSourceOptions& ds = *next.data_source;
  if (json_data) ds.json_data = *json_data;
  for (auto& [k, v] : secrets) {
    if (v) {
      ds.decrypted_secure_json_data[k] = *v;
    } else {
      ds.decrypted_secure_json_data.erase(k);
    }
  }
  // The plugin keeps an instance per data source and update time: a later time is a new
  // instance built from the new settings, as after a change in the host.
  ds.last_updated_ms = std::max(absl::ToUnixMillis(absl::Now()), ds.last_updated_ms + 1);
  if (save_) {
    // The file is read afresh for each save, so edits made to its other members in the meantime
    // are kept.
    auto original = ReadFile(settings_file_);
    if (!original.ok()) return Failure(500, "not saved: " + original.error().Text());
    auto text = RewriteSettingsFile(*original, ds);
    if (!text.ok()) return Failure(500, "not saved: " + text.error().Text());
    if (Error err = ReplaceFile(settings_file_, *text)) {
      return Failure(500, "not saved: " + err.Text());
    }
  }
  settings_ = std::move(next);
  return SettingsLocked();
}

// An unhealthy data source is still a 200 answer with the plugin's status in the body; 502 is kept
// for a call that failed.
APIResponse PlaygroundAPI::Health() {
  grpc::ClientContext c;
  SetDeadline(&c, timeout_);
  pluginv2::CheckHealthResponse resp;
  auto st = plugin_.Diagnostics().CheckHealth(&c, BuildCheckHealthRequest(Context()), &resp);
  if (!st.ok()) return CallFailure(st);
  JsonWriter w;
  w.BeginObject();
  w.Key("status").String(pluginv2::CheckHealthResponse::HealthStatus_Name(resp.status()));
  w.Key("message").String(resp.message()).Key("details").String(resp.jsondetails());
  w.EndObject();
  return {200, w.Take()};
}

// Checks the outer shape only. Whether an element is a usable query is decided by QueryFromJSON,
// and the format name is checked in RunQueries.
APIResponse PlaygroundAPI::Query(std::string_view body) {
  simdjson::dom::parser parser;
  object obj;
  if (Error err = ReadObject(parser, body, &obj)) return Failure(400, err.Text());
  auto format = TextMember(obj, "format", "arrow");
  if (!format.ok()) return Failure(400, format.error().Text());
  simdjson::dom::array list;
  auto q = json::Field(obj, "queries");
  if (!q || q->get_array().get(list) || list.size() == 0) {
    return Failure(400, "\"queries\" must be a list of query objects");
  }
  std::vector<std::string> queries;
  for (element e : list) queries.push_back(json::Minify(e));
  return RunQueries(queries, *format);
}

// Serves both steps of an asynchronous query: the start, without an ID, and the repeated status
// request, which needs one. In the start a "queryID" must still be a text if present, but it is
// not passed on.
APIResponse PlaygroundAPI::AsyncQuery(std::string_view body, bool with_id) {
  simdjson::dom::parser parser;
  object obj;
  if (Error err = ReadObject(parser, body, &obj)) return Failure(400, err.Text());
  auto format = TextMember(obj, "format", "arrow");
  if (!format.ok()) return Failure(400, format.error().Text());
  auto id = TextMember(obj, "queryID");
  if (!id.ok()) return Failure(400, id.error().Text());
  if (with_id && id->empty()) return Failure(400, "\"queryID\" is missing");
  object query;
  auto q = json::Field(obj, "query");
  if (!q || q->get_object().get(query)) return Failure(400, "\"query\" must be a query object");
  // The query as the host repeats it in the asynchronous flow: marked async, and from the second
  // request on carrying the ID of the started execution.
  JsonWriter w;
  w.BeginObject();
  for (auto [k, v] : query) {
    // Both members are written below, so the ones from the page are dropped. "meta" is replaced
    // whole, not merged. With the ID "q1", {"sql":"x","meta":{"a":1}} becomes
    // {"sql":"x","meta":{"queryFlow":"async"},"queryID":"q1"}.
    if (!KeyIs(k, "meta") && !KeyIs(k, "queryID")) w.Key(k).Raw(json::Minify(v));
  }
  w.Key("meta").BeginObject().Key("queryFlow").String("async").EndObject();
  if (with_id) w.Key("queryID").String(*id);
  w.EndObject();
  return RunQueries({w.Take()}, *format);
}

// Runs the queries as one request. A query that fails by itself still gives a 200 answer, with its
// error under its refId next to the results of the others; only a failed call gives 502.
APIResponse PlaygroundAPI::RunQueries(const std::vector<std::string>& queries,
                                      std::string_view format) {
  if (format != "arrow" && format != "json") {
    return Failure(400, "\"format\" must be \"arrow\" or \"json\"");
  }
  std::vector<pluginv2::DataQuery> wire;
  // One reading of the clock for all queries, so that their relative time ranges share the same
  // end.
  int64_t now = absl::ToUnixMillis(absl::Now());
  for (size_t i = 0; i < queries.size(); ++i) {
    auto q = QueryFromJSON(queries[i], static_cast<int>(i), now);
    if (!q.ok()) return Failure(400, "query " + std::to_string(i + 1) + ": " + q.error().Text());
    wire.push_back(std::move(q).value());
  }
  auto wire_format = format == "arrow" ? pluginv2::ARROW : pluginv2::JSON;
  grpc::ClientContext c;
  SetDeadline(&c, timeout_);
  pluginv2::QueryDataResponse resp;
  auto st =
      plugin_.Data().QueryData(&c, BuildQueryDataRequest(Context(), wire, wire_format), &resp);
  if (!st.ok()) return CallFailure(st);

  std::vector<std::string> refs;
  for (const auto& [ref, _] : resp.responses()) refs.push_back(ref);
  // Protobuf maps iterate in no defined order; sorting keeps the order of the results stable.
  std::sort(refs.begin(), refs.end());
  simdjson::dom::parser parser;
  JsonWriter w;
  w.BeginObject().Key("format").String(format).Key("results").BeginObject();
  for (const auto& ref : refs) {
    const pluginv2::DataResponse& dr = resp.responses().at(ref);
    w.Key(ref).BeginObject().Key("status").Int(dr.status());
    if (!dr.error().empty()) {
      w.Key("error").String(dr.error()).Key("errorSource").String(dr.errorsource());
    }
    w.Key("frames").BeginArray();
    for (int i = 0; i < dr.frames_size(); ++i) {
      const std::string& bytes = dr.frames(i);
      // The encoding follows the format the plugin reports for this answer. Binary frames go out
      // as Base64, because a JSON string cannot carry arbitrary bytes.
      if (dr.format() != pluginv2::JSON) {
        w.String(Base64Encode(bytes));
      } else if (json::Parse(parser, bytes).ok()) {
        w.Raw(bytes);
      } else {
        // Kept out of the answer so that one bad frame cannot spoil the whole document.
        w.BeginObject().Key("error").String("frame " + std::to_string(i) +
                                            " from the plugin is not valid JSON");
        w.EndObject();
      }
    }
    w.EndArray().EndObject();
  }
  w.EndObject().EndObject();
  return {200, w.Take()};
}

// Cancelling is a resource call, not a query. The page sends the ID as "queryID", but the plugin's
// route gets it as "queryId"; the region is passed on only when it is given.
APIResponse PlaygroundAPI::AsyncCancel(std::string_view body) {
  simdjson::dom::parser parser;
  object obj;
  if (Error err = ReadObject(parser, body, &obj)) return Failure(400, err.Text());
  auto id = TextMember(obj, "queryID");
  if (!id.ok()) return Failure(400, id.error().Text());
  if (id->empty()) return Failure(400, "\"queryID\" is missing");
  auto region = TextMember(obj, "region");
  if (!region.ok()) return Failure(400, region.error().Text());
  JsonWriter w;
  w.BeginObject().Key("queryId").String(*id);
  if (!region->empty()) w.Key("region").String(*region);
  w.EndObject();
  return CallResource("POST", "/cancel", w.Take());
}

APIResponse PlaygroundAPI::Resource(std::string_view body) {
  simdjson::dom::parser parser;
  object obj;
  if (Error err = ReadObject(parser, body, &obj)) return Failure(400, err.Text());
  auto path = TextMember(obj, "path");
  if (!path.ok()) return Failure(400, path.error().Text());
  if (path->empty()) return Failure(400, "\"path\" is missing");
  auto method = TextMember(obj, "method", "POST");
  if (!method.ok()) return Failure(400, method.error().Text());
  std::string payload;
  if (auto b = json::Field(obj, "body"); b && !b->is_null()) {
    std::string_view s;
    // A text body is sent as its bare content, without quotes, while other JSON is sent as compact
    // JSON text: "a=1" in quotes goes out as a=1, and {"a": 1} as {"a":1}. A missing or null body
    // is sent empty.
    payload = b->get_string().get(s) ? json::Minify(*b) : std::string(s);
  }
  return CallResource(*method, *path, payload);
}

// Collects a streamed answer into one document. The route's own status stands inside it, so a 404
// from the plugin's route arrives as a 200 answer with "status": 404.
APIResponse PlaygroundAPI::CallResource(const std::string& method, const std::string& path,
                                        const std::string& body) {
  grpc::ClientContext c;
  SetDeadline(&c, timeout_);
  auto reader =
      plugin_.Resource().CallResource(&c, BuildCallResourceRequest(Context(), method, path, body));
  pluginv2::CallResourceResponse msg;
  int code = 0;
  std::string content_type, payload;
  bool first = true;
  while (reader->Read(&msg)) {
    // Code and headers are taken from the first message only; the later ones just extend the body.
    // Of several Content-Type values the first is used.
    if (first) {
      code = msg.code();
      for (const auto& [k, v] : msg.headers()) {
        if (KeyIs(k, "Content-Type") && v.values_size() > 0) content_type = v.values(0);
      }
      first = false;
    }
    payload += msg.body();
  }
  auto st = reader->Finish();
  // If the stream breaks off, the part of the body already received is dropped and the error is
  // returned instead.
  if (!st.ok()) return CallFailure(st);
  if (first) return Failure(502, "the plugin sent no response");
  JsonWriter w;
  w.BeginObject().Key("status").Int(code).Key("contentType").String(content_type);
  w.Key("body").String(payload).EndObject();
  return {200, w.Take()};
}

}  // namespace tv::host
