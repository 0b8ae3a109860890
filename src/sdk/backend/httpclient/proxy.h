// The host's secure SOCKS proxy: a client that routes a transport's connections through a SOCKS5
// proxy, over plain TCP or over TLS 1.3 with a client certificate, and measures every dial.
//
// Dial errors are marked downstream; each dial is observed in the histogram
// "tavolin_secure_socks_requests_duration" with a code ("0" on success, the SOCKS reply number
// 1-8, "eof_error", "io_timeout_error", "context_canceled_error", "socks_unknown_error",
// "dial_error"). A Client is immutable and safe for concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "sdk/backend/httpclient/proxy_options.h"
#include "sdk/backend/httpclient/transport.h"
#include "sdk/config/config.h"

namespace tv::proxy {

class Client {
 public:
  virtual ~Client() = default;
  // True when options were given, Enabled is set and a client configuration exists.
  virtual bool SecureSocksProxyEnabled() const = 0;
  // Routes every connection of transport through the proxy. Refuses the process-wide default
  // transport.
  virtual Error ConfigureSecureSocksHTTPProxy(httpclient::Transport& transport) const = 0;
  // The measuring dialer; errors are the documented configuration errors ("one or more root ca
  // are required", "root ca is invalid", "instantiating tls dialer: ...", ...).
  virtual Result<httpclient::DialContextFunc> NewSecureSocksProxyContextDialer() const = 0;
};

// A proxy client for opts (none: a disabled client). Missing timeouts become 30 s each; a
// missing ClientCfg is read from the environment.
std::shared_ptr<Client> New(const std::optional<Options>& opts);

// The proxy client configuration from the TV_SECURE_SOCKS_DATASOURCE_PROXY_* environment
// variables, or none when disabled, incomplete or when a file cannot be read.
std::optional<config::ClientCfg> ClientCfgFromEnv();

// The dial code recorded for a dial error (see above); "0" for success.
std::string DialErrorCode(const Error& err);

}  // namespace tv::proxy
