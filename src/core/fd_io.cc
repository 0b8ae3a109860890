/*
 * Writes a whole buffer to a descriptor and reads a whole file into a string, retrying calls that
 * a signal interrupts.
 */
#include "core/fd_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "absl/strings/str_cat.h"

namespace tv {

bool WriteAll(int fd, std::string_view s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // Zero also counts as failure, since retrying it could loop forever; earlier bytes may already
    // have been written.
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

Result<std::string> ReadFile(const std::string& path) {
  auto fail = [&](const char* op, int e) {
    return Error::New(absl::StrCat(op, " ", path, ": ", std::strerror(e)))
        .WithPayload(PathErrorPayload{op, path, e});
  };
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail("open", errno);
  std::string out;
  struct stat st;
  // The size is a hint for reserving memory; the loop below reads until read returns 0.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may change errno.
      int e = errno;
      close(fd);
      return fail("read", e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

}  // namespace tv
