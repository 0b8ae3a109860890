// The generic HTTP settings of a data source (or app) as the host's editor stores them, and their
// translation into client Options and secure SOCKS proxy options.
//
// Keys are read exactly as written (letter case matters). Numbers are JSON numbers; durations are
// whole seconds (fractions cut off). A number key holding another JSON type leaves its field at
// zero, a boolean key holding another type leaves it false; a text key holding another type makes
// the settings invalid (an error). Pure functions of their input; safe for concurrent use.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "absl/time/time.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http_header.h"
#include "sdk/backend/backend.h"
#include "sdk/backend/httpclient/options.h"
#include "sdk/backend/httpclient/proxy.h"

namespace tv::httpclient {

struct HTTPSettings {
  std::string Access = "proxy";
  std::string URL;
  bool BasicAuthEnabled = false;
  std::string BasicAuthUser;
  std::string BasicAuthPassword;
  HttpHeader Header;

  absl::Duration Timeout = absl::Seconds(30);
  absl::Duration DialTimeout = absl::Seconds(10);
  absl::Duration KeepAlive = absl::Seconds(30);
  absl::Duration TLSHandshakeTimeout = absl::Seconds(10);
  absl::Duration ExpectContinueTimeout = absl::Seconds(1);
  int MaxConnsPerHost = 0;
  int MaxIdleConns = 100;
  int MaxIdleConnsPerHost = 100;
  absl::Duration IdleConnTimeout = absl::Seconds(90);

  bool TLSClientAuth = false;
  bool TLSAuthWithCACert = false;
  bool TLSSkipVerify = false;
  std::string TLSServerName;
  std::string TLSCACert;
  std::string TLSClientCert;
  std::string TLSClientKey;

  bool SigV4Auth = false;
  std::string SigV4Region;
  std::string SigV4AssumeRoleARN;
  std::string SigV4AuthType;
  std::string SigV4ExternalID;
  std::string SigV4Profile;
  std::string SigV4AccessKey;
  std::string SigV4SecretKey;
  std::string SigV4SessionToken;

  // The settings JSON object as compact text ("" when none was given).
  std::string JSONData;
  std::map<std::string, std::string> SecureJSONData;

  // Timeouts, header, basic auth, TLS and SigV4 as client options; labels and custom options
  // empty, middlewares unset.
  Options HTTPClientOptions() const;
};

// Parses the settings JSON (empty text: all defaults) and the secrets. A JSON syntax error, a
// JSON value that is not an object (null is accepted) or a mistyped text key is an error.
Result<HTTPSettings> ParseHTTPSettings(std::string_view json_data,
                                       const std::map<std::string, std::string>& secure);

// The client options of a data source: its HTTP settings, basic auth from the settings' own user
// fields, the labels "datasource_name", "datasource_uid" and "datasource_type", the custom options
// "tavolinData" (the JSON object as compact text, std::string) and "tavolinSecureData" (the secret
// map), TLS 1.3 only under the "pluginsForceTls13" toggle, and the secure SOCKS proxy options
// from the host configuration in ctx. On error *out holds the options built so far (empty after a
// parse error).
Error HTTPClientOptions(const backend::DataSourceInstanceSettings& s, const Context& ctx,
                        Options* out);
// The app form: no basic-auth step, no labels, no proxy.
Error HTTPClientOptions(const backend::AppInstanceSettings& s, const Context& ctx, Options* out);

// The secure SOCKS proxy options of a data source (none unless "enableSecureSocksProxy" is the
// JSON value true), with client_cfg as the proxy client configuration.
Result<std::optional<proxy::Options>> ProxyOptions(
    const backend::DataSourceInstanceSettings& s,
    const std::optional<config::ClientCfg>& client_cfg);
// Same, with the proxy client configuration of the host configuration in ctx.
Result<std::optional<proxy::Options>> ProxyOptionsFromContext(
    const backend::DataSourceInstanceSettings& s, const Context& ctx);
// A proxy client for the data source.
Result<std::shared_ptr<proxy::Client>> ProxyClient(const backend::DataSourceInstanceSettings& s,
                                                   const Context& ctx);

}  // namespace tv::httpclient
