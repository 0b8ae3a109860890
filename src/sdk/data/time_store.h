// Dense storage of a time column: element i is nanos()[i], its Unix time in nanoseconds (the
// unit of the Arrow encoding), and the elements share one zone: the zone of the first present
// value stored (UTC until then). Nulls have no zone and hold 0. A column costs 8 bytes a value
// and an encoder copies the nanoseconds whole.
//
// It cannot hold a time outside the int64 nanosecond range, with a part below a nanosecond or in
// a zone other than the column's, nor a null other than the zero value (the Unix epoch in UTC):
// the column holds its times as slots instead (vector.h). It keeps the storage contract told in
// vector.h. Indexes are unchecked; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "absl/time/time.h"
#include "core/bigbuf.h"
#include "sdk/data/value.h"

namespace tv::data {

class TimeStore {
 public:
  using Nanos = std::vector<int64_t, bigbuf::Allocator<int64_t>>;
  // What Get hands out: the time itself.
  using Item = Time;

  static Time ItemOf(const Time& element) { return element; }
  static Time ElementOf(const Time& item) { return item; }

  // The Unix nanoseconds of the elements (0 for a null), and their zone.
  const Nanos& nanos() const { return nanos_; }
  absl::TimeZone zone() const { return zone_; }

  size_t size() const { return nanos_.size(); }
  size_t capacity() const { return nanos_.capacity(); }
  void reserve(size_t n) { nanos_.reserve(n); }
  // Also forgets the zone.
  void clear() {
    nanos_.clear();
    zone_ = absl::UTCTimeZone();
    zone_set_ = false;
  }
  // Frees the memory of the elements, which are gone.
  void Release() { Nanos().swap(nanos_); }

  // The element of a present value.
  Time Get(size_t i) const { return Time(absl::FromUnixNanos(nanos_[i]), zone_); }

  bool Push(const Time& t, bool present) {
    int64_t ns = 0;
    if (!Fits(t, present, &ns)) return false;
    nanos_.push_back(ns);
    return true;
  }
  // Pushes the present time ns nanoseconds after the Unix epoch, in zone.
  bool PushNanos(int64_t ns, const absl::TimeZone& zone) {
    if (!TakeZone(zone)) return false;
    nanos_.push_back(ns);
    return true;
  }
  bool Put(size_t i, const Time& t, bool present) {
    int64_t ns = 0;
    if (!Fits(t, present, &ns)) return false;
    nanos_[i] = ns;
    return true;
  }
  bool InsertAt(size_t i, const Time& t, bool present) {
    int64_t ns = 0;
    if (!Fits(t, present, &ns)) return false;
    nanos_.insert(nanos_.begin() + static_cast<std::ptrdiff_t>(i), ns);
    return true;
  }
  // Appends n zero values, present (in UTC) or nulls.
  bool Extend(size_t n, bool present) {
    if (n == 0) return true;
    if (present && !TakeZone(absl::UTCTimeZone())) return false;
    nanos_.resize(nanos_.size() + n, 0);
    return true;
  }
  void Erase(size_t i) { nanos_.erase(nanos_.begin() + static_cast<std::ptrdiff_t>(i)); }
  // Truncating to nothing also forgets the zone.
  void Truncate(size_t n) {
    if (n == 0) return clear();
    nanos_.resize(n);
  }

 private:
  // Whether a present value in zone may join; the first one gives the column its zone.
  bool TakeZone(const absl::TimeZone& zone) {
    if (zone_set_) return zone == zone_;
    zone_ = zone;
    zone_set_ = true;
    return true;
  }
  // Whether t is held exactly, and its nanoseconds.
  bool Fits(const Time& t, bool present, int64_t* ns) {
    const absl::Duration since = t.instant - absl::UnixEpoch();
    *ns = absl::ToInt64Nanoseconds(since);  // saturates outside the int64 range
    if (absl::Nanoseconds(*ns) != since) return false;
    if (!present) return *ns == 0 && t.zone == absl::UTCTimeZone();
    return TakeZone(t.zone);
  }

  Nanos nanos_;
  absl::TimeZone zone_ = absl::UTCTimeZone();
  bool zone_set_ = false;
};

}  // namespace tv::data
