/*
 * Turns settings and query JSON into option structs and protobuf messages, and wraps those
 * messages into requests. The small readers at the top share one convention: a missing or null key
 * returns success and leaves the output as it was, so a caller sets its defaults first and then
 * reads over them. A value of the wrong type stops the parse with an error, which the entry points
 * wrap with the part of the input concerned. Settings pass through ContextOptions and then
 * BuildPluginContext, whose result is copied into each kind of request. Nothing here keeps state
 * between calls, and the current time is passed in as now_ms.
 */
#include "requests.h"

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "core/json_read.h"
#include "core/text.h"

namespace tv::host {

namespace {

using simdjson::dom::element;
using simdjson::dom::object;

Error TypeError(std::string_view key, std::string_view want, element e) {
  return Errorf("%s: want %s, got %s", Quote(key), want, json::TypeName(e));
}

// An empty Error means success and tests false, so callers can chain these reads with early
// returns. The simdjson get(s) also returns an error code, so a true result there is the failure
// branch.
Error ReadString(object obj, std::string_view key, std::string* out) {
  auto e = json::Field(obj, key);
  if (!e || e->is_null()) return {};
  std::string_view s;
  if (e->get_string().get(s)) return TypeError(key, "a string", *e);
  *out = std::string(s);
  return {};
}

// Accepts whole numbers and also numbers written with a fraction or exponent, which are cut toward
// zero: 1e3 gives 1000 and 1.9 gives 1.
Error ReadInt(object obj, std::string_view key, int64_t* out) {
  auto e = json::Field(obj, key);
  if (!e || e->is_null()) return {};
  int64_t i = 0;
  double d = 0;
  // The exact integer read goes first because a double holds only 53 bits of precision:
  // 9007199254740993 would come back as 9007199254740992. The double branch is bounded at 9.2e18,
  // just inside the int64 limit of about 9.223e18, since casting a value out of range is
  // undefined.
  if (!e->get_int64().get(i)) {
    *out = i;
  } else if (!e->get_double().get(d) && d >= -9.2e18 && d <= 9.2e18) {
    *out = static_cast<int64_t>(d);
  } else {
    return TypeError(key, "an integer", *e);
  }
  return {};
}

// Merges into the map already in *out; when a key occurs twice, the later value wins. Unlike a
// null map, a null inside the map is an error, and entries read before it stay in *out.
Error ReadStringMap(object obj, std::string_view key, std::map<std::string, std::string>* out) {
  auto e = json::Field(obj, key);
  if (!e || e->is_null()) return {};
  object m;
  if (e->get_object().get(m)) return TypeError(key, "an object", *e);
  for (auto [k, v] : m) {
    std::string_view s;
    if (v.get_string().get(s)) {
      // The error names the nested key, for example tavolinConfig.k.
      return TypeError(std::string(key) + "." + std::string(k), "a string",
                       v);
    }
    (*out)[std::string(k)] = std::string(s);
  }
  return {};
}

// "now", "now-6h" or a number of milliseconds.
Error ReadTime(object obj, std::string_view key, int64_t now_ms, int64_t* out) {
  auto e = json::Field(obj, key);
  if (!e || e->is_null()) return {};
  std::string_view s;
  // A value that is not a string is handed to ReadInt under the same key, so plain JSON numbers
  // work and other types get its error.
  if (e->get_string().get(s)) return ReadInt(obj, key, out);
  std::string_view text = s;
  if (text == "now") {
    *out = now_ms;
    return {};
  }
  // The four characters of "now-" are skipped and the rest is parsed as a duration: "now-6h"
  // yields now_ms - 21600000. Abseil has no unit for days, so "now-7d" does not parse here, fails
  // the number test below as well, and ends in the final error.
  if (absl::StartsWith(absl::string_view(s.data(), s.size()), "now-")) {
    absl::Duration d;
    if (absl::ParseDuration(absl::string_view(s.data() + 4, s.size() - 4), &d)) {
      *out = now_ms - absl::ToInt64Milliseconds(d);
      return {};
    }
  }
  int64_t ms = 0;
  // Milliseconds written as a quoted number, such as "1700000000000", are taken too.
  if (absl::SimpleAtoi(absl::string_view(s.data(), s.size()), &ms)) {
    *out = ms;
    return {};
  }
  return Errorf("%s: want milliseconds, \"now\" or \"now-<duration>\", got %s", Quote(key),
                Quote(text));
}

// Overwrites only the fields present in the document, so the defaults of DataSourceOptions survive
// for the rest. On error *ds may be partly filled.
Error ReadDataSource(element e, DataSourceOptions* ds) {
  object obj;
  if (e.get_object().get(obj)) return TypeError("dataSource", "an object", e);
  if (Error err = ReadInt(obj, "id", &ds->id)) return err;
  if (Error err = ReadString(obj, "uid", &ds->uid)) return err;
  if (Error err = ReadString(obj, "name", &ds->name)) return err;
  if (Error err = ReadString(obj, "url", &ds->url)) return err;
  if (Error err = ReadInt(obj, "lastUpdatedMS", &ds->last_updated_ms)) return err;
  // The host decrypts "secureJsonData" (the form of provisioning files and of its data-source
  // API) and sends the plugin "decryptedSecureJsonData": a file may hold either, never both.
  auto secure = json::Field(obj, "secureJsonData");
  auto decrypted = json::Field(obj, "decryptedSecureJsonData");
  // A null counts as absent, so one key holding secrets beside the other set to null is accepted.
  if (secure && !secure->is_null() && decrypted && !decrypted->is_null()) {
    return Error::New(
        "\"secureJsonData\" and \"decryptedSecureJsonData\" are both given: write the secrets "
        "once, "
        "under \"decryptedSecureJsonData\"");
  }
  const bool provisioning_form = secure && !secure->is_null();
  if (Error err =
          ReadStringMap(obj, provisioning_form ? "secureJsonData" : "decryptedSecureJsonData",
                        &ds->decrypted_secure_json_data)) {
    return err;
  }
  // An object is serialised compactly, while a string is stored as it stands without being parsed
  // here. Missing or null keeps the default "{}".
  if (auto jd = json::Field(obj, "jsonData"); jd && !jd->is_null()) {
    std::string_view s;
    if (jd->is_object()) {
      ds->json_data = json::Minify(*jd);
    } else if (!jd->get_string().get(s)) {
      ds->json_data = std::string(s);
    } else {
      return TypeError("jsonData", "an object or a string", *jd);
    }
  }
  return {};
}

}  // namespace

// The parser owns the memory behind every element and string view taken from the document, so it
// has to live until the last read; values kept in opts are copied out as std::string.
Result<ContextOptions> ContextOptionsFromJSON(std::string_view json) {
  simdjson::dom::parser parser;
  auto doc = json::Parse(parser, json);
  if (!doc.ok()) return Wrap(doc.error(), "settings are not valid JSON");
  object root;
  if (doc->get_object().get(root)) return Errorf("settings: want a JSON object");
  ContextOptions opts;
  if (Error err = ReadString(root, "pluginId", &opts.plugin_id)) return Wrap(err, "settings");
  if (Error err = ReadInt(root, "orgId", &opts.org_id)) return Wrap(err, "settings");
  if (Error err = ReadStringMap(root, "tavolinConfig", &opts.tavolin_config)) {
    return Wrap(err, "settings");
  }
  auto ds = json::Field(root, "dataSource");
  // Fallbacks apply only when the key is absent. An explicit null "dataSource" therefore ends the
  // search and leaves data_source unset, even if the root also holds "jsonData".
  if (!ds) ds = json::Field(root, "dataSourceInstanceSettings");
  // A data source as the host's API takes it, {"jsonData": ..., "secureJsonData": ...}, is the
  // data source itself.
  if (!ds && json::Field(root, "jsonData")) ds = *doc;
  if (ds && !ds->is_null()) {
    // The struct is created with its defaults before reading, so even an empty object yields a
    // data source with id 1 and uid "athena".
    opts.data_source.emplace();
    if (Error err = ReadDataSource(*ds, &*opts.data_source)) return Wrap(err, "settings");
  }
  if (auto u = json::Field(root, "user"); u && !u->is_null()) {
    object uo;
    if (u->get_object().get(uo)) return Wrap(TypeError("user", "an object", *u), "settings");
    UserOptions user;
    // Pairs each key with the address of its destination, so one loop fills all four strings; a
    // key not given leaves its string empty.
    for (auto [key, field] : {std::pair{"login", &user.login}, std::pair{"name", &user.name},
                              std::pair{"email", &user.email}, std::pair{"role", &user.role}}) {
      if (Error err = ReadString(uo, key, field)) return Wrap(err, "settings: user");
    }
    opts.user = user;
  }
  return opts;
}

// The mutable_ accessors create a submessage as soon as they are called, so they stay inside the
// checks: without a user or data source, the field remains unset rather than present and empty.
pluginv2::PluginContext BuildPluginContext(const ContextOptions& opts) {
  pluginv2::PluginContext pc;
  pc.set_orgid(opts.org_id);
  pc.set_pluginid(opts.plugin_id);
  for (const auto& [k, v] : opts.tavolin_config) (*pc.mutable_tavolinconfig())[k] = v;
  if (opts.user) {
    auto* u = pc.mutable_user();
    u->set_login(opts.user->login);
    u->set_name(opts.user->name);
    u->set_email(opts.user->email);
    u->set_role(opts.user->role);
  }
  if (opts.data_source) {
    const DataSourceOptions& d = *opts.data_source;
    auto* ds = pc.mutable_datasourceinstancesettings();
    ds->set_id(d.id);
    ds->set_uid(d.uid);
    ds->set_name(d.name);
    ds->set_url(d.url);
    ds->set_jsondata(d.json_data);
    ds->set_lastupdatedms(d.last_updated_ms);
    for (const auto& [k, v] : d.decrypted_secure_json_data) {
      (*ds->mutable_decryptedsecurejsondata())[k] = v;
    }
  }
  return pc;
}

Result<pluginv2::DataQuery> QueryFromJSON(std::string_view json, int index, int64_t now_ms) {
  simdjson::dom::parser parser;
  auto doc = json::Parse(parser, json);
  if (!doc.ok()) return Wrap(doc.error(), "query is not valid JSON");
  object obj;
  if (doc->get_object().get(obj)) return Errorf("query: want a JSON object");
  pluginv2::DataQuery q;
  // Index 0 gives "A", 25 gives "Z" and 26 gives "Q26". It is only a starting value, replaced when
  // the document has its own refId.
  std::string ref_id = index < 26 ? std::string(1, static_cast<char>('A' + index))
                                  : absl::StrCat("Q", index);
  std::string query_type;
  int64_t interval = 1000, max_points = 1000, from = now_ms - 3600 * 1000, to = now_ms;
  if (Error err = ReadString(obj, "refId", &ref_id)) return Wrap(err, "query");
  if (Error err = ReadString(obj, "queryType", &query_type)) return Wrap(err, "query");
  if (Error err = ReadInt(obj, "intervalMs", &interval)) return Wrap(err, "query");
  if (Error err = ReadInt(obj, "maxDataPoints", &max_points)) return Wrap(err, "query");
  // Each end is read on its own: with only "from" set to "now-6h", the range runs from six hours
  // ago to now_ms.
  if (auto tr = json::Field(obj, "timeRange"); tr && !tr->is_null()) {
    object tro;
    if (tr->get_object().get(tro)) return Wrap(TypeError("timeRange", "an object", *tr), "query");
    if (Error err = ReadTime(tro, "from", now_ms, &from)) return Wrap(err, "query: timeRange");
    if (Error err = ReadTime(tro, "to", now_ms, &to)) return Wrap(err, "query: timeRange");
  }
  q.set_refid(ref_id);
  q.set_querytype(query_type);
  q.set_intervalms(interval);
  q.set_maxdatapoints(max_points);
  q.mutable_timerange()->set_fromepochms(from);
  q.mutable_timerange()->set_toepochms(to);
  // Sends the caller's original text, not a re-serialised copy. Defaults and resolved times
  // therefore appear only in the message fields, and a "now-6h" stays as written in the JSON.
  q.set_json(std::string(json));
  return q;
}

pluginv2::QueryDataRequest BuildQueryDataRequest(const pluginv2::PluginContext& ctx,
                                                 const std::vector<pluginv2::DataQuery>& queries,
                                                 pluginv2::DataFrameFormat format) {
  pluginv2::QueryDataRequest req;
  *req.mutable_plugincontext() = ctx;
  // Queries are copied in the order given, and the caller's vector and context are left unchanged.
  for (const auto& q : queries) *req.add_queries() = q;
  req.set_format(format);
  return req;
}

pluginv2::CheckHealthRequest BuildCheckHealthRequest(const pluginv2::PluginContext& ctx) {
  pluginv2::CheckHealthRequest req;
  *req.mutable_plugincontext() = ctx;
  return req;
}

// For "a/b?x=1" the URL becomes "/a/b?x=1" and the path "a/b"; an empty path gives the URL "/" and
// an empty path field.
pluginv2::CallResourceRequest BuildCallResourceRequest(const pluginv2::PluginContext& ctx,
                                                       std::string_view method,
                                                       std::string_view path,
                                                       std::string_view body) {
  pluginv2::CallResourceRequest req;
  *req.mutable_plugincontext() = ctx;
  req.set_method(std::string(method));
  std::string url(path);
  // The empty test comes first so that url[0] is read only when there is a character to compare.
  if (url.empty() || url[0] != '/') url.insert(0, "/");
  req.set_url(url);
  std::string_view p = path;
  // Cuts at the first question mark; later ones belong to the query string.
  if (size_t q = p.find('?'); q != std::string_view::npos) p = p.substr(0, q);
  req.set_path(std::string(p));
  req.set_body(std::string(body));
  return req;
}

}  // namespace tv::host
