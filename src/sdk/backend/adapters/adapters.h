// The gRPC service implementations: each converts the wire message, calls the one wrapped
// handler with a Context derived from the call, and encodes the result.
//
// Adapters hold no mutable state and are called concurrently by the gRPC server. Anything thrown
// inside a call is caught at the call boundary, logged at Error "panic triggered" and answered
// with UNKNOWN "panic triggered: <what>"; the process keeps serving.
#pragma once

#include <grpcpp/grpcpp.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "backend.grpc.pb.h"
#include "sdk/backend/backend.h"
#include "sdk/data/arrow.h"

namespace tv::backend {

// The incoming gRPC metadata of a call, keys in lower case, every value kept.
using GrpcMetadata = std::map<std::string, std::vector<std::string>>;
const ContextKey<GrpcMetadata>& GrpcMetadataKey();

// The Context of one server call: cancelled when the client cancels, 250 ms before the call's
// deadline (so that the answer reaches a caller that still waits) or when the call returns
// (whichever comes first), and carrying the call's metadata. Contexts that
// escape the call stay safe to use: they simply report cancellation.
class CallScope {
 public:
  explicit CallScope(grpc::ServerContext* sc);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  const Context& ctx() const { return ctx_; }
  // True when the process's stop (ProcessStopper) ended the call: it is answered StoppedStatus().
  bool Stopped() const;

 private:
  struct Link {
    std::mutex mu;
    grpc::ServerContext* sc;
  };
  std::shared_ptr<Link> link_;
  Context ctx_ = Context::Background();
  Context::CancelFunc cancel_;
};

// CANCELLED "the plugin is stopping": the answer of a call that the process's stop ended.
grpc::Status StoppedStatus();

// Turns a handler error into the call's status after error-source enrichment: downstream errors
// and errors marked "plugin" fail with UNKNOWN and an "ErrorInfo" detail {"errorSource": source}.
grpc::Status EnrichedStatus(const Error& err);
// A plain failure with the error's text (UNKNOWN, or the code the error carries).
grpc::Status PlainStatus(const Error& err);

// The Data service. It is registered by hand rather than through the generated base so that
// QueryData can answer with raw bytes: the encoded frames are handed to gRPC as slices that own
// them, where a generated handler would copy every frame once more while serialising the reply.
class DataAdapter final : public grpc::Service {
 public:
  explicit DataAdapter(std::shared_ptr<Handler> h);
  grpc::Status QueryData(grpc::ServerContext* sc, const pluginv2::QueryDataRequest* req,
                         grpc::ByteBuffer* resp);
  grpc::Status QueryChunkedData(grpc::ServerContext* sc,
                                const pluginv2::QueryChunkedDataRequest* req,
                                grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>* writer);

 private:
  std::shared_ptr<Handler> h_;
};

// A byte buffer over the given pieces, in order. Large pieces are moved into slices that own
// them, with what their views keep (no copy); small ones are copied.
grpc::ByteBuffer PiecesToByteBuffer(std::vector<data::Piece> pieces);

// Gathers the process-wide metrics in the Prometheus text format.
using MetricsGatherer = std::function<Result<std::string>()>;

class DiagnosticsAdapter final : public pluginv2::Diagnostics::Service {
 public:
  DiagnosticsAdapter(std::shared_ptr<Handler> h, MetricsGatherer gather)
      : h_(std::move(h)), gather_(std::move(gather)) {}
  grpc::Status CheckHealth(grpc::ServerContext* sc, const pluginv2::CheckHealthRequest* req,
                           pluginv2::CheckHealthResponse* resp) override;
  grpc::Status CollectMetrics(grpc::ServerContext* sc, const pluginv2::CollectMetricsRequest* req,
                              pluginv2::CollectMetricsResponse* resp) override;

 private:
  std::shared_ptr<Handler> h_;  // null: answer OK without calling anything
  MetricsGatherer gather_;
};

class ResourceAdapter final : public pluginv2::Resource::Service {
 public:
  explicit ResourceAdapter(std::shared_ptr<Handler> h) : h_(std::move(h)) {}
  grpc::Status CallResource(grpc::ServerContext* sc, const pluginv2::CallResourceRequest* req,
                            grpc::ServerWriter<pluginv2::CallResourceResponse>* writer) override;

 private:
  std::shared_ptr<Handler> h_;
};

class StreamAdapter final : public pluginv2::Stream::Service {
 public:
  explicit StreamAdapter(std::shared_ptr<Handler> h) : h_(std::move(h)) {}
  grpc::Status SubscribeStream(grpc::ServerContext* sc, const pluginv2::SubscribeStreamRequest* req,
                               pluginv2::SubscribeStreamResponse* resp) override;
  grpc::Status PublishStream(grpc::ServerContext* sc, const pluginv2::PublishStreamRequest* req,
                             pluginv2::PublishStreamResponse* resp) override;
  grpc::Status RunStream(grpc::ServerContext* sc, const pluginv2::RunStreamRequest* req,
                         grpc::ServerWriter<pluginv2::StreamPacket>* writer) override;

 private:
  std::shared_ptr<Handler> h_;
};

// Runs fn, turning anything thrown into the panic answer. Exposed for the framework's services.
grpc::Status RecoverPanics(const std::function<grpc::Status()>& fn);

// The chunked writer of one chunked call: serialises writes, sends one message per frame.
class GrpcChunkedWriter final : public ChunkedDataWriter {
 public:
  using SendFn = std::function<bool(const pluginv2::QueryChunkedDataResponse&)>;
  GrpcChunkedWriter(DataFrameFormat format, SendFn send)
      : format_(format), send_(std::move(send)) {}
  Error WriteFrame(const Context& ctx, const std::string& ref_id, const std::string& frame_id,
                   const std::shared_ptr<data::Frame>& frame) override;
  Error WriteError(const Context& ctx, const std::string& ref_id, Status status,
                   const tv::Error& err) override;

 private:
  std::mutex mu_;
  DataFrameFormat format_;
  SendFn send_;
  std::set<std::string> seen_;
};

}  // namespace tv::backend
