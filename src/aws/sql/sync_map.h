// A map that is safe for concurrent use without an outside lock: loads and stores take a short
// internal lock; the last store under a key wins. Values are copied out, so store cheap-to-copy
// values (handles, shared pointers).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace tv::aws::sql {

template <typename K, typename V>
class SyncMap {
 public:
  std::optional<V> Load(const K& key) const {
    std::shared_lock<std::shared_mutex> l(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }
  void Store(const K& key, V value) {
    std::unique_lock<std::shared_mutex> l(mu_);
    m_.insert_or_assign(key, std::move(value));
  }
  size_t Size() const {
    std::shared_lock<std::shared_mutex> l(mu_);
    return m_.size();
  }
  // Visits a snapshot of the entries until f answers false.
  void Range(const std::function<bool(const K&, const V&)>& f) const {
    std::map<K, V> copy;
    {
      std::shared_lock<std::shared_mutex> l(mu_);
      copy = m_;
    }
    for (const auto& [k, v] : copy) {
      if (!f(k, v)) return;
    }
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<K, V> m_;
};

}  // namespace tv::aws::sql
