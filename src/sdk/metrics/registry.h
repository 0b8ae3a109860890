// The metrics registry, the gatherer interface and the process-wide default registry.
//
// Register checks a collector's descriptors against everything registered before: a descriptor
// with a definition error, the same name and constant label values as an already registered
// descriptor, or the same name with other label names or another help text is refused with a
// clear error. Registering a collector whose descriptors are exactly those of a registered one
// returns an error carrying an AlreadyRegisteredError payload with the existing collector, so that
// a caller can reuse it (see RegisterOrReuse).
//
// Gather collects every registered collector and returns the metric families sorted by name,
// each with its samples sorted by label values; families without samples are left out. Samples
// that disagree with other samples of the same name (type, help) or repeat a label set fail the
// gathering.
//
// Thread safety: all operations are safe for concurrent use; collectors are collected outside the
// registry's lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "sdk/metrics/metrics.h"

namespace tv::metrics {

// Payload of the error returned by Register for a collector registered before.
struct AlreadyRegisteredError {
  std::shared_ptr<Collector> existing;
  std::shared_ptr<Collector> new_collector;
};

class Gatherer {
 public:
  virtual ~Gatherer() = default;
  virtual Result<std::vector<MetricFamily>> Gather() const = 0;
};

class Registry final : public Gatherer {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Error Register(std::shared_ptr<Collector> c);
  // Registers every collector; a refusal is a programming error that ends the process with the
  // error text on standard error.
  void MustRegister(std::initializer_list<std::shared_ptr<Collector>> cs);
  void MustRegister(std::shared_ptr<Collector> c) { MustRegister({std::move(c)}); }
  // Removes a collector registered with the same descriptors; false when none was.
  bool Unregister(const std::shared_ptr<Collector>& c);

  // Registers c, or returns the collector registered before with the same descriptors when it is
  // of the same type. Any other refusal is returned as the error.
  template <typename T>
  Result<std::shared_ptr<T>> RegisterOrReuse(std::shared_ptr<T> c) {
    Error err = Register(c);
    if (!err) return c;
    if (const auto* are = As<AlreadyRegisteredError>(err)) {
      if (auto existing = std::dynamic_pointer_cast<T>(are->existing)) return existing;
    }
    return err;
  }

  Result<std::vector<MetricFamily>> Gather() const override;

 private:
  mutable std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<Collector>> collectors_by_id_;
  std::set<uint64_t> desc_ids_;
  std::map<std::string, uint64_t> dim_hashes_by_name_;
  std::vector<std::shared_ptr<Collector>> unchecked_;
};

// The process-wide registry. Created on first use with the process metrics (process.h)
// registered.
Registry& DefaultRegistry();

// Gathers g and writes every family in the text exposition format, in the gatherer's order.
Result<std::string> GatherText(const Gatherer& g);

}  // namespace tv::metrics
