// A table of read-write locks, one per key.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "core/error.h"

namespace tv::instancemgmt {

// A key's lock is created on first use and never removed, so the table grows with the number of
// distinct keys (one per data source). Safe for concurrent use; locks of different keys are
// independent.
class Locker {
 public:
  Locker() = default;
  Locker(const Locker&) = delete;
  Locker& operator=(const Locker&) = delete;

  void Lock(const std::string& key);
  void RLock(const std::string& key);
  // Unlocking a key that has no lock yet is refused with "lock for key '<key>' not initialized".
  Error Unlock(const std::string& key);
  Error RUnlock(const std::string& key);

  // Scoped holders of a key's write or read lock. A guard keeps the key's lock itself (locks are
  // never removed), so releasing it cannot fail.
  class WriteGuard {
   public:
    WriteGuard(Locker& l, const std::string& key) : m_(l.GetOrCreate(key)) { m_.lock(); }
    ~WriteGuard() { m_.unlock(); }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;

   private:
    std::shared_mutex& m_;
  };
  class ReadGuard {
   public:
    ReadGuard(Locker& l, const std::string& key) : m_(l.GetOrCreate(key)) { m_.lock_shared(); }
    ~ReadGuard() { m_.unlock_shared(); }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;

   private:
    std::shared_mutex& m_;
  };

 private:
  std::shared_mutex& GetOrCreate(const std::string& key);
  std::shared_mutex* Find(const std::string& key);

  std::shared_mutex mu_;  // guards the table, not the keys' locks
  std::unordered_map<std::string, std::unique_ptr<std::shared_mutex>> locks_;
};

}  // namespace tv::instancemgmt
