/*
 * Carries each gRPC call from the wire to one handler and back. An adapter method runs its body
 * inside RecoverPanics, so a thrown exception becomes a status, and where the handler takes a
 * Context it builds a CallScope that ties that Context to the call's cancellation, deadline and
 * metadata. The request goes through FromProto, the handler runs, and its Error becomes a status
 * through PlainStatus or, for data queries, EnrichedStatus. Streaming methods give the handler a
 * sender over the call's ServerWriter, which is usable only until the method returns.
 */
#include "sdk/backend/adapters/adapters.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/method_handler.h>
#include <grpcpp/support/slice.h>

#include <algorithm>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "sdk/backend/adapters/convert.h"
#include "sdk/backend/frame_codec.h"
#include "sdk/backend/stop.h"
#include "sdk/log/log.h"
#include "sdk/tracing/tracing.h"

namespace tv::backend {

namespace {

// Formats up to 64 frames, one per line. If the symbol lookup fails, each line is a "?", so the
// depth still shows.
std::string CurrentStack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** syms = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; i++) {
    out += syms ? syms[i] : "?";
    out += '\n';
  }
  // backtrace_symbols returns one malloc'd block that holds the strings too, so only the array is
  // freed.
  free(syms);
  return out;
}

// Rethrows the exception being handled to learn its type, so it may be called only while a catch
// block is active; without a current exception, "throw;" terminates the process.
std::string PanicValue() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    // A null pointer can be thrown as const char*, and building a std::string from it would be
    // undefined.
    return s ? s : "";
  } catch (...) {
    // Other types have no text to show, so the type's name stands in, in the ABI's mangled form:
    // throw 42 gives "exception of type i".
    const std::type_info* t = abi::__cxa_current_exception_type();
    return t ? std::string("exception of type ") + t->name() : "unknown exception";
  }
}

// Needs the active exception too, through PanicValue. The stack goes to the log only; the caller
// gets just the value.
grpc::Status PanicStatus() {
  std::string v = PanicValue();
  log::DefaultLogger()->Error("panic triggered", "error", v, "stack", CurrentStack());
  return grpc::Status(grpc::StatusCode::UNKNOWN, "panic triggered: " + v);
}

}  // namespace

// A status that fn returns passes through unchanged. On a throw, the locals of fn, a CallScope
// included, are destroyed before the catch body runs, so the call's Context is already cancelled
// when the panic is logged.
grpc::Status RecoverPanics(const std::function<grpc::Status()>& fn) {
  try {
    return fn();
  } catch (...) {
    return PanicStatus();
  }
}

// The key is created once, thread-safely, and never deleted, so the reference stays valid even
// while the process exits.
const ContextKey<GrpcMetadata>& GrpcMetadataKey() {
  static const auto* k = new ContextKey<GrpcMetadata>();
  return *k;
}

namespace {
// Used by both the cancel probe and the timeout in CallScope, which must agree: the probe stops
// reporting cancels at the very moment the timeout takes over. With a larger margin in the probe,
// a cancel in between would go unnoticed until the timeout.
constexpr std::chrono::milliseconds kDeadlineMargin{250};
}  // namespace

CallScope::CallScope(grpc::ServerContext* sc) : link_(std::make_shared<Link>()) {
  link_->sc = sc;
  // The probe can outlive the call inside a Context that a handler kept, so it holds the link
  // weakly and reads a missing link or a null sc as cancelled.
  std::weak_ptr<Link> weak = link_;
  // Calls in flight end at once when the process is told to stop.
  Context ctx = Context::Background();
  std::tie(ctx, cancel_) = ProcessStopper().ctx().WithCancelProbe([weak] {
    auto link = weak.lock();
    if (!link) return true;
    // Held across the use of sc, so that the destructor cannot return, and gRPC cannot reclaim the
    // ServerContext, in the middle of a probe.
    std::lock_guard<std::mutex> l(link->mu);
    if (link->sc == nullptr) return true;
    // A caller gives up on its own deadline a moment before this side's copy of it passes (the
    // copy is taken when the call arrives). A cancel that close to the deadline ends the call
    // through the deadline below, so that its context reports a deadline and not a caller that
    // gave up (which, for example, stops a running query whose result could be reused).
    return link->sc->IsCancelled() &&
           std::chrono::system_clock::now() < link->sc->deadline() - kDeadlineMargin;
  });
  // The call's work ends kDeadlineMargin before the caller's deadline, so that a call cut off by
  // it answers with its own error (a panel's "context deadline exceeded" from the service call it
  // was in) while the caller still listens, rather than the caller's bare deadline.
  auto deadline = sc->deadline();
  auto now = std::chrono::system_clock::now();
  // A call without a deadline reports a time in the far future. Anything a year or more away is
  // taken as no deadline, which also keeps the conversion below from overflowing.
  if (deadline < now + std::chrono::hours(24 * 365)) {
    Context::CancelFunc unused;  // released with the parent's cancellation at the end of the call
    // A deadline 10 s away leaves 9.75 s; one 100 ms away would leave -150 ms and is raised to 0,
    // so the Context expires at once.
    auto left = std::max(deadline - kDeadlineMargin - now, std::chrono::system_clock::duration{0});
    std::tie(ctx, unused) =
        ctx.WithTimeout(std::chrono::duration_cast<Context::Clock::duration>(left));
  }
  GrpcMetadata md;
  for (const auto& [k, v] : sc->client_metadata()) {
    // gRPC's keys and values are not null-terminated, hence the explicit sizes. A key sent twice
    // keeps both values, in one list.
    md[std::string(k.data(), k.size())].emplace_back(v.data(), v.size());
  }
  // Continue a trace carried in the call's metadata.
  ctx = tracing::GetPropagator()->Extract(ctx, md);
  // md is moved only here, after Extract has read it. ctx_ thus descends from the stop, the cancel
  // probe, the timeout and the trace together.
  ctx_ = ctx.WithValue(GrpcMetadataKey(), std::move(md));
}

// Both conditions are needed: a finished Context alone may mean a deadline or a client's cancel,
// and a fired stopper alone may not have reached this call's Context yet.
bool CallScope::Stopped() const { return ctx_.Done() && ProcessStopper().Fired(); }

grpc::Status StoppedStatus() {
  return grpc::Status(grpc::StatusCode::CANCELLED, "the plugin is stopping");
}

CallScope::~CallScope() {
  {
    std::lock_guard<std::mutex> l(link_->mu);
    // Clearing sc under the lock waits for a running probe and makes later ones answer "cancelled"
    // without touching the ServerContext. The lock is released before cancel_, because the probe
    // takes the same mutex, which is not recursive.
    link_->sc = nullptr;
  }
  cancel_();
}

grpc::Status PlainStatus(const Error& err) {
  int code = grpc::StatusCode::UNKNOWN;
  // Only an error that carries a GrpcCodePayload changes the code; its text is sent either way.
  if (const GrpcCodePayload* p = As<GrpcCodePayload>(err)) code = p->code;
  return grpc::Status(static_cast<grpc::StatusCode>(code), err.Text());
}

// The downstream test comes first, so it wins over a plugin mark. An error with neither source
// gets no detail and keeps its own code through PlainStatus, whereas a marked one is sent as
// UNKNOWN whatever code it carries.
grpc::Status EnrichedStatus(const Error& err) {
  std::string source;
  if (IsDownstreamError(err)) {
    source = "downstream";
  } else if (const ErrorSource* s = SourceOf(err); s && *s == ErrorSource::Plugin()) {
    source = "plugin";
  } else {
    return PlainStatus(err);
  }
  google::rpc::ErrorInfo info;
  (*info.mutable_metadata())["errorSource"] = source;
  // gRPC carries rich errors as a serialised google.rpc.Status in the details bytes. Code and
  // message are repeated inside it, so both must match the outer status.
  google::rpc::Status st;
  st.set_code(grpc::StatusCode::UNKNOWN);
  st.set_message(err.Text());
  if (!st.add_details()->PackFrom(info)) return PlainStatus(err);
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Text(), st.SerializeAsString());
}

// The service takes ownership of the methods added here. Each handler keeps a raw pointer to this
// adapter, so the adapter must outlive the server it is registered with. gRPC dispatches on the
// path strings, which must match what clients call.
DataAdapter::DataAdapter(std::shared_ptr<Handler> h) : h_(std::move(h)) {
  AddMethod(new grpc::internal::RpcServiceMethod(
      "/pluginv2.Data/QueryData", grpc::internal::RpcMethod::NORMAL_RPC,
      new grpc::internal::RpcMethodHandler<DataAdapter, pluginv2::QueryDataRequest,
                                           grpc::ByteBuffer, grpc::protobuf::MessageLite,
                                           grpc::ByteBuffer>(
          [](DataAdapter* self, grpc::ServerContext* sc, const pluginv2::QueryDataRequest* req,
             grpc::ByteBuffer* resp) { return self->QueryData(sc, req, resp); },
          this)));
  AddMethod(new grpc::internal::RpcServiceMethod(
      "/pluginv2.Data/QueryChunkedData", grpc::internal::RpcMethod::SERVER_STREAMING,
      new grpc::internal::ServerStreamingHandler<DataAdapter, pluginv2::QueryChunkedDataRequest,
                                                 pluginv2::QueryChunkedDataResponse>(
          [](DataAdapter* self, grpc::ServerContext* sc,
             const pluginv2::QueryChunkedDataRequest* req,
             grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>* writer) {
            return self->QueryChunkedData(sc, req, writer);
          },
          this)));
}

grpc::ByteBuffer PiecesToByteBuffer(std::vector<data::Piece> pieces) {
  // Below this size a copy is cheaper than a slice of its own.
  constexpr size_t kOwnedFrom = 4096;
  // Reserving the upper bound means that adding a slice never reallocates.
  std::vector<grpc::Slice> slices;
  slices.reserve(pieces.size());
  for (data::Piece& p : pieces) {
    const std::string_view bytes = p.bytes();
    if (bytes.empty()) continue;
    // A piece of 4095 bytes is copied; one of 4096 gets a slice that owns it.
    if (bytes.size() < kOwnedFrom) {
      slices.emplace_back(bytes.data(), bytes.size());
      continue;
    }
    // The slice owns the piece: its string, or what keeps its view.
    auto owned = std::make_unique<data::Piece>(std::move(p));
    // Read again from the moved piece, because the slice must point into the object that it keeps
    // alive.
    const std::string_view b = owned->bytes();
    slices.emplace_back(
        const_cast<char*>(b.data()), b.size(),
        +[](void* piece) { delete static_cast<data::Piece*>(piece); }, owned.get());
    // Ownership is given up only once the slice exists. From then on the slice's destroy callback
    // deletes the piece, after gRPC drops its last reference.
    owned.release();
  }
  return grpc::ByteBuffer(slices.data(), slices.size());
}

grpc::Status DataAdapter::QueryData(grpc::ServerContext* sc, const pluginv2::QueryDataRequest* req,
                                    grpc::ByteBuffer* resp) {
  return RecoverPanics([&] {
    CallScope scope(sc);
    const Context& ctx = scope.ctx();
    QueryDataRequest r = FromProto(*req);
    std::shared_ptr<QueryDataResponse> out;
    Error err = h_->QueryData(ctx, r, &out);
    // Tested before err, because a handler cut off by the stop usually returns an error of its
    // own, which would hide the reason from the caller.
    if (scope.Stopped()) return StoppedStatus();
    if (err) return EnrichedStatus(err);
    if (!out) {
      return grpc::Status(grpc::StatusCode::UNKNOWN,
                          "both response and error are nil, but one must be provided");
    }
    // Encoding may move frames out of *out, so the response must not be read afterwards. A failure
    // here is not the handler's error and is answered without a source detail.
    auto encoded = EncodeQueryDataResponse(*out, r.Format);
    if (!encoded.ok()) return PlainStatus(encoded.error());
    *resp = PiecesToByteBuffer(std::move(encoded).value());
    return grpc::Status::OK;
  });
}

Error GrpcChunkedWriter::WriteFrame(const Context&, const std::string& ref_id,
                                    const std::string& frame_id,
                                    const std::shared_ptr<data::Frame>& frame) {
  if (ref_id.empty()) return Error::New("missing refID identifier");
  if (frame_id.empty()) return Error::New("missing frame identifier");
  if (!frame) return Error::New("frame can not be nil");
  // Held until the message is sent: a gRPC stream allows one write at a time, and seen_ must
  // change in step with what goes out. The argument checks above need no lock.
  std::lock_guard<std::mutex> l(mu_);
  data::Frame& f = *frame;
  SetFrameRefIDIfEmpty(f, ref_id);
  pluginv2::QueryChunkedDataResponse msg;
  msg.set_refid(ref_id);
  msg.set_frameid(frame_id);
  msg.set_status(200);
  msg.set_format(static_cast<pluginv2::DataFrameFormat>(format_));
  if (format_ == DataFrameFormat::kArrow) {
    auto b = EncodeFrameArrow(f);
    if (!b.ok()) return b.error();
    msg.set_frame(std::move(b).value());
  } else if (format_ == DataFrameFormat::kJSON) {
    std::string key = ref_id + "-" + frame_id;
    // In JSON the first chunk of a frame is encoded with IncludeAll and later ones with
    // IncludeDataOnly. Writing ("A", "f1") twice sends the full form, then data only.
    bool first = seen_.insert(key).second;
    auto b = EncodeFrameJSON(f, first ? data::IncludeAll : data::IncludeDataOnly);
    if (!b.ok()) {
      // Nothing was sent, so the key is forgotten and the next attempt is again encoded in full.
      if (first) seen_.erase(key);
      return b.error();
    }
    msg.set_frame(std::move(b).value());
  }
  if (!send_(msg)) return Error::New("failed to send chunk: stream closed");
  return Error();
}

// Sends a message without a frame or frame id. An empty err is allowed and leaves just the status.
// It shares mu_ with WriteFrame, so errors and frames cannot overlap on the stream.
Error GrpcChunkedWriter::WriteError(const Context&, const std::string& ref_id, Status status,
                                    const tv::Error& err) {
  std::lock_guard<std::mutex> l(mu_);
  pluginv2::QueryChunkedDataResponse msg;
  msg.set_refid(ref_id);
  msg.set_status(status.value());
  if (err) msg.set_error(err.Text());
  if (!send_(msg)) return Error::New("failed to send chunk: stream closed");
  return Error();
}

grpc::Status DataAdapter::QueryChunkedData(
    grpc::ServerContext* sc, const pluginv2::QueryChunkedDataRequest* req,
    grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>* writer) {
  return RecoverPanics([&] {
    CallScope scope(sc);
    const Context& ctx = scope.ctx();
    QueryDataRequest r = FromProto(*req);
    // The writer lives on this call's stack and holds gRPC's raw stream pointer, so a handler must
    // finish with it, on every thread, before returning.
    GrpcChunkedWriter w(r.Format, [writer](const pluginv2::QueryChunkedDataResponse& m) {
      return writer->Write(m);
    });
    Error err = h_->QueryChunkedData(ctx, r, w);
    if (scope.Stopped()) return StoppedStatus();
    if (err) return EnrichedStatus(err);
    return grpc::Status::OK;
  });
}

grpc::Status DiagnosticsAdapter::CheckHealth(grpc::ServerContext* sc,
                                             const pluginv2::CheckHealthRequest* req,
                                             pluginv2::CheckHealthResponse* resp) {
  return RecoverPanics([&] {
    // Answered before a CallScope is built, as there is no handler to need a Context.
    if (!h_) {
      resp->set_status(pluginv2::CheckHealthResponse::OK);
      return grpc::Status::OK;
    }
    CallScope scope(sc);
    const Context& ctx = scope.ctx();
    std::shared_ptr<CheckHealthResult> result;
    Error err = h_->CheckHealth(ctx, FromProto(*req), &result);
    if (scope.Stopped()) return StoppedStatus();
    if (err) return PlainStatus(err);
    if (!result) result = std::make_shared<CheckHealthResult>();
    // Keeps the cast below within 0 to 2; -1 or 3 fails the call instead of reaching the client as
    // an odd enum value. A missing result was replaced by a default one above.
    if (result->Status < 0 || result->Status > 2) {
      return grpc::Status(grpc::StatusCode::UNKNOWN,
                          "unsupported protobuf health status type in sdk");
    }
    resp->set_status(static_cast<pluginv2::CheckHealthResponse::HealthStatus>(result->Status));
    resp->set_message(result->Message);
    resp->set_jsondetails(result->JSONDetails);
    return grpc::Status::OK;
  });
}

grpc::Status DiagnosticsAdapter::CollectMetrics(grpc::ServerContext*,
                                                const pluginv2::CollectMetricsRequest*,
                                                pluginv2::CollectMetricsResponse* resp) {
  return RecoverPanics([&] {
    // Without a gatherer the answer is an empty metrics text, not an error. No CallScope is
    // needed, since the gatherer takes no Context.
    auto text = gather_ ? gather_() : Result<std::string>(std::string());
    if (!text.ok()) return PlainStatus(text.error());
    resp->mutable_metrics()->set_prometheus(std::move(text).value());
    return grpc::Status::OK;
  });
}

grpc::Status ResourceAdapter::CallResource(
    grpc::ServerContext* sc, const pluginv2::CallResourceRequest* req,
    grpc::ServerWriter<pluginv2::CallResourceResponse>* writer) {
  return RecoverPanics([&] {
    if (!h_) {
      pluginv2::CallResourceResponse m;
      // The lack of a handler is reported as HTTP 501 inside a message, while the gRPC call itself
      // succeeds.
      m.set_code(501);
      writer->Write(m);
      return grpc::Status::OK;
    }
    CallScope scope(sc);
    const Context& ctx = scope.ctx();
    // Every use sends one message, so a handler may answer in several parts. The lambda holds the
    // raw stream pointer and must not be used after the call.
    CallResourceResponseSender sender = [writer](const CallResourceResponse& r) -> Error {
      pluginv2::CallResourceResponse m;
      m.set_code(r.Status);
      for (const auto& [k, values] : r.Headers) {
        // Looking up the key creates the entry, so a header with no values is still sent, with an
        // empty list.
        auto& list = (*m.mutable_headers())[k];
        for (const auto& v : values) list.add_values(v);
      }
      m.set_body(r.Body);
      if (!writer->Write(m)) return Error::New("failed to send resource response: stream closed");
      return Error();
    };
    Error err = h_->CallResource(ctx, FromProto(*req), sender);
    if (scope.Stopped()) return StoppedStatus();
    if (err) return PlainStatus(err);
    return grpc::Status::OK;
  });
}

grpc::Status StreamAdapter::SubscribeStream(grpc::ServerContext* sc,
                                            const pluginv2::SubscribeStreamRequest* req,
                                            pluginv2::SubscribeStreamResponse* resp) {
  return RecoverPanics([&] {
    if (!h_) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented");
    std::shared_ptr<SubscribeStreamResponse> out;
    // The temporary CallScope lives to the end of this statement, so the Context is valid
    // throughout the handler and is cancelled as soon as it returns.
    Error err = h_->SubscribeStream(CallScope(sc).ctx(), FromProto(*req), &out);
    if (err) return PlainStatus(err);
    // With neither an error nor a response, resp keeps its protobuf defaults and the call
    // succeeds.
    if (out) {
      resp->set_status(static_cast<pluginv2::SubscribeStreamResponse::Status>(out->Status));
      if (out->InitialData) resp->set_data(*out->InitialData);
    }
    return grpc::Status::OK;
  });
}

grpc::Status StreamAdapter::PublishStream(grpc::ServerContext* sc,
                                          const pluginv2::PublishStreamRequest* req,
                                          pluginv2::PublishStreamResponse* resp) {
  return RecoverPanics([&] {
    if (!h_) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented");
    std::shared_ptr<PublishStreamResponse> out;
    Error err = h_->PublishStream(CallScope(sc).ctx(), FromProto(*req), &out);
    if (err) return PlainStatus(err);
    if (out) {
      resp->set_status(static_cast<pluginv2::PublishStreamResponse::Status>(out->Status));
      resp->set_data(out->Data);
    }
    return grpc::Status::OK;
  });
}

grpc::Status StreamAdapter::RunStream(grpc::ServerContext* sc,
                                      const pluginv2::RunStreamRequest* req,
                                      grpc::ServerWriter<pluginv2::StreamPacket>* writer) {
  return RecoverPanics([&] {
    if (!h_) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented");
    StreamSender sender([writer](const StreamPacket& p) -> Error {
      pluginv2::StreamPacket m;
      m.set_data(p.Data);
      if (!writer->Write(m)) return Error::New("failed to send stream packet: stream closed");
      return Error();
    });
    // The stream stays open for as long as the handler runs; its return closes the stream with the
    // status below.
    Error err = h_->RunStream(CallScope(sc).ctx(), FromProto(*req), sender);
    if (err) return PlainStatus(err);
    return grpc::Status::OK;
  });
}

}  // namespace tv::backend
