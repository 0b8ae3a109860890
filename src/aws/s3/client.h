// The Amazon S3 client of this system: reads (parts of) objects with GetObject.
//
// Requests are signed for service "s3" with the configuration's credentials and sent through its
// HTTP client with the standard retry policy (protocol.h). Without a base endpoint a bucket is
// addressed virtual-hosted style at the regional endpoint (https://BUCKET.s3.REGION.amazonaws.com
// /KEY), or path-style when its name is no plain DNS label (dots, capitals); with a base endpoint
// (an S3-compatible store, a local service) always path-style (ENDPOINT/BUCKET/KEY).
//
// A bucket of another region than the configuration's answers with a redirect (301 with the
// bucket's region) or AuthorizationHeaderMalformed naming the region; the request is then sent
// once more, signed for (and, virtual-hosted, addressed to) that region, and the bucket's region
// is remembered for later requests.
//
// Thread safety: a Client is safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "aws/config/config.h"
#include "core/context.h"
#include "core/error.h"

namespace tv::aws::s3 {

struct GetObjectInput {
  std::string Bucket;
  std::string Key;
  // "bytes=FIRST-LAST" (both included); unset: the whole object.
  std::optional<std::string> Range;
  // Only the object with this entity tag is read; another answers 412 PreconditionFailed.
  std::optional<std::string> IfMatch;
};

struct GetObjectOutput {
  std::string Body;
  // The object's whole size: from Content-Range on a ranged answer, else the body's size.
  int64_t ObjectSize = 0;
  // The first byte of Body within the object.
  int64_t RangeStart = 0;
  std::optional<std::string> ETag;
};

class Client {
 public:
  virtual ~Client() = default;
  // Errors read "operation error S3: GetObject, <cause>" (protocol.h); a ranged answer without a
  // usable Content-Range, or whose body is not the announced range, is an error marked downstream,
  // and a successful answer to "bytes=FIRST-LAST" is read no further than that range's size. The
  // path is sent as it was signed (no dot segments: see HasDotSegment).
  virtual Result<GetObjectOutput> GetObject(const Context& ctx, const GetObjectInput& in) = 0;
};

// A client for the configuration (region, FIPS, base endpoint, credentials, HTTP client, user
// agent, retries). Fails when the region or base endpoint is not usable.
Result<std::shared_ptr<Client>> NewFromConfig(const Config& cfg);

// An object's location, split from "s3://BUCKET/KEY". Fails on another scheme, an empty bucket,
// an empty key or a key with a dot segment.
struct ObjectURI {
  std::string Bucket;
  std::string Key;
};
Result<ObjectURI> ParseObjectURI(std::string_view uri);

// True when a "/"-separated segment of key is "." or "..": a path with such a segment would name
// another object once normalised, so no request is sent for it (GetObject fails).
bool HasDotSegment(std::string_view key);

// The text of a GetObject range: "bytes=FIRST-LAST".
std::string RangeHeader(int64_t first, int64_t last);

}  // namespace tv::aws::s3
