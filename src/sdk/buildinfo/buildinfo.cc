/*
 * Reads the JSON that a plugin executable may carry about its own build and writes the same form
 * back. GetBuildInfo() fetches the embedded text and leaves checking to ParseBuildInfo(), which
 * reports absent text as an error but accepts absent keys.
 */
#include "sdk/buildinfo/buildinfo.h"

#include "core/json_read.h"
#include "core/json_writer.h"

// Defined in the file generated at build time for each plugin executable; other programs (tests,
// tools) have none.
extern "C" const char* TvBuildInfoJSON() __attribute__((weak));

namespace tv::buildinfo {

std::string Info::JSON() const {
  JsonWriter w;
  w.BeginObject();
  if (Time != 0) w.Key("time").Int(Time);
  if (!PluginID.empty()) w.Key("pluginID").String(PluginID);
  if (!Version.empty()) w.Key("version").String(Version);
  w.EndObject();
  return w.Take();
}

Result<Info> ParseBuildInfo(const std::string& text) {
  if (text.empty()) return Error::New("build info was not set when this was compiled");
  simdjson::dom::parser p;
  auto doc = json::Parse(p, text);
  if (!doc.ok()) return Wrap(doc.error(), "get build info");
  simdjson::dom::object obj;
  if (doc->get_object().get(obj)) return Error::New("get build info: not a JSON object");
  Info info;
  // A missing key keeps the default, while a key of the wrong type fails the whole parse. A time
  // of 1.5 is therefore an error.
  if (auto v = json::Field(obj, "time")) {
    int64_t t;
    if (v->get_int64().get(t)) return Error::New("get build info: time is not an integer");
    info.Time = t;
  }
  if (auto v = json::Field(obj, "pluginID")) {
    std::string_view s;
    if (v->get_string().get(s)) return Error::New("get build info: pluginID is not a string");
    // The view points into memory owned by the parser, which ends with this function, so the text
    // must be copied.
    info.PluginID = std::string(s);
  }
  if (auto v = json::Field(obj, "version")) {
    std::string_view s;
    if (v->get_string().get(s)) return Error::New("get build info: version is not a string");
    info.Version = std::string(s);
  }
  return info;
}

Result<Info> GetBuildInfo() {
  // A weak function that no object file defines has a null address, so the symbol itself is tested
  // before the call. Empty text then yields the "not set" error.
  return ParseBuildInfo(TvBuildInfoJSON != nullptr ? TvBuildInfoJSON() : "");
}

}  // namespace tv::buildinfo
