/*
 * Sends AWS operations over HTTP, retries the failures worth retrying and turns error answers into
 * APIError values. The public call methods all go through Call, which runs the retry loop, and
 * Attempt, which builds, signs, sends and reads one request. Attempt marks an error with
 * RetryablePayload, and Call decides from that mark, the attempt count and an optional rule in the
 * context whether to go on. The decoders give both services' error shapes the same fields, so the
 * retry decision does not depend on the protocol.
 */
#include "aws/protocol/protocol.h"

#include <algorithm>
#include <random>
#include <utility>

#include "absl/strings/str_cat.h"
#include "aws/config/config.h"
#include "core/json_read.h"
#include "core/text.h"
#include "pugixml.hpp"
#include "sdk/backend/httpclient/middlewares.h"
#include "sdk/backend/httpclient/transport.h"
#include "sdk/errorsource/errorsource.h"
#include "sdk/log/log.h"

namespace tv::aws::protocol {
namespace {

// A retryable condition of one attempt.
struct RetryablePayload {};

// The colon is handled first because the URL after it could itself contain a "#", which the second
// step would otherwise find.
std::string AfterHash(std::string code) {
  // "aws.protocoltests#FooError:http://internal..." -> "FooError"
  if (size_t c = code.find(':'); c != std::string::npos) code.resize(c);
  if (size_t h = code.rfind('#'); h != std::string::npos) code = code.substr(h + 1);
  return code;
}

// These codes are retried whatever HTTP status they come with, so a timeout reported as a 400 is
// retried too.
bool IsTransientCode(std::string_view code) {
  return code == "RequestTimeout" || code == "RequestTimeoutException" || code == "InternalError" ||
         code == "InternalFailure" || code == "ServiceUnavailable";
}

// A random part of min(max_backoff, base * 2^doublings).
absl::Duration Backoff(const Config& cfg, absl::Duration base, absl::Duration max_backoff,
                       int doublings) {
  // With a base of 100 ms, a maximum of 1 s and 5 doublings, the cap goes 200, 400, 800, 1600 ms,
  // the loop stops, and the minimum brings it to 1 s. Stopping there keeps a high attempt count
  // from adding rounds.
  absl::Duration cap = base;
  for (int i = 0; i < doublings && cap < max_backoff; ++i) cap *= 2;
  cap = std::min(cap, max_backoff);
  if (cfg.RetryJitter) return cap * std::clamp(cfg.RetryJitter(), 0.0, 1.0);
  // The generator is not safe to share between threads, and a Caller may be used by several at
  // once, so each thread has its own.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_real_distribution<double> jitter(0.0, 1.0);
  return cap * jitter(rng);
}

// The setter and the reader of the rule share this one key. It is never destroyed, so it stays
// valid during program exit.
const ContextKey<RetryUntilDone>& RetryUntilDoneKey() {
  static const auto* k = new ContextKey<RetryUntilDone>();
  return *k;
}

// "context, cause" with the cause kept reachable.
Error Chain(const Error& cause, const std::string& context) {
  return Error::WithCauses(absl::StrCat(context, ", ", cause.Text()), {cause});
}

std::string ResponseRequestID(const HttpHeader& h) {
  std::string id = h.Get("X-Amzn-Requestid");
  if (id.empty()) id = h.Get("X-Amz-Request-Id");
  return id;
}

}  // namespace

// A transport failure holds no APIError and so matches no code.
bool IsErrorCode(const Error& err, std::string_view code) {
  const APIError* e = AsAPIError(err);
  return e && e->Code == code;
}

bool IsThrottleCode(std::string_view code) {
  static const char* const kCodes[] = {"Throttling",
                                       "ThrottlingException",
                                       "ThrottledException",
                                       "RequestThrottledException",
                                       "TooManyRequestsException",
                                       "ProvisionedThroughputExceededException",
                                       "TransactionInProgressException",
                                       "RequestLimitExceeded",
                                       "BandwidthLimitExceeded",
                                       "LimitExceededException",
                                       "RequestThrottled",
                                       "SlowDown",
                                       "PriorRequestNotComplete",
                                       "EC2ThrottledException"};
  for (const char* c : kCodes) {
    if (code == c) return true;
  }
  return false;
}

Context WithRetryUntilDone(const Context& ctx, RetryUntilDone rule) {
  return ctx.WithValue(RetryUntilDoneKey(), std::move(rule));
}

std::string FormEscape(std::string_view s) { return sigv4::URIEncode(s, false); }

namespace {

// At most max bytes of body (an error answer's: what follows is of no use), then closes it.
Result<std::string> ReadBodyPrefix(httpclient::Body& body, int64_t max) {
  // Reaching max is a success here, unlike with ReadBodyAtMost, where a longer body is an error.
  // The last read asks only for what is left, so a 64 KiB limit takes at most four full buffers of
  // 16 KiB and is never exceeded.
  std::string out;
  char buf[16384];
  while (static_cast<int64_t>(out.size()) < max) {
    const size_t want = std::min(sizeof buf, static_cast<size_t>(max) - out.size());
    auto n = body.Read(buf, want);
    if (!n.ok()) {
      body.Close();
      return n.error();
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  body.Close();
  return out;
}

}  // namespace

// The header names the error type if it is present, and the body is searched only without it. A
// body that is no JSON object, such as a page from a proxy or a text cut short, still yields an
// error with the status and request id.
APIError DecodeJSONError(int status, const HttpHeader& header, std::string_view body) {
  APIError e;
  e.StatusCode = status;
  e.RequestID = ResponseRequestID(header);
  std::string type = header.Get("X-Amzn-Errortype");
  simdjson::dom::parser parser;
  auto doc = json::Parse(parser, body);
  if (doc.ok() && doc->is_object()) {
    simdjson::dom::object obj = doc->get_object().value_unsafe();
    if (type.empty()) {
      for (const char* key : {"__type", "code", "Code"}) {
        auto v = obj[key];
        // A key whose value is not a string is passed over and the next spelling is tried, so a
        // numeric "code" does not block "Code".
        if (!v.error() && v.is_string()) {
          type = std::string(v.get_string().value_unsafe());
          break;
        }
      }
    }
    for (const char* key : {"message", "Message", "errorMessage"}) {
      auto v = obj[key];
      if (!v.error() && v.is_string()) {
        e.Message = std::string(v.get_string().value_unsafe());
        break;
      }
    }
  }
  e.Code = AfterHash(type);
  e.Code = CutText(e.Code, 256);
  e.Message = CutText(e.Message);
  // The fallbacks come last, so callers can rely on a code and a message that are not empty.
  if (e.Code.empty()) e.Code = "UnknownError";
  if (e.Message.empty()) e.Message = "UnknownError";
  return e;
}

// Handles two shapes: an Error element inside an outer element, as STS sends it, and Error as the
// root itself, as S3 sends it.
APIError DecodeXMLError(int status, const HttpHeader& header, std::string_view body) {
  APIError e;
  e.StatusCode = status;
  e.RequestID = ResponseRequestID(header);
  pugi::xml_document doc;
  // A body cut short (kErrorBodyLimit) fails to parse at its end; the part before is kept.
  doc.load_buffer(body.data(), body.size());
  {
    // A null pugixml node returns null children and empty text, so an empty document needs no
    // check of its own and ends in the fallbacks.
    pugi::xml_node root = doc.first_child();
    pugi::xml_node err = root.child("Error");
    if (!err) err = root;
    e.Code = err.child_value("Code");
    e.Message = err.child_value("Message");
    e.Region = err.child_value("Region");
    // RequestId is read from the root, since in the nested shape it sits beside Error and not
    // inside it. The header's id wins.
    if (e.RequestID.empty()) e.RequestID = root.child_value("RequestId");
  }
  if (std::string region = header.Get("X-Amz-Bucket-Region"); !region.empty()) e.Region = region;
  e.Code = CutText(e.Code, 256);
  e.Message = CutText(e.Message);
  e.Region = CutText(e.Region, 64);
  e.RequestID = CutText(e.RequestID, 256);
  // A 301 may come without a body, as for a HEAD request, and would otherwise lose its meaning.
  if (e.Code.empty()) e.Code = status == 301 ? "PermanentRedirect" : "UnknownError";
  if (e.Message.empty()) e.Message = "UnknownError";
  return e;
}

// Resolves the endpoint first, then fills the gaps in a copy of the configuration, so the caller's
// own object stays unchanged and the other methods can rely on a client, a clock and at least one
// attempt.
Result<std::shared_ptr<Caller>> Caller::New(const Config& cfg, ServiceInfo svc) {
  // The parameters are given by position, so the order of the fields in endpoints::Params matters
  // here.
  auto ep =
      endpoints::Resolve(svc.SigningName, {cfg.Region, cfg.UseFIPSEndpoint, cfg.BaseEndpoint});
  if (!ep.ok()) return ep.error();
  Config c = cfg;
  if (!c.HTTPClient) {
    auto client = httpclient::New();
    if (!client.ok()) return Wrap(client.error(), "create AWS HTTP client");
    c.HTTPClient = client.value();
  }
  if (!c.Now) c.Now = [] { return absl::Now(); };
  if (c.Retry.MaxAttempts < 1) c.Retry.MaxAttempts = 1;
  // The constructor is private, so make_shared cannot be used. The service info may be moved only
  // now, after its signing name was used above.
  std::shared_ptr<Caller> caller(new Caller(std::move(c), std::move(svc), std::move(ep.value())));
  caller->user_agent_ = UserAgentHeader(caller->cfg_);
  return caller;
}

int64_t ResponseBodyLimit(const Context& ctx) {
  return httpclient::ResponseLimit(ctx, kDefaultResponseBodyLimit);
}

Result<std::string> Caller::CallJSON(const Context& ctx, std::string_view operation,
                                     std::string body) const {
  auto resp = Call(ctx, operation, Protocol::kJSON, nullptr, body, false);
  if (!resp.ok()) return resp.error();
  return std::move(resp->body);
}

Result<std::string> Caller::CallQuery(const Context& ctx, std::string_view operation,
                                      std::string body, bool anonymous) const {
  auto resp = Call(ctx, operation, Protocol::kQuery, nullptr, body, anonymous);
  if (!resp.ok()) return resp.error();
  return std::move(resp->body);
}

Result<RestResponse> Caller::CallREST(const Context& ctx, std::string_view operation,
                                      const RestRequest& req) const {
  return Call(ctx, operation, Protocol::kREST, &req, "", false);
}

// Performs one exchange and writes out only on success. An error without RetryablePayload makes
// Call give up at once, as for missing credentials or a failed signature.
Error Caller::Attempt(const Context& ctx, std::string_view operation, Protocol kind,
                      const RestRequest* rest, const std::string& body, bool anonymous,
                      RestResponse* out) const {
  httpclient::Request req;
  req.ctx = ctx;
  if (kind == Protocol::kREST) {
    req.method = rest->method;
    req.url = rest->url;
    req.header = rest->header;
    // This must equal the hash that SignHTTP gets below, which holds because a REST request has no
    // body. Being set after the copy, it replaces a value from the caller's headers.
    req.header.Set("X-Amz-Content-Sha256", std::string(sigv4::kEmptyPayloadHash));
  } else {
    req.method = "POST";
    req.url = ep_.URL + "/";
    req.body = body;
  }
  if (kind == Protocol::kJSON) {
    req.header.Set("Content-Type", "application/x-amz-json-1.1");
    req.header.Set("X-Amz-Target", absl::StrCat(svc_.TargetPrefix, ".", std::string(operation)));
  } else if (kind == Protocol::kQuery) {
    req.header.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  }
  req.header.Set("User-Agent", user_agent_);
  if (!anonymous) {
    if (!cfg_.Credentials) return Error::New("failed to sign request: no credentials provider");
    // Credentials and the clock are asked again for each attempt, so a retry after a long wait
    // carries a fresh signature.
    auto creds = cfg_.Credentials->Retrieve(ctx);
    if (!creds.ok()) {
      return Wrap(creds.error(), "failed to sign request: failed to retrieve credentials");
    }
    // Signing follows the last header change, so that the signature is computed over the request
    // as it will be sent. S3 signs the path exactly as sent, and normalizing it could break keys
    // with unusual characters.
    Error e = signer_->SignHTTP(
        {creds->AccessKeyID, creds->SecretAccessKey, creds->SessionToken}, req,
        sigv4::HashHex(req.body), ep_.SigningName, ep_.SigningRegion, cfg_.Now(),
        kind == Protocol::kREST ? sigv4::PathForm::kAsSent : sigv4::PathForm::kNormalized);
    if (e) return Wrap(e, "failed to sign request");
  }
  auto resp = cfg_.HTTPClient->Do(std::move(req));
  if (!resp.ok()) {
    Error e = Wrap(resp.error(), "https request failed");
    // A request with a head time-out of its own is tried once: its time is what it may cost.
    if (!ctx.Done() && httpclient::HeadTimeoutFromContext(ctx) <= absl::ZeroDuration()) {
      e = e.WithPayload(RetryablePayload{});
    }
    return e;
  }
  const int status = resp.value()->status;
  const bool success = status >= 200 && status < 300;
  int64_t limit = ResponseBodyLimit(ctx);
  // The request's own maximum can only lower the limit: with 256 MiB allowed, a max_body of 1 MiB
  // gives 1 MiB. A limit below 1 does not count as smaller, so max_body replaces it.
  if (success && rest != nullptr && rest->max_body > 0 && (limit < 1 || rest->max_body < limit)) {
    limit = rest->max_body;
  }
  // A success must be complete, so too long a body is an error. An error answer is still useful
  // when cut.
  auto text = success ? httpclient::ReadBodyAtMost(**resp, limit)
                      : ReadBodyPrefix(*resp.value()->body, kErrorBodyLimit);
  if (!text.ok()) {
    Error e = Wrap(text.error(), "failed to read response body");
    // An oversized answer would come back just as large: fail at once, as the service's fault.
    if (Is(text.error(), httpclient::ErrResponseBodyTooLarge())) return backend::DownstreamError(e);
    if (!ctx.Done()) e = e.WithPayload(RetryablePayload{});
    return e;
  }
  if (success) {
    out->status = status;
    out->header = std::move(resp.value()->header);
    out->body = std::move(text.value());
    if (out->body.empty() && kind == Protocol::kJSON) out->body = "{}";
    return Error();
  }
  APIError api = kind == Protocol::kJSON ? DecodeJSONError(status, resp.value()->header, *text)
                                         : DecodeXMLError(status, resp.value()->header, *text);
  Error e = Errorf("https response error StatusCode: %d, RequestID: %s, %s: %s", status,
                   api.RequestID, api.Code, api.Message);
  // The decision is taken before the error details are moved into the payload below.
  bool retry = status == 500 || status == 502 || status == 503 || status == 504 || status == 429 ||
               IsThrottleCode(api.Code) || IsTransientCode(api.Code);
  e = e.WithPayload(std::move(api));
  if (retry) e = e.WithPayload(RetryablePayload{});
  return e;
}

// Runs Attempt until it succeeds, fails for good or uses up its attempts. Waiting comes at the top
// of the next round, so no delay follows the final failure. The variable last holds the most
// recent failure that came before the context ended.
Result<RestResponse> Caller::Call(const Context& ctx, std::string_view operation, Protocol kind,
                                  const RestRequest* rest, const std::string& body,
                                  bool anonymous) const {
  const std::string prefix =
      absl::StrCat("operation error ", svc_.ServiceID, ": ", std::string(operation));
  const RetryUntilDone* until = ctx.Value(RetryUntilDoneKey());
  // The context may be shared by several operations, so a rule for another one is ignored.
  if (until && until->Operation != operation) until = nullptr;
  const int max = cfg_.Retry.MaxAttempts;
  // The context ended after an attempt failed: both are causes.
  auto ended = [&](const Error& last) {
    return Chain(
        Error::WithCauses(absl::StrCat(ctx.Err().Text(), ": ", last.Text()), {ctx.Err(), last}),
        prefix);
  };
  Error last;
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) {
      // The rule starts at its base delay, while ordinary retries are already doubled once: with a
      // base of 100 ms, the first retry waits up to 100 ms under the rule and up to 200 ms
      // otherwise.
      const bool waiting_out = until && IsErrorCode(last, until->Code);
      const absl::Duration d =
          waiting_out ? Backoff(cfg_, until->BaseDelay, until->MaxBackoff, attempt - 1)
                      : Backoff(cfg_, cfg_.Retry.BaseDelay, cfg_.Retry.MaxBackoff, attempt);
      log::DefaultLogger()->Debug("retrying AWS request", "service", svc_.ServiceID, "operation",
                                  std::string(operation), "attempt", attempt + 1, "error",
                                  last.Text());
      const bool slept =
          cfg_.RetrySleep ? cfg_.RetrySleep(ctx, d) : ctx.SleepFor(absl::ToChronoNanoseconds(d));
      // The context may have ended even if the sleep ran its full time, so both are checked before
      // another request is sent.
      if (!slept || ctx.Done()) return ended(last);
    }
    // This catches a context that was done before the first attempt, when no earlier failure
    // exists to report.
    if (ctx.Done()) return Chain(ctx.Err(), prefix);
    RestResponse out;
    Error err = Attempt(ctx, operation, kind, rest, body, anonymous, &out);
    if (!err) return out;
    // An attempt cut off by the context says little, so the earlier failure is reported. A
    // throttled call that times out on its second try still shows the throttling.
    if (last && ctx.Done()) return ended(last);
    last = err;
    if (!last.PayloadHere<RetryablePayload>()) return Chain(last, prefix);
    // This comes before the attempt limit, so the rule can outlast it. The waits still count: with
    // a maximum of 3, a plain 503 after five of them ends the loop, since 5 + 1 >= 3.
    if (until && IsErrorCode(last, until->Code)) continue;
    if (attempt + 1 >= max) break;
  }
  // With a single attempt allowed nothing was retried, so the text about the limit is left out.
  if (max > 1) {
    return Chain(Chain(last, absl::StrCat("exceeded maximum number of attempts, ", max)), prefix);
  }
  return Chain(last, prefix);
}

}  // namespace tv::aws::protocol
