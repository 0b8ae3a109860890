// The Athena JSON 1.1 front of athena-local: checks each request's SigV4 signature against the
// configured key pair, reads the operation from X-Amz-Target, keeps the operation's rate quota
// (ThrottlingException "Rate exceeded" beyond it) and answers with the service's response and
// error shapes, each after the configured added latency.
//
// Thread safety: Handle is safe for concurrent use.
#pragma once

#include <map>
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
  // The header value (names compared without regard to case; several values joined by commas).
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string body;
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

class Service {
 public:
  Service(Engine* engine, Keys keys, const Limits& limits = {})
      : engine_(engine), keys_(std::move(keys)), latency_(limits.latency), quotas_(limits.rates) {}

  HttpResponse Handle(const HttpRequest& req);
  // Runs one operation (the part after "AmazonAthena.") on a JSON body, without the signature
  // check.
  HttpResponse Dispatch(std::string_view operation, std::string_view body);

 private:
  // An error response when the request's signature does not hold.
  std::optional<HttpResponse> Verify(const HttpRequest& req);

  Engine* engine_;
  Keys keys_;
  absl::Duration latency_;
  RateQuotas quotas_;
  aws::sigv4::Signer signer_;
};

}  // namespace tv::athenalocal
