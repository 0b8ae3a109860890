// Starts athena-local as a child process for tests: a free loopback port, a data folder and a key
// pair of the test's choosing. The process is stopped (by its id) when the object is destroyed.
//
// Whole-process tests link tv_athena_local_process; the executable is
// tv::testpaths::Build("tools/athena-local/athena-local").
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace tv::athenalocal::testing {

struct LocalAthenaOptions {
  std::string executable;
  std::string data_dir;  // created when missing
  std::string access_key = "AKIDLOCALTEST";
  std::string secret_key = "local-test-secret";
  bool demo = false;
  std::vector<std::string> extra_flags;  // e.g. {"--min-run-time", "1s"}
  std::string stderr_path;               // when set, the service's standard error goes there
};

class LocalAthena {
 public:
  static Result<std::unique_ptr<LocalAthena>> Start(LocalAthenaOptions opts);
  ~LocalAthena();
  LocalAthena(const LocalAthena&) = delete;
  LocalAthena& operator=(const LocalAthena&) = delete;

  // "http://127.0.0.1:<port>"
  const std::string& Endpoint() const { return endpoint_; }
  const LocalAthenaOptions& options() const { return opts_; }

 private:
  LocalAthena() = default;
  pid_t pid_ = -1;
  std::string endpoint_;
  LocalAthenaOptions opts_;
};

}  // namespace tv::athenalocal::testing
