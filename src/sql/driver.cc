/*
 * Keeps a process-wide map from name to driver, plus the sentinel errors that drivers and handles
 * compare against. Register adds entries while LookupDriver and Drivers read them, all under one
 * mutex. A lookup copies the shared_ptr, so the driver can be used after the lock is released.
 */
#include "sql/driver.h"

#include <map>
#include <mutex>

namespace tv::sql {
namespace {

std::mutex& RegistryMu() {
  static std::mutex mu;
  return mu;
}
// Allocated once and never freed, so the map outlives static destruction. Callers hold RegistryMu.
std::map<std::string, std::shared_ptr<Driver>>& Registry() {
  static auto* drivers = new std::map<std::string, std::shared_ptr<Driver>>();
  return *drivers;
}

}  // namespace

const Error& EndOfRows() {
  static const Error e = Error::New("EOF");
  return e;
}
const Error& ErrBadConn() {
  static const Error e = Error::New("driver: bad connection");
  return e;
}
const Error& ErrSkip() {
  static const Error e = Error::New("driver: skip fast-path; continue as if unimplemented");
  return e;
}

Error Register(const std::string& name, std::shared_ptr<Driver> driver) {
  if (!driver) return Error::New("sql: Register driver is nil");
  std::lock_guard<std::mutex> l(RegistryMu());
  // emplace leaves an existing entry alone, so the first driver registered under a name stays.
  auto [it, inserted] = Registry().emplace(name, std::move(driver));
  if (!inserted) return Errorf("sql: Register called twice for driver %s", name);
  return Error();
}

std::vector<std::string> Drivers() {
  std::lock_guard<std::mutex> l(RegistryMu());
  std::vector<std::string> out;
  for (const auto& [name, d] : Registry()) out.push_back(name);
  return out;
}

std::shared_ptr<Driver> LookupDriver(const std::string& name) {
  std::lock_guard<std::mutex> l(RegistryMu());
  auto it = Registry().find(name);
  return it == Registry().end() ? nullptr : it->second;
}

}  // namespace tv::sql
