/*
 * Implements the behaviour behind the request and response types: header access, status guessing,
 * stream sending, dispatch to optional handlers and values carried in a call's context. The two
 * header forms, a flat string map and a map of value lists, are both rebuilt into an HttpHeader
 * for reading, while setting and deleting work on the stored map itself. Handlers forwards an
 * operation to the handler of its kind and passes that handler's error back unchanged. Tenant and
 * plugin context travel through Context under keys shared by the storing and reading functions.
 */
#include "sdk/backend/backend.h"

#include <cerrno>

#include "sdk/data/frame_json.h"
#include "simdjson.h"

namespace tv::backend {

namespace {
// The shared error is allocated once and never destroyed, so the returned reference stays valid
// even while the process shuts down.
const Error& NotImplemented() {
  static const Error* e = new Error(Error::New("not implemented"));
  return *e;
}
}  // namespace

// The name keeps its spelling in the key, so "X-Foo" and "x-foo" become two entries; setting the
// same spelling again replaces the value.
void SetHTTPHeader(HeaderMap* headers, std::string_view name, std::string value) {
  (*headers)["http_" + std::string(name)] = std::move(value);
}

// Keys that are neither one of the three known names nor prefixed are dropped. "http_X-Foo" comes
// out as X-Foo, while a bare "X-Foo" is left out.
HttpHeader GetHTTPHeaders(const HeaderMap& headers) {
  HttpHeader out;
  for (const auto& [k, v] : headers) {
    std::string canonical = CanonicalHeaderKey(k);
    if (canonical == "Authorization" || canonical == "X-Id-Token" || canonical == "Cookie") {
      out.Add(canonical, v);
    } else if (k.rfind("http_", 0) == 0) {
      // The prefix test is case-sensitive and runs on the raw key; 5 is the length of "http_".
      out.Add(std::string_view(k).substr(5), v);
    }
  }
  return out;
}

std::string GetHTTPHeader(const HeaderMap& headers, std::string_view name) {
  return GetHTTPHeaders(headers).Get(name);
}

// Compares canonical forms of both the plain and the prefixed name, so the caller need not know
// which form or spelling was stored.
void DeleteHTTPHeader(HeaderMap* headers, std::string_view name) {
  std::string canonical = CanonicalHeaderKey(name);
  std::string prefixed = CanonicalHeaderKey("http_" + std::string(name));
  for (auto it = headers->begin(); it != headers->end(); ++it) {
    std::string k = CanonicalHeaderKey(it->first);
    if (k == canonical || k == prefixed) {
      // Erasing invalidates the iterator, so the loop must end here.
      headers->erase(it);
      return;
    }
  }
}

// Replaces the whole value list stored under this exact spelling, rather than appending to it.
void CallResourceRequest::SetHTTPHeader(std::string_view name, std::string value) {
  Headers[std::string(name)] = {std::move(value)};
}

HttpHeader CallResourceRequest::GetHTTPHeaders() const {
  HttpHeader out;
  for (const auto& [k, values] : Headers) {
    // A key with several values yields one Add per value, in list order; a key with an empty list
    // adds nothing.
    for (const auto& v : values) out.Add(k, v);
  }
  return out;
}

std::string CallResourceRequest::GetHTTPHeader(std::string_view name) const {
  return GetHTTPHeaders().Get(name);
}

void CallResourceRequest::DeleteHTTPHeader(std::string_view name) {
  std::string canonical = CanonicalHeaderKey(name);
  for (auto it = Headers.begin(); it != Headers.end(); ++it) {
    if (CanonicalHeaderKey(it->first) == canonical) {
      Headers.erase(it);
      return;
    }
  }
}

// An unset status of 0 therefore reads like a 500.
std::string Status::String() const {
  std::string_view text = HTTPStatusText(v_);
  return std::string(text.empty() ? HTTPStatusText(500) : text);
}

namespace {

// Judges one level of an error, with 500 meaning no guess. The timeout and permission checks look
// at this level alone, but the refused-connection check searches the chain below it as well.
Status GuessErrorStatus(const Error& level) {
  if (level.PayloadHere<TimeoutPayload>() != nullptr) return 504;
  if (level.PayloadHere<PermissionPayload>() != nullptr) return 401;
  const SysErrnoPayload* p = level.PayloadHere<SysErrnoPayload>();
  if (p != nullptr && (p->err == EACCES || p->err == EPERM)) return 401;
  bool refused = AnyInChain(level, [](const Error& e) {
    const SysErrnoPayload* s = e.PayloadHere<SysErrnoPayload>();
    return s != nullptr && s->err == ECONNREFUSED;
  });
  if (refused) return 502;
  return 500;
}

}  // namespace

// Walks from the outermost error inwards and takes the first guess other than 500. A plain wrapper
// around a timeout gives 500 at the first level and 504 at the second. Because refusal is searched
// through the chain, a plain wrapper over a timeout that itself wraps ECONNREFUSED gives 502. A
// null error skips the loop and gives 500.
Status StatusFromError(const Error& err) {
  Error level = err;
  while (level) {
    Status s = GuessErrorStatus(level);
    if (s.value() != 500) return s;
    // Only single-cause wrappings are unwrapped level by level.
    if (level.Causes().size() != 1) break;
    level = level.Causes().front();
  }
  return 500;
}

Error WithErrorStatus(const Error& err, Status status) {
  return err.WithPayload(ErrorStatusPayload{status.value()});
}

// The default status of 0 lets callers tell "none requested" from a real code.
Status ErrorStatus(const Error& err) {
  const ErrorStatusPayload* p = As<ErrorStatusPayload>(err);
  return p ? Status(p->code) : Status();
}

DataResponse ErrorResponseWithErrorSource(const tv::Error& err) {
  DataResponse r;
  r.Error = err;
  r.Status = 0;
  if (const backend::ErrorSource* s = SourceOf(err)) r.ErrorSource = *s;
  return r;
}

// Takes a plain int because results may hold values outside the enum; 7 comes back as "7".
std::string HealthStatusText(int status) {
  switch (status) {
    case 0: return "UNKNOWN";
    case 1: return "OK";
    case 2: return "ERROR";
    default: return std::to_string(status);
  }
}

// The parse serves purely as a check: the original bytes are sent, with their whitespace and key
// order intact. The parser is local, so concurrent calls share no parse state.
Error StreamSender::SendJSON(const std::string& bytes) {
  simdjson::dom::parser p;
  simdjson::dom::element e;
  if (p.parse(bytes).get(e) != simdjson::SUCCESS) return Error::New("invalid JSON data");
  return send_(StreamPacket{bytes});
}

// If the conversion fails, its error is returned and nothing is sent.
Error StreamSender::SendFrame(const data::Frame& frame, data::FrameInclude include) {
  auto j = data::FrameToJSON(frame, include);
  if (!j.ok()) return j.error();
  return send_(StreamPacket{std::move(j).value()});
}

// The bytes go out without a format check, unlike in SendJSON.
Error StreamSender::SendBytes(const std::string& bytes) { return send_(StreamPacket{bytes}); }

// Inside Handlers, the name CallResourceHandler means the member pointer, which hides the
// interface class of the same name.
Error Handlers::CallResource(const Context& ctx, const CallResourceRequest& req,
                             const CallResourceResponseSender& sender) {
  if (!CallResourceHandler) return NotImplemented();
  return CallResourceHandler->CallResource(ctx, req, sender);
}

Error Handlers::CheckHealth(const Context& ctx, const CheckHealthRequest& req,
                            std::shared_ptr<CheckHealthResult>* result) {
  // Without a handler the out-parameter is left untouched, so callers must look at the error
  // first.
  if (!CheckHealthHandler) return NotImplemented();
  return CheckHealthHandler->CheckHealth(ctx, req, result);
}

Error Handlers::CollectMetrics(const Context& ctx, const CollectMetricsRequest& req,
                               std::shared_ptr<CollectMetricsResult>* result) {
  if (!CollectMetricsHandler) return NotImplemented();
  return CollectMetricsHandler->CollectMetrics(ctx, req, result);
}

Error Handlers::ConvertObjects(const Context& ctx, const ConversionRequest& req,
                               std::shared_ptr<ConversionResponse>* resp) {
  if (!ConversionHandler) return NotImplemented();
  return ConversionHandler->ConvertObjects(ctx, req, resp);
}

// One AdmissionHandler serves both mutation and validation, so the two are available or missing
// together.
Error Handlers::MutateAdmission(const Context& ctx, const AdmissionRequest& req,
                                std::shared_ptr<MutationResponse>* resp) {
  if (!AdmissionHandler) return NotImplemented();
  return AdmissionHandler->MutateAdmission(ctx, req, resp);
}

Error Handlers::ValidateAdmission(const Context& ctx, const AdmissionRequest& req,
                                  std::shared_ptr<ValidationResponse>* resp) {
  if (!AdmissionHandler) return NotImplemented();
  return AdmissionHandler->ValidateAdmission(ctx, req, resp);
}

// Publishing, running and subscribing share the single StreamHandler.
Error Handlers::PublishStream(const Context& ctx, const PublishStreamRequest& req,
                              std::shared_ptr<PublishStreamResponse>* resp) {
  if (!StreamHandler) return NotImplemented();
  return StreamHandler->PublishStream(ctx, req, resp);
}

Error Handlers::QueryChunkedData(const Context& ctx, const QueryChunkedDataRequest& req,
                                 ChunkedDataWriter& w) {
  if (!QueryChunkedDataHandler) return NotImplemented();
  return QueryChunkedDataHandler->QueryChunkedData(ctx, req, w);
}

Error Handlers::QueryData(const Context& ctx, const QueryDataRequest& req,
                          std::shared_ptr<QueryDataResponse>* resp) {
  if (!QueryDataHandler) return NotImplemented();
  return QueryDataHandler->QueryData(ctx, req, resp);
}

Error Handlers::RunStream(const Context& ctx, const RunStreamRequest& req, StreamSender& sender) {
  if (!StreamHandler) return NotImplemented();
  return StreamHandler->RunStream(ctx, req, sender);
}

Error Handlers::SubscribeStream(const Context& ctx, const SubscribeStreamRequest& req,
                                std::shared_ptr<SubscribeStreamResponse>* resp) {
  if (!StreamHandler) return NotImplemented();
  return StreamHandler->SubscribeStream(ctx, req, resp);
}

namespace {
// WithTenantID and TenantIDFromContext must use this same key object to find each other's value.
const ContextKey<std::string>& TenantKey() {
  static const auto* k = new ContextKey<std::string>();
  return *k;
}
}  // namespace

Context WithTenantID(const Context& ctx, const std::string& tenant_id) {
  return ctx.WithValue(TenantKey(), tenant_id);
}

// A call without a tenant and one with an empty tenant ID look the same to the caller.
std::string TenantIDFromContext(const Context& ctx) {
  const std::string* t = ctx.Value(TenantKey());
  return t ? *t : std::string();
}

// Visible outside this namespace's helpers because config::FromContext looks the value up
// directly, which lets it tell a missing plugin context from an empty one.
const ContextKey<PluginContext>& PluginContextKey() {
  static const auto* k = new ContextKey<PluginContext>();
  return *k;
}

// Returns a copy, or a default-constructed context when none is stored.
PluginContext PluginConfigFromContext(const Context& ctx) {
  const PluginContext* pc = ctx.Value(PluginContextKey());
  return pc ? *pc : PluginContext{};
}

Context WithPluginContext(const Context& ctx, const PluginContext& pc) {
  return ctx.WithValue(PluginContextKey(), pc);
}

}  // namespace tv::backend
