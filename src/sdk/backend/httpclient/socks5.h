// A SOCKS5 client dialer (RFC 1928, user/password per RFC 1929) that reaches the proxy over plain
// TCP or over TLS. Used by the secure SOCKS proxy client.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <functional>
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

namespace internal {
// Two connected loopback TCP sockets: `dialer` is handed to the HTTP client, `relay` is bridged
// to the TLS connection. Only the dialer's own connection is accepted: a connection to the
// listening port from anyone else is closed. before_connect, when set, is called with the
// listening port before the dialer connects (tests connect a rival there). Errors: "local relay:
// <errno text>", or "local relay: i/o timeout" at the deadline.
struct LoopbackSockets {
  int dialer = -1;
  int relay = -1;
};
Result<LoopbackSockets> LoopbackPair(
    std::chrono::steady_clock::time_point deadline,
    const std::function<void(uint16_t port)>& before_connect = nullptr);
}  // namespace internal

// The text of a SOCKS5 reply code ("general SOCKS server failure", ..., "unknown code: 9").
std::string Socks5ReplyText(int code);

}  // namespace tv::proxy
