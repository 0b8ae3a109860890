/*
 * Turns a batch of spans into one OTLP request and sends it with a blocking gRPC call. Export
 * groups the spans by scope name under a single resource entry, writes IDs as raw bytes and times
 * as Unix nanoseconds, and hands the caller's deadline to the call. A failed call and a partial
 * rejection both come back as an Error. The channel and stub are made once in the constructor and
 * reused by every Export.
 */
#include "sdk/backend/tracing/otlp_exporter.h"

#include <grpcpp/grpcpp.h>

#include <map>
#include <mutex>

#include "otlp/trace_service.grpc.pb.h"

namespace tv::tracing {

namespace {

namespace otlp_common = opentelemetry::proto::common::v1;
namespace otlp_trace = opentelemetry::proto::trace::v1;
namespace otlp_collector = opentelemetry::proto::collector::trace::v1;

void SetValue(const AttributeValue& v, otlp_common::AnyValue* out) {
  std::visit(
      [out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out->set_string_value(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out->set_int_value(x);
        } else if constexpr (std::is_same_v<T, double>) {
          out->set_double_value(x);
        } else {
          // Takes whatever alternative the branches above leave over, so a new type in
          // AttributeValue needs its own branch or it is sent as a bool.
          out->set_bool_value(x);
        }
      },
      v);
}

template <typename Repeated>
void AddAttributes(const Attributes& attrs, Repeated* out) {
  for (const auto& [k, v] : attrs) {
    auto* kv = out->Add();
    kv->set_key(k);
    SetValue(v, kv->mutable_value());
  }
}

otlp_trace::Span::SpanKind Kind(SpanKind k) {
  switch (k) {
    case SpanKind::kInternal:
      return otlp_trace::Span::SPAN_KIND_INTERNAL;
    case SpanKind::kServer:
      return otlp_trace::Span::SPAN_KIND_SERVER;
    case SpanKind::kClient:
      return otlp_trace::Span::SPAN_KIND_CLIENT;
    case SpanKind::kProducer:
      return otlp_trace::Span::SPAN_KIND_PRODUCER;
    case SpanKind::kConsumer:
      return otlp_trace::Span::SPAN_KIND_CONSUMER;
  }
  // Reached only for a value outside the enumerators; without a default label the compiler can
  // warn about an unhandled one.
  return otlp_trace::Span::SPAN_KIND_UNSPECIFIED;
}

// Gives the raw bytes, not hex: an 8-byte ID becomes a string of 8 characters. The explicit length
// keeps zero bytes.
template <size_t N>
std::string Bytes(const std::array<uint8_t, N>& a) {
  return std::string(reinterpret_cast<const char*>(a.data()), N);
}

class OTLPExporter final : public SpanExporter {
 public:
  OTLPExporter(const std::string& address, Attributes resource) : resource_(std::move(resource)) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_ENABLE_RETRIES, 1);
    channel_ = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
    stub_ = otlp_collector::TraceService::NewStub(channel_);
  }

  Error Export(const Context& ctx, const std::vector<SpanData>& batch) override {
    if (batch.empty()) return Error();
    otlp_collector::ExportTraceServiceRequest req;
    auto* rs = req.add_resource_spans();
    AddAttributes(resource_, rs->mutable_resource()->mutable_attributes());
    // Spans of scopes a, b, a give two entries, the first with two spans. The stored pointers stay
    // valid while entries are added, because protobuf allocates the messages of a repeated field
    // separately.
    std::map<std::string, otlp_trace::ScopeSpans*> scopes;
    for (const SpanData& d : batch) {
      otlp_trace::ScopeSpans*& ss = scopes[d.scope_name];
      if (!ss) {
        ss = rs->add_scope_spans();
        ss->mutable_scope()->set_name(d.scope_name);
      }
      otlp_trace::Span* s = ss->add_spans();
      s->set_trace_id(Bytes(d.context.trace_id));
      s->set_span_id(Bytes(d.context.span_id));
      s->set_trace_state(d.context.trace_state);
      // An all-zero parent ID marks a root span, for which the field is left unset.
      if (std::any_of(d.parent_span_id.begin(), d.parent_span_id.end(),
                      [](uint8_t b) { return b != 0; })) {
        s->set_parent_span_id(Bytes(d.parent_span_id));
      }
      s->set_flags(d.context.flags);
      s->set_name(d.name);
      s->set_kind(Kind(d.kind));
      s->set_start_time_unix_nano(static_cast<uint64_t>(absl::ToUnixNanos(d.start)));
      s->set_end_time_unix_nano(static_cast<uint64_t>(absl::ToUnixNanos(d.end)));
      AddAttributes(d.attributes, s->mutable_attributes());
      for (const SpanEvent& e : d.events) {
        auto* ev = s->add_events();
        ev->set_name(e.name);
        ev->set_time_unix_nano(static_cast<uint64_t>(absl::ToUnixNanos(e.time)));
        AddAttributes(e.attributes, ev->mutable_attributes());
      }
      if (d.status_error) {
        s->mutable_status()->set_code(otlp_trace::Status::STATUS_CODE_ERROR);
        s->mutable_status()->set_message(d.status_message);
      }
    }
    grpc::ClientContext cc;
    // The context's deadline is on another clock than the one gRPC is given here, so the remaining
    // time is carried over: 5 seconds left become the system time plus 5 seconds. A deadline
    // already past stays in the past and ends the call.
    if (auto dl = ctx.Deadline()) {
      cc.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(
                          *dl - Context::Clock::now()));
    }
    // Lets the call wait for a connection instead of failing at once while the collector is down;
    // the deadline above ends the wait.
    cc.set_wait_for_ready(true);
    otlp_collector::ExportTraceServiceResponse resp;
    grpc::Status st = stub_->Export(&cc, req, &resp);
    if (!st.ok()) {
      // An empty message is replaced by the numeric code, so status 14 reads "traces export: 14".
      return Errorf("traces export: %s", st.error_message().empty()
                                             ? std::to_string(static_cast<int>(st.error_code()))
                                             : st.error_message());
    }
    // The collector can answer OK and still drop spans. A partial success with zero rejected spans
    // is only a notice and counts as success.
    if (resp.has_partial_success() && resp.partial_success().rejected_spans() > 0) {
      return Errorf("traces export: %d spans rejected: %s", resp.partial_success().rejected_spans(),
                    resp.partial_success().error_message());
    }
    return Error();
  }

  // Nothing is buffered here, since Export returns only after its call has ended.
  Error Shutdown(const Context&) override { return Error(); }

 private:
  Attributes resource_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<otlp_collector::TraceService::Stub> stub_;
};

}  // namespace

std::shared_ptr<SpanExporter> NewOTLPGRPCExporter(const std::string& address, Attributes resource) {
  return std::make_shared<OTLPExporter>(address, std::move(resource));
}

}  // namespace tv::tracing
