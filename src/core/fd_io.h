// Reading whole files, and writing to raw file descriptors (standard output and error before and
// outside the logger).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tv {

// Writes all of s to fd, retrying after interruptions and short writes. False when a write
// fails (the rest is dropped).
bool WriteAll(int fd, std::string_view s);

// The payload of a failed file operation: the operation ("open", "read"), the path and the errno.
struct PathErrorPayload {
  std::string op;
  std::string path;
  int err = 0;
};

// The whole content of the file at path. Errors: "open PATH: TEXT" or "read PATH: TEXT" with the
// system's error text (as strerror gives it), carrying a PathErrorPayload.
Result<std::string> ReadFile(const std::string& path);

}  // namespace tv
