#include "tools/athena-local/service.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <variant>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "tools/athena-local/operations.h"
#include "tools/athena-local/strings.h"

namespace tv::athenalocal {

std::string HttpRequest::Header(std::string_view name) const {
  std::string out;
  bool first = true;
  for (const auto& [k, v] : headers) {
    if (!IEq(k, name)) continue;
    if (!first) out.push_back(',');
    out += v;
    first = false;
  }
  return out;
}

bool HttpRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEq(k, name)) return true;
  }
  return false;
}

std::optional<HttpResponse> Service::Verify(const HttpRequest& req) {
  const std::string auth = req.Header("Authorization");
  if (auth.empty())
    return ErrorResponse(400, "MissingAuthenticationTokenException",
                         "Missing Authentication Token");
  auto incomplete = [](std::string_view why) {
    return ErrorResponse(400, "IncompleteSignatureException", why);
  };
  constexpr std::string_view kAlgo = "AWS4-HMAC-SHA256 ";
  if (!std::string_view(auth).starts_with(kAlgo)) {
    return incomplete("Authorization header requires the AWS4-HMAC-SHA256 algorithm.");
  }
  std::string credential, signed_headers, signature;
  for (absl::string_view apart :
       absl::StrSplit(AbslView(std::string_view(auth).substr(kAlgo.size())), ',')) {
    absl::string_view stripped = absl::StripAsciiWhitespace(apart);
    std::string_view part(stripped.data(), stripped.size());
    if (ConsumePrefix(&part, "Credential=")) credential = std::string(part);
    if (ConsumePrefix(&part, "SignedHeaders=")) signed_headers = std::string(part);
    if (ConsumePrefix(&part, "Signature=")) signature = std::string(part);
  }
  std::vector<std::string> scope = absl::StrSplit(credential, '/');
  if (scope.size() != 5 || signed_headers.empty() || signature.empty() ||
      scope[4] != "aws4_request") {
    return incomplete(
        "Authorization header requires 'Credential', 'SignedHeaders' and 'Signature' parameters.");
  }
  if (scope[0] != keys_.access_key) {
    return ErrorResponse(400, "UnrecognizedClientException",
                         "The security token included in the request is invalid.");
  }
  if (scope[3] != "athena") {
    return ErrorResponse(400, "InvalidSignatureException",
                         "Credential should be scoped to correct service: 'athena'.");
  }
  std::string stamp = req.Header("X-Amz-Date");
  absl::Time t;
  int y, mo, d, h, mi, sec;
  char zone = 0;
  if (stamp.size() != 16 ||
      std::sscanf(stamp.c_str(), "%4d%2d%2dT%2d%2d%2d%c", &y, &mo, &d, &h, &mi, &sec, &zone) != 7 ||
      zone != 'Z' || absl::ConvertDateTime(y, mo, d, h, mi, sec, absl::UTCTimeZone()).normalized) {
    return incomplete(
        "Authorization header requires existence of either a 'X-Amz-Date' or a 'Date' header.");
  }
  t = absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, sec), absl::UTCTimeZone());
  if (stamp.substr(0, 8) != scope[1]) {
    return ErrorResponse(
        400, "InvalidSignatureException",
        "Date in Credential scope does not match YYYYMMDD from ISO-8601 version of date from HTTP");
  }
  absl::Time now = absl::Now();
  if (absl::AbsDuration(now - t) > absl::Minutes(15)) {
    return ErrorResponse(
        400, "InvalidSignatureException",
        Cat("Signature expired: ", stamp, " is now earlier than ",
            absl::FormatTime("%Y%m%dT%H%M%SZ", now - absl::Minutes(15), absl::UTCTimeZone()), " (",
            absl::FormatTime("%Y%m%dT%H%M%SZ", now, absl::UTCTimeZone()), " - 15 min.)"));
  }
  std::vector<std::string> names = absl::StrSplit(signed_headers, ';');
  if (std::find(names.begin(), names.end(), "host") == names.end()) {
    return ErrorResponse(400, "InvalidSignatureException", "'Host' must be a signed header.");
  }
  if (req.HasHeader("X-Amz-Security-Token")) {
    return ErrorResponse(400, "UnrecognizedClientException",
                         "The security token included in the request is invalid.");
  }
  // Sign the same request again with our secret: the signed headers as received.
  httpclient::Request copy;
  copy.method = req.method;
  copy.url = Cat("http://", req.Header("Host"), req.path.empty() ? "/" : req.path,
                 req.query.empty() ? "" : "?", req.query);
  for (const std::string& n : names) {
    if (n == "host" || n == "authorization" || n == "x-amz-date") continue;
    copy.header.Set(n, req.Header(n));
  }
  aws::sigv4::SigningCredentials creds{keys_.access_key, keys_.secret_key, ""};
  std::string hash = aws::sigv4::HashHex(req.body);
  if (Error e = signer_.SignHTTP(creds, copy, hash, scope[3], scope[2], t)) {
    return incomplete(e.Text());
  }
  std::string mine = copy.header.Get("Authorization");
  std::string expected = Cat("SignedHeaders=", signed_headers, ", Signature=", signature);
  size_t at = mine.find("SignedHeaders=");
  std::string_view tail =
      at == std::string::npos ? std::string_view() : std::string_view(mine).substr(at);
  if (tail.size() != expected.size() ||
      CRYPTO_memcmp(tail.data(), expected.data(), expected.size()) != 0) {
    return ErrorResponse(
        400, "InvalidSignatureException",
        "The request signature we calculated does not match the signature you provided. Check "
        "your AWS Secret Access Key and signing method. Consult the service documentation for "
        "details.");
  }
  return std::nullopt;
}

HttpResponse Service::Handle(const HttpRequest& req) {
  // Each connection is served on a thread of its own, so the latency delays only this request.
  if (latency_ > absl::ZeroDuration()) absl::SleepFor(latency_);
  if (req.method != "POST") return ErrorResponse(404, "UnknownOperationException", "");
  if (auto bad = Verify(req)) return *bad;
  std::string target = req.Header("X-Amz-Target");
  std::string_view op = target;
  if (!ConsumePrefix(&op, "AmazonAthena.")) {
    return ErrorResponse(400, "UnknownOperationException", "");
  }
  if (!quotas_.empty() && !quotas_.Admit(op, absl::Now())) {
    return ErrorResponse(400, "ThrottlingException", "Rate exceeded");
  }
  return Dispatch(op, req.body);
}

HttpResponse Service::Dispatch(std::string_view op, std::string_view body) {
  return RunOperation(*engine_, op, body);
}

}  // namespace tv::athenalocal
