// Starts the local fake AWS endpoint (fake_aws.py, Debian Python with botocore) on loopback and
// talks to its control interface. The process is stopped when the object is destroyed.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tv::aws::testing {

// One request as the fake received it. Members the log lacks stay empty.
struct ReceivedRequest {
  std::string target;     // "AmazonAthena.GetQueryResults" (JSON protocol)
  std::string operation;  // "GetQueryResults": the target after its dot; S3: "GetObject"
  std::string action;     // "AssumeRole" (query protocol)
  std::string path, method, body;
  std::string signature;        // "ok" when botocore verified it
  std::string validation;       // botocore's service-model report joined, empty when valid
  std::string region, service;  // of the signature's credential scope
  double time_ms = 0;           // when it arrived, on a monotonic clock of the fake
  // S3 requests: the bucket, the decoded key and the Range header (unset when none was sent).
  std::string bucket, key;
  std::optional<std::string> range;
  std::map<std::string, std::string> params;  // the decoded parameters that are texts
  std::map<std::string, std::string> headers;

  // The body's member at a JSON pointer ("/QueryExecutionContext/Database") when it is a string.
  std::optional<std::string> Str(std::string_view pointer) const;
  // True when the body has a member at the pointer (of any type).
  bool Has(std::string_view pointer) const;
  // The member as JSON text ("" when absent).
  std::string Raw(std::string_view pointer) const;
};

class FakeAWS {
 public:
  // python: the interpreter (/usr/bin/python3); script: the path of fake_aws.py.
  static Result<std::unique_ptr<FakeAWS>> Start(const std::string& python,
                                                const std::string& script);
  ~FakeAWS();

  // "http://127.0.0.1:<port>"
  const std::string& URL() const { return url_; }
  // Replaces the script (JSON text) and clears the request log.
  Error SetScript(const std::string& json);
  // The request log as JSON text.
  Result<std::string> Requests();
  // The request log, parsed.
  Result<std::vector<ReceivedRequest>> ReceivedRequests();

 private:
  FakeAWS() = default;
  pid_t pid_ = -1;
  std::string url_;
};

}  // namespace tv::aws::testing
