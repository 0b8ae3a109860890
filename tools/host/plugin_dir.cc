/*
 * Finds the executable to start for a path, which may name the executable itself or a plugin
 * directory with a manifest. PluginExecutable reads the manifest, checks the name in it with
 * StaysInside and joins it to the directory; whether the resulting file exists is not checked.
 */
#include "plugin_dir.h"

#include <sys/stat.h>

#include "absl/strings/str_split.h"
#include "core/fd_io.h"
#include "core/json_read.h"
#include "core/text.h"

namespace tv::host {

namespace {

bool IsDirectory(const std::string& path) {
  struct stat st;
  // A path that cannot be examined counts as no directory, so PluginExecutable returns it
  // unchanged.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True when name, joined to a directory, names a path inside it.
bool StaysInside(const std::string& name) {
  if (name.empty() || name[0] == '/') return false;
  // Judges the text alone: "bin/x" and "a..b" pass, "bin/../x" does not.
  for (absl::string_view part : absl::StrSplit(AbslView(name), '/')) {
    if (part == "..") return false;
  }
  return true;
}

}  // namespace

Result<std::string> PluginExecutable(const std::string& path) {
  if (!IsDirectory(path)) return path;
  std::string dir = path;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const std::string manifest = dir + "/plugin.json";
  auto text = ReadFile(manifest);
  if (!text.ok()) return Wrapf(text.error(), "plugin directory %s", Quote(path));
  simdjson::dom::parser parser;
  auto doc = json::Parse(parser, *text);
  if (!doc.ok()) return Wrapf(doc.error(), "%s", manifest);
  simdjson::dom::object obj;
  if (doc->get_object().get(obj)) return Errorf("%s: not a JSON object", manifest);
  // Points into the parser's memory, so it is copied into the result before the parser goes.
  std::string_view name;
  if (obj["executable"].get_string().get(name) || name.empty()) {
    return Errorf("%s: \"executable\" is missing or not a text", manifest);
  }
  if (!StaysInside(std::string(name))) {
    return Errorf("%s: executable %s leaves the plugin directory", manifest,
                  Quote(std::string(name)));
  }
  return dir + "/" + std::string(name);
}

}  // namespace tv::host
