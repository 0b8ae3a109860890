// The data-source entry point: flags, build-information mode, profiler, tracing, instance
// management, then serving.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "sdk/backend/instancemgmt/instance.h"
#include "sdk/backend/serve/serve.h"
#include "sdk/tracing/tracing.h"

namespace tv::datasource {

struct ManageOpts {
  backend::GRPCSettings GRPCSettings;
  // Extra resource attributes of the exported spans.
  tracing::Attributes TracingCustomAttributes;
};

// Command-line flags, each given with one leading dash (two are accepted too).
struct Flags {
  bool standalone = false;
  bool buildinfo = false;
  bool version = false;
};

// Parses args (without the program name). Returns the exit code to end with (2 for an undefined
// flag or bad value, 0 for -h) when parsing does not continue; messages go to err_out.
std::optional<int> ParseFlags(const std::vector<std::string>& args, const std::string& program,
                              Flags* flags, std::string* err_out);

// Runs the plugin; returns an error for failures before serving. Ends the process itself in
// the build-information mode and for bad flags.
Error Manage(const std::string& plugin_id, instancemgmt::InstanceFactoryFunc factory,
             const ManageOpts& opts, int argc, char** argv);

// The program entry shared by the plugin executables: Manage, the Error log line and the exit
// code.
int Main(const std::string& plugin_id, instancemgmt::InstanceFactoryFunc factory, int argc,
         char** argv);

}  // namespace tv::datasource
