// Proxy URLs as a data source's proxy settings give them: parsing (with the user information
// percent-decoded), and the text forms with and without the password.
//
// Plain values and functions; safe from any thread. A parse error never shows a password.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tv::httpclient {

// A parsed proxy URL.
struct ProxyURL {
  std::string Scheme;
  std::string Username;
  std::string Password;
  bool HasPassword = false;
  std::string Host;  // with the port when given
  std::string Path;  // the rest after the host (path, query), as written

  // The URL with user information percent-encoded.
  std::string String() const;
  // The same with the password replaced by "xxxxx" (for messages).
  std::string Redacted() const;
};

// Parses the proxy URL (a parse error, "parse %q: <reason>" with the URL's password redacted, is
// marked downstream; the reasons keep the wording users know from the host's own messages, such
// as "net/url: invalid control character in URL"); when both the user name and the password are
// non-empty they become the URL's user information.
Result<ProxyURL> GetProxyUrl(std::string_view proxy_type, std::string_view url,
                             std::string_view username, std::string_view password);

}  // namespace tv::httpclient
