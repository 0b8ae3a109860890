// Runs the botocore peer (botocore_peer.py) on a JSON request and returns its JSON answer.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core/error.h"
#include "tests/test_paths.h"

namespace tv::aws::testing {

// Passes the input on the script's stdin through a temporary file, because popen's pipe is opened
// here for reading only, and collects stdout until end of file; a nonzero exit becomes an error
// carrying that output.
inline Result<std::string> RunPeer(const std::string& input) {
  char path[] = "/tmp/tv_aws_peer_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return Error::New("mkstemp failed");
  close(fd);
  {
    // The inner block closes the stream, flushing the input before the shell opens the file.
    std::ofstream f(path);
    f << input;
  }
  std::string cmd = std::string(tv::testpaths::kPython) + " " +
                    tv::testpaths::Source("tests/aws/botocore_peer.py") + " < " + path;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return Error::New("popen failed");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  unlink(path);
  if (rc != 0) return Error::New("peer failed: " + out);
  return out;
}

}  // namespace tv::aws::testing
