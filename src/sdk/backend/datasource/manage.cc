/*
 * Starts a data source plugin process, from command line to serving. Main does the process-wide
 * setup and then calls Manage, which parses the flags, starts profiling and tracing, and hands one
 * instance manager to the server as the handler for five kinds of operation. Help, bad flags and
 * the build information modes end the process inside Manage, before profiling or tracing starts.
 * Other failures come back as an Error, which Main logs and turns into exit code 1.
 */
#include "sdk/backend/datasource/manage.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "core/bigbuf.h"
#include "sdk/backend/grpcplugin/server.h"
#include "sdk/backend/pprof/pprof.h"
#include "sdk/backend/standalone/standalone.h"
#include "sdk/backend/tracing/setup.h"
#include "sdk/buildinfo/buildinfo.h"
#include "sdk/log/log.h"

namespace tv::datasource {

namespace {

// Ties a flag name to the Flags member it sets. Parsing and the usage text both read the table
// below, so a new boolean flag needs a member and a row there.
struct FlagDef {
  const char* name;
  const char* usage;
  bool Flags::*field;
};

// Sorted by name, as the usage text lists them.
const FlagDef kFlags[] = {
    {"buildinfo", "print build info and exit", &Flags::buildinfo},
    {"standalone", "should this run standalone", &Flags::standalone},
    {"version", "print version and exit", &Flags::version},
};

std::string Usage(const std::string& program) {
  std::string s = "Usage of " + program + ":\n";
  for (const auto& f : kFlags) {
    s += std::string("  -") + f.name + "\n    \t" + f.usage + "\n";
  }
  return s;
}

// An empty string or a mixed spelling such as "tRUE" gives no value, which ParseFlags reports as
// an error.
std::optional<bool> ParseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    return false;
  }
  return std::nullopt;
}

}  // namespace

// Returns nothing when startup should go on, otherwise the exit code: 0 for help, 2 for a bad
// flag. Messages are appended to err_out. Flags set before an error stay set, and a repeated flag
// takes its last value.
std::optional<int> ParseFlags(const std::vector<std::string>& args, const std::string& program,
                              Flags* flags, std::string* err_out) {
  for (const std::string& arg : args) {
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag argument ends the flags
    // One or two dashes mean the same. "--standalone=false" skips 2 characters, then splits at the
    // first '=' into name "standalone" and value "false".
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the flags
    std::string name = arg.substr(dashes);
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Catches "---x", whose name starts with a dash, and "-=x", whose name is empty after the
    // split.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      *err_out += "bad flag syntax: " + arg + "\n" + Usage(program);
      return 2;
    }
    // Help is not in kFlags, so it must be handled before the lookup or it would be reported as
    // undefined.
    if (name == "h" || name == "help") {
      *err_out += Usage(program);
      return 0;
    }
    const FlagDef* def = nullptr;
    for (const auto& f : kFlags) {
      if (name == f.name) def = &f;
    }
    if (!def) {
      *err_out += "flag provided but not defined: -" + name + "\n" + Usage(program);
      return 2;
    }
    // A bare flag means true, and a value must be attached with '='. In "-standalone false" the
    // flag becomes true and "false" ends the parsing.
    bool b = true;
    if (value) {
      auto parsed = ParseBool(*value);
      if (!parsed) {
        *err_out += "invalid boolean value \"" + *value + "\" for -" + name + ": parse error\n" +
                    Usage(program);
        return 2;
      }
      b = *parsed;
    }
    flags->*(def->field) = b;
  }
  return std::nullopt;
}

namespace {

// Prints the stored build information (or its version alone) and ends the process.
[[noreturn]] void RunBuildInfoMode(bool version_only) {
  auto info = buildinfo::GetBuildInfo();
  if (!info.ok()) {
    std::string text = info.error().Text();
    // This one message is printed as it stands; others get a prefix. The match is on the exact
    // text, so it must stay in step with the wording buildinfo uses.
    if (text != "build info was not set when this was compiled") text = "get build info: " + text;
    std::fprintf(stderr, "%s\n", text.c_str());
    std::exit(1);
  }
  std::string out = version_only ? info->Version : info->JSON();
  std::printf("%s\n", out.c_str());
  std::fflush(stdout);
  std::exit(0);
}

}  // namespace

Error Manage(const std::string& plugin_id, instancemgmt::InstanceFactoryFunc factory,
             const ManageOpts& opts, int argc, char** argv) {
  // With argc 0 there is no program name to skip, so the list is empty and plugin_id stands in for
  // the name in the usage text.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string program = argc > 0 ? argv[0] : plugin_id;
  Flags flags;
  std::string messages;
  if (auto code = ParseFlags(args, program, &flags, &messages)) {
    std::fputs(messages.c_str(), stderr);
    std::exit(*code);
  }
  // When both flags are given, version wins and the version alone is printed.
  if (flags.buildinfo || flags.version) RunBuildInfoMode(flags.version);

  standalone::SetStandaloneFlag(flags.standalone);

  pprof::StartProfiler(plugin_id);

  tracing::SetupOptions tracing_opts;
  tracing_opts.custom_attributes = opts.TracingCustomAttributes;
  // Adds the tenant to a span's start attributes, leaving the attribute out when the call has no
  // tenant ID.
  tracing_opts.span_start_attributes = [](const Context& ctx) {
    tracing::Attributes attrs;
    if (std::string tenant = backend::TenantIDFromContext(ctx); !tenant.empty()) {
      attrs.emplace_back("tenant_id", std::move(tenant));
    }
    return attrs;
  };
  if (Error err = tracing::SetupTracer(plugin_id, tracing::TracingConfigFromEnv(), tracing_opts)) {
    return Wrap(err, "setup tracer");
  }

  // Checked before the factory is moved into the instance manager. The flag modes above exit
  // earlier, so they work without a factory.
  if (!factory) return Error::New("fn cannot be nil");

  // The five handler slots share ownership of this one manager, so health checks, resource calls,
  // queries and streams go through the same instance lookup.
  auto manager = std::make_shared<instancemgmt::Manager>(
      instancemgmt::NewInstanceManagerLookup(std::move(factory)));
  backend::ServeOpts serve;
  serve.CheckHealthHandler = manager;
  serve.CallResourceHandler = manager;
  serve.QueryDataHandler = manager;
  serve.QueryChunkedDataHandler = manager;
  serve.StreamHandler = manager;
  serve.GRPCSettings = opts.GRPCSettings;
  return backend::ServeManage(plugin_id, std::move(serve));
}

// Returns the process exit code, though Manage may end the process itself for flag handling.
int Main(const std::string& plugin_id, instancemgmt::InstanceFactoryFunc factory, int argc,
         char** argv) {
  // Before any thread: large result buffers are reused and backed by huge pages.
  bigbuf::ConfigureProcess();
  // Before gRPC is first used.
  grpcplugin::ConfigureGRPC();
  Error err = Manage(plugin_id, std::move(factory), ManageOpts{}, argc, argv);
  if (err) {
    log::DefaultLogger()->Error(err.Text());
    return 1;
  }
  return 0;
}

}  // namespace tv::datasource
