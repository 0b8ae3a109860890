// Writing to raw file descriptors (standard output and error before and outside the logger).
#pragma once

#include <string_view>

namespace tv {

// Writes all of s to fd, retrying after interruptions and short writes. False when a write
// fails (the rest is dropped).
bool WriteAll(int fd, std::string_view s);

}  // namespace tv
