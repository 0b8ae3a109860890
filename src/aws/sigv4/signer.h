// AWS Signature Version 4 request signing.
//
// Signs a request in place: sets X-Amz-Date, X-Amz-Security-Token (when the credentials carry a
// session token) and Authorization. Every header the request holds is signed except
// Authorization, User-Agent, Expect and X-Amzn-Trace-Id; Host comes from the request's host
// override or the URL. The canonical URI is the URL path with dot segments removed, encoded once
// more (so an already escaped path is escaped twice, as every service but S3 expects), or, for S3,
// the path exactly as it is sent (PathForm::kAsSent); the canonical query decodes each pair and
// re-encodes it with the strict unreserved set, sorted.
//
// Thread safety: a Signer is safe for concurrent use; it caches derived signing keys per access
// key, day, region and service (a rotated secret replaces its entry).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "core/error.h"
#include "sdk/backend/httpclient/middleware.h"

namespace tv::aws::sigv4 {

// Hex SHA-256 of data (the payload hash of a request body).
std::string HashHex(std::string_view data);
// The payload hash of an empty body.
inline constexpr std::string_view kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The hex signature of string_to_sign under the key derived from secret for the day (YYYYMMDD),
// region and service: what a service computes to check a request's signature.
std::string SignatureHex(std::string_view secret, std::string_view day, std::string_view region,
                         std::string_view service, std::string_view string_to_sign);

// Percent-encodes s keeping only A-Z a-z 0-9 - _ . ~ (and '/' when keep_slash).
std::string URIEncode(std::string_view s, bool keep_slash);

struct SigningCredentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
};

// How the URL path enters the canonical request: dot segments removed and escaped once more (every
// service but S3), or exactly as sent (S3, whose keys may hold "//" or "..").
enum class PathForm { kNormalized, kAsSent };

class Signer {
 public:
  // Signs req for service and region at time t. payload_hash is the hex SHA-256 of the body
  // (HashHex(req.body) when empty). Fails on a URL that does not parse or empty credentials; the
  // error never holds the secret.
  Error SignHTTP(const SigningCredentials& creds, httpclient::Request& req,
                 std::string_view payload_hash, std::string_view service, std::string_view region,
                 absl::Time t, PathForm path_form = PathForm::kNormalized);

  // The pieces of the last computation, exposed for tests: canonical request and string to sign.
  static std::string CanonicalRequest(const httpclient::Request& req, std::string_view host,
                                      std::string_view payload_hash, std::string* signed_headers,
                                      PathForm path_form = PathForm::kNormalized);

 private:
  std::string SigningKey(const SigningCredentials& creds, std::string_view day,
                         std::string_view region, std::string_view service);

  struct CachedKey {
    std::string secret;
    std::string key;
  };
  std::mutex mu_;
  std::map<std::string, CachedKey> keys_;
};

// Splits an absolute http(s) URL into host (with port when given), path (escaped, as written) and
// raw query. Fails on other schemes or an empty host.
struct URLParts {
  std::string scheme;
  std::string host;
  std::string path;
  std::string query;
};
Result<URLParts> SplitURL(std::string_view url);

}  // namespace tv::aws::sigv4
