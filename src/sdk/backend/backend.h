// In-process request and response types of the host interface, and the handler interfaces.
//
// The rest of the program never sees wire messages: the adapters convert them into these types
// and back. All types are plain values; handlers may be called concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "core/context.h"
#include "core/error.h"
#include "core/http_header.h"
#include "sdk/backend/useragent/useragent.h"
#include "sdk/config/config.h"
#include "sdk/data/frame.h"
#include "sdk/errorsource/errorsource.h"

namespace tv::backend {

struct User {
  std::string Login, Name, Email, Role;
};

struct AppInstanceSettings {
  std::string JSONData;
  std::map<std::string, std::string> DecryptedSecureJSONData;
  absl::Time Updated = absl::UnixEpoch();
  std::string APIVersion;
};

struct DataSourceInstanceSettings {
  int64_t ID = 0;
  std::string UID, Type, Name, URL, User, Database;
  bool BasicAuthEnabled = false;
  std::string BasicAuthUser;
  std::string JSONData;
  std::map<std::string, std::string> DecryptedSecureJSONData;
  absl::Time Updated = absl::UnixEpoch();
  std::string APIVersion;
};

struct PluginContext {
  int64_t OrgID = 0;
  std::string PluginID;
  std::string PluginVersion;
  std::optional<backend::User> User;
  std::optional<backend::AppInstanceSettings> AppInstanceSettings;
  std::optional<backend::DataSourceInstanceSettings> DataSourceInstanceSettings;
  config::TavolinCfg TavolinConfig;
  std::optional<useragent::UserAgent> UserAgent;
  std::string APIVersion;
  std::string Namespace;
};

struct TimeRange {
  absl::Time From = absl::UnixEpoch();
  absl::Time To = absl::UnixEpoch();
  absl::Duration Duration() const { return To - From; }
};

struct DataQuery {
  std::string RefID;
  std::string QueryType;
  int64_t MaxDataPoints = 0;
  absl::Duration Interval = absl::ZeroDuration();
  backend::TimeRange TimeRange;
  std::string JSON;
};

enum class DataFrameFormat : int { kArrow = 0, kJSON = 1 };

// Forwarded HTTP headers in the string-map form used by data, health and stream requests.
using HeaderMap = std::map<std::string, std::string>;

// Header operations of the map form ("http_" prefixed keys plus three well-known names).
void SetHTTPHeader(HeaderMap* headers, std::string_view name, std::string value);
HttpHeader GetHTTPHeaders(const HeaderMap& headers);
std::string GetHTTPHeader(const HeaderMap& headers, std::string_view name);
void DeleteHTTPHeader(HeaderMap* headers, std::string_view name);

struct QueryDataRequest {
  backend::PluginContext PluginContext;
  HeaderMap Headers;
  std::vector<DataQuery> Queries;
  DataFrameFormat Format = DataFrameFormat::kArrow;
};
using QueryChunkedDataRequest = QueryDataRequest;

// An HTTP-like status code of a query.
class Status {
 public:
  constexpr Status() = default;
  constexpr Status(int v) : v_(v) {}  // NOLINT: statuses are plain numbers
  constexpr int value() const { return v_; }
  constexpr bool IsValid() const { return v_ >= 100 && v_ < 600; }
  // The standard reason phrase, or that of 500 when the value has none.
  std::string String() const;
  bool operator==(const Status& o) const { return v_ == o.v_; }

 private:
  int v_ = 0;
};

// The status an error suggests: 504 timeout, 401 permission, 502 connection refused, else 500.
Status StatusFromError(const Error& err);

// The status a query error asks its response to carry (a payload that survives wrapping), so
// that a layer which knows the cause (a user's mistake answers 400) can say so through layers
// that do not. ErrorStatus is 0 when no error in the chain carries one.
struct ErrorStatusPayload {
  int code = 0;
};
Error WithErrorStatus(const Error& err, Status status);
Status ErrorStatus(const Error& err);

struct DataResponse {
  data::Frames Frames;
  tv::Error Error;
  backend::Status Status;
  backend::ErrorSource ErrorSource;
};

// A data response carrying err, status 0 and the source found in err's chain (or none).
DataResponse ErrorResponseWithErrorSource(const tv::Error& err);

using Responses = std::map<std::string, DataResponse>;

struct QueryDataResponse {
  backend::Responses Responses;
};

enum class HealthStatus : int { kUnknown = 0, kOk = 1, kError = 2 };
std::string HealthStatusText(int status);

struct CheckHealthRequest {
  backend::PluginContext PluginContext;
  HeaderMap Headers;
};

struct CheckHealthResult {
  int Status = 0;  // a HealthStatus value; other values are refused by the adapter
  std::string Message;
  std::string JSONDetails;
};

struct CollectMetricsRequest {
  backend::PluginContext PluginContext;
};

struct CollectMetricsResult {
  std::string PrometheusMetrics;
};

struct CallResourceRequest {
  backend::PluginContext PluginContext;
  std::string Path;
  std::string Method;
  std::string URL;
  std::map<std::string, std::vector<std::string>> Headers;
  std::string Body;

  void SetHTTPHeader(std::string_view name, std::string value);
  HttpHeader GetHTTPHeaders() const;
  std::string GetHTTPHeader(std::string_view name) const;
  void DeleteHTTPHeader(std::string_view name);
};

struct CallResourceResponse {
  int Status = 0;
  std::map<std::string, std::vector<std::string>> Headers;
  std::string Body;
};

// Sends one resource response message; a plain function serves.
using CallResourceResponseSender = std::function<Error(const CallResourceResponse&)>;

// Streams frames of a chunked query back to the host.
class ChunkedDataWriter {
 public:
  virtual ~ChunkedDataWriter() = default;
  virtual Error WriteFrame(const Context& ctx, const std::string& ref_id,
                           const std::string& frame_id, const std::shared_ptr<data::Frame>& frame) = 0;
  virtual Error WriteError(const Context& ctx, const std::string& ref_id, backend::Status status,
                           const tv::Error& err) = 0;
};

enum class SubscribeStreamStatus : int { kOk = 0, kNotFound = 1, kPermissionDenied = 2 };
using PublishStreamStatus = SubscribeStreamStatus;

struct SubscribeStreamRequest {
  backend::PluginContext PluginContext;
  std::string Path;
  std::string Data;
  HeaderMap Headers;
};
using PublishStreamRequest = SubscribeStreamRequest;
using RunStreamRequest = SubscribeStreamRequest;

struct SubscribeStreamResponse {
  SubscribeStreamStatus Status = SubscribeStreamStatus::kOk;
  std::optional<std::string> InitialData;
};

struct PublishStreamResponse {
  PublishStreamStatus Status = PublishStreamStatus::kOk;
  std::string Data;
};

struct StreamPacket {
  std::string Data;
};

// Sends packets of a running stream.
class StreamSender {
 public:
  explicit StreamSender(std::function<Error(const StreamPacket&)> send) : send_(std::move(send)) {}
  // Sends the frame's JSON (schema and data, or data only).
  Error SendFrame(const data::Frame& frame, data::FrameInclude include);
  // Fails with "invalid JSON data" when bytes are not valid JSON.
  Error SendJSON(const std::string& bytes);
  Error SendBytes(const std::string& bytes);

 private:
  std::function<Error(const StreamPacket&)> send_;
};

// Admission and conversion: defined by the protocol, not served by this program.
struct AdmissionRequest {
  backend::PluginContext PluginContext;
  int Operation = 0;
  std::string Group, Version, Kind;
  std::string ObjectBytes, OldObjectBytes;
};
struct StatusResult {
  std::string Status, Message, Reason;
  int32_t Code = 0;
};
struct ValidationResponse {
  bool Allowed = false;
  std::optional<StatusResult> Result;
  std::vector<std::string> Warnings;
};
struct MutationResponse {
  bool Allowed = false;
  std::optional<StatusResult> Result;
  std::vector<std::string> Warnings;
  std::string ObjectBytes;
};
struct RawObject {
  std::string Raw, ContentType;
};
struct ConversionRequest {
  backend::PluginContext PluginContext;
  std::string UID;
  std::vector<RawObject> Objects;
  std::string TargetGroup, TargetVersion;
};
struct ConversionResponse {
  std::string UID;
  std::optional<StatusResult> Result;
  std::vector<RawObject> Objects;
};

// Handler interfaces, one per kind. Results come back through out-parameters next to an Error
// so that a handler can return a partial result together with an error.
class QueryDataHandler {
 public:
  virtual ~QueryDataHandler() = default;
  // Returns a response or an error; a null response with a null error is a fault.
  virtual Error QueryData(const Context& ctx, const QueryDataRequest& req,
                          std::shared_ptr<QueryDataResponse>* resp) = 0;
};
class QueryChunkedDataHandler {
 public:
  virtual ~QueryChunkedDataHandler() = default;
  virtual Error QueryChunkedData(const Context& ctx, const QueryChunkedDataRequest& req,
                                 ChunkedDataWriter& w) = 0;
};
class CheckHealthHandler {
 public:
  virtual ~CheckHealthHandler() = default;
  virtual Error CheckHealth(const Context& ctx, const CheckHealthRequest& req,
                            std::shared_ptr<CheckHealthResult>* result) = 0;
};
class CallResourceHandler {
 public:
  virtual ~CallResourceHandler() = default;
  virtual Error CallResource(const Context& ctx, const CallResourceRequest& req,
                             const CallResourceResponseSender& sender) = 0;
};
class CollectMetricsHandler {
 public:
  virtual ~CollectMetricsHandler() = default;
  virtual Error CollectMetrics(const Context& ctx, const CollectMetricsRequest& req,
                               std::shared_ptr<CollectMetricsResult>* result) = 0;
};
class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  virtual Error SubscribeStream(const Context& ctx, const SubscribeStreamRequest& req,
                                std::shared_ptr<SubscribeStreamResponse>* resp) = 0;
  virtual Error PublishStream(const Context& ctx, const PublishStreamRequest& req,
                              std::shared_ptr<PublishStreamResponse>* resp) = 0;
  virtual Error RunStream(const Context& ctx, const RunStreamRequest& req,
                          StreamSender& sender) = 0;
};
class AdmissionHandler {
 public:
  virtual ~AdmissionHandler() = default;
  virtual Error ValidateAdmission(const Context& ctx, const AdmissionRequest& req,
                                  std::shared_ptr<ValidationResponse>* resp) = 0;
  virtual Error MutateAdmission(const Context& ctx, const AdmissionRequest& req,
                                std::shared_ptr<MutationResponse>* resp) = 0;
};
class ConversionHandler {
 public:
  virtual ~ConversionHandler() = default;
  virtual Error ConvertObjects(const Context& ctx, const ConversionRequest& req,
                               std::shared_ptr<ConversionResponse>* resp) = 0;
};

// The union of every operation.
class Handler : public CallResourceHandler,
                public CheckHealthHandler,
                public CollectMetricsHandler,
                public ConversionHandler,
                public AdmissionHandler,
                public QueryChunkedDataHandler,
                public QueryDataHandler,
                public StreamHandler {};

// One optional handler of each kind; implements Handler by forwarding each operation to the
// handler of its kind. Operations without a handler answer "not implemented".
struct Handlers : public Handler {
  std::shared_ptr<backend::QueryDataHandler> QueryDataHandler;
  std::shared_ptr<backend::QueryChunkedDataHandler> QueryChunkedDataHandler;
  std::shared_ptr<backend::CheckHealthHandler> CheckHealthHandler;
  std::shared_ptr<backend::CallResourceHandler> CallResourceHandler;
  std::shared_ptr<backend::CollectMetricsHandler> CollectMetricsHandler;
  std::shared_ptr<backend::StreamHandler> StreamHandler;
  std::shared_ptr<backend::AdmissionHandler> AdmissionHandler;
  std::shared_ptr<backend::ConversionHandler> ConversionHandler;

  Error CallResource(const Context& ctx, const CallResourceRequest& req,
                     const CallResourceResponseSender& sender) override;
  Error CheckHealth(const Context& ctx, const CheckHealthRequest& req,
                    std::shared_ptr<CheckHealthResult>* result) override;
  Error CollectMetrics(const Context& ctx, const CollectMetricsRequest& req,
                       std::shared_ptr<CollectMetricsResult>* result) override;
  Error ConvertObjects(const Context& ctx, const ConversionRequest& req,
                       std::shared_ptr<ConversionResponse>* resp) override;
  Error MutateAdmission(const Context& ctx, const AdmissionRequest& req,
                        std::shared_ptr<MutationResponse>* resp) override;
  Error ValidateAdmission(const Context& ctx, const AdmissionRequest& req,
                          std::shared_ptr<ValidationResponse>* resp) override;
  Error PublishStream(const Context& ctx, const PublishStreamRequest& req,
                      std::shared_ptr<PublishStreamResponse>* resp) override;
  Error QueryChunkedData(const Context& ctx, const QueryChunkedDataRequest& req,
                         ChunkedDataWriter& w) override;
  Error QueryData(const Context& ctx, const QueryDataRequest& req,
                  std::shared_ptr<QueryDataResponse>* resp) override;
  Error RunStream(const Context& ctx, const RunStreamRequest& req, StreamSender& sender) override;
  Error SubscribeStream(const Context& ctx, const SubscribeStreamRequest& req,
                        std::shared_ptr<SubscribeStreamResponse>* resp) override;
};

// The tenant ID of a call (from the "tenantid" gRPC metadata), or empty.
Context WithTenantID(const Context& ctx, const std::string& tenant_id);
std::string TenantIDFromContext(const Context& ctx);

// Context values set per call (the middleware chain stores them; the adapters also store the
// plugin context so that handlers can reach it).
const ContextKey<PluginContext>& PluginContextKey();
PluginContext PluginConfigFromContext(const Context& ctx);
Context WithPluginContext(const Context& ctx, const PluginContext& pc);

}  // namespace tv::backend
