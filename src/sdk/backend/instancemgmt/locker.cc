/*
 * Implements a table of read-write mutexes addressed by string key: the lock calls create a key's
 * mutex when it is missing, while the unlock calls only look it up.
 */
#include "sdk/backend/instancemgmt/locker.h"

#include <mutex>

namespace tv::instancemgmt {

std::shared_mutex* Locker::Find(const std::string& key) {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = locks_.find(key);
  return it == locks_.end() ? nullptr : it->second.get();
}

std::shared_mutex& Locker::GetOrCreate(const std::string& key) {
  if (std::shared_mutex* m = Find(key)) return *m;
  std::unique_lock<std::shared_mutex> lock(mu_);
  // Another thread may have added the key after Find released mu_; the slot is then already
  // filled, and the null test keeps that mutex.
  auto& slot = locks_[key];
  if (!slot) slot = std::make_unique<std::shared_mutex>();
  return *slot;
}

// mu_ is already released when this waits, so a long wait on one key does not block the table.
void Locker::Lock(const std::string& key) { GetOrCreate(key).lock(); }
void Locker::RLock(const std::string& key) { GetOrCreate(key).lock_shared(); }

Error Locker::Unlock(const std::string& key) {
  std::shared_mutex* m = Find(key);
  if (m == nullptr) return Errorf("lock for key '%s' not initialized", key);
  m->unlock();
  return Error();
}

Error Locker::RUnlock(const std::string& key) {
  std::shared_mutex* m = Find(key);
  if (m == nullptr) return Errorf("lock for key '%s' not initialized", key);
  m->unlock_shared();
  return Error();
}

}  // namespace tv::instancemgmt
