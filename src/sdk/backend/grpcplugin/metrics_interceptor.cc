/*
 * Counts and times the RPCs of the server it is installed on. The factory makes one interceptor
 * per call: its constructor takes the start time, splits the method name into labels and counts
 * the call as started, and Intercept then counts messages and, when the status is sent, the
 * completion and the elapsed time. The interceptors share one process-wide set of metrics, created
 * on first use. Label values are passed by position, so their order must match the label names
 * given at creation.
 */
#include "sdk/backend/grpcplugin/metrics_interceptor.h"

#include <chrono>
#include <string>

#include "sdk/metrics/metrics.h"
#include "sdk/metrics/registry.h"

namespace tv::grpcplugin {

namespace {

struct ServerMetrics {
  std::shared_ptr<metrics::CounterVec> started, handled, received, sent;
  std::shared_ptr<metrics::HistogramVec> handling;

  static ServerMetrics& Get() {
    // Initialisation of a function-local static runs once even when several threads race for it.
    // The object is never deleted, so calls still running during process exit do not meet
    // destroyed metrics.
    static ServerMetrics* m = [] {
      auto* s = new ServerMetrics();
      std::vector<std::string> base = {"grpc_type", "grpc_service", "grpc_method"};
      std::vector<std::string> with_code = {"grpc_type", "grpc_service", "grpc_method",
                                            "grpc_code"};
      auto& reg = metrics::DefaultRegistry();
      auto counter = [&](const char* name, const char* help, std::vector<std::string> labels) {
        metrics::CounterOpts o;
        o.name = name;
        o.help = help;
        auto c = metrics::NewCounterVec(o, std::move(labels));
        auto r = reg.RegisterOrReuse(c);
        // Counting goes to the vector the registry hands back, which need not be the one just
        // built. If registration fails, the new vector is used unregistered, so the pointer is set
        // either way.
        return r.ok() ? *r : c;
      };
      s->started = counter("grpc_server_started_total",
                           "Total number of RPCs started on the server.", base);
      s->handled = counter(
          "grpc_server_handled_total",
          "Total number of RPCs completed on the server, regardless of success or failure.",
          with_code);
      s->received = counter("grpc_server_msg_received_total",
                            "Total number of RPC stream messages received on the server.", base);
      s->sent = counter("grpc_server_msg_sent_total",
                        "Total number of gRPC stream messages sent by the server.", base);
      metrics::HistogramOpts ho;
      ho.name = "grpc_server_handling_seconds";
      ho.help =
          "Histogram of response latency (seconds) of gRPC that had been application-level "
          "handled by the server.";
      ho.buckets = metrics::DefBuckets();
      auto h = std::make_shared<metrics::HistogramVec>(ho, base);
      auto r = reg.RegisterOrReuse(h);
      s->handling = r.ok() ? *r : h;
      return s;
    }();
    return *m;
  }
};

const char* TypeName(grpc::experimental::ServerRpcInfo::Type t) {
  using T = grpc::experimental::ServerRpcInfo::Type;
  switch (t) {
    case T::UNARY: return "unary";
    case T::CLIENT_STREAMING: return "client_stream";
    case T::SERVER_STREAMING: return "server_stream";
    case T::BIDI_STREAMING: return "bidi_stream";
  }
  return "unary";
}

class MetricsInterceptor final : public grpc::experimental::Interceptor {
 public:
  explicit MetricsInterceptor(grpc::experimental::ServerRpcInfo* info)
      : start_(std::chrono::steady_clock::now()) {
    std::string full = info->method() ? info->method() : "";
    // "/package.Service/Method"
    size_t slash = full.find('/', 1);
    // The search starts at 1 to pass the leading slash: for "/pkg.Svc/Run" slash is 8, giving
    // service "pkg.Svc" and method "Run". A name without that shape, such as "Run", is kept whole
    // as the method under service "unknown".
    if (!full.empty() && full[0] == '/' && slash != std::string::npos) {
      service_ = full.substr(1, slash - 1);
      method_ = full.substr(slash + 1);
    } else {
      service_ = "unknown";
      method_ = full;
    }
    type_ = TypeName(info->type());
    ServerMetrics::Get().started->WithLabelValues({type_, service_, method_}).Inc();
  }

  // One batch can carry several hook points at once, so they are tested independently rather than
  // as alternatives.
  void Intercept(grpc::experimental::InterceptorBatchMethods* m) override {
    using H = grpc::experimental::InterceptionHookPoints;
    auto& sm = ServerMetrics::Get();
    if (m->QueryInterceptionHookPoint(H::POST_RECV_MESSAGE)) {
      sm.received->WithLabelValues({type_, service_, method_}).Inc();
    }
    if (m->QueryInterceptionHookPoint(H::PRE_SEND_MESSAGE)) {
      sm.sent->WithLabelValues({type_, service_, method_}).Inc();
    }
    if (m->QueryInterceptionHookPoint(H::PRE_SEND_STATUS)) {
      grpc::Status st = m->GetSendStatus();
      sm.handled->WithLabelValues({type_, service_, method_, GrpcCodeName(st.error_code())})
          .Inc();
      // Time runs from the construction of the interceptor to the sending of the status, on a
      // clock that wall-clock changes do not move.
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_)
                        .count();
      sm.handling->WithLabelValues({type_, service_, method_}).Observe(secs);
    }
    // Hands the batch back to gRPC; without this call the RPC would not go on.
    m->Proceed();
  }

 private:
  std::chrono::steady_clock::time_point start_;
  std::string type_, service_, method_;
};

class Factory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override {
    // gRPC takes ownership of the returned pointer and deletes it with the call.
    return new MetricsInterceptor(info);
  }
};

}  // namespace

const char* GrpcCodeName(int code) {
  // Indexed by the numeric code, so the order must stay that of the gRPC codes: 5 gives
  // "NotFound", while 17 or -1 falls outside the table and gives "Unknown".
  static const char* kNames[] = {"OK",
                                 "Canceled",
                                 "Unknown",
                                 "InvalidArgument",
                                 "DeadlineExceeded",
                                 "NotFound",
                                 "AlreadyExists",
                                 "PermissionDenied",
                                 "ResourceExhausted",
                                 "FailedPrecondition",
                                 "Aborted",
                                 "OutOfRange",
                                 "Unimplemented",
                                 "Internal",
                                 "Unavailable",
                                 "DataLoss",
                                 "Unauthenticated"};
  if (code >= 0 && code < 17) return kNames[code];
  return "Unknown";
}

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>
NewServerMetricsInterceptorFactory() {
  ServerMetrics::Get();  // registers the metrics when the server is created
  return std::make_unique<Factory>();
}

}  // namespace tv::grpcplugin
