// The front of athena-local: Athena's JSON 1.1 API and the S3 objects of finished results.
//
// Athena calls are POSTs naming their operation in X-Amz-Target: each request's SigV4 signature
// is checked against the configured key pair (service "athena"), the operation's rate quota kept
// (ThrottlingException "Rate exceeded" beyond it) and the answer given in the service's response
// and error shapes.
//
// GET and HEAD are S3's GetObject and HeadObject, path-style (/BUCKET/KEY, the key
// percent-encoded): a finished query's result is the CSV object at its OutputLocation
// (objects.cc). They are signed like S3 requests (service "s3", the payload hash in
// X-Amz-Content-Sha256, the path encoded once and not normalised), answer with S3's XML errors,
// honour a single byte Range and keep the rate quotas of GetObject and HeadObject. Any region is
// accepted in a credential scope: athena-local has none.
//
// Every answer comes after the configured added latency.
//
// Thread safety: Handle is safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "aws/sigv4/signer.h"
#include "tools/athena-local/engine.h"
#include "tools/athena-local/quotas.h"

namespace tv::athenalocal {

struct HttpRequest {
  std::string method;
  std::string path;  // as sent, still escaped
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The server's ID for the request, echoed in the answer's headers (and in S3's errors).
  std::string request_id;
  // The header value (names compared without regard to case; several values joined by commas).
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct HttpResponse {
  HttpResponse() = default;
  HttpResponse(int status, std::string body) : status(status), body(std::move(body)) {}

  int status = 200;
  std::string body;
  std::string content_type = "application/x-amz-json-1.1";
  // Headers besides Content-Type and Content-Length.
  std::vector<std::pair<std::string, std::string>> headers;
  // A body too large to hold at once, in place of body: stream_length bytes, of which stream
  // appends [offset, offset + n) to out. Set for the objects' contents only.
  uint64_t stream_length = 0;
  std::function<void(uint64_t offset, uint64_t n, std::string* out)> stream;
  // For the request log, when the answer names them: the operation and the error's type.
  std::string operation;
  std::string error_type;
  // No answer is sent: the server holds the request until the client gives up (--hang-s3).
  bool hang = false;
};

struct Keys {
  std::string access_key;
  std::string secret_key;
};

// What a request costs a client besides the work: an added latency before every answer and the
// operations' rate quotas.
struct Limits {
  absl::Duration latency;
  std::map<std::string, double, std::less<>> rates;  // calls a second by operation
};

// Why a request's signature does not hold. message is the Athena API's wording; the S3 front
// answers with S3's codes and texts.
enum class AuthFault {
  kMissing,       // no Authorization header
  kIncomplete,    // an Authorization or X-Amz-Date that does not parse
  kUnknownKey,    // an access key other than the configured one
  kWrongService,  // a credential scope for another service
  kDateMismatch,  // the scope's day is not the X-Amz-Date's
  kExpired,       // X-Amz-Date more than 15 minutes away
  kHostUnsigned,  // Host not among the signed headers
  kToken,         // a session token (athena-local knows only the long-term key pair)
  kMismatch,      // the signature itself
};
struct AuthFailure {
  AuthFault fault;
  std::string message;
};

// Whether operation is one of the S3 front's (GetObject, HeadObject).
bool IsObjectOperation(std::string_view operation);

class Service {
 public:
  Service(Engine* engine, Keys keys, const Limits& limits = {})
      : engine_(engine), keys_(std::move(keys)), latency_(limits.latency), quotas_(limits.rates) {}

  // Every S3 request is answered 403 AccessDenied (after its signature is checked), so that a
  // client's fallback from reading objects to paging GetQueryResults can be tried.
  void set_deny_objects(bool deny) { deny_objects_ = deny; }
  // Every S3 request is taken and never answered (the answer is marked `hang`), so that a
  // client's handling of an S3 endpoint that cannot be reached can be tried on loopback.
  void set_hang_objects(bool hang) { hang_objects_ = hang; }

  HttpResponse Handle(const HttpRequest& req);
  // Runs one operation (the part after "AmazonAthena.") on a JSON body, without the signature
  // check.
  HttpResponse Dispatch(std::string_view operation, std::string_view body);

 private:
  HttpResponse HandleAthena(const HttpRequest& req);
  // GetObject and HeadObject (objects.cc).
  HttpResponse HandleObject(const HttpRequest& req);
  // Checks the request's SigV4 signature for service, with the payload hash given. For S3 the
  // canonical path is the decoded path encoded once (s3_path); otherwise the path as sent,
  // normalised and encoded once more.
  std::optional<AuthFailure> Verify(const HttpRequest& req, std::string_view service,
                                    std::string_view payload_hash,
                                    const std::optional<std::string>& s3_path = std::nullopt);

  Engine* engine_;
  Keys keys_;
  absl::Duration latency_;
  RateQuotas quotas_;
  bool deny_objects_ = false;
  bool hang_objects_ = false;
};

}  // namespace tv::athenalocal
