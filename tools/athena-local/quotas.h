// The request quotas of athena-local, as a shared cloud service enforces them per account: a rate
// of calls per second for each operation (a token bucket holding one second of calls, so a burst
// up to the rate is served at once and a steady stream at the rate is never refused), and an
// added latency for every request, as a client far from the service sees it.
//
// Thread safety: RateQuotas::Admit is safe for concurrent use.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "absl/time/time.h"

namespace tv::athenalocal {

class RateQuotas {
 public:
  // Calls per second for each operation named (the part of X-Amz-Target after "AmazonAthena.");
  // operations not named are not limited.
  explicit RateQuotas(std::map<std::string, double, std::less<>> per_second = {});

  // Whether a call of operation at now is within its quota; a call admitted takes its place.
  bool Admit(std::string_view operation, absl::Time now);

  bool empty() const { return buckets_.empty(); }

 private:
  struct Bucket {
    double rate = 0;    // calls a second, also the most calls held
    double tokens = 0;  // calls that may be served at once
    absl::Time refilled;
  };
  std::mutex mu_;
  std::map<std::string, Bucket, std::less<>> buckets_;
};

// The preset of athena-local --realistic: the latency of a request to a service in another data
// centre, the cloud service's default quotas of calls per second and of queries queued and
// running at once.
inline constexpr absl::Duration kRealisticLatency = absl::Milliseconds(60);
inline constexpr int kRealisticMaxActiveQueries = 20;
inline constexpr std::pair<std::string_view, double> kRealisticRates[] = {
    {"StartQueryExecution", 20},     {"StopQueryExecution", 20}, {"GetQueryExecution", 100},
    {"BatchGetQueryExecution", 100}, {"GetQueryResults", 100},
};

}  // namespace tv::athenalocal
