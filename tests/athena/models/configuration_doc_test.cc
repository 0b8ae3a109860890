// The configuration page (docs/configuration.md) against the settings readers: every settings
// example, provisioning file and plugin-host settings file loads through the real readers with the
// keys and secrets it names, every key of the settings table is one the readers read, the default
// that each table (settings, HTTP client, host configuration) gives is what the readers load when
// the key is absent, and the permission policy names real Athena and Glue actions. The page's
// blocks and tables are extracted (and its YAML parsed) by configuration_examples.py.
#include <sys/wait.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "absl/strings/str_join.h"
#include "absl/time/time.h"
#include "athena/models/settings.h"
#include "aws/awsds/authsettings.h"
#include "aws/awsds/settings.h"
#include "core/fd_io.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/backend/backend.h"
#include "sdk/backend/httpclient/http_settings.h"
#include "sdk/config/config.h"
#include "tests/test_paths.h"

namespace tv::athena::models {
namespace {

using ::testing::HasSubstr;

// What the script prints for the page, or a failure with its stderr in the test log.
std::string Examples() {
  std::string cmd = std::string(testpaths::kPython) + " '" +
                    testpaths::Source("tests/athena/models/configuration_examples.py") + "' '" +
                    testpaths::Source("docs/configuration.md") + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the page's examples do not parse";
  return out;
}

std::string Text(simdjson::dom::element e) {
  std::string_view s;
  return e.get_string().get(s) ? std::string() : std::string(s);
}

// The object's JSON text with the member `replaced` (if any) set to an array, a type no settings
// key takes.
std::string WithArrayAt(simdjson::dom::object obj, std::string_view replaced) {
  std::string out = "{";
  for (auto m : obj) {
    if (out.size() > 1) out += ",";
    JsonWriter::AppendQuoted(&out, m.key);
    out += ":" + (m.key == replaced ? std::string("[]") : json::Minify(m.value));
  }
  return out + "}";
}

backend::DataSourceInstanceSettings Instance(std::string json_data,
                                             std::map<std::string, std::string> secure) {
  backend::DataSourceInstanceSettings s;
  s.UID = "doc";
  s.JSONData = std::move(json_data);
  s.DecryptedSecureJSONData = std::move(secure);
  return s;
}

// A key is read when giving it a value of the wrong type fails the load and names it.
void ExpectKeyIsRead(std::string_view key, std::string_view json, const std::string& where) {
  AthenaDataSourceSettings s;
  Error err = s.Load(Instance(std::string(json), {}));
  ASSERT_TRUE(err) << where << ": key \"" << key << "\" is not read by the settings readers";
  EXPECT_THAT(err.Text(), HasSubstr(std::string(key))) << where << ": " << err.Text();
}

// A secret is read when its value turns up in a record loaded with it alone.
void ExpectSecretIsRead(const std::string& key, const std::string& where) {
  const std::string probe = "probe-value-of-" + key;
  auto inst = Instance("{}", {{key, probe}});
  AthenaDataSourceSettings athena;
  aws::awsds::AWSDatasourceSettings aws;
  ASSERT_FALSE(athena.Load(inst));
  ASSERT_FALSE(aws.Load(inst));
  std::set<std::string> values = {athena.AccessKey, athena.SecretKey, athena.SessionToken,
                                  aws.ProxyPassword};
  EXPECT_EQ(values.count(probe), 1u) << where << ": secret \"" << key << "\" is not read";
}

void CheckSettingsExample(simdjson::dom::object e, std::set<std::string>* auth_types) {
  const std::string where = Text(e["where"]);
  SCOPED_TRACE(where);
  simdjson::dom::element type;
  if (e["type"].get(type) == simdjson::SUCCESS) {  // a provisioning file's data source
    EXPECT_EQ(Text(e["type"]), "tavolin-athena-datasource");
    EXPECT_NE(Text(e["name"]), "");
    EXPECT_NE(Text(e["uid"]), "");
  }
  simdjson::dom::element json_element;
  simdjson::dom::object json_data, secure;
  ASSERT_EQ(e["jsonData"].get(json_element), simdjson::SUCCESS);
  ASSERT_EQ(json_element.get_object().get(json_data), simdjson::SUCCESS);
  ASSERT_EQ(e["secureJsonData"].get_object().get(secure), simdjson::SUCCESS);
  std::map<std::string, std::string> secrets;
  for (auto m : secure) secrets[std::string(m.key)] = Text(m.value);

  AthenaDataSourceSettings s;
  Error err = s.Load(Instance(json::Minify(json_element), secrets));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_NE(aws::awsds::RegionOr(s.Region, s.DefaultRegion), "") << "names no region";

  // The auth type is one of the names, as written: an unknown name would quietly read as
  // "default".
  const std::string auth = Text(json_data["authType"]);
  EXPECT_EQ(aws::awsds::AuthTypeString(s.AuthType), auth);
  auth_types->insert(auth);
  if (s.AuthType == aws::awsds::AuthType::kKeys) {
    EXPECT_NE(s.AccessKey, "");
    EXPECT_NE(s.SecretKey, "");
  }
  if (s.AuthType == aws::awsds::AuthType::kTavolinAssumeRole) {
    EXPECT_NE(s.AssumeRoleARN, "");
  }
  if (s.AuthType == aws::awsds::AuthType::kSharedCreds) {
    EXPECT_NE(s.Profile, "");
  }

  for (auto m : json_data) ExpectKeyIsRead(m.key, WithArrayAt(json_data, m.key), where);
  for (const auto& [key, _] : secrets) ExpectSecretIsRead(key, where);
}

// The operation names of a botocore service model.
std::set<std::string> Operations(const std::string& model) {
  std::set<std::string> out;
  auto text = ReadFile(model);
  if (!text.ok()) {
    ADD_FAILURE() << text.error().Text();
    return out;
  }
  simdjson::dom::parser p;
  auto doc = json::Parse(p, *text);
  simdjson::dom::object ops;
  if (!doc.ok() || doc->at_key("operations").get_object().get(ops)) {
    ADD_FAILURE() << model << ": no operations";
    return out;
  }
  for (auto op : ops) out.insert(std::string(op.key));
  return out;
}

// The page's words for a value: "empty" for empty text, "absent" for an unset option.
std::string Doc(const std::string& text) { return text.empty() ? "empty" : text; }
std::string Doc(bool b) { return b ? "true" : "false"; }
std::string Doc(const std::optional<bool>& b) { return b ? Doc(*b) : "absent"; }
std::string Seconds(absl::Duration d) { return std::to_string(absl::ToInt64Seconds(d)); }
std::string DurationText(absl::Duration d) { return Seconds(d) + "s"; }

// What the readers load for each documented key when the settings, secrets and host
// configuration are empty, in the page's words.
std::map<std::string, std::function<std::string()>> LoadedDefaults() {
  static const models::AthenaDataSourceSettings s = [] {
    AthenaDataSourceSettings loaded;
    EXPECT_FALSE(loaded.Load(Instance("{}", {})));
    return loaded;
  }();
  static const httpclient::HTTPSettings http = [] {
    auto parsed = httpclient::ParseHTTPSettings("", {});
    EXPECT_TRUE(parsed.ok());
    return parsed.ok() ? *parsed : httpclient::HTTPSettings();
  }();
  static const aws::awsds::AuthSettings auth =
      aws::awsds::ReadAuthSettingsFromContext(Context::Background());
  static const config::TavolinCfg host;
  auto socks = [](std::string_view json) {
    return httpclient::ProxyOptions(Instance(std::string(json), {}), std::nullopt);
  };
  return {
      {"authType", [] { return aws::awsds::AuthTypeString(s.AuthType); }},
      {"defaultRegion", [] { return Doc(s.DefaultRegion); }},
      {"region", [] { return Doc(s.Region); }},
      {"catalog", [] { return Doc(s.Catalog); }},
      {"database", [] { return Doc(s.Database); }},
      {"workgroup", [] { return Doc(s.WorkGroup); }},
      {"outputLocation", [] { return Doc(s.OutputLocation); }},
      {"resultReuseEnabled", [] { return Doc(s.ResultReuseEnabled); }},
      {"resultReuseMaxAgeInMinutes", [] { return std::to_string(s.ResultReuseMaxAgeInMinutes); }},
      {"cacheTTL", [] { return DurationText(s.CacheTTL); }},
      {"cacheMaxMB", [] { return std::to_string(s.CacheMaxMB); }},
      {"metadataCacheTTL", [] { return DurationText(s.MetadataCacheTTL); }},
      {"timeAlignment", [] { return DurationText(s.TimeAlignment); }},
      {"pricePerTB", [] { return FormatFloat(s.PricePerTB); }},
      {"resultsFromS3", [] { return Doc(s.ResultsFromS3); }},
      {"s3Endpoint", [] { return Doc(s.S3Endpoint); }},
      {"endpoint", [] { return Doc(s.Endpoint); }},
      {"assumeRoleARN", [] { return Doc(s.AssumeRoleARN); }},
      {"externalId", [] { return Doc(s.ExternalID); }},
      {"profile", [] { return Doc(s.Profile); }},
      {"tavolinExternalId", [] { return Doc(s.TavolinExternalID); }},
      {"usePerDatasourceExternalId", [] { return Doc(s.UsePerDatasourceExternalID); }},
      {"proxyType", [] { return Doc(s.ProxyType); }},
      {"proxyUrl", [] { return Doc(s.ProxyUrl); }},
      {"proxyUsername", [] { return Doc(s.ProxyUsername); }},
      {"timeout", [] { return Seconds(http.Timeout); }},
      {"dialTimeout", [] { return Seconds(http.DialTimeout); }},
      {"httpKeepAlive", [] { return Seconds(http.KeepAlive); }},
      {"httpTLSHandshakeTimeout", [] { return Seconds(http.TLSHandshakeTimeout); }},
      {"httpExpectContinueTimeout", [] { return Seconds(http.ExpectContinueTimeout); }},
      {"httpMaxConnsPerHost", [] { return std::to_string(http.MaxConnsPerHost); }},
      {"httpMaxIdleConns", [] { return std::to_string(http.MaxIdleConns); }},
      {"httpMaxIdleConnsPerHost", [] { return std::to_string(http.MaxIdleConnsPerHost); }},
      {"httpIdleConnTimeout", [] { return Seconds(http.IdleConnTimeout); }},
      {"tlsSkipVerify", [] { return Doc(http.TLSSkipVerify); }},
      {"tlsAuthWithCACert", [] { return Doc(http.TLSAuthWithCACert); }},
      {"tlsAuth", [] { return Doc(http.TLSClientAuth); }},
      {"serverName", [] { return Doc(http.TLSServerName); }},
      {"enableSecureSocksProxy",
       [socks] {
         auto o = socks("{}");
         return Doc(o.ok() && o->has_value());
       }},
      {"secureSocksProxyUsername",
       [socks] {
         auto o = socks(R"({"enableSecureSocksProxy":true})");
         return o.ok() && o->has_value() && (*o)->Auth && (*o)->Auth->Username == "doc"
                    ? "the data source's UID"
                    : "?";
       }},
      {"TV_SQL_ROW_LIMIT",
       [] {
         auto limit = host.SQLRowLimit();
         return limit.ok() && !limit->has_value() ? "none" : "?";
       }},
      {"TV_RESPONSE_LIMIT", [] { return host.ResponseLimit() == 0 ? "none" : "?"; }},
      {"AWS_AUTH_AllowedAuthProviders",
       [] { return absl::StrJoin(auth.AllowedAuthProviders, ","); }},
      {"AWS_AUTH_AssumeRoleEnabled", [] { return Doc(auth.AssumeRoleEnabled); }},
      {"AWS_AUTH_EXTERNAL_ID", [] { return Doc(auth.ExternalID); }},
      {"AWS_AUTH_SESSION_DURATION", [] { return absl::FormatDuration(auth.SessionDuration); }},
      {"AWS_AUTH_PerDatasourceHTTPProxyEnabled",
       [] { return Doc(auth.PerDatasourceHTTPProxyEnabled); }},
      {"TV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED",
       [] {
         auto p = host.Proxy();
         return p.ok() && !p->has_value() ? "off" : "on";
       }},
      {"TV_INSTANCE_FEATURE_TOGGLES_ENABLE",
       [] { return Doc(absl::StrJoin(host.GetFeatureToggles().Enabled(), ",")); }},
  };
}

// Each documented default against what the readers load; a key whose default the page states
// must have its reading here.
void CheckDefaults(simdjson::dom::object e) {
  static const auto loaded = LoadedDefaults();
  const std::string table = Text(e["table"]);
  simdjson::dom::array rows;
  ASSERT_EQ(e["rows"].get_array().get(rows), simdjson::SUCCESS);
  int checked = 0;
  for (auto row : rows) {
    const std::string documented = Text(row["default"]);
    simdjson::dom::array keys;
    ASSERT_EQ(row["keys"].get_array().get(keys), simdjson::SUCCESS);
    for (auto k : keys) {
      const std::string key = Text(k);
      // A family of keys ("TV_SECURE_SOCKS_DATASOURCE_PROXY_*") shares its first key's default.
      if (key.ends_with("*")) continue;
      auto it = loaded.find(key);
      if (it == loaded.end()) {
        ADD_FAILURE() << table << " table: no reading of the default of \"" << key << "\"";
        continue;
      }
      EXPECT_EQ(it->second(), documented) << table << " table: default of \"" << key << "\"";
      ++checked;
    }
  }
  EXPECT_GT(checked, 5) << table;
}

TEST(ConfigurationDocTest, ExamplesLoadThroughTheSettingsReaders) {
  const std::string text = Examples();
  simdjson::dom::parser parser;
  auto doc = json::Parse(parser, text);
  ASSERT_TRUE(doc.ok()) << text;
  simdjson::dom::array entries;
  ASSERT_EQ(doc->get_array().get(entries), simdjson::SUCCESS);

  std::set<std::string> auth_types;
  int settings = 0, policies = 0, default_tables = 0;
  std::set<std::string> table_keys;
  const std::string botocore = "/usr/lib/python3/dist-packages/botocore/data/";
  const std::set<std::string> athena_ops =
      Operations(botocore + "athena/2017-05-18/service-2.json");
  const std::set<std::string> glue_ops = Operations(botocore + "glue/2017-03-31/service-2.json");
  for (auto entry : entries) {
    simdjson::dom::object e = entry.get_object().value();
    const std::string kind = Text(e["kind"]);
    if (kind == "settings") {
      ++settings;
      CheckSettingsExample(e, &auth_types);
    } else if (kind == "policy") {
      ++policies;
      simdjson::dom::array actions;
      ASSERT_EQ(e["actions"].get_array().get(actions), simdjson::SUCCESS);
      for (auto a : actions) {
        const std::string action = Text(a);
        const size_t colon = action.find(':');
        ASSERT_NE(colon, std::string::npos) << action;
        const std::string service = action.substr(0, colon), op = action.substr(colon + 1);
        EXPECT_THAT(service, ::testing::AnyOf("athena", "glue", "s3", "sts")) << action;
        if (service == "athena") {
          EXPECT_EQ(athena_ops.count(op), 1u) << action;
        }
        if (service == "glue") {
          EXPECT_EQ(glue_ops.count(op), 1u) << action;
        }
      }
    } else if (kind == "defaults") {
      ++default_tables;
      CheckDefaults(e);
    } else if (kind == "keys") {
      simdjson::dom::array keys;
      ASSERT_EQ(e["keys"].get_array().get(keys), simdjson::SUCCESS);
      for (auto k : keys) {
        const std::string key = Text(k);
        table_keys.insert(key);
        ExpectKeyIsRead(key, "{\"" + key + "\":[]}", "settings table");
      }
    }
  }
  EXPECT_GE(settings, 5);
  EXPECT_EQ(policies, 1);
  EXPECT_EQ(default_tables, 3);
  // A provisioning example for each auth type.
  EXPECT_EQ(auth_types, (std::set<std::string>{"default", "credentials", "keys", "ec2_iam_role",
                                               "tavolin_assume_role"}));
  // Every key of the AWS settings is in the table.
  aws::awsds::AWSDatasourceSettings aws;
  std::vector<aws::awsds::JSONField> fields;
  aws.AppendJSONFields(&fields);
  for (const auto& f : fields) EXPECT_EQ(table_keys.count(std::string(f.key)), 1u) << f.key;
}

}  // namespace
}  // namespace tv::athena::models
