// The options of an outgoing HTTP client and of a client provider. Plain values, copyable; the
// hooks are called while a client is built, on the building thread.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "core/http_header.h"
#include "sdk/backend/httpclient/middleware.h"
#include "sdk/backend/httpclient/proxy_options.h"

namespace tv::httpclient {

class Client;
class Transport;
struct TLSConfig;

struct TimeoutOptions {
  absl::Duration Timeout = absl::Seconds(30);  // whole request; also the response-header timeout
  absl::Duration DialTimeout = absl::Seconds(10);
  absl::Duration KeepAlive = absl::Seconds(30);
  absl::Duration TLSHandshakeTimeout = absl::Seconds(10);
  absl::Duration ExpectContinueTimeout = absl::Seconds(1);
  int MaxConnsPerHost = 0;  // 0: no limit
  int MaxIdleConns = 100;
  int MaxIdleConnsPerHost = 100;
  absl::Duration IdleConnTimeout = absl::Seconds(90);
};

// The defaults above.
inline const TimeoutOptions& DefaultTimeoutOptions() {
  static const TimeoutOptions* d = new TimeoutOptions();
  return *d;
}

struct BasicAuthOptions {
  std::string User;
  std::string Password;
};

// TLS versions as on the wire: 0x0301 (1.0) to 0x0304 (1.3); 0 for the library default.
inline constexpr uint16_t kVersionTLS10 = 0x0301;
inline constexpr uint16_t kVersionTLS11 = 0x0302;
inline constexpr uint16_t kVersionTLS12 = 0x0303;
inline constexpr uint16_t kVersionTLS13 = 0x0304;

struct TLSOptions {
  std::string CACertificate;  // PEM
  std::string ClientCertificate;
  std::string ClientKey;
  bool InsecureSkipVerify = false;
  std::string ServerName;
  uint16_t MinVersion = 0;
  uint16_t MaxVersion = 0;
};

// Request-signing settings carried for the signing layer; the middlewares here ignore them.
struct SigV4Config {
  std::string AuthType;
  std::string Profile;
  std::string Service;
  std::string AccessKey;
  std::string SecretKey;
  std::string SessionToken;
  std::string AssumeRoleARN;
  std::string ExternalID;
  std::string Region;
};

using ConfigureMiddlewareFunc =
    std::function<std::vector<Middleware>(const Options& opts, std::vector<Middleware> existing)>;
using ConfigureClientFunc = std::function<void(const Options& opts, Client& client)>;
using ConfigureTransportFunc = std::function<void(const Options& opts, Transport& transport)>;
using ConfigureTLSConfigFunc = std::function<void(const Options& opts, TLSConfig& config)>;

struct Options {
  // Absent: the defaults of TimeoutOptions.
  std::optional<TimeoutOptions> Timeouts;
  std::optional<BasicAuthOptions> BasicAuth;
  std::optional<TLSOptions> TLS;
  std::optional<SigV4Config> SigV4;
  std::optional<proxy::Options> ProxyOptions;
  // Extra request headers; each replaces the request's values for its name ("Host" sets the
  // request's host).
  HttpHeader Header;
  std::map<std::string, std::any> CustomOptions;
  std::map<std::string, std::string> Labels;
  // Absent: the default middlewares.
  std::optional<std::vector<Middleware>> Middlewares;
  ConfigureMiddlewareFunc ConfigureMiddleware;
  ConfigureClientFunc ConfigureClient;
  ConfigureTransportFunc ConfigureTransport;
  ConfigureTLSConfigFunc ConfigureTLSConfig;
  // Forward the headers of the incoming call (carried by the request context) on this client's
  // requests.
  bool ForwardHTTPHeaders = false;
};

struct ProviderOptions {
  std::optional<TimeoutOptions> Timeout;
  std::optional<TLSOptions> TLS;
  std::optional<std::vector<Middleware>> Middlewares;
  ConfigureMiddlewareFunc ConfigureMiddleware;
  ConfigureClientFunc ConfigureClient;
  ConfigureTransportFunc ConfigureTransport;
  ConfigureTLSConfigFunc ConfigureTLSConfig;
};

}  // namespace tv::httpclient
