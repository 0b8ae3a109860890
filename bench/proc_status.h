// What the benchmarks read about a process from /proc.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>
#include <string_view>

namespace tv::bench {

// The figure of one "Key:" line of /proc/PID/status in KiB (key "VmRSS:", "VmHWM:", ...), or
// -1 when the process or the line is not there.
inline long StatusKiB(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  return -1;
}

}  // namespace tv::bench
