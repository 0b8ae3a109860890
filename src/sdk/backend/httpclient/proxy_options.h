// Options of the host's secure SOCKS proxy for one data source. Plain copyable values.
#pragma once

#include <optional>
#include <string>

#include "absl/time/time.h"
#include "sdk/config/config.h"

namespace tv::proxy {

struct AuthOptions {
  std::string Username;
  std::string Password;
};

struct TimeoutOptions {
  absl::Duration Timeout = absl::Seconds(30);
  absl::Duration KeepAlive = absl::Seconds(30);
};

struct Options {
  bool Enabled = false;
  std::string DatasourceName;
  std::string DatasourceType;
  std::optional<AuthOptions> Auth;
  // Absent: 30 seconds each.
  std::optional<TimeoutOptions> Timeouts;
  // Absent: read from the environment (ClientCfgFromEnv).
  std::optional<config::ClientCfg> ClientCfg;
};

}  // namespace tv::proxy
