// Feeds arbitrary bytes to the settings readers: both settings records' JSON, the auth type's
// JSON form and the host's auth policy (the input split into one value line per key).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "absl/strings/str_split.h"
#include "athena/models/settings.h"
#include "aws/awsds/authsettings.h"
#include "aws/awsds/settings.h"
#include "sdk/config/config.h"
#include "sdk/log/log.h"

// The results of the readers are dropped and the return value is 0 for any input, so a run fails
// only through a crash, a sanitizer report or a timeout.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The static initialiser runs once per process and silences the logger, since unparsable policy
  // values would otherwise write records on nearly every input.
  static bool quiet = [] {
    tv::log::SetDefaultLogger(
        tv::log::NewJsonLogger(tv::log::Level::kNone, [](std::string_view) {}));
    return true;
  }();
  (void)quiet;
  std::string s(reinterpret_cast<const char*>(data), size);
  tv::backend::DataSourceInstanceSettings inst;
  inst.JSONData = s;
  inst.DecryptedSecureJSONData = {{"accessKey", "a"}, {"secretKey", "b"}};
  tv::aws::awsds::AWSDatasourceSettings aws;
  (void)aws.Load(inst);
  tv::athena::models::AthenaDataSourceSettings athena;
  // Load returns an error, so the negation means success: Apply only ever works on a record that
  // loaded.
  if (!athena.Load(inst)) {
    athena.Apply({{"region", s}, {"resultReuseEnabled", s}, {"resultReuseMaxAgeInMinutes", s}});
  }
  tv::aws::awsds::AuthType t = tv::aws::awsds::AuthType::kDefault;
  (void)UnmarshalAuthTypeJSON(s, &t);

  std::map<std::string, std::string> cfg;
  const char* keys[] = {"AWS_AUTH_AllowedAuthProviders",
                        "AWS_AUTH_AssumeRoleEnabled",
                        "AWS_AUTH_SESSION_DURATION",
                        "AWS_AUTH_EXTERNAL_ID",
                        "AWS_CW_LIST_METRICS_PAGE_LIMIT",
                        "AWS_AUTH_PerDatasourceHTTPProxyEnabled",
                        "TV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED"};
  size_t i = 0;
  // The index wraps after seven keys. An eighth line overwrites the value of the first key, and an
  // input with fewer lines leaves the later keys unset.
  for (absl::string_view line : absl::StrSplit(s, '\n')) {
    cfg[keys[i++ % 7]] = std::string(line);
  }
  (void)tv::aws::awsds::ReadAuthSettingsFromContext(
      tv::config::WithTavolinCfg(tv::Context::Background(), tv::config::TavolinCfg(cfg)));
  return 0;
}
