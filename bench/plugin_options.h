// How the benchmarks start a plugin process: the machine's AWS credentials, profile and proxies
// are kept from it, so that it reaches only the local service with the keys the benchmark gives.
#pragma once

#include <optional>
#include <string>

#include "process.h"

namespace tv::bench {

inline host::ProcessOptions IsolatedPluginOptions(const std::string& executable) {
  host::ProcessOptions o;
  o.executable = executable;
  for (const char* name :
       {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
        "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    o.env.emplace_back(name, std::nullopt);
  }
  return o;
}

}  // namespace tv::bench
