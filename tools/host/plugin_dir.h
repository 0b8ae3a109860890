// Plugin directories: a folder holding a "plugin.json" manifest whose "executable" names the
// plugin's executable inside that folder, as a host finds an installed plugin.
#pragma once

#include <string>

#include "core/error.h"

namespace tv::host {

// The executable to start for `path`: path itself when it is not a directory, else the file named
// by the "executable" text of path/plugin.json, joined to path. The name must stay inside the
// directory: an absolute name or one with a ".." element is refused, as are a manifest that is
// missing, not a JSON object, or without a non-empty "executable" text.
Result<std::string> PluginExecutable(const std::string& path);

}  // namespace tv::host
