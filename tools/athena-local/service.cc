/*
 * Authenticates requests and routes them. Handle applies the latency, sends GET and HEAD to the
 * object front and all else to HandleAthena, which checks the method, the signature, the target
 * header and the rate quota, in that order, before Dispatch runs the operation on the engine.
 * Verify rebuilds the signature from the request as received and the configured secret, then
 * compares it with the one sent; its result is empty when they agree and otherwise holds a fault
 * that the caller turns into its own error format.
 */
#include "tools/athena-local/service.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <variant>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "tools/athena-local/operations.h"
#include "tools/athena-local/strings.h"

namespace tv::athenalocal {

// An absent header and one with an empty value both give an empty string; HasHeader tells them
// apart.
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

namespace {

// The Athena API's answer to a signature that does not hold.
HttpResponse AthenaAuthError(const AuthFailure& f) {
  switch (f.fault) {
    case AuthFault::kMissing:
      return ErrorResponse(400, "MissingAuthenticationTokenException", f.message);
    case AuthFault::kIncomplete:
      return ErrorResponse(400, "IncompleteSignatureException", f.message);
    case AuthFault::kUnknownKey:
    case AuthFault::kToken:
      return ErrorResponse(400, "UnrecognizedClientException", f.message);
    // Takes in the wrong service, the date mismatch, the expired stamp, the unsigned host and the
    // signature mismatch, which share one error type and differ only in their message.
    default:
      return ErrorResponse(400, "InvalidSignatureException", f.message);
  }
}

}  // namespace

// The checks run from parsing to the costlier signing, and the first that fails decides the fault.
// Later steps rely on earlier ones: scope is indexed only after its size is known to be 5, and the
// date is compared only after it has parsed.
std::optional<AuthFailure> Service::Verify(const HttpRequest& req, std::string_view service,
                                           std::string_view payload_hash,
                                           const std::optional<std::string>& s3_path) {
  const std::string auth = req.Header("Authorization");
  if (auth.empty()) return AuthFailure{AuthFault::kMissing, "Missing Authentication Token"};
  auto incomplete = [](std::string why) {
    return AuthFailure{AuthFault::kIncomplete, std::move(why)};
  };
  constexpr std::string_view kAlgo = "AWS4-HMAC-SHA256 ";
  if (!std::string_view(auth).starts_with(kAlgo)) {
    return incomplete("Authorization header requires the AWS4-HMAC-SHA256 algorithm.");
  }
  std::string credential, signed_headers, signature;
  // The parts may come in any order with blanks around them; if one is repeated, the last wins. A
  // missing part stays empty and is caught below.
  for (absl::string_view apart :
       absl::StrSplit(AbslView(std::string_view(auth).substr(kAlgo.size())), ',')) {
    absl::string_view stripped = absl::StripAsciiWhitespace(apart);
    std::string_view part(stripped.data(), stripped.size());
    if (ConsumePrefix(&part, "Credential=")) credential = std::string(part);
    if (ConsumePrefix(&part, "SignedHeaders=")) signed_headers = std::string(part);
    if (ConsumePrefix(&part, "Signature=")) signature = std::string(part);
  }
  // A credential such as KEY/20240131/REGION/athena/aws4_request splits into exactly five pieces.
  // The region, scope[2], is not compared with anything, but it goes into the signing key and the
  // text to sign.
  std::vector<std::string> scope = absl::StrSplit(credential, '/');
  if (scope.size() != 5 || signed_headers.empty() || signature.empty() ||
      scope[4] != "aws4_request") {
    return incomplete(
        "Authorization header requires 'Credential', 'SignedHeaders' and 'Signature' parameters.");
  }
  if (scope[0] != keys_.access_key) {
    return AuthFailure{AuthFault::kUnknownKey,
                       "The security token included in the request is invalid."};
  }
  if (scope[3] != service) {
    return AuthFailure{AuthFault::kWrongService,
                       Cat("Credential should be scoped to correct service: '", service, "'.")};
  }
  std::string stamp = req.Header("X-Amz-Date");
  absl::Time t;
  int y, mo, d, h, mi, sec;
  char zone = 0;
  // The format ends in %c so that the seventh conversion proves a character follows the seconds,
  // which must be Z. ConvertDateTime marks a date it had to adjust as normalized, so
  // 20240230T000000Z is refused rather than read as 1 March.
  if (stamp.size() != 16 ||
      std::sscanf(stamp.c_str(), "%4d%2d%2dT%2d%2d%2d%c", &y, &mo, &d, &h, &mi, &sec, &zone) != 7 ||
      zone != 'Z' || absl::ConvertDateTime(y, mo, d, h, mi, sec, absl::UTCTimeZone()).normalized) {
    return incomplete(
        "Authorization header requires existence of either a 'X-Amz-Date' or a 'Date' header.");
  }
  t = absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, sec), absl::UTCTimeZone());
  if (stamp.substr(0, 8) != scope[1]) {
    return AuthFailure{
        AuthFault::kDateMismatch,
        "Date in Credential scope does not match YYYYMMDD from ISO-8601 version of date from HTTP"};
  }
  absl::Time now = absl::Now();
  // The absolute difference limits the stamp in both directions: one 16 minutes ahead of this
  // clock fails just like one 16 minutes behind.
  if (absl::AbsDuration(now - t) > absl::Minutes(15)) {
    return AuthFailure{
        AuthFault::kExpired,
        Cat("Signature expired: ", stamp, " is now earlier than ",
            absl::FormatTime("%Y%m%dT%H%M%SZ", now - absl::Minutes(15), absl::UTCTimeZone()), " (",
            absl::FormatTime("%Y%m%dT%H%M%SZ", now, absl::UTCTimeZone()), " - 15 min.)")};
  }
  std::vector<std::string> names = absl::StrSplit(signed_headers, ';');
  if (std::find(names.begin(), names.end(), "host") == names.end()) {
    return AuthFailure{AuthFault::kHostUnsigned, "'Host' must be a signed header."};
  }
  if (req.HasHeader("X-Amz-Security-Token")) {
    return AuthFailure{AuthFault::kToken, "The security token included in the request is invalid."};
  }
  // The canonical request of the signed headers as received, signed again with our secret.
  httpclient::Request copy;
  copy.method = req.method;
  // S3 signs its path as sent: the decoded path escaped once, without normalising it.
  const std::string path = s3_path ? aws::sigv4::URIEncode(*s3_path, /*keep_slash=*/true)
                                   : (req.path.empty() ? std::string("/") : req.path);
  copy.url = Cat("http://", req.Header("Host"), path, req.query.empty() ? "" : "?", req.query);
  // Host reaches the signer through the URL, and Authorization carries the signature itself, so
  // neither is copied. Only the headers the client listed are taken, as others may have been added
  // or changed on the way without breaking the signature.
  for (const std::string& n : names) {
    if (n == "host" || n == "authorization") continue;
    copy.header.Set(n, req.Header(n));
  }
  copy.header.Set("X-Amz-Date", stamp);
  auto url = aws::sigv4::SplitURL(copy.url);
  if (!url.ok()) return incomplete(Cat("sign request: ", url.error().Text()));
  std::string mine_signed;
  std::string canonical = aws::sigv4::Signer::CanonicalRequest(
      copy, url->host, payload_hash, &mine_signed,
      s3_path ? aws::sigv4::PathForm::kAsSent : aws::sigv4::PathForm::kNormalized);
  std::string scope_text = Cat(scope[1], "/", scope[2], "/", scope[3], "/aws4_request");
  std::string to_sign =
      Cat("AWS4-HMAC-SHA256\n", stamp, "\n", scope_text, "\n", aws::sigv4::HashHex(canonical));
  std::string mine =
      aws::sigv4::SignatureHex(keys_.secret_key, scope[1], scope[2], scope[3], to_sign);
  // The list of headers signed here must equal the client's, order included. The sizes are
  // compared first because CRYPTO_memcmp reads the same number of bytes from both; its running
  // time does not depend on where they differ.
  if (mine_signed != signed_headers || mine.size() != signature.size() ||
      CRYPTO_memcmp(mine.data(), signature.data(), mine.size()) != 0) {
    return AuthFailure{
        AuthFault::kMismatch,
        "The request signature we calculated does not match the signature you provided. Check "
        "your AWS Secret Access Key and signing method. Consult the service documentation for "
        "details."};
  }
  return std::nullopt;
}

HttpResponse Service::Handle(const HttpRequest& req) {
  // Each connection is served on a thread of its own, so the latency delays only this request.
  if (latency_ > absl::ZeroDuration()) absl::SleepFor(latency_);
  if (req.method == "GET" || req.method == "HEAD") return HandleObject(req);
  HttpResponse out = HandleAthena(req);
  // Only Athena answers get the ID here; those of HandleObject have already been returned.
  if (!req.request_id.empty()) out.headers.emplace_back("x-amzn-RequestId", req.request_id);
  return out;
}

HttpResponse Service::HandleAthena(const HttpRequest& req) {
  if (req.method != "POST") return ErrorResponse(404, "UnknownOperationException", "");
  if (auto bad = Verify(req, "athena", aws::sigv4::HashHex(req.body))) {
    return AthenaAuthError(*bad);
  }
  std::string target = req.Header("X-Amz-Target");
  std::string_view op = target;
  if (!ConsumePrefix(&op, "AmazonAthena.")) {
    return ErrorResponse(400, "UnknownOperationException", "");
  }
  // Stands after the signature check, so a request with a bad signature uses up none of the
  // operation's quota.
  if (!quotas_.empty() && !quotas_.Admit(op, absl::Now())) {
    return ErrorResponse(400, "ThrottlingException", "Rate exceeded");
  }
  return Dispatch(op, req.body);
}

// Applies neither the latency nor the quota; those belong to Handle and HandleAthena.
HttpResponse Service::Dispatch(std::string_view op, std::string_view body) {
  return RunOperation(*engine_, op, body);
}

}  // namespace tv::athenalocal
