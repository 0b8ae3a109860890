/*
 * Records HTTP exchanges in memory and renders them as a HAR document. The client middleware
 * copies the request body, runs the exchange, drains the start of the response body and passes
 * everything to AddEntry, which redacts, measures and stores it. The list of entries and the
 * running total share one lock; a stored entry is not changed again, so ToHARString can write from
 * a snapshot. The redaction helpers work on decoded names, while the URL itself is rebuilt from
 * its raw pieces.
 */
#include "sdk/backend/harcapture/capture.h"

#include <algorithm>

#include "absl/strings/ascii.h"
#include "absl/time/clock.h"
#include "core/base64.h"
#include "core/json_writer.h"
#include "core/text.h"

namespace tv::harcapture {

namespace {

constexpr const char* kRedacted = "REDACTED";

std::string Lower(std::string_view s) {
  return absl::AsciiStrToLower(absl::string_view(s.data(), s.size()));
}

// Offsets of the raw query, without "?" and fragment; start is npos when the URL has no "?" before
// its fragment.
struct Query {
  size_t start = std::string::npos;  // of the raw query in the URL
  size_t end = std::string::npos;
};

Query FindQuery(const std::string& url) {
  Query q;
  size_t frag = url.find('#');
  size_t qm = url.find('?');
  // A "?" after "#" belongs to the fragment. In "/a?b=1#c" the query runs from 3 to 6, while
  // "/a#x?y=1" has none.
  if (qm == std::string::npos || (frag != std::string::npos && qm > frag)) return q;
  q.start = qm + 1;
  q.end = frag == std::string::npos ? url.size() : frag;
  return q;
}

// Splits a raw query into its "name=value" pieces.
std::vector<std::string_view> Pieces(std::string_view raw) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= raw.size()) {
    size_t amp = raw.find('&', pos);
    if (amp == std::string_view::npos) amp = raw.size();
    // Empty pieces are dropped: "a=1&&b=2" gives "a=1" and "b=2". At the end of raw, pos becomes
    // size + 1, which ends the loop.
    if (amp > pos) out.push_back(raw.substr(pos, amp - pos));
    pos = amp + 1;
  }
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs QueryPairs(const std::string& url) {
  Pairs out;
  Query q = FindQuery(url);
  if (q.start == std::string::npos) return out;
  for (std::string_view piece : Pieces(std::string_view(url).substr(q.start, q.end - q.start))) {
    size_t eq = piece.find('=');
    // Without "=" eq is npos, so substr takes the whole piece as the name and the value is empty.
    // The name is decoded before the check, so that "%74oken" is recognised as "token".
    std::string name = QueryUnescape(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : QueryUnescape(piece.substr(eq + 1));
    if (IsSensitiveQueryParam(name)) value = kRedacted;
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

Pairs HeaderPairs(const HttpHeader& h) {
  Pairs out;
  for (const auto& [name, values] : h.map()) {
    // A header with several values yields one pair for each, all under the same name.
    for (const auto& v : values) out.emplace_back(name, IsSensitiveHeader(name) ? kRedacted : v);
  }
  return out;
}

// Cookie names from the Cookie header ("a=1; b=2"), values redacted.
Pairs RequestCookies(const HttpHeader& h) {
  Pairs out;
  if (const auto* values = h.Values("Cookie")) {
    for (const std::string& line : *values) {
      size_t pos = 0;
      while (pos <= line.size()) {
        size_t semi = line.find(';', pos);
        if (semi == std::string::npos) semi = line.size();
        std::string_view part = TrimSpace(std::string_view(line).substr(pos, semi - pos));
        if (!part.empty()) {
          out.emplace_back(std::string(TrimSpace(part.substr(0, part.find('=')))), kRedacted);
        }
        pos = semi + 1;
      }
    }
  }
  return out;
}

// Cookie names from the Set-Cookie headers, values redacted.
Pairs ResponseCookies(const HttpHeader& h) {
  Pairs out;
  if (const auto* values = h.Values("Set-Cookie")) {
    for (const std::string& line : *values) {
      // Only the part before the first ";" names the cookie; the rest is attributes. "sid=9;
      // Path=/" gives "sid".
      std::string_view first = std::string_view(line).substr(0, line.find(';'));
      size_t eq = first.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view name = TrimSpace(first.substr(0, eq));
      if (!name.empty()) out.emplace_back(std::string(name), kRedacted);
    }
  }
  return out;
}

void WritePairs(JsonWriter& w, const Pairs& pairs) {
  w.BeginArray();
  for (const auto& [n, v] : pairs)
    w.BeginObject().Key("name").String(n).Key("value").String(v).EndObject();
  w.EndArray();
}

// Body bytes as HAR text: UTF-8 as is, anything else Base64.
std::pair<std::string, std::string> BodyText(const std::string& bytes) {
  if (IsValidUTF8(bytes)) return {bytes, ""};
  return {Base64Encode(bytes), "base64"};
}

// Replays buffered bytes, then continues with the rest of the original body.
class ReplayBody final : public httpclient::Body {
 public:
  ReplayBody(std::string head, std::shared_ptr<httpclient::Body> rest, Error read_err)
      : head_(std::move(head)), rest_(std::move(rest)), err_(std::move(read_err)) {}
  // Serves head_ first and does not mix it with later data, so a read may return fewer than n
  // bytes before the end of the body. Once head_ is used up, a stored error is returned on each
  // further read and rest_ is not read; without an error or a rest, 0 signals the end.
  Result<size_t> Read(char* buf, size_t n) override {
    if (off_ < head_.size()) {
      size_t k = std::min(n, head_.size() - off_);
      std::copy_n(head_.data() + off_, k, buf);
      off_ += k;
      return k;
    }
    if (err_) return err_;
    if (!rest_) return size_t{0};
    return rest_->Read(buf, n);
  }
  // Forwarded even when a stored error keeps rest_ from being read, so the original body is still
  // closed.
  void Close() override {
    if (rest_) rest_->Close();
  }

 private:
  std::string head_;
  // Bytes of head_ already handed out; never more than head_.size().
  size_t off_ = 0;
  std::shared_ptr<httpclient::Body> rest_;
  Error err_;
};

double Millis(absl::Duration d) { return absl::ToDoubleMilliseconds(d); }

}  // namespace

// Counts without building the string: the three characters a"< give 2 + 1 + 2 + 6 = 11. AddEntry
// uses it to charge texts against the total limit, so its costs must match the writer described in
// the header.
size_t JSONEscapedLen(std::string_view s) {
  size_t n = 2;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\b':
        case '\t':
        case '\n':
        case '\f':
        case '\r':
        case '"':
        case '\\':
          n += 2;
          break;
        case '&':
        case '<':
        case '>':
          n += 6;
          break;
        default:
          n += c < 0x20 ? 6 : 1;
      }
      i++;
      continue;
    }
    // The lead byte gives the expected length. A stray continuation byte gets length 1 and then
    // fails the UTF-8 check.
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (i + len > s.size() || !IsValidUTF8(s.substr(i, len))) {
      n += 6;  // written as \ufffd
      // Advances one byte only, so each invalid byte counts as its own replacement: the cut-off
      // sequence E2 82 costs 12.
      i++;
      continue;
    }
    std::string_view ch = s.substr(i, len);
    // These are valid three-byte characters that are nevertheless counted as six-character
    // escapes.
    if (ch == "\u2028" || ch == "\u2029" || ch == "\uFFFD") {
      n += 6;
    } else {
      n += len;
    }
    i += len;
  }
  return n;
}

bool IsSensitiveHeader(std::string_view name) {
  // Compared with the lowered name, so entries added here must be in lower case.
  static const char* const kNames[] = {"authorization", "proxy-authorization",
                                       "cookie",        "set-cookie",
                                       "x-api-key",     "x-amz-security-token"};
  std::string l = Lower(name);
  return std::any_of(std::begin(kNames), std::end(kNames), [&](const char* n) { return l == n; });
}

bool IsSensitiveQueryParam(std::string_view name) {
  // Whole decoded names in lower case; QueryPairs and RedactURL both rely on this list, which
  // keeps the URL and the query list of an entry consistent.
  static const char* const kNames[] = {
      "api_key", "apikey",    "api-key",         "access_token", "token",
      "sig",     "signature", "x-amz-signature", "key",          "x-amz-security-token"};
  std::string l = Lower(name);
  return std::any_of(std::begin(kNames), std::end(kNames), [&](const char* n) { return l == n; });
}

std::string RedactURL(const std::string& given) {
  const std::string url = RedactURLPassword(given);
  // Offsets are taken from the URL after password replacement, since that can change its length.
  Query q = FindQuery(url);
  if (q.start == std::string::npos) return url;
  std::string out = url.substr(0, q.start);
  bool first = true;
  for (std::string_view piece : Pieces(std::string_view(url).substr(q.start, q.end - q.start))) {
    if (!first) out += '&';
    first = false;
    size_t eq = piece.find('=');
    std::string_view raw_name = piece.substr(0, eq);
    if (IsSensitiveQueryParam(QueryUnescape(raw_name))) {
      out.append(raw_name).append("=").append(kRedacted);
    } else {
      // Other pieces are copied raw, which keeps their escapes, though empty ones vanish:
      // "/?a=1&&token=x#f" becomes "/?a=1&token=REDACTED#f".
      out.append(piece);
    }
  }
  out.append(url, q.end, std::string::npos);
  return out;
}

// One exchange as it will be written.
struct Capture::Entry {
  absl::Time start;
  double time_ms = 0;
  std::string method, url, req_proto = "HTTP/1.1";
  Pairs req_headers, query, req_cookies;
  bool has_post = false;
  std::string post_mime, post_text, post_encoding;
  int64_t req_body_size = 0;
  bool has_response = false;
  // Stays 0 when the exchange failed without a response.
  int status = 0;
  std::string status_text, resp_proto, resp_mime, content_text, content_encoding, redirect;
  Pairs resp_headers, resp_cookies;
  int64_t content_size = 0;
  // -1 means the length is not known: there was no response, or its body was cut or failed while
  // being read.
  int64_t resp_body_size = -1;
  std::string comment;
};

Capture::Capture(size_t max_body, size_t max_total) : max_body_(max_body), max_total_(max_total) {}

CapturedBody Capture::DrainRequestBody(const httpclient::Request& req) const {
  CapturedBody b;
  if (req.body.empty()) return b;
  b.present = true;
  // A body of exactly max_body_ bytes is complete; one byte more makes it truncated.
  b.truncated = req.body.size() > max_body_;
  b.bytes = req.body.substr(0, max_body_);
  return b;
}

CapturedBody Capture::DrainResponseBody(httpclient::Response* resp) const {
  CapturedBody b;
  if (!resp || !resp->body) return b;
  b.present = true;
  std::string head;
  Error err;
  // The extra byte tells a body that just fits from a longer one. With a limit of 4, a 10-byte
  // body is read up to 5 bytes: 4 are captured, truncated is set, and the replay gives back those
  // 5 before the other 5.
  const size_t want = max_body_ + 1;
  // The limit can be large, so the scratch buffer is capped at 64 KiB and the loop reads in steps.
  std::string buf(std::min<size_t>(want, 64 << 10), '\0');
  while (head.size() < want) {
    auto n = resp->body->Read(buf.data(), std::min(buf.size(), want - head.size()));
    if (!n.ok()) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    head.append(buf.data(), *n);
  }
  b.truncated = err || head.size() > max_body_;
  b.bytes = head.substr(0, max_body_);
  // Without an error the rest continues from the original body; after an error the original is
  // done with and the replay repeats the error.
  std::shared_ptr<httpclient::Body> rest = resp->body;
  // The bytes in head are already consumed from the original body, so without this replacement the
  // receiver would miss them. All of head is replayed, including the extra byte that is not in
  // b.bytes.
  resp->body = std::make_shared<ReplayBody>(std::move(head), std::move(rest), err);
  return b;
}

void Capture::AddEntry(const httpclient::Request& req, const CapturedBody& req_body,
                       const httpclient::Response* resp, const CapturedBody& resp_body,
                       const Error& err, absl::Time start, absl::Duration elapsed) {
  // The entry is built before the lock is taken, so concurrent exchanges wait only for the
  // accounting and the append.
  auto e = std::make_shared<Entry>();
  e->start = start;
  e->time_ms = Millis(elapsed);
  e->method = req.method;
  e->url = RedactURL(req.url);
  e->req_headers = HeaderPairs(req.header);
  e->query = QueryPairs(req.url);
  e->req_cookies = RequestCookies(req.header);
  if (req_body.present) {
    e->has_post = true;
    e->post_mime = req.header.Get("Content-Type");
    std::tie(e->post_text, e->post_encoding) = BodyText(req_body.bytes);
  }
  // A truncated body's real length is not reported: -1 is stored instead of the captured count.
  e->req_body_size = req_body.truncated ? -1 : static_cast<int64_t>(req_body.bytes.size());
  if (resp) {
    e->has_response = true;
    e->status = resp->status;
    e->status_text = resp->status_text;
    e->resp_proto = resp->proto;
    e->resp_headers = HeaderPairs(resp->header);
    e->resp_cookies = ResponseCookies(resp->header);
    e->resp_mime = resp->header.Get("Content-Type");
    e->redirect = resp->header.Get("Location");
    std::tie(e->content_text, e->content_encoding) = BodyText(resp_body.bytes);
    // Counts the captured bytes before any Base64 encoding, and keeps its value if the text is
    // dropped below.
    e->content_size = static_cast<int64_t>(resp_body.bytes.size());
    e->resp_body_size = resp_body.truncated ? -1 : static_cast<int64_t>(resp_body.bytes.size());
  }
  if (err) e->comment = "transport error: " + err.Text();

  size_t size = JSONEscapedLen(e->content_text) + JSONEscapedLen(e->post_text);
  std::lock_guard<std::mutex> l(mu_);
  // With a limit of 100 and 90 retained, texts of size 14 are dropped and the entry is charged 4,
  // the quotes of two empty strings, giving 94. The entry is still appended, so retained_ can
  // creep past the limit by these 4s, and a later smaller entry may still keep its texts.
  if (retained_ + size > max_total_) {
    e->post_text.clear();
    e->post_encoding.clear();
    e->content_text.clear();
    e->content_encoding.clear();
    size = JSONEscapedLen("") * 2;
  }
  retained_ += size;
  entries_.push_back(std::move(e));
}

size_t Capture::Len() const {
  std::lock_guard<std::mutex> l(mu_);
  return entries_.size();
}

size_t Capture::RetainedBytes() const {
  std::lock_guard<std::mutex> l(mu_);
  return retained_;
}

Result<std::string> Capture::ToHARString() const {
  std::vector<std::shared_ptr<const Entry>> entries;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Copies only the pointers, so the slow writing below does not hold up AddEntry. Exchanges
    // added meanwhile are not in this document.
    entries = entries_;
  }
  JsonWriter w;
  w.BeginObject().Key("log").BeginObject();
  w.Key("version").String("1.2");
  w.Key("creator")
      .BeginObject()
      .Key("name")
      .String("tavolin-plugin-sdk")
      .Key("version")
      .String("1.0")
      .EndObject();
  w.Key("entries").BeginArray();
  for (const auto& e : entries) {
    w.BeginObject();
    w.Key("startedDateTime").String(FormatRFC3339Nano(e->start, absl::UTCTimeZone()));
    w.Key("time").Double(e->time_ms);
    w.Key("request").BeginObject();
    w.Key("method").String(e->method);
    w.Key("url").String(e->url);
    w.Key("httpVersion").String(e->req_proto);
    w.Key("headers");
    WritePairs(w, e->req_headers);
    w.Key("queryString");
    WritePairs(w, e->query);
    w.Key("cookies");
    WritePairs(w, e->req_cookies);
    if (e->has_post) {
      w.Key("postData").BeginObject().Key("mimeType").String(e->post_mime);
      w.Key("text").String(e->post_text);
      if (!e->post_encoding.empty()) w.Key("encoding").String(e->post_encoding);
      w.EndObject();
    }
    w.Key("bodySize").Int(e->req_body_size);
    // HAR uses -1 for a size that is not available; header sizes are not measured here.
    w.Key("headersSize").Int(-1);
    w.EndObject();
    // Written for failed exchanges too, with status 0 and empty texts; the error then appears in
    // the entry's comment.
    w.Key("response").BeginObject();
    w.Key("status").Int(e->status);
    w.Key("statusText").String(e->status_text);
    w.Key("httpVersion").String(e->resp_proto);
    w.Key("headers");
    WritePairs(w, e->resp_headers);
    w.Key("cookies");
    WritePairs(w, e->resp_cookies);
    w.Key("content").BeginObject();
    w.Key("size").Int(e->content_size);
    w.Key("mimeType").String(e->resp_mime);
    w.Key("text").String(e->content_text);
    if (!e->content_encoding.empty()) w.Key("encoding").String(e->content_encoding);
    w.EndObject();
    w.Key("redirectURL").String(e->redirect);
    w.Key("bodySize").Int(e->resp_body_size);
    w.Key("headersSize").Int(-1);
    w.EndObject();
    w.Key("cache").BeginObject().EndObject();
    // Only the total is measured, so all of it goes to wait and the three phases still add up to
    // time.
    w.Key("timings").BeginObject().Key("send").Int(0).Key("wait").Double(e->time_ms);
    w.Key("receive").Int(0).EndObject();
    if (!e->comment.empty()) w.Key("comment").String(e->comment);
    w.EndObject();
  }
  w.EndArray().EndObject().EndObject();
  return w.Take();
}

httpclient::Middleware Capture::ClientMiddleware() {
  httpclient::Middleware m;
  m.name = "sdk-har-capture";
  // A strong pointer here would let a long-lived client keep the whole buffer alive. It is empty
  // when the Capture is not owned by a shared_ptr, and every exchange then passes unrecorded.
  std::weak_ptr<Capture> weak = weak_from_this();
  m.create = [weak](httpclient::RoundTripper next) -> httpclient::RoundTripper {
    return [weak, next](httpclient::Request& req) -> Result<std::shared_ptr<httpclient::Response>> {
      // Holds the buffer for the whole exchange, even if its owner drops it while next runs.
      auto self = weak.lock();
      if (!self) return next(req);
      CapturedBody req_body = self->DrainRequestBody(req);
      absl::Time start = absl::Now();
      auto res = next(req);
      // Taken before the response body is drained, so the recorded time leaves out reading the
      // body here.
      absl::Duration elapsed = absl::Now() - start;
      if (!res.ok()) {
        self->AddEntry(req, req_body, nullptr, CapturedBody{}, res.error(), start, elapsed);
        return res;
      }
      std::shared_ptr<httpclient::Response> resp = *res;
      // Must precede AddEntry, which needs the captured bytes, and the return, since it swaps the
      // body the caller will read.
      CapturedBody resp_body = self->DrainResponseBody(resp.get());
      self->AddEntry(req, req_body, resp.get(), resp_body, Error(), start, elapsed);
      return resp;
    };
  };
  return m;
}

}  // namespace tv::harcapture
