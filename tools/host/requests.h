// Building the wire requests a host sends: plugin context, data queries, health and resource
// calls. Pure functions; safe to call from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend.pb.h"
#include "core/error.h"

namespace tv::host {

// One configured data source as the host knows it.
struct DataSourceOptions {
  int64_t id = 1;
  std::string uid = "athena";
  std::string name = "Athena";
  std::string url;
  std::string json_data = "{}";  // the settings JSON document, as sent
  std::map<std::string, std::string> decrypted_secure_json_data;
  int64_t last_updated_ms = 0;
};

struct UserOptions {
  std::string login, name, email, role;
};

// Everything that goes into a PluginContext.
struct ContextOptions {
  std::string plugin_id = "tavolin-athena-datasource";
  int64_t org_id = 1;
  std::optional<DataSourceOptions> data_source;
  std::map<std::string, std::string> tavolin_config;
  std::optional<UserOptions> user;
};

// Reads context options from a JSON document:
//   {"pluginId": "...", "orgId": 1,
//    "dataSource": {"id": 1, "uid": "...", "name": "...", "url": "...",
//                   "jsonData": {...}, "decryptedSecureJsonData": {"k": "v"},
//                   "lastUpdatedMS": 0},
//    "tavolinConfig": {"k": "v"},
//    "user": {"login": "...", "name": "...", "email": "...", "role": "..."}}
// Keys match without regard to letter case; "dataSourceInstanceSettings" is accepted for
// "dataSource"; "jsonData" may also be a string holding the document. The secrets may sit under
// "secureJsonData" instead (the form of provisioning files, taken as the host takes it once
// decrypted); both keys at once are refused with an error naming "decryptedSecureJsonData". A
// document without "dataSource" whose root holds "jsonData" is the data source itself (the form
// the host's data-source API takes). Unknown keys are ignored. Errors name the offending key.
Result<ContextOptions> ContextOptionsFromJSON(std::string_view json);

pluginv2::PluginContext BuildPluginContext(const ContextOptions& opts);

// Builds one DataQuery from a query JSON document as a dashboard sends it. Read from the
// document when present: "refId" (default: the letter A + index), "intervalMs" (default 1000),
// "maxDataPoints" (default 1000), "queryType", "timeRange" {"from", "to"} in milliseconds since
// the epoch or as "now" / "now-<duration>" such as "now-6h" (default: the last hour before
// now_ms). The whole document is sent as the query's JSON.
Result<pluginv2::DataQuery> QueryFromJSON(std::string_view json, int index, int64_t now_ms);

pluginv2::QueryDataRequest BuildQueryDataRequest(const pluginv2::PluginContext& ctx,
                                                 const std::vector<pluginv2::DataQuery>& queries,
                                                 pluginv2::DataFrameFormat format);

pluginv2::CheckHealthRequest BuildCheckHealthRequest(const pluginv2::PluginContext& ctx);

// A resource call: `path` is sent as given without its query string; the URL is the whole of
// `path` (query included) with a leading "/". The body may be empty.
pluginv2::CallResourceRequest BuildCallResourceRequest(const pluginv2::PluginContext& ctx,
                                                       std::string_view method,
                                                       std::string_view path,
                                                       std::string_view body);

}  // namespace tv::host
