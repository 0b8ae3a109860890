#include "sdk/backend/backend.h"

#include <cerrno>

#include "sdk/data/frame_json.h"
#include "simdjson.h"

namespace tv::backend {

namespace {
const Error& NotImplemented() {
  static const Error* e = new Error(Error::New("not implemented"));
  return *e;
}
}  // namespace

void SetHTTPHeader(HeaderMap* headers, std::string_view name, std::string value) {
  (*headers)["http_" + std::string(name)] = std::move(value);
}

HttpHeader GetHTTPHeaders(const HeaderMap& headers) {
  HttpHeader out;
  for (const auto& [k, v] : headers) {
    std::string canonical = CanonicalHeaderKey(k);
    if (canonical == "Authorization" || canonical == "X-Id-Token" || canonical == "Cookie") {
      out.Add(canonical, v);
    } else if (k.rfind("http_", 0) == 0) {
      out.Add(std::string_view(k).substr(5), v);
    }
  }
  return out;
}

std::string GetHTTPHeader(const HeaderMap& headers, std::string_view name) {
  return GetHTTPHeaders(headers).Get(name);
}

void DeleteHTTPHeader(HeaderMap* headers, std::string_view name) {
  std::string canonical = CanonicalHeaderKey(name);
  std::string prefixed = CanonicalHeaderKey("http_" + std::string(name));
  for (auto it = headers->begin(); it != headers->end(); ++it) {
    std::string k = CanonicalHeaderKey(it->first);
    if (k == canonical || k == prefixed) {
      headers->erase(it);
      return;
    }
  }
}

void CallResourceRequest::SetHTTPHeader(std::string_view name, std::string value) {
  Headers[std::string(name)] = {std::move(value)};
}

HttpHeader CallResourceRequest::GetHTTPHeaders() const {
  HttpHeader out;
  for (const auto& [k, values] : Headers) {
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

std::string Status::String() const {
  switch (v_) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "Internal Server Error";
  }
}

namespace {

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

DataResponse ErrorResponseWithErrorSource(const tv::Error& err) {
  DataResponse r;
  r.Error = err;
  r.Status = 0;
  if (const backend::ErrorSource* s = SourceOf(err)) r.ErrorSource = *s;
  return r;
}

std::string HealthStatusText(int status) {
  switch (status) {
    case 0: return "UNKNOWN";
    case 1: return "OK";
    case 2: return "ERROR";
    default: return std::to_string(status);
  }
}

Error StreamSender::SendJSON(const std::string& bytes) {
  simdjson::dom::parser p;
  simdjson::dom::element e;
  if (p.parse(bytes).get(e) != simdjson::SUCCESS) return Error::New("invalid JSON data");
  return send_(StreamPacket{bytes});
}

Error StreamSender::SendFrame(const data::Frame& frame, data::FrameInclude include) {
  auto j = data::FrameToJSON(frame, include);
  if (!j.ok()) return j.error();
  return send_(StreamPacket{std::move(j).value()});
}

Error StreamSender::SendBytes(const std::string& bytes) { return send_(StreamPacket{bytes}); }

Error Handlers::CallResource(const Context& ctx, const CallResourceRequest& req,
                             const CallResourceResponseSender& sender) {
  if (!CallResourceHandler) return NotImplemented();
  return CallResourceHandler->CallResource(ctx, req, sender);
}

Error Handlers::CheckHealth(const Context& ctx, const CheckHealthRequest& req,
                            std::shared_ptr<CheckHealthResult>* result) {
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
const ContextKey<std::string>& TenantKey() {
  static const auto* k = new ContextKey<std::string>();
  return *k;
}
}  // namespace

Context WithTenantID(const Context& ctx, const std::string& tenant_id) {
  return ctx.WithValue(TenantKey(), tenant_id);
}

std::string TenantIDFromContext(const Context& ctx) {
  const std::string* t = ctx.Value(TenantKey());
  return t ? *t : std::string();
}

const ContextKey<PluginContext>& PluginContextKey() {
  static const auto* k = new ContextKey<PluginContext>();
  return *k;
}

PluginContext PluginConfigFromContext(const Context& ctx) {
  const PluginContext* pc = ctx.Value(PluginContextKey());
  return pc ? *pc : PluginContext{};
}

Context WithPluginContext(const Context& ctx, const PluginContext& pc) {
  return ctx.WithValue(PluginContextKey(), pc);
}

}  // namespace tv::backend
