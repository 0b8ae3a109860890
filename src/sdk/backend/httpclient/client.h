// Outgoing HTTP clients: built from Options with timeouts, TLS, the secure SOCKS proxy and a chain
// of middlewares around a libcurl transport; and the Provider that builds clients from its own
// defaults.
//
// Thread safety: a built Client is used concurrently by all queries of a data source; Do is
// const and safe for concurrent use. Building a client is not thread-sensitive (the hooks run on
// the building thread).
#pragma once

#include <memory>
#include <vector>

#include "absl/time/time.h"
#include "core/error.h"
#include "sdk/backend/httpclient/middleware.h"
#include "sdk/backend/httpclient/middlewares.h"
#include "sdk/backend/httpclient/options.h"
#include "sdk/backend/httpclient/transport.h"

namespace tv::httpclient {

class Client {
 public:
  RoundTripper Transport;
  // The whole exchange, reading the body included; zero for none.
  absl::Duration Timeout = absl::ZeroDuration();

  // Sends req through the round tripper. Errors read "<Method> \"<url>\": <cause>" with every
  // cause payload kept (see transport.h); a passed Timeout reports a time-out. The response body
  // must be closed (or dropped) by the caller.
  Result<std::shared_ptr<Response>> Do(Request req) const;
  Result<std::shared_ptr<Response>> Get(const Context& ctx, const std::string& url) const;
};

// A client from the options: missing timeouts become the defaults, a missing middleware list the
// default list; the overall timeout is Timeouts.Timeout; ConfigureClient runs last.
Result<std::shared_ptr<Client>> New();
Result<std::shared_ptr<Client>> New(const Options& opts);

// Without options: a plain transport (NewHTTPTransport). With options: the TLS configuration, a
// transport with the options' timeouts, ConfigureTransport, ConfigureMiddleware, the secure
// SOCKS proxy, then the middlewares around it. Fails on bad TLS material, a proxy configuration
// error, or "middleware with name %s already exists".
Result<RoundTripper> GetTransport();
Result<RoundTripper> GetTransport(const Options& opts);
// Same, also giving the transport that was created (before the middlewares).
Result<RoundTripper> GetTransport(const Options& opts, std::shared_ptr<Transport>* created);

// The TLS configuration of the options (empty without TLS options): "failed to parse TLS CA PEM
// certificate" or a client key-pair error; ConfigureTLSConfig runs last.
Result<TLSConfig> GetTLSConfig();
Result<TLSConfig> GetTLSConfig(const Options& opts);

class Provider {
 public:
  // Default timeouts and middlewares.
  Provider();
  explicit Provider(ProviderOptions opts) : opts_(std::move(opts)) {}

  // With call options, the provider's middlewares follow the call's; without, the provider's
  // timeouts, TLS options and middlewares are used. Then the provider's ConfigureTLSConfig,
  // ConfigureTransport and ConfigureClient run on the built client's parts.
  Result<std::shared_ptr<Client>> New() const;
  Result<std::shared_ptr<Client>> New(const Options& opts) const;
  Result<RoundTripper> GetTransport() const;
  Result<RoundTripper> GetTransport(const Options& opts) const;
  Result<TLSConfig> GetTLSConfig() const;
  Result<TLSConfig> GetTLSConfig(const Options& opts) const;

  const ProviderOptions& options() const { return opts_; }

 private:
  Options ClientOptions(const Options* call) const;
  Result<std::shared_ptr<Client>> NewFor(const Options* call) const;
  ProviderOptions opts_;
};

Provider NewProvider();
Provider NewProvider(ProviderOptions opts);

}  // namespace tv::httpclient
