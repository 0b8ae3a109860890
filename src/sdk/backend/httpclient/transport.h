// The HTTP transport on libcurl: connection pooling, timeouts, TLS, proxy from the environment and
// an optional dial hook (used by the secure SOCKS proxy), plus the network error payloads that the
// status guess and the downstream classification read.
//
// Idle connections are closed, without waiting for the next request, when the peer has closed
// them or when they have been idle for IdleConnTimeout (looked at every kIdleSweepPeriod on the
// process's timer service, while a transport owned by a shared_ptr has idle connections).
//
// Thread safety: a Transport is configured first (its public settings) and then used: RoundTrip
// may be called from any number of threads at once. Changing the settings while requests run is
// not allowed.
//
// Errors: network failures carry NetOpErrorPayload and, where the system reported one,
// SysErrnoPayload (ECONNREFUSED, ECONNRESET, ...); time-outs carry TimeoutPayload; a cancelled or
// expired request Context gives its error (ContextCanceled() or DeadlineExceeded()). A request
// whose header names or values hold CR or LF is refused before anything is sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "core/context.h"
#include "core/error.h"
#include "sdk/backend/httpclient/middleware.h"

namespace tv::httpclient {

// The TLS settings of a transport's connections.
struct TLSConfig {
  bool InsecureSkipVerify = false;
  // The name to verify (and send as SNI) instead of the URL's host.
  std::string ServerName;
  // PEM certificates trusted instead of the system roots; empty for the system roots.
  std::string RootCAs;
  // The client certificate (PEM, leaf first) and its private key (PEM); both or neither.
  std::string ClientCertificate;
  std::string ClientKey;
  uint16_t MinVersion = 0;  // kVersionTLS12, ... (options.h); 0 for the library default
  uint16_t MaxVersion = 0;
};

// Opens a connected stream socket to addr ("host:port") for network "tcp"; the caller owns the
// returned descriptor. Must return within a short time once ctx is done.
using DialContextFunc = std::function<Result<int>(const Context& ctx, const std::string& network,
                                                  const std::string& addr)>;

// A failed network operation ("dial", "read", "write") on network "tcp" to addr.
struct NetOpErrorPayload {
  std::string op;
  std::string net;
  std::string addr;
};
// A failed name lookup; not_found when the name does not exist.
struct DNSErrorPayload {
  bool not_found = false;
};
// The server's certificate could not be verified.
struct CertificateErrorPayload {};
// The connection ended early (end of file).
struct EOFPayload {};
// A request-level failure as returned by Client::Do: "<Op> \"<url>\": <cause>".
struct URLErrorPayload {
  std::string op;
  std::string url;
};

// True for a downstream error (backend::IsDownstreamError), a network operation error with a
// connection reset/refused or host/network unreachable, a name that was not found, a certificate
// verification failure, or an end of file inside a network or URL error.
bool IsDownstreamHTTPError(const Error& err);

// A request made with the returned context gets at most d to connect and receive the head of
// its answer (the transport's own time-outs still hold when shorter); the AWS clients try such a
// request once when no answer comes.
Context WithHeadTimeout(const Context& ctx, absl::Duration d);
// The head time-out the context sets (zero: none).
absl::Duration HeadTimeoutFromContext(const Context& ctx);

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  Transport();
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Settings (zero durations and counts mean none / no limit).
  TLSConfig TLSClientConfig;
  // Use the proxy named by http_proxy/https_proxy/no_proxy (never for loopback hosts).
  bool ProxyFromEnvironment = true;
  // When set, every request goes through this proxy ("http://host:port", "socks5://...", with
  // optional percent-encoded user information), loopback hosts included; the environment's
  // proxies are then not used.
  std::string ProxyURL;
  // When set, every connection is opened through it (no proxy is then used).
  DialContextFunc DialContext;
  absl::Duration DialTimeout = absl::ZeroDuration();
  absl::Duration KeepAlive = absl::ZeroDuration();
  absl::Duration TLSHandshakeTimeout = absl::ZeroDuration();
  absl::Duration ResponseHeaderTimeout = absl::ZeroDuration();
  absl::Duration ExpectContinueTimeout = absl::ZeroDuration();
  absl::Duration IdleConnTimeout = absl::ZeroDuration();
  int MaxConnsPerHost = 0;
  int MaxIdleConns = 0;
  int MaxIdleConnsPerHost = 0;
  bool ForceAttemptHTTP2 = false;

  // Sends req, its URL's path exactly as given (dot segments are not removed). The response is
  // returned once its headers are in; its body streams the rest and
  // keeps a shared-owned transport alive (a transport not owned by a shared_ptr must outlive the
  // bodies of its responses).
  Result<std::shared_ptr<Response>> RoundTrip(Request& req);

  // This transport as a round tripper (keeps the transport alive).
  static RoundTripper AsRoundTripper(std::shared_ptr<Transport> t);
  // The transport of a round tripper made by AsRoundTripper; null for any other round tripper
  // (a middleware chain, a function).
  static std::shared_ptr<Transport> FromRoundTripper(const RoundTripper& rt);

  struct Handle;
  struct Transfer;

 private:
  friend struct Transfer;
  std::unique_ptr<Handle> TakeHandle(const std::string& host_key);
  void ReturnHandle(std::unique_ptr<Handle> h, const std::string& host_key);
  Error AcquireHostSlot(const Context& ctx, const std::string& host_key);
  void ReleaseHostSlot(const std::string& host_key);

  // Closes the idle connections that the peer closed or that are past IdleConnTimeout.
  void SweepIdle();

  std::mutex mu_;
  std::condition_variable slot_cv_;
  std::vector<std::unique_ptr<Handle>> idle_;
  std::map<std::string, int> active_per_host_;
  uint64_t sweep_timer_ = 0;  // the periodic SweepIdle while connections are idle
};

// How often the idle connections of a shared-owned transport are looked at.
inline constexpr std::chrono::seconds kIdleSweepPeriod{5};

// A plain transport: proxy from the environment, dial timeout 30 s, keep-alive 30 s, HTTP/2
// attempted, at most 100 idle connections, idle timeout 90 s, TLS handshake timeout 10 s,
// expect-continue timeout 1 s.
std::shared_ptr<Transport> NewHTTPTransport();

// The process-wide default transport (the plain defaults of NewHTTPTransport). The secure SOCKS
// proxy refuses to configure it.
std::shared_ptr<Transport> DefaultTransport();

}  // namespace tv::httpclient
