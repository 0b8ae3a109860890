// A cache of values that expire: each entry is kept for its own time to live, and the entries
// together never hold more than a bound of bytes (as their owner counts them): the least recently
// used go first, and a value larger than a quarter of the bound is not kept at all. An expired
// entry is never answered and is dropped when met.
//
// Thread safety: every operation is safe for concurrent use; values are copied out.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tv::athena::api {

template <class V>
class TimedCache {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TimedCache(size_t max_bytes) : max_bytes_(max_bytes) {}
  TimedCache(const TimedCache&) = delete;
  TimedCache& operator=(const TimedCache&) = delete;

  // The value under key, unless it is missing or expired; it becomes the most recently used.
  std::optional<V> Get(const std::string& key, Clock::time_point now = Clock::now()) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    if (it->second->expires <= now) {
      Erase(it);
      return std::nullopt;
    }
    order_.splice(order_.begin(), order_, it->second);
    return it->second->value;
  }

  // Keeps value under key for ttl (replacing an entry under that key) unless it is larger than a
  // quarter of the bound or ttl is not positive; drops the least recently used entries that no
  // longer fit. Returns whether it was kept.
  bool Put(const std::string& key, V value, size_t bytes, Clock::duration ttl,
           Clock::time_point now = Clock::now()) {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) Erase(it);
    if (ttl <= Clock::duration::zero() || bytes > max_bytes_ / 4) return false;
    while (bytes_ + bytes > max_bytes_ && !order_.empty()) Erase(index_.find(order_.back().key));
    order_.push_front(Entry{key, std::move(value), bytes, now + ttl});
    index_[key] = order_.begin();
    bytes_ += bytes;
    return true;
  }

  // The bytes the kept entries hold.
  size_t Bytes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return bytes_;
  }
  size_t max_bytes() const { return max_bytes_; }

 private:
  struct Entry {
    std::string key;
    V value;
    size_t bytes;
    Clock::time_point expires;
  };
  using Index = std::map<std::string, typename std::list<Entry>::iterator>;

  void Erase(typename Index::iterator it) {
    bytes_ -= it->second->bytes;
    order_.erase(it->second);
    index_.erase(it);
  }

  const size_t max_bytes_;
  mutable std::mutex mu_;
  std::list<Entry> order_;  // most recently used first
  Index index_;
  size_t bytes_ = 0;
};

}  // namespace tv::athena::api
