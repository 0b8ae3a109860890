// The option builders that turn a data source's authentication input (Settings, settings.h)
// into load options of the AWS platform layer: region, endpoint, HTTP client (with the data
// source's or the host's proxy), user agent (user_agent.h) and one credentials option per auth
// type. The builders are Settings' With* members, defined in options.cc; each returns a function
// over the values it captured, which may run on any thread.
#pragma once

#include <string_view>

#include "sdk/backend/httpclient/proxy_url.h"

namespace tv::aws::awsauth {

// Endpoint prefixes that name STS itself: such an endpoint is not a base endpoint for the
// configuration.
inline constexpr std::string_view kSTSEndpointPrefixes[] = {"sts.", "sts-fips.", "https://sts.",
                                                            "https://sts-fips."};

// The 17 opt-in regions; a role is assumed through STS in us-east-1 from these.
bool IsOptInRegion(std::string_view region);

// The per-data-source proxy's URL, parsed beside the HTTP client.
using httpclient::GetProxyUrl;
using httpclient::ProxyURL;

}  // namespace tv::aws::awsauth
