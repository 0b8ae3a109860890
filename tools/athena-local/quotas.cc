/*
 * Each operation named gets a token bucket that starts full; Admit tops it up by the time passed,
 * then takes one token or refuses.
 */
#include "tools/athena-local/quotas.h"

#include <algorithm>
#include <utility>

namespace tv::athenalocal {

RateQuotas::RateQuotas(std::map<std::string, double, std::less<>> per_second) {
  for (auto& [operation, rate] : per_second) {
    Bucket b;
    b.rate = rate;
    // With room for less than one token, a rate of 0.5 would admit nothing.
    b.tokens = std::max(1.0, rate);
    buckets_.emplace(operation, b);
  }
}

bool RateQuotas::Admit(std::string_view operation, absl::Time now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = buckets_.find(operation);
  if (it == buckets_.end()) return true;
  Bucket& b = it->second;
  if (b.refilled != absl::Time() && now > b.refilled) {
    double full = std::max(1.0, b.rate);
    b.tokens = std::min(full, b.tokens + absl::ToDoubleSeconds(now - b.refilled) * b.rate);
  }
  // Never moves back, so no span of time is credited twice.
  b.refilled = std::max(b.refilled, now);
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

}  // namespace tv::athenalocal
