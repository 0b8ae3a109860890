/*
 * Turns the serve command's arguments into a loopback HTTP server that gives a browser the page's
 * files and answers its JSON calls. ServePlayground reads the arguments, builds the PlaygroundAPI
 * and calls Start, which lists the files, makes the token, registers the handlers and binds the
 * port; Run then blocks while requests are served. A request passes Check first and goes on to
 * CallAPI or ServeFile only when Check lets it through. The handlers share one Impl, whose port,
 * token and file map are filled in before Run and only read afterwards, so they take no lock.
 */
#include "playground_server.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <filesystem>
#include <iostream>
#include <map>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "core/fd_io.h"
#include "core/text.h"
#include "httplib.h"

namespace fs = std::filesystem;

namespace tv::host {

namespace {

constexpr size_t kMaxBody = size_t{1} << 20;
constexpr char kTokenHeader[] = "X-Playground-Token";

// The content types of the files the page is made of; other files in the folder are not served.
const char* ContentType(const fs::path& file) {
  // The lookup is by exact text, so "a.JS" has no type. A null result doubles as the sign that a
  // file is not to be listed: Start leaves such files out of the map.
  static const std::map<std::string, const char*> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"}};
  auto it = kTypes.find(file.extension().string());
  return it == kTypes.end() ? nullptr : it->second;
}

// 24 random bytes become 48 hex digits, the high half of each byte first: 0xaf gives "af". Returns
// "" when the random source fails. Start must treat that as an error, since TokenMatches would
// accept a request without a token if the token were empty.
std::string NewToken() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "";
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The value of the cookie `name` in a Cookie header, or "".
std::string CookieValue(std::string_view header, std::string_view name) {
  for (absl::string_view part : absl::StrSplit(AbslView(header), ';')) {
    part = absl::StripAsciiWhitespace(part);
    // The "=" has to follow the name directly: looking for "playground-80", the cookie
    // "playground-8080=x" leaves "80=x" after the name and is passed over. The first cookie that
    // fits wins.
    if (absl::ConsumePrefix(&part, AbslView(name)) && absl::ConsumePrefix(&part, "=")) {
      return std::string(part);
    }
  }
  return "";
}

fs::path DefaultPageDir() {
  std::error_code ec;
  // The link names the running executable whatever the working directory is. If it cannot be read,
  // the folder is looked up relative to the working directory.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path("playground") : exe.parent_path() / "playground";
}

}  // namespace

// Compares the whole text, port included: for port 8080 "localhost:8080" passes, while "localhost"
// and "localhost:80" do not.
bool PlaygroundHostAllowed(std::string_view host, int port) {
  std::string p = std::to_string(port);
  return host == "127.0.0.1:" + p || host == "localhost:" + p;
}

bool PlaygroundOriginAllowed(std::string_view origin, int port) {
  constexpr std::string_view kScheme = "http://";
  return origin.starts_with(kScheme) && PlaygroundHostAllowed(origin.substr(kScheme.size()), port);
}

Result<PlaygroundOptions> ParsePlaygroundArgs(const std::vector<std::string>& args) {
  PlaygroundOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    // Drops one dash so that "--port" and "-port" are the same option. The error for an unknown
    // argument quotes args[i], the text as it was typed.
    if (absl::StartsWith(a, "--")) a.erase(0, 1);
    if (a == "-save") {
      o.save = true;
    } else if (a == "-port" || a == "-page") {
      if (i + 1 >= args.size()) return Errorf("serve: %s needs an argument", a);
      // Takes the next argument as the value whatever it looks like, and moves i past it so that
      // the loop does not read it as an option. A repeated option overwrites the earlier value.
      const std::string& v = args[++i];
      if (a == "-page") {
        o.page_dir = v;
      } else if (!absl::SimpleAtoi(v, &o.port) || o.port < 0 || o.port > 65535) {
        return Errorf("serve: -port wants a port number (0 picks a free one), got %s", Quote(v));
      }
    } else {
      return Errorf("serve: unknown argument %s", Quote(args[i]));
    }
  }
  return o;
}

struct PlaygroundServer::Impl {
  // Held by reference, so the PlaygroundAPI has to outlive the server.
  PlaygroundAPI& api;
  httplib::Server http;
  int port = 0;
  std::string token;
  fs::path page_dir;
  std::map<std::string, fs::path> files;  // URL path → file

  explicit Impl(PlaygroundAPI& a) : api(a) {}

  std::string CookieName() const { return "playground-" + std::to_string(port); }

  bool TokenMatches(std::string_view presented) const {
    // The length is compared first because CRYPTO_memcmp reads token.size() bytes from both sides.
    // Its running time does not depend on where the texts differ.
    return presented.size() == token.size() &&
           CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
  }

  static void Refuse(httplib::Response& res, int status, std::string_view why) {
    res.status = status;
    res.set_content(std::string(why) + "\n", "text/plain; charset=utf-8");
  }

  // Every request passes here before its route, and before its body is read.
  httplib::Server::HandlerResponse Check(const httplib::Request& req, httplib::Response& res) {
    if (!PlaygroundHostAllowed(req.get_header_value("Host"), port)) {
      Refuse(res, 403, "forbidden: the Host header does not name this server");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Origin") &&
        !PlaygroundOriginAllowed(req.get_header_value("Origin"), port)) {
      Refuse(res, 403, "forbidden: requests from other sites are refused");
      return httplib::Server::HandlerResponse::Handled;
    }
    // A missing Content-Length reads as 0 and passes here; the payload limit set in Start bounds
    // such a body while it is read. Exactly 1048576 bytes are still accepted.
    if (req.get_header_value<uint64_t>("Content-Length") > kMaxBody) {
      Refuse(res, 413, "request body too large");
      return httplib::Server::HandlerResponse::Handled;
    }
    std::string presented = req.get_header_value(kTokenHeader);
    // Under /api/ the header is the only source, so a cookie that the browser adds by itself does
    // not open the interface. Elsewhere a token parameter takes precedence over the cookie: if it
    // is wrong, the cookie is not tried.
    if (presented.empty() && !absl::StartsWith(req.path, "/api/")) {
      presented = req.has_param("token")
                      ? req.get_param_value("token")
                      : CookieValue(req.get_header_value("Cookie"), CookieName());
    }
    if (!TokenMatches(presented)) {
      Refuse(res, 403,
             "forbidden: this page needs its token; open the URL that plugin-host serve printed");
      return httplib::Server::HandlerResponse::Handled;
    }
    // Unhandled lets the server go on to the routes; Handled ends the request with the response
    // filled in by Refuse.
    return httplib::Server::HandlerResponse::Unhandled;
  }

  void ServeFile(const httplib::Request& req, httplib::Response& res) {
    std::string path = req.path == "/" ? "/index.html" : req.path;
    // The request path serves only as a key into the map and is never joined to the folder, so a
    // path that was not listed at start gets 404. The content is read anew for each request, so an
    // edited file shows on reload.
    auto it = files.find(path);
    if (it == files.end()) return Refuse(res, 404, "not found");
    auto bytes = ReadFile(it->second.string());
    if (!bytes.ok()) return Refuse(res, 500, bytes.error().Text());
    res.set_content(std::move(bytes).value(), ContentType(it->second));
    if (path == "/index.html" && req.has_param("token")) {
      // Lets the page's own files (scripts, styles) load without the token in their URLs.
      res.set_header("Set-Cookie",
                     CookieName() + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    }
  }

  void CallAPI(const httplib::Request& req, httplib::Response& res) {
    // The first group of the route's pattern is the call's name: "/api/async/start" gives
    // "async/start".
    APIResponse out = api.Handle(req.method, req.matches[1].str(), req.body);
    res.status = out.status;
    res.set_content(std::move(out.json), "application/json; charset=utf-8");
  }
};

PlaygroundServer::PlaygroundServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
PlaygroundServer::~PlaygroundServer() = default;

int PlaygroundServer::port() const { return impl_->port; }

std::string PlaygroundServer::URL() const {
  return absl::StrCat("http://127.0.0.1:", impl_->port, "/?token=", impl_->token);
}

void PlaygroundServer::Run() { impl_->http.listen_after_bind(); }
void PlaygroundServer::Stop() { impl_->http.stop(); }

Result<std::unique_ptr<PlaygroundServer>> PlaygroundServer::Start(PlaygroundAPI& api,
                                                                  const PlaygroundOptions& opts) {
  auto impl = std::make_unique<Impl>(api);
  impl->page_dir = opts.page_dir.empty() ? DefaultPageDir() : fs::path(opts.page_dir);
  // Errors go into ec instead of being thrown. A folder that cannot be read ends the loop with an
  // empty map, which the check for index.html then reports.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(impl->page_dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file() && ContentType(it->path())) {
      // The key is the path below the folder with a leading slash: DIR/lib/a.js becomes
      // "/lib/a.js".
      impl->files["/" + fs::relative(it->path(), impl->page_dir).generic_string()] = it->path();
    }
  }
  if (!impl->files.count("/index.html")) {
    return Errorf(
        "the playground page is missing: no index.html in %s (build the target "
        "plugin-host, or name the folder with -page DIR)",
        impl->page_dir.string());
  }
  for (const char* lib : {"/lib/uPlot.esm.js", "/lib/Arrow.es2015.min.js"}) {
    if (!impl->files.count(lib)) {
      // lib + 1 skips the leading slash of the URL path, so the message names the file relative to
      // the folder.
      return Errorf(
          "the playground's library %s is missing in %s: run scripts/setup, then build "
          "plugin-host again",
          lib + 1, impl->page_dir.string());
    }
  }
  impl->token = NewToken();
  if (impl->token.empty()) return Errorf("no random bytes for the token");

  // The handlers keep this plain pointer. It stays valid when impl moves into the PlaygroundServer
  // below, since the move hands over ownership and leaves the object where it is.
  Impl* s = impl.get();
  httplib::Server& http = s->http;
  http.set_payload_max_length(kMaxBody);
  http.set_pre_routing_handler(
      [s](const httplib::Request& req, httplib::Response& res) { return s->Check(req, res); });
  http.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Referrer-Policy", "no-referrer");
    // Scripts, styles and calls may use this server only, and inline scripts are blocked; images
    // may also be data: URLs.
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; img-src 'self' data:; connect-src 'self'; "
                   "frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
  });
  auto api_call = [s](const httplib::Request& req, httplib::Response& res) {
    s->CallAPI(req, res);
  };
  http.Get("/api/(.+)", api_call);
  http.Put("/api/(.+)", api_call);
  http.Post("/api/(.+)", api_call);
  // Has to come after the /api/ routes: handlers are tried in the order of registration, and this
  // pattern matches their paths too.
  http.Get("/.*",
           [s](const httplib::Request& req, httplib::Response& res) { s->ServeFile(req, res); });

  if (opts.port == 0) {
    // The port has to be stored before Run, because URL, CookieName and the Host and Origin checks
    // all build on it.
    s->port = http.bind_to_any_port("127.0.0.1");
    if (s->port <= 0) return Errorf("cannot listen on 127.0.0.1");
  } else {
    if (!http.bind_to_port("127.0.0.1", opts.port)) {
      return Errorf("cannot listen on 127.0.0.1:%d", opts.port);
    }
    s->port = opts.port;
  }
  return std::unique_ptr<PlaygroundServer>(new PlaygroundServer(std::move(impl)));
}

int ServePlayground(PluginProcess& plugin, ContextOptions settings,
                    const std::string& settings_file, const std::vector<std::string>& args,
                    int timeout_s) {
  auto opts = ParsePlaygroundArgs(args);
  if (!opts.ok()) {
    std::cerr << "plugin-host: " << opts.error().Text() << "\n";
    return 2;
  }
  if (opts->save && settings_file.empty()) {
    std::cerr << "plugin-host: serve: -save needs the settings file (-settings FILE)\n";
    return 2;
  }
  // Declared before the server that refers to it, so that it is destroyed after the server.
  PlaygroundAPI api(plugin, std::move(settings), settings_file, opts->save,
                    std::chrono::seconds(timeout_s));
  auto server = PlaygroundServer::Start(api, *opts);
  if (!server.ok()) {
    std::cerr << "plugin-host: serve: " << server.error().Text() << "\n";
    return 1;
  }
  // std::endl flushes, so a program reading the URL through a pipe gets it before Run blocks.
  std::cout << (*server)->URL() << std::endl;
  std::cerr << "plugin-host: serving the playground on 127.0.0.1:" << (*server)->port()
            << " until stopped (Ctrl-C)\n";
  (*server)->Run();
  return 0;
}

}  // namespace tv::host
