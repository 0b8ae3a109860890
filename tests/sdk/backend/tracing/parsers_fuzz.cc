// Coverage-guided fuzzing of the outside input that tracing and HTTP capture read: propagation
// headers from the host's call metadata, remote sampling strategies, and captured URLs.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sdk/backend/harcapture/capture.h"
#include "sdk/backend/tracing/propagators.h"
#include "sdk/backend/tracing/remote_sampler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tv;
  std::string in(reinterpret_cast<const char*>(data), size);
  static auto propagator = *tracing::PropagatorFromText("w3c,jaeger");
  static auto baggage = tracing::NewBaggagePropagator();
  tracing::Carrier carrier = {{"traceparent", {in}}, {"uber-trace-id", {in}}, {"baggage", {in}}};
  Context ctx = baggage->Extract(propagator->Extract(Context::Background(), carrier), carrier);
  tracing::Carrier out;
  propagator->Inject(ctx, &out);
  baggage->Inject(ctx, &out);

  static tracing::RemoteSampler sampler("", "fuzz", 1, std::chrono::hours(1));
  (void)sampler.Apply(in);
  (void)sampler.ShouldSample(tracing::SamplingParameters{});

  (void)harcapture::RedactURL(in);
  (void)harcapture::JSONEscapedLen(in);
  return 0;
}
