// Whether the Athena data source's settings readers really read a key that a message names: a
// setting of its JSON settings, one of its secrets, or the HTTP client key that sends its calls
// through the host's secure SOCKS proxy.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "athena/models/settings.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sdk/backend/httpclient/http_settings.h"

namespace tv::athena::testing {

inline backend::DataSourceInstanceSettings Instance(
    std::string json, std::map<std::string, std::string> secrets = {}) {
  backend::DataSourceInstanceSettings s;
  s.UID = "keys";
  s.JSONData = std::move(json);
  s.DecryptedSecureJSONData = std::move(secrets);
  return s;
}

// A setting is read when a value of the wrong JSON type fails the load and names it, a secret
// when its value turns up in the loaded record, and the proxy key when it switches the proxy on.
inline void ExpectKeyIsRead(const std::string& key) {
  models::AthenaDataSourceSettings wrong;
  if (Error err = wrong.Load(Instance("{\"" + key + "\":[]}"))) {
    EXPECT_THAT(err.Text(), ::testing::HasSubstr(key));
    return;
  }
  models::AthenaDataSourceSettings secret;
  ASSERT_FALSE(secret.Load(Instance("{}", {{key, "probe"}})));
  for (const std::string* v : {&secret.AccessKey, &secret.SecretKey, &secret.SessionToken}) {
    if (*v == "probe") return;
  }
  auto proxy = httpclient::ProxyOptions(Instance("{\"" + key + "\":true}"), std::nullopt);
  EXPECT_TRUE(proxy.ok() && proxy->has_value())
      << "\"" << key << "\" is read by no settings reader";
}

}  // namespace tv::athena::testing
