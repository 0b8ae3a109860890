/*
 * Opens a server span when a call's metadata arrives and ends it when its status is about to be
 * sent. Factory makes one interceptor per call, so span_ and storage_ belong to a single call and
 * carry state from one hook to the next. Begin runs before Proceed lets the call go on, so the
 * metadata is already rewritten by then.
 */
#include "sdk/backend/grpcplugin/tracing_interceptor.h"

#include <list>
#include <string>

#include "sdk/tracing/tracing.h"

namespace tv::grpcplugin {

namespace {

using grpc::experimental::InterceptionHookPoints;

class TracingInterceptor final : public grpc::experimental::Interceptor {
 public:
  explicit TracingInterceptor(grpc::experimental::ServerRpcInfo* info) : info_(info) {}
  // Ends the span of a call that never reached PRE_SEND_STATUS; otherwise span_ has already been
  // reset.
  ~TracingInterceptor() override {
    if (span_) span_->End();
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      Begin(methods->GetRecvInitialMetadata());
    }
    if (span_ && methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      grpc::Status st = methods->GetSendStatus();
      span_->SetAttribute("rpc.grpc.status_code", static_cast<int64_t>(st.error_code()));
      if (!st.ok()) span_->SetStatusError(st.error_message());
      span_->End();
      span_.reset();
    }
    // Needed at every hook point, with or without a span: the call waits until the interceptor
    // proceeds.
    methods->Proceed();
  }

 private:
  void Begin(std::multimap<grpc::string_ref, grpc::string_ref>* md) {
    auto provider = tracing::GetTracerProvider();
    // span_ stays null here, which also turns off the status step in Intercept.
    if (!md || !provider->IsReal()) return;
    tracing::Carrier in;
    for (const auto& [k, v] : *md) {
      in[std::string(k.data(), k.size())].emplace_back(v.data(), v.size());
    }
    auto propagator = tracing::GetPropagator();
    Context ctx = propagator->Extract(Context::Background(), in);

    std::string full = info_->method() ? info_->method() : "";
    // "/pluginv2.Data/QueryData" yields service "pluginv2.Data" and method "QueryData". Without a
    // slash the whole text is the service and the method is empty.
    if (!full.empty() && full[0] == '/') full.erase(0, 1);
    std::string service = full.substr(0, full.find('/'));
    std::string method = full.find('/') == std::string::npos ? "" : full.substr(full.find('/') + 1);
    auto [span_ctx, span] = tracing::DefaultTracer()->Start(
        ctx, full, tracing::SpanKind::kServer,
        {{"rpc.system", std::string("grpc")}, {"rpc.service", service}, {"rpc.method", method}});
    span_ = span;

    // Hand the server span's context on to the handler through the metadata it reads.
    tracing::Carrier out;
    propagator->Inject(span_ctx, &out);
    for (auto& [k, values] : out) {
      // The metadata is a multimap, so the caller's values for this key must go first or they
      // would remain beside the new ones.
      md->erase(grpc::string_ref(k));
      for (std::string& v : values) {
        // string_ref owns nothing. A list never moves its elements as it grows, so the references
        // put into md stay valid.
        const std::string& key = storage_.emplace_back(k);
        const std::string& val = storage_.emplace_back(std::move(v));
        md->emplace(grpc::string_ref(key), grpc::string_ref(val));
      }
    }
  }

  grpc::experimental::ServerRpcInfo* info_;
  std::shared_ptr<tracing::Span> span_;
  std::list<std::string> storage_;  // backs the rewritten metadata for the call's lifetime
};

class Factory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override {
    return new TracingInterceptor(info);
  }
};

}  // namespace

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>
NewServerTracingInterceptorFactory() {
  return std::make_unique<Factory>();
}

}  // namespace tv::grpcplugin
