// Build information stored in the executable at build time.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace tv::buildinfo {

struct Info {
  int64_t Time = 0;  // milliseconds since the Unix epoch
  std::string PluginID;
  std::string Version;
  // {"time":...,"pluginID":...,"version":...}, each key left out when empty or zero.
  std::string JSON() const;
};

// Parses the stored build JSON; "build info was not set when this was compiled" when none was
// stored.
Result<Info> GetBuildInfo();
// Parses a build JSON text (exposed for tests).
Result<Info> ParseBuildInfo(const std::string& json);

}  // namespace tv::buildinfo
