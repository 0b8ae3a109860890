// The JSON interface behind the playground page: each call of the page becomes one call of the
// plugin, made the way the host makes it, and the plugin's answer goes back as JSON.
//
//   GET  settings        the data source: {"dataSource": {"id", "uid", "name", "jsonData",
//                        "secureJsonFields": {"accessKey": true, ...}, "lastUpdatedMS"},
//                        "settingsFile": FILE or "", "save": bool}. Secrets never leave: only
//                        their names do.
//   PUT  settings        {"jsonData": {...}, "secureJsonData": {"k": "v" | null}}: a new version
//                        of the data source with a later update time, so that the plugin builds a
//                        new instance, as the host does on a change. A secret given as a text is
//                        set, as null removed, left out kept. Written back to the settings file
//                        only when the server was started with -save. Answers as GET.
//   POST health          {"status": "OK" | "ERROR" | ..., "message", "details"}
//   POST query           {"queries": [QUERY-JSON...], "format": "arrow" | "json"}; each query is a
//                        query JSON as plugin-host's query command takes it (with "refId",
//                        "timeRange" {"from", "to"} in ms, "intervalMs", "maxDataPoints").
//                        Answers {"format", "results": {REFID: {"status", "error",
//                        "errorSource", "frames": [...]}}}: frames as frame JSON objects, or as
//                        Base64 Arrow files.
//   POST async/start     {"query": QUERY-JSON, "format"}: the query in the asynchronous flow
//                        (its "meta" becomes {"queryFlow": "async"}). Answers as query.
//   POST async/status    {"query": QUERY-JSON, "queryID": ID, "format"}: the same query asking
//                        for the state of ID. Answers as query.
//   POST async/cancel    {"queryID": ID}: the "/cancel" resource route. Answers as resource.
//   POST resource        {"path": "/tables", "method": "POST", "body": TEXT or JSON value}.
//                        Answers {"status", "contentType", "body": TEXT}.
//
// A call the plugin refuses (a gRPC error) answers HTTP 502 with {"error", "errorSource"}; input
// the interface cannot read answers 400 with {"error"}. Thread safety: all methods may be called
// concurrently; the settings are guarded by a mutex and each plugin call uses the settings of
// the moment it starts.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "process.h"
#include "requests.h"

namespace tv::host {

struct APIResponse {
  int status = 200;
  std::string json;
};

class PlaygroundAPI {
 public:
  // settings_file: the file the settings came from ("" when none); save: whether a change is
  // written back to it. timeout: the deadline of each plugin call.
  PlaygroundAPI(PluginProcess& plugin, ContextOptions settings, std::string settings_file,
                bool save, std::chrono::seconds timeout);

  // Serves one call: `name` is the path below the interface's root ("query", "async/start"),
  // method "GET", "PUT" or "POST". An unknown name answers 404.
  APIResponse Handle(std::string_view method, std::string_view name, std::string_view body);

  APIResponse GetSettings();
  APIResponse PutSettings(std::string_view body);
  APIResponse Health();
  APIResponse Query(std::string_view body);
  APIResponse AsyncQuery(std::string_view body, bool with_id);
  APIResponse AsyncCancel(std::string_view body);
  APIResponse Resource(std::string_view body);

 private:
  pluginv2::PluginContext Context() const;
  APIResponse RunQueries(const std::vector<std::string>& queries, std::string_view format);
  APIResponse CallResource(const std::string& method, const std::string& path,
                           const std::string& body);
  APIResponse SettingsLocked() const;

  PluginProcess& plugin_;
  const std::string settings_file_;
  const bool save_;
  const std::chrono::seconds timeout_;
  mutable std::mutex mu_;
  ContextOptions settings_;  // guarded by mu_
};

// The settings file `original` (a JSON object as ContextOptionsFromJSON reads it) with the data
// source's "jsonData", "decryptedSecureJsonData" and "lastUpdatedMS" replaced by those of `ds`
// (a file without a data source gets one), every other member kept; indented by two spaces.
Result<std::string> RewriteSettingsFile(std::string_view original, const DataSourceOptions& ds);

}  // namespace tv::host
