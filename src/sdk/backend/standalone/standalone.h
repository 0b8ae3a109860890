// The standalone debug mode: a long-lived plugin server started by hand (server mode) that the
// copy started by the host reaches through files beside the plugin (client mode).
//
// Server mode writes "standalone.txt" (the listen address) and "pid.txt" (its process ID) into
// the plugin directory, both with mode 0600, and removes them when it ends. Client mode reads them
// from the directory of the running executable (or takes the address from
// TV_PLUGIN_GRPC_ADDRESS_<PLUGIN_ID>), prints a handshake line that points the host at the
// server and then only idles.
//
// Messages of these checks go to standard error in the process logger's form ("YYYY/MM/DD
// HH:MM:SS message"); none of the functions throws.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/error.h"

namespace tv::standalone {

// "TV_PLUGIN_GRPC_ADDRESS_" + the plugin ID in upper case with "-" replaced by "_".
std::string AddressEnvName(const std::string& plugin_id);

// The "standalone" command-line flag, recorded by the program entry after parsing.
void SetStandaloneFlag(bool on);
bool StandaloneFlag();

struct ServerSettings {
  bool enabled = false;
  std::string address;
  std::string dir;
};

// Server-mode check: on only with the "standalone" flag and a plugin directory holding a
// "plugin.json" whose "id" is plugin_id. The address comes from the environment variable, else a
// free loopback port (":%d").
ServerSettings ServerModeEnabled(const std::string& plugin_id);

struct ClientSettings {
  bool enabled = false;
  std::string address;
  pid_t pid = 0;
};

// Client-mode check (see the file comment). Errors other than the silent cases (no or empty
// address file) are printed as "Error: %s" and leave the mode off.
ClientSettings ClientModeEnabled(const std::string& plugin_id);
// The same with the files read from dir instead of the executable's directory.
ClientSettings ClientModeEnabledIn(const std::string& plugin_id, const std::string& dir);

// The plugin directory for an executable: its directory (the parent when that is named "pkg";
// its "dist" subdirectory when present), searched for the first "plugin.json" with "id" equal
// to plugin_id. Returns an empty text when none is found; walk errors are returned.
Result<std::string> FindPluginDir(const std::string& executable_path, const std::string& plugin_id);

// Stops other running copies of the plugin named by the directory's manifest: "pgrep -f
// <executable>" and "kill -9 <pid>" for every process other than this one whose executable is
// that file. Run without a shell; failures are printed and the plugin continues.
void StopOtherCopies(const std::string& dir);

// Writes the address and pid files (mode 0600). Errors: "create standalone address file: %w",
// "create standalone pid file: %w".
Error WriteFiles(const std::string& dir, const std::string& address, pid_t pid);
// Removes both files (a missing file is no error); failures are logged.
void RemoveFiles(const std::string& dir);

// Prints "1|2|tcp|<address>|grpc" and then every 10 seconds "[YYYY-MM-DD HH:MM:SS] using
// address: <address>", forever.
[[noreturn]] void RunDummyPluginLocator(const std::string& address);

// The path of the running executable.
std::string ExecutablePath();

// Prints a line through the process logger form on standard error.
void PrintLog(const std::string& msg);

}  // namespace tv::standalone
