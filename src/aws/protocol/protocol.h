// Sending AWS operations: endpoint, user agent, SigV4 signing, the standard retry policy and the
// decoding of service errors, for the JSON 1.1 protocol (Athena), the query protocol with XML
// answers (STS) and REST requests without a body with XML errors (S3).
//
// Errors read "operation error <Service>: <Operation>, <cause>". A service answer other than 2xx
// becomes "https response error StatusCode: <n>, RequestID: <id>, <Code>: <Message>" and carries
// an APIError payload. A transport error keeps its cause (a cancelled Context stays recognisable
// with Is(err, ContextCanceled())). After the last attempt the cause reads "exceeded maximum
// number of attempts, <n>, <last cause>".
//
// Retried: connection errors and time-outs of a single attempt (never a done Context, nor a
// request with a head time-out of its own: httpclient::WithHeadTimeout), HTTP 500,
// 502, 503, 504 and 429, and the throttling and transient error codes, on the schedule of the
// configuration's RetryOptions (the one retry policy of every AWS call). A call's context may
// add a rule (WithRetryUntilDone) that retries one error code of one operation until the context
// ends. The Context is honoured while waiting between attempts and during each attempt; when it
// ends after an attempt failed, the error reads "<context error>: <that attempt's error>" and
// keeps both as causes.
//
// Thread safety: a Caller is immutable after construction and safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "aws/config/config.h"
#include "aws/endpoints/endpoints.h"
#include "aws/sigv4/signer.h"
#include "core/context.h"
#include "core/error.h"

namespace tv::aws::protocol {

// The largest answer body read when neither the call's context nor the host sets a response
// limit.
inline constexpr int64_t kDefaultResponseBodyLimit = int64_t{256} << 20;
// The response body limit for a call made with ctx (context override, host configuration,
// environment, else kDefaultResponseBodyLimit). A longer answer fails, marked downstream, and is
// not retried.
int64_t ResponseBodyLimit(const Context& ctx);

// A service's error answer.
struct APIError {
  std::string Code;  // "InvalidRequestException", "ThrottlingException", ...
  std::string Message;
  std::string RequestID;
  int StatusCode = 0;
  // The region the service says the resource lives in (S3's "x-amz-bucket-region" header or the
  // <Region> of its error), when it names one.
  std::string Region;
};

// The APIError anywhere in err's chain, or null.
inline const APIError* AsAPIError(const Error& err) { return As<APIError>(err); }
// True when err holds a service error with this code.
bool IsErrorCode(const Error& err, std::string_view code);

bool IsThrottleCode(std::string_view code);

// A rule of one call: answers of Operation with the error Code are retried for as long as the
// call's context lasts (beyond MaxAttempts), waiting before retry k a random delay in
// [0, min(MaxBackoff, BaseDelay * 2^(k-1))). The start of a query at the account's
// active-query limit waits this way: the limit is a queue, not a failure.
struct RetryUntilDone {
  std::string Operation;
  std::string Code;
  absl::Duration BaseDelay;
  absl::Duration MaxBackoff;
};
// ctx with the rule, for the calls made with it (and only for its operation).
Context WithRetryUntilDone(const Context& ctx, RetryUntilDone rule);

struct ServiceInfo {
  std::string ServiceID;     // "Athena", "STS": used in error texts
  std::string SigningName;   // "athena", "sts"
  std::string TargetPrefix;  // JSON protocol: "AmazonAthena"
};

// A REST request without a body: the method, the whole URL (already escaped) and extra headers.
struct RestRequest {
  std::string method = "GET";
  std::string url;
  HttpHeader header;
  // When positive, the most bytes a successful answer may hold (a ranged GET: its range's size),
  // below the response body limit; a longer answer fails once that many bytes were read.
  int64_t max_body = 0;
};
struct RestResponse {
  int status = 0;
  HttpHeader header;
  std::string body;
};

class Caller {
 public:
  // Fails when the endpoint cannot be resolved or no HTTP client can be created.
  static Result<std::shared_ptr<Caller>> New(const Config& cfg, ServiceInfo svc);

  // JSON 1.1: POSTs body with X-Amz-Target "<TargetPrefix>.<operation>" and returns the answer's
  // body (at least "{}").
  Result<std::string> CallJSON(const Context& ctx, std::string_view operation,
                               std::string body) const;
  // Query protocol: POSTs the form body (Action and Version included by the caller) and returns
  // the XML answer. anonymous: unsigned (AssumeRoleWithWebIdentity).
  Result<std::string> CallQuery(const Context& ctx, std::string_view operation, std::string body,
                                bool anonymous) const;
  // REST (S3): sends req to its own URL, signed with the path as sent and the empty body's hash
  // (also sent as X-Amz-Content-Sha256); answers other than 2xx are errors with the XML form.
  Result<RestResponse> CallREST(const Context& ctx, std::string_view operation,
                                const RestRequest& req) const;

  const Config& config() const { return cfg_; }
  const endpoints::Endpoint& endpoint() const { return ep_; }

 private:
  enum class Protocol { kJSON, kQuery, kREST };
  Caller(Config cfg, ServiceInfo svc, endpoints::Endpoint ep)
      : cfg_(std::move(cfg)), svc_(std::move(svc)), ep_(std::move(ep)) {}
  // One request of any kind: for kREST, rest names it and body is empty.
  Result<RestResponse> Call(const Context& ctx, std::string_view operation, Protocol kind,
                            const RestRequest* rest, const std::string& body, bool anonymous) const;
  Error Attempt(const Context& ctx, std::string_view operation, Protocol kind,
                const RestRequest* rest, const std::string& body, bool anonymous,
                RestResponse* out) const;

  Config cfg_;
  ServiceInfo svc_;
  endpoints::Endpoint ep_;
  std::string user_agent_;
  std::shared_ptr<sigv4::Signer> signer_ = std::make_shared<sigv4::Signer>();
};

// The most bytes of an error answer that are read: its code and message come first, and the
// message is cut to a few KiB (CutText) anyway.
inline constexpr int64_t kErrorBodyLimit = int64_t{64} << 10;

// Decoders of error answers, exposed for tests. The message is cut to a few KiB, marked as cut.
// The body may be cut short (kErrorBodyLimit): what it holds up to there is used.
APIError DecodeJSONError(int status, const HttpHeader& header, std::string_view body);
APIError DecodeXMLError(int status, const HttpHeader& header, std::string_view body);

// Form encoding of one query-protocol value (space as %20, strict unreserved set).
std::string FormEscape(std::string_view s);

}  // namespace tv::aws::protocol
