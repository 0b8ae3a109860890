// Endpoint resolution for the services this layer calls (athena, sts) in the aws, aws-cn and
// aws-us-gov partitions, with FIPS endpoints and a base-endpoint override.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tv::aws::endpoints {

struct Partition {
  std::string ID;         // "aws", "aws-cn", "aws-us-gov"
  std::string DNSSuffix;  // "amazonaws.com", "amazonaws.com.cn"
};

// The partition of a region: by its name pattern, "aws" for names that match none.
Partition PartitionForRegion(std::string_view region);

struct Params {
  std::string Region;
  bool UseFIPS = false;
  // When set, every request goes to this URL (scheme, host, optional port and path prefix).
  std::string BaseEndpoint;
};

struct Endpoint {
  std::string URL;  // without a trailing slash
  std::string SigningRegion;
  std::string SigningName;
};

// Resolves the endpoint of service ("athena", "sts", or any other signing name). Fails without a
// region, with a region that is not a valid host label, or a base endpoint that is not an http(s)
// URL.
Result<Endpoint> Resolve(std::string_view service, const Params& params);

}  // namespace tv::aws::endpoints
