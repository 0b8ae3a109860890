// A sampler whose strategy is polled from a remote sampling endpoint
// (GET <url>?service=<name>, answering a JSON sampling strategy).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sdk/backend/tracing/sdk.h"

namespace tv::tracing {

// Understood strategies: {"strategyType": "PROBABILISTIC", "probabilisticSampling":
// {"samplingRate": r}}, {"strategyType": "RATE_LIMITING", "rateLimitingSampling":
// {"maxTracesPerSecond": n}}, and "operationSampling" {"defaultSamplingProbability": r,
// "perOperationStrategies": [{"operation": name, "probabilisticSampling": {"samplingRate": r}}]},
// which takes precedence. Until the first strategy arrives (and after failed polls) the current
// sampler stays: initially a trace-ID-ratio sampler of initial_fraction.
//
// Polls once at start and then every interval on its own thread until Stop() (or destruction).
class RemoteSampler final : public Sampler {
 public:
  RemoteSampler(std::string url, std::string service_name, double initial_fraction,
                std::chrono::milliseconds interval);
  ~RemoteSampler() override;
  SamplingResult ShouldSample(const SamplingParameters& p) override;
  std::string Description() const override;
  void Stop();
  // Fetches and applies the strategy once; returns the fetch or parse error.
  Error Poll();
  // Applies a strategy document; exposed for tests.
  Error Apply(std::string_view json);

 private:
  struct Strategy {
    std::shared_ptr<Sampler> fallback;
    std::map<std::string, std::shared_ptr<Sampler>, std::less<>> per_operation;
    std::string description;
  };

  std::string url_;
  std::string service_;
  std::chrono::milliseconds interval_;
  mutable std::mutex mu_;
  std::shared_ptr<const Strategy> strategy_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::atomic<bool> stopped_{false};  // aborts a poll in flight
  std::thread poller_;
};

}  // namespace tv::tracing
