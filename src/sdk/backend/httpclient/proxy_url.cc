/*
 * Parses a proxy URL by hand into its parts and writes it back as text. GetProxyUrl cuts from the
 * outside in: scheme, then authority and path, then user information, then the port. User
 * information is kept decoded in ProxyURL and encoded again by String, so parsing and printing
 * must stay a matched pair. Redacted is String on a copy with the password replaced.
 */
#include "sdk/backend/httpclient/proxy_url.h"

#include <optional>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/percent.h"
#include "core/text.h"
#include "sdk/errorsource/errorsource.h"

namespace tv::httpclient {
namespace {

// Percent-encodes user information (RFC 3986 unreserved and sub-delimiters kept).
std::string EscapeUserinfo(std::string_view s) {
  std::string out;
  // The unsigned type matters: a byte such as 0xC3 must print as %C3, not as a sign-extended
  // number. ':' and '@' are encoded because they separate the parts, so "p@ss" becomes "p%40ss".
  for (unsigned char c : s) {
    if (absl::ascii_isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '!' ||
        c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' ||
        c == ',' || c == ';' || c == '=') {
      out.push_back(static_cast<char>(c));
    } else {
      absl::StrAppendFormat(&out, "%%%02X", c);
    }
  }
  return out;
}

}  // namespace

std::string ProxyURL::String() const {
  std::string out = absl::StrCat(Scheme, "://");
  // HasPassword is tested rather than the text, so an empty password keeps its colon: user "u"
  // gives "u:@host" with the flag and "u@host" without it.
  if (!Username.empty() || HasPassword) {
    absl::StrAppend(&out, EscapeUserinfo(Username));
    if (HasPassword) absl::StrAppend(&out, ":", EscapeUserinfo(Password));
    out.push_back('@');
  }
  absl::StrAppend(&out, Host, Path);
  return out;
}

std::string ProxyURL::Redacted() const {
  ProxyURL r = *this;
  if (r.HasPassword) r.Password = "xxxxx";
  return r.String();
}

Result<ProxyURL> GetProxyUrl(std::string_view /*proxy_type*/, std::string_view url,
                             std::string_view username, std::string_view password) {
  // Messages name the URL without any password it holds.
  auto fail = [&](std::string_view why) {
    return backend::DownstreamError(Errorf("parse %s: %s", Quote(RedactURLPassword(url)), why));
  };
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  ProxyURL u;
  size_t colon = url.find("://");
  if (colon == std::string_view::npos) return fail("missing protocol scheme");
  std::string_view scheme = url.substr(0, colon);
  if (scheme.empty() || !absl::ascii_isalpha(static_cast<unsigned char>(scheme[0]))) {
    return fail("missing protocol scheme");
  }
  for (unsigned char c : scheme) {
    if (!absl::ascii_isalnum(c) && c != '+' && c != '-' && c != '.') {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  u.Scheme = absl::AsciiStrToLower(std::string(scheme));
  std::string_view rest = url.substr(colon + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (end != std::string_view::npos) u.Path = std::string(rest.substr(end));
  // The last '@' ends the user information and the first ':' inside it ends the name: "u:p@s:s@h"
  // gives user "u", password "p@s:s" and host "h".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    std::string_view user = info, pass;
    if (size_t c = info.find(':'); c != std::string_view::npos) {
      user = info.substr(0, c);
      pass = info.substr(c + 1);
      u.HasPassword = true;
    }
    std::optional<std::string> du = PercentDecode(user, PercentForm::kStrict);
    std::optional<std::string> dp = PercentDecode(pass, PercentForm::kStrict);
    if (!du || !dp) return fail("invalid userinfo");
    u.Username = std::move(*du);
    u.Password = std::move(*dp);
  }
  // Host: a name or an IPv4 address, or a bracketed IPv6 address, then an optional port.
  std::string_view host = authority, port;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    // For "[::1]:80" the port is what follows the bracket, ":80"; colons inside the brackets are
    // not looked at.
    if (close == std::string_view::npos) return fail("missing ']' in host");
    port = host.substr(close + 1);
    if (!port.empty() && port[0] != ':') {
      return fail(absl::StrCat("invalid port ", Quote(std::string(port)), " after host"));
    }
  } else if (size_t c = host.rfind(':'); c != std::string_view::npos) {
    port = host.substr(c);
  }
  if (!port.empty()) {
    for (char ch : port.substr(1)) {
      if (!absl::ascii_isdigit(static_cast<unsigned char>(ch))) {
        return fail(absl::StrCat("invalid port ", Quote(std::string(port)), " after host"));
      }
    }
  }
  // Host keeps the port and any brackets; the split above serves only to check them.
  u.Host = std::string(authority);
  // These arguments are taken as they are, without percent-decoding, and replace the URL's own. If
  // either is empty, both are ignored.
  if (!username.empty() && !password.empty()) {
    u.Username = std::string(username);
    u.Password = std::string(password);
    u.HasPassword = true;
  }
  return u;
}

}  // namespace tv::httpclient
