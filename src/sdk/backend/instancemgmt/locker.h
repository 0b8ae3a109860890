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

  // Scoped holders of a key's write or read lock.
  class WriteGuard {
   public:
    WriteGuard(Locker& l, std::string key) : l_(l), key_(std::move(key)) { l_.Lock(key_); }
    ~WriteGuard() { l_.Unlock(key_); }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;

   private:
    Locker& l_;
    std::string key_;
  };
  class ReadGuard {
   public:
    ReadGuard(Locker& l, std::string key) : l_(l), key_(std::move(key)) { l_.RLock(key_); }
    ~ReadGuard() { l_.RUnlock(key_); }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;

   private:
    Locker& l_;
    std::string key_;
  };

 private:
  std::shared_mutex& GetOrCreate(const std::string& key);
  std::shared_mutex* Find(const std::string& key);

  std::shared_mutex mu_;  // guards the table, not the keys' locks
  std::unordered_map<std::string, std::unique_ptr<std::shared_mutex>> locks_;
};

}  // namespace tv::instancemgmt
