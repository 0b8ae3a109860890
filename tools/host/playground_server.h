// plugin-host serve: the playground page and its JSON interface (playground_api.h) on an HTTP
// server on 127.0.0.1.
//
// The server is meant for a machine other people and other web sites share:
// - it listens on the IPv4 loopback only;
// - every request needs the random token that the printed URL carries. The page's calls under
//   /api/ must present it in the header X-Playground-Token, which no other site can make a
//   browser send here; the page and its files also take it as ?token= or from the cookie that
//   opening the URL sets (HttpOnly, SameSite=Strict, named after the port);
// - the Host header must name this server (127.0.0.1:PORT or localhost:PORT), so that a name
//   that another site points at 127.0.0.1 cannot reach it, and an Origin header, when sent, must
//   be this server's own;
// - request bodies are bounded (1 MiB), and responses are never cached or framed.
// The page's files are served from one folder (by default "playground" beside the executable);
// only files present there at start are served.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "playground_api.h"

namespace tv::host {

// Whether a request's Host and Origin headers name the server on `port`.
bool PlaygroundHostAllowed(std::string_view host, int port);
bool PlaygroundOriginAllowed(std::string_view origin, int port);

struct PlaygroundOptions {
  int port = 0;  // 0 picks a free port
  bool save = false;
  std::string page_dir;  // empty: "playground" beside the running executable
};

// Reads serve's own arguments: -port N, -save, -page DIR.
Result<PlaygroundOptions> ParsePlaygroundArgs(const std::vector<std::string>& args);

class PlaygroundServer {
 public:
  // Binds the port and reads the page folder's file list; the token is made here.
  static Result<std::unique_ptr<PlaygroundServer>> Start(PlaygroundAPI& api,
                                                         const PlaygroundOptions& opts);
  ~PlaygroundServer();

  int port() const;
  // "http://127.0.0.1:PORT/?token=TOKEN"
  std::string URL() const;
  // Serves until Stop() is called (from another thread) or the process ends.
  void Run();
  void Stop();

 private:
  struct Impl;
  explicit PlaygroundServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The serve command: the server for `plugin` with the data source of `settings` (read from
// `settings_file`, "" when none), the URL as the first line on standard output, then serving
// until the process is stopped. Returns the exit code (2 for a usage error).
int ServePlayground(PluginProcess& plugin, ContextOptions settings,
                    const std::string& settings_file, const std::vector<std::string>& args,
                    int timeout_s);

}  // namespace tv::host
