/*
 * Signs HTTP requests with AWS Signature Version 4. SignHTTP first sets the date and token
 * headers, then has CanonicalRequest write the request as normalised text, hashes that into the
 * string to sign, and computes an HMAC over it with the key from SigningKey. The result goes into
 * the Authorization header, so a signed part of the request must not change afterwards.
 * SignatureHex computes the same signature without a Signer or its cache. The only shared state is
 * the cache of derived keys, guarded by mu_.
 */
#include "aws/sigv4/signer.h"

#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "core/text.h"

namespace tv::aws::sigv4 {
namespace {

// Signatures and hashes are compared as lower-case hex, whereas URIEncode needs upper-case digits,
// hence its separate table.
constexpr char kHex[] = "0123456789abcdef";

std::string ToHex(const unsigned char* p, size_t n) {
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[p[i] >> 4];
    out[2 * i + 1] = kHex[p[i] & 15];
  }
  return out;
}

std::string Hmac(std::string_view key, std::string_view msg) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &len);
  // Returns the 32 raw bytes, not hex, because each result serves as the key of the next step. The
  // explicit length matters, as the bytes may include zeros.
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

std::string SignatureHex(std::string_view secret, std::string_view day, std::string_view region,
                         std::string_view service, std::string_view string_to_sign) {
  // The order of this chain is fixed by the protocol and must stay the same as in SigningKey, or
  // the two would give different signatures.
  std::string k = Hmac(absl::StrCat("AWS4", AbslView(secret)), day);
  k = Hmac(k, region);
  k = Hmac(k, service);
  k = Hmac(k, "aws4_request");
  const std::string sig = Hmac(k, string_to_sign);
  return ToHex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
}

namespace {

// Dot segments and empty segments removed; a trailing slash kept when the path has one.
std::string RemoveDotSegments(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> out;
  size_t i = 0;
  // The bound includes path.size() so that the text after the last slash, even when empty, is
  // handled as a segment. "/a/../b//c/" leaves b and c and comes out as "/b/c/".
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      // A ".." with nothing before it is dropped, so the path cannot climb above the root.
      if (!out.empty()) out.pop_back();
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string r = path.front() == '/' ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) r.push_back('/');
    r.append(out[k]);
  }
  // With no segments left, r is already "/" or becomes it below; adding a slash here would turn
  // "/" into "//".
  if (path.back() == '/' && !out.empty()) r.push_back('/');
  return r.empty() ? "/" : r;
}

std::string CollapseSpaces(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      // A run of whitespace is only noted here and written as one space before the next other
      // character. That drops leading and trailing runs: "  a  b " becomes "a b".
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// Expects a lower-case name. Authorization carries the signature itself and so cannot be covered
// by it; the others may be changed or added on the way to the service.
bool Unsigned(std::string_view lower) {
  return lower == "authorization" || lower == "user-agent" || lower == "expect" ||
         lower == "x-amzn-trace-id";
}

}  // namespace

std::string HashHex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return ToHex(md, sizeof md);
}

std::string URIEncode(std::string_view s, bool keep_slash) {
  std::string out;
  out.reserve(s.size());
  // The unsigned type keeps the table index below in 0 to 15 for bytes above 127. Encoding goes
  // byte by byte, so a two-byte UTF-8 character such as C3 A9 becomes "%C3%A9".
  for (unsigned char c : s) {
    if (absl::ascii_isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back("0123456789ABCDEF"[c >> 4]);
      out.push_back("0123456789ABCDEF"[c & 15]);
    }
  }
  return out;
}

// Splits without decoding anything. With scheme https, "Host:443/a?b=1#c" gives host "host", path
// "/a" and query "b=1". A URL that has no path leaves path empty, which CanonicalRequest writes as
// "/".
Result<URLParts> SplitURL(std::string_view url) {
  URLParts p;
  size_t colon = url.find("://");
  if (colon == std::string_view::npos) return Error::New("invalid URL: missing scheme");
  p.scheme = absl::AsciiStrToLower(std::string(url.substr(0, colon)));
  if (p.scheme != "http" && p.scheme != "https") {
    return Error::New("invalid URL: unsupported scheme");
  }
  std::string_view rest = url.substr(colon + 3);
  // The fragment goes first, since it may itself hold "/", "?" or "@" and would confuse the
  // searches that follow.
  size_t frag = rest.find('#');
  if (frag != std::string_view::npos) rest = rest.substr(0, frag);
  size_t end = rest.find_first_of("/?");
  std::string_view host = rest.substr(0, end);
  // User information ends at the last "@" and is not part of the host.
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (host.empty()) return Error::New("invalid URL: empty host");
  // Default ports are not part of the signed host.
  std::string h = absl::AsciiStrToLower(std::string(host));
  if (p.scheme == "https" && h.size() > 4 && h.ends_with(":443")) h.resize(h.size() - 4);
  if (p.scheme == "http" && h.size() > 3 && h.ends_with(":80")) h.resize(h.size() - 3);
  p.host = h;
  if (end == std::string_view::npos) return p;
  rest = rest.substr(end);
  size_t q = rest.find('?');
  p.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) p.query = std::string(rest.substr(q + 1));
  return p;
}

std::string Signer::CanonicalRequest(const httpclient::Request& req, std::string_view host,
                                     std::string_view payload_hash, std::string* signed_headers,
                                     PathForm path_form) {
  auto parts = SplitURL(req.url);
  // A URL that does not parse is treated as "/" without a query here; SignHTTP rejects such a URL
  // before it gets this far.
  std::string path = parts.ok() ? parts->path : "/";
  std::string query = parts.ok() ? parts->query : "";

  std::string out = absl::AsciiStrToUpper(req.method);
  out.push_back('\n');
  if (path_form == PathForm::kAsSent) {
    out += path.empty() ? "/" : path;
  } else {
    // The path is already escaped, so its "%" is escaped again: "/a%20b" becomes "/a%2520b".
    out += URIEncode(RemoveDotSegments(path), /*keep_slash=*/true);
  }
  out.push_back('\n');

  std::vector<std::pair<std::string, std::string>> pairs;
  if (!query.empty()) {
    size_t i = 0;
    while (i <= query.size()) {
      size_t j = query.find('&', i);
      if (j == std::string::npos) j = query.size();
      std::string_view pair(query.data() + i, j - i);
      if (!pair.empty()) {
        size_t eq = pair.find('=');
        std::string k = QueryUnescape(pair.substr(0, eq));
        std::string v = eq == std::string_view::npos ? "" : QueryUnescape(pair.substr(eq + 1));
        // Decoding and re-encoding gives equal parameters one spelling, however the URL wrote
        // them. A name without "=" gets an empty value, so "b=2&a&a=1" ends up as "a=&a=1&b=2".
        pairs.emplace_back(URIEncode(k, false), URIEncode(v, false));
      }
      i = j + 1;
    }
    // Sorting comes after encoding because the order is defined on the encoded names, then on the
    // values.
    std::sort(pairs.begin(), pairs.end());
  }
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i) out.push_back('&');
    absl::StrAppend(&out, pairs[i].first, "=", pairs[i].second);
  }
  out.push_back('\n');

  // The map keeps the lower-case names sorted, which both the header lines and the signed list
  // rely on.
  std::map<std::string, std::string> headers;
  headers["host"] = std::string(host);
  for (const auto& [name, values] : req.header.map()) {
    std::string lower = absl::AsciiStrToLower(name);
    // A Host header in the request is skipped so that it cannot replace the host argument set
    // above.
    if (Unsigned(lower) || lower == "host") continue;
    std::string joined;
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) joined.push_back(',');
      joined += CollapseSpaces(values[i]);
    }
    headers[lower] = std::move(joined);
  }
  std::string signed_list;
  for (const auto& [k, v] : headers) {
    absl::StrAppend(&out, k, ":", v, "\n");
    if (!signed_list.empty()) signed_list.push_back(';');
    signed_list += k;
  }
  // The leading newline makes the blank line that ends the header block. The signed list must name
  // exactly the headers written above, in the same order.
  absl::StrAppend(&out, "\n", signed_list, "\n", AbslView(payload_hash));
  if (signed_headers) *signed_headers = std::move(signed_list);
  return out;
}

std::string Signer::SigningKey(const SigningCredentials& creds, std::string_view day,
                               std::string_view region, std::string_view service) {
  std::string cache_key = absl::StrCat(creds.AccessKeyID, "/", AbslView(day), "/", AbslView(region),
                                       "/", AbslView(service));
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = keys_.find(cache_key);
    // The secret is compared as well, because the cache key leaves it out: after a rotation under
    // the same access key ID, the old derived key must not be used.
    if (it != keys_.end() && it->second.secret == creds.SecretAccessKey) return it->second.key;
  }
  // Derived without the lock, so other threads are not held up. Two threads may derive the same
  // key at once; both get equal bytes, and the later store changes nothing.
  std::string k = Hmac(absl::StrCat("AWS4", creds.SecretAccessKey), day);
  k = Hmac(k, region);
  k = Hmac(k, service);
  k = Hmac(k, "aws4_request");
  std::lock_guard<std::mutex> lock(mu_);
  // Entries of past days are useless; drop them all when the cache grows.
  if (keys_.size() > 256) keys_.clear();
  keys_[cache_key] = CachedKey{creds.SecretAccessKey, k};
  return k;
}

Error Signer::SignHTTP(const SigningCredentials& creds, httpclient::Request& req,
                       std::string_view payload_hash, std::string_view service,
                       std::string_view region, absl::Time t, PathForm path_form) {
  if (creds.AccessKeyID.empty() || creds.SecretAccessKey.empty()) {
    return Error::New("sign request: credentials are missing an access key ID or secret key");
  }
  auto parts = SplitURL(req.url);
  if (!parts.ok()) return Wrap(parts.error(), "sign request");
  std::string hash = payload_hash.empty() ? HashHex(req.body) : std::string(payload_hash);
  std::string stamp = absl::FormatTime("%Y%m%dT%H%M%SZ", t, absl::UTCTimeZone());
  // The day is cut from the stamp rather than formatted separately, so the scope and X-Amz-Date
  // agree, in UTC.
  std::string day = stamp.substr(0, 8);

  req.header.Del("Authorization");
  req.header.Set("X-Amz-Date", stamp);
  // Removed even when no new token follows; otherwise a request signed again with other
  // credentials would carry, and sign, the old token.
  req.header.Del("X-Amz-Security-Token");
  if (!creds.SessionToken.empty()) req.header.Set("X-Amz-Security-Token", creds.SessionToken);
  std::string host = req.host.empty() ? parts->host : absl::AsciiStrToLower(req.host);

  std::string signed_headers;
  // Must run after the headers above are set, because it signs the headers the request holds at
  // this moment.
  std::string canonical = CanonicalRequest(req, host, hash, &signed_headers, path_form);
  // The scope names the same day, region and service that go into the signing key; the service
  // derives its own key from these.
  std::string scope =
      absl::StrCat(day, "/", AbslView(region), "/", AbslView(service), "/aws4_request");
  std::string to_sign =
      absl::StrCat("AWS4-HMAC-SHA256\n", stamp, "\n", scope, "\n", HashHex(canonical));
  std::string sig = Hmac(SigningKey(creds, day, region, service), to_sign);
  req.header.Set(
      "Authorization",
      absl::StrCat("AWS4-HMAC-SHA256 Credential=", creds.AccessKeyID, "/", scope,
                   ", SignedHeaders=", signed_headers, ", Signature=",
                   ToHex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size())));
  return Error();
}

}  // namespace tv::aws::sigv4
