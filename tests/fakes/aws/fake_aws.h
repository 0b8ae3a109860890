// Starts the local fake AWS endpoint (fake_aws.py, Debian Python with botocore) on loopback and
// talks to its control interface. The process is stopped when the object is destroyed.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "core/error.h"

namespace tv::aws::testing {

class FakeAWS {
 public:
  // python: the interpreter (/usr/bin/python3); script: the path of fake_aws.py.
  static Result<std::unique_ptr<FakeAWS>> Start(const std::string& python,
                                                const std::string& script);
  ~FakeAWS();

  // "http://127.0.0.1:<port>"
  const std::string& URL() const { return url_; }
  // Replaces the script (JSON text) and clears the request log.
  Error SetScript(const std::string& json);
  // The request log as JSON text.
  Result<std::string> Requests();

 private:
  FakeAWS() = default;
  pid_t pid_ = -1;
  std::string url_;
};

}  // namespace tv::aws::testing
