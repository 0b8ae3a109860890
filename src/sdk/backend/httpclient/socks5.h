// A SOCKS5 client dialer (RFC 1928, user/password per RFC 1929) that reaches the proxy over plain
// TCP or over TLS. Used by the secure SOCKS proxy client.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>

#include "absl/time/time.h"
#include "core/context.h"
#include "core/error.h"
#include "sdk/backend/httpclient/proxy_options.h"

namespace tv::proxy {

struct Socks5Settings {
  std::string proxy_address;  // host:port
  absl::Duration timeout = absl::Seconds(30);  // TCP connect, TLS handshake and SOCKS exchange
  absl::Duration keep_alive = absl::Seconds(30);
  std::optional<AuthOptions> auth;
  // Set: TLS to the proxy with this context (certificates, roots, minimum version).
  std::shared_ptr<SSL_CTX> tls;
  std::string server_name;
};

// Connects to addr ("host:port", the host sent to the proxy as a name unless it is an IP
// literal) through the proxy and returns a connected stream socket that the caller owns. Over
// TLS the socket is one end of a loopback TCP pair whose other end a relay thread bridges to the TLS
// connection; the relay ends when either side closes.
//
// Errors: network failures carry httpclient::NetOpErrorPayload (and SysErrnoPayload or
// TimeoutPayload); texts end as the dial codes expect ("connection refused", "i/o timeout",
// "EOF", "unknown error host unreachable", "context canceled", ...). A TLS handshake failure
// carries no NetOpErrorPayload.
Result<int> DialSocks5(const Context& ctx, const Socks5Settings& s, const std::string& addr);

// The text of a SOCKS5 reply code ("general SOCKS server failure", ..., "unknown code: 9").
std::string Socks5ReplyText(int code);

}  // namespace tv::proxy
