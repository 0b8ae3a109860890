/*
 * Runs a resource call through an HTTP handler inside the process, with no socket involved.
 * NewHTTPAdapter wraps the handler in an Adapter, whose CallResource goes to ServeResource; that
 * checks the URL and method, builds an HttpRequest and gives the handler a Writer made for this
 * one call. The Writer buffers the body and turns flushes into messages for the sender. Status and
 * headers travel with the first message, so a handler must settle them before its first Flush.
 * ServeMux can act as the handler, picking a route by exact path.
 */
#include "sdk/backend/resource/httpadapter.h"

#include "core/text.h"
#include "sdk/log/log.h"

namespace tv::backend::resource {

namespace {

// Decodes in a single pass, so the result of an escape is not decoded again: "%2541" gives "%41".
// A plus turns into a space only in query text; in a path it stays a plus.
Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the string: in "a%4" i is 1 and the size 3, so 3 >= 3 fails,
      // while "a%41" has size 4 and passes.
      if (i + 2 >= s.size()) {
        return Errorf("invalid URL escape %s", Quote(s.substr(i)));
      }
      int hi = HexDigitValue(s[i + 1]), lo = HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return Errorf("invalid URL escape %s", Quote(s.substr(i, 3)));
      // For "%41" hi is 4 and lo is 1, which gives 0x41, the letter A.
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The parts of a request URL that the adapter needs; fails like a strict URL parser on control
// characters and bad escapes.
Result<std::string> RawQueryOf(std::string_view url) {
  for (char c : url) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // rejected as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Errorf("parse %s: net/url: invalid control character in URL", Quote(url));
    }
  }
  std::string_view rest = url;
  // The fragment goes first, so a question mark inside it starts no query: "/a#b?c=1" has an empty
  // query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view path = rest, query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    path = rest.substr(0, q);
    query = rest.substr(q + 1);
  }
  // The path is decoded just to validate its escapes and the result is dropped; routing uses the
  // request's Path field. The query is returned still encoded, and its escapes are first checked
  // in ParseQuery.
  if (auto p = Unescape(path, false); !p.ok()) {
    return Errorf("parse %s: %s", Quote(url), p.error().Text());
  }
  return std::string(query);
}

// Buffers one call's response. It keeps a reference to the sender, which must outlive it. Header
// changes made after the first message has gone out are not sent.
class Writer final : public ResponseWriter {
 public:
  explicit Writer(const CallResourceResponseSender& sender) : sender_(sender) {}

  HttpHeader& Header() override { return header_; }
  void WriteHeader(int code) override {
    if (!wrote_header_) {
      status_ = code;
      wrote_header_ = true;
    }
  }
  void Write(std::string_view bytes) override {
    if (!wrote_header_) WriteHeader(200);
    // Sniffing looks at the first write alone, even an empty one, which yields "text/plain;
    // charset=utf-8". A handler that sets Content-Type itself must do so before writing.
    if (!sniffed_) {
      sniffed_ = true;
      if (!header_.Has("Content-Type") && !header_.Has("Transfer-Encoding")) {
        header_.Set("Content-Type", DetectContentType(bytes));
      }
    }
    buf_.append(bytes);
  }
  void Flush() override {
    CallResourceResponse msg;
    // The first flush sends a message even with an empty body, because it carries the status and
    // headers; later flushes with nothing buffered send nothing.
    if (!sent_first_) {
      msg.Status = status_;
      for (const auto& [k, v] : header_.map()) msg.Headers[k] = v;
      sent_first_ = true;
    } else if (buf_.empty()) {
      return;
    }
    msg.Body = std::move(buf_);
    // A moved-from string has an unspecified value, so it is cleared for the empty() test of the
    // next flush and for new appends.
    buf_.clear();
    // Flush returns nothing, so a failed send is logged here and the handler goes on.
    if (Error err = sender_(msg)) {
      log::DefaultLogger()->Error("Failed to send resource response", "error", err);
    }
  }

 private:
  const CallResourceResponseSender& sender_;
  HttpHeader header_;
  int status_ = 200;
  bool wrote_header_ = false;
  bool sniffed_ = false;
  bool sent_first_ = false;
  std::string buf_;
};

struct Sig {
  std::string_view prefix;
  std::string_view mask;  // empty: exact prefix
  const char* type;
};

// A mask must be at least as long as its prefix. Where a mask byte is 0, the prefix byte must be 0
// too, and any data byte then matches: "RIFF", four size bytes, "WAVE".
bool MatchMasked(std::string_view data, const Sig& s) {
  if (data.size() < s.prefix.size()) return false;
  for (size_t i = 0; i < s.prefix.size(); i++) {
    unsigned char d = static_cast<unsigned char>(data[i]);
    if (!s.mask.empty()) d &= static_cast<unsigned char>(s.mask[i]);
    if (d != static_cast<unsigned char>(s.prefix[i])) return false;
  }
  return true;
}

bool IsWS(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// Tab, line feed, form feed, carriage return and escape (0x1B) are left out, so text containing
// them still counts as text.
bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

// ParseQuery fails as a whole, so one malformed parameter makes this return empty for every name.
// A missing parameter and an empty one look the same.
std::string HttpRequest::QueryValue(std::string_view name) const {
  auto q = ParseQuery(raw_query);
  if (!q.ok()) return "";
  for (const auto& [k, v] : *q) {
    if (k == name) return v;
  }
  return "";
}

// Splits before decoding, so escaped separators stay data: "a%3Db=c" has the key "a=b".
// "a=1&&b=x+y&c" gives a="1", b="x y" and c="". A literal semicolon is an error, while "%3B" is
// accepted.
Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    if (part.find(';') != std::string_view::npos)
      return Error::New("invalid semicolon separator in query");
    size_t eq = part.find('=');
    auto k = Unescape(part.substr(0, eq), true);
    if (!k.ok()) return k.error();
    std::string v;
    if (eq != std::string_view::npos) {
      auto dv = Unescape(part.substr(eq + 1), true);
      if (!dv.ok()) return dv.error();
      v = std::move(dv).value();
    }
    out.emplace_back(std::move(k).value(), std::move(v));
  }
  return out;
}

std::string DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  size_t ws = 0;
  while (ws < data.size() && IsWS(static_cast<unsigned char>(data[ws]))) ++ws;
  std::string_view trimmed = data.substr(ws);

  static const char* kHtml[] = {"<!DOCTYPE HTML",
                                "<HTML",
                                "<HEAD",
                                "<SCRIPT",
                                "<IFRAME",
                                "<H1",
                                "<DIV",
                                "<FONT",
                                "<TABLE",
                                "<A",
                                "<STYLE",
                                "<TITLE",
                                "<B",
                                "<BODY",
                                "<BR",
                                "<P",
                                "<!--"};
  for (const char* sig : kHtml) {
    std::string_view s(sig);
    // Demands one byte beyond the tag, so that reading the terminator below stays in bounds.
    if (trimmed.size() < s.size() + 1) continue;
    bool match = true;
    for (size_t i = 0; i < s.size() && match; i++) {
      char c = trimmed[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      match = c == s[i];
    }
    char term = trimmed[s.size()];
    // The terminator keeps short tags from matching longer ones: "<body>" matches "<B" but is
    // followed by O, so the search goes on to "<BODY".
    if (match && (term == ' ' || term == '>')) return "text/html; charset=utf-8";
  }
  if (trimmed.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";

  // Prefixes with NUL bytes need an explicit length, as a plain literal would end at the first
  // NUL. Literals such as "AIFF" are split off because the A would otherwise be read as part of
  // the hex escape before it.
  static const Sig kSigs[] = {
      {"%PDF-", "", "application/pdf"},
      {"%!PS-Adobe-", "", "application/postscript"},
      {"\xFE\xFF", "", "text/plain; charset=utf-16be"},
      {"\xFF\xFE", "", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF", "", "text/plain; charset=utf-8"},
      {std::string_view("\x00\x00\x01\x00", 4), "", "image/x-icon"},
      {std::string_view("\x00\x00\x02\x00", 4), "", "image/x-icon"},
      {"BM", "", "image/bmp"},
      {"GIF87a", "", "image/gif"},
      {"GIF89a", "", "image/gif"},
      {std::string_view("RIFF\x00\x00\x00\x00WEBPVP", 14),
       std::string_view("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF", 14),
       "image/webp"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "", "image/png"},
      {"\xFF\xD8\xFF", "", "image/jpeg"},
      {std::string_view("FORM\x00\x00\x00\x00"
                        "AIFF",
                        12),
       std::string_view("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12), "audio/aiff"},
      {"ID3", "", "audio/mpeg"},
      {std::string_view("OggS\x00", 5), "", "application/ogg"},
      {std::string_view("MThd\x00\x00\x00\x06", 8), "", "audio/midi"},
      {std::string_view("RIFF\x00\x00\x00\x00"
                        "AVI ",
                        12),
       std::string_view("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12), "video/avi"},
      {std::string_view("RIFF\x00\x00\x00\x00WAVE", 12),
       std::string_view("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12), "audio/wave"},
      {"\x1A\x45\xDF\xA3", "", "video/webm"},
      {std::string_view("\x00\x01\x00\x00", 4), "", "font/ttf"},
      {"OTTO", "", "font/otf"},
      {"ttcf", "", "font/collection"},
      {"wOFF", "", "font/woff"},
      {"wOF2", "", "font/woff2"},
      {"\x1F\x8B\x08", "", "application/x-gzip"},
      {"PK\x03\x04", "", "application/zip"},
      {std::string_view("Rar!\x1A\x07\x00", 7), "", "application/x-rar-compressed"},
      {std::string_view("Rar!\x1A\x07\x01\x00", 8), "", "application/x-rar-compressed"},
      {std::string_view("\x00\x61\x73\x6D", 4), "", "application/wasm"},
  };
  // Signatures are compared with the untrimmed data, unlike the HTML and XML checks, and the first
  // match wins.
  for (const auto& s : kSigs) {
    if (MatchMasked(data, s)) return s.type;
  }
  // MP4: a box size, then "ftyp" and a brand.
  if (data.size() >= 12) {
    uint32_t box = (static_cast<unsigned char>(data[0]) << 24) |
                   (static_cast<unsigned char>(data[1]) << 16) |
                   (static_cast<unsigned char>(data[2]) << 8) | static_cast<unsigned char>(data[3]);
    if (box % 4 == 0 && box <= data.size() && data.substr(4, 4) == "ftyp") {
      for (size_t st = 8; st + 3 <= box; st += 4) {
        // Offset 12 holds the minor version, not a brand. With a box of 24 bytes the brands at 8,
        // 16 and 20 are tested, and three letters suffice for "mp41" and "mp42" alike.
        if (st == 12) continue;
        if (data.substr(st, 3) == "mp4") return "video/mp4";
      }
    }
  }
  for (unsigned char c : data) {
    if (IsBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// A second registration of a path replaces the first. Nothing locks routes_, so register before
// serving starts.
void ServeMux::HandleFunc(std::string path, HttpHandler h) {
  routes_[std::move(path)] = std::move(h);
}

void ServeMux::ServeHTTP(ResponseWriter& w, const HttpRequest& r) const {
  auto it = routes_.find(r.path);
  if (it == routes_.end()) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(404);
    w.Write("404 page not found\n");
    return;
  }
  it->second(w, r);
}

// The handler holds a bare pointer to this mux, which must therefore outlive it and stay at the
// same address.
HttpHandler ServeMux::AsHandler() const {
  return [this](ResponseWriter& w, const HttpRequest& r) { ServeHTTP(w, r); };
}

Error ServeResource(const HttpHandler& h, const Context& ctx, const CallResourceRequest& req,
                    const CallResourceResponseSender& sender) {
  auto raw_query = RawQueryOf(req.URL);
  if (!raw_query.ok()) return raw_query.error();
  if (!IsHTTPToken(req.Method)) return Errorf("net/http: invalid method %s", Quote(req.Method));
  HttpRequest r;
  r.ctx = WithPluginContext(ctx, req.PluginContext);
  r.method = req.Method;
  // Routes begin with a slash, so "api/x" becomes "/api/x" and an empty path becomes "/".
  r.path = req.Path.empty() || req.Path[0] != '/' ? "/" + req.Path : req.Path;
  r.raw_query = std::move(raw_query).value();
  r.target = r.path + (r.raw_query.empty() ? "" : "?" + r.raw_query);
  for (const auto& [k, values] : req.Headers) {
    for (const auto& v : values) r.header.Add(k, v);
  }
  if (!req.Body.empty()) r.body = req.Body;
  Writer w(sender);
  h(w, r);
  // Sends what is still buffered. A handler that wrote nothing and never flushed still produces
  // one message, with status 200 unless it set another.
  w.Flush();
  return Error();
}

namespace {
// Keeps nothing between calls except the handler itself; response state lives in the Writer of
// each call.
class Adapter final : public CallResourceHandler {
 public:
  explicit Adapter(HttpHandler h) : h_(std::move(h)) {}
  Error CallResource(const Context& ctx, const CallResourceRequest& req,
                     const CallResourceResponseSender& sender) override {
    return ServeResource(h_, ctx, req, sender);
  }

 private:
  HttpHandler h_;
};
}  // namespace

std::shared_ptr<CallResourceHandler> NewHTTPAdapter(HttpHandler h) {
  return std::make_shared<Adapter>(std::move(h));
}

}  // namespace tv::backend::resource
