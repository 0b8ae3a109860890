// The connection cache and the connector: the database handles of one data source instance.
//
// Thread safety: the built-in cache and the connector are safe for concurrent use. Only the lazy
// opening of the default handle is serialised; opening a handle for new connection arguments and
// reconnecting take no lock, so two tasks may both connect and the entry stored last stays.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "core/http_header.h"
#include "sdk/backend/backend.h"
#include "sdk/data/sqlutil/query.h"
#include "sqlframework/driver.h"

namespace tv::sqlframework {

// A cache entry: a database handle (absent when the first connect failed) and the instance
// settings it was opened with. Copies share the handle.
class CachedConnection {
 public:
  CachedConnection() = default;
  CachedConnection(DBHandle db, backend::DataSourceInstanceSettings settings)
      : db_(std::move(db)),
        settings_(
            std::make_shared<const backend::DataSourceInstanceSettings>(std::move(settings))) {}
  CachedConnection(DBHandle db, std::shared_ptr<const backend::DataSourceInstanceSettings> s)
      : db_(std::move(db)), settings_(std::move(s)) {}

  const DBHandle& DB() const { return db_; }
  const backend::DataSourceInstanceSettings& Settings() const;
  const std::shared_ptr<const backend::DataSourceInstanceSettings>& SettingsPtr() const {
    return settings_;
  }
  // Closes the handle when there is one; the close error, or none.
  Error Close() const;

 private:
  DBHandle db_;
  std::shared_ptr<const backend::DataSourceInstanceSettings> settings_;
};

class ConnectionCache {
 public:
  virtual ~ConnectionCache() = default;
  virtual std::optional<CachedConnection> Load(const std::string& key) = 0;
  // Replaces any entry under key.
  virtual void Store(const std::string& key, CachedConnection conn) = 0;
  // Visits entries until the visitor answers false.
  virtual void Range(
      const std::function<bool(const std::string& key, const CachedConnection& conn)>& f) = 0;
  // Closes every handle (close errors are ignored), then removes all entries.
  virtual void Dispose() = 0;
};

// The built-in cache: a map safe for concurrent use; the last store wins.
class SyncConnectionCache final : public ConnectionCache {
 public:
  std::optional<CachedConnection> Load(const std::string& key) override;
  void Store(const std::string& key, CachedConnection conn) override;
  void Range(
      const std::function<bool(const std::string& key, const CachedConnection& conn)>& f) override;
  void Dispose() override;

 private:
  std::shared_mutex mu_;
  std::unordered_map<std::string, CachedConnection> entries_;
};

class Connector;
using ConnectorOption = std::function<void(Connector&)>;
// Uses cache instead of a new built-in cache.
ConnectorOption WithCache(std::shared_ptr<ConnectionCache> cache);

class Connector {
 public:
  // The UID, cache, driver, driver settings, default key and multiple-connections flag are set
  // by NewConnector and fixed afterwards.
  Connector() = default;

  // The cache key, the connection to run the query on, or an error with its source.
  struct Selected {
    std::string key;
    CachedConnection conn;
  };
  Result<Selected> GetConnectionFromQuery(const Context& ctx, const sqlutil::Query& query);
  // Opens a new handle for the entry's settings and the query's connection arguments, closes the
  // entry's old handle and stores the new one under key. A connect error (source downstream)
  // leaves the cache unchanged.
  Result<DBHandle> Reconnect(const Context& ctx, const CachedConnection& conn,
                             const sqlutil::Query& query, const std::string& key);
  // The health-check connect: the default handle, pinged; with retries configured, reconnected
  // and pinged until it answers. *out (when given) receives the default entry used.
  Error Connect(const Context& ctx, const HttpHeader& headers, CachedConnection* out = nullptr);
  // The default entry, its handle opened now when it has none (one opening at a time; the entry
  // is stored). Errors: ErrorMissingDBConnection() without an entry, else the connect error
  // marked downstream.
  Result<CachedConnection> EnsureDefaultDB(const Context& ctx);
  // Closes every cached handle.
  void Dispose();

  const DriverSettings& driver_settings() const { return driver_settings_; }
  const std::shared_ptr<Driver>& driver() const { return driver_; }
  const std::string& UID() const { return uid_; }
  const std::string& default_key() const { return default_key_; }
  ConnectionCache& cache();

  // Pings db with the settings' timeout; the error is marked downstream.
  Error Ping(const Context& ctx, const DBHandle& db) const;

 private:
  friend std::shared_ptr<Connector> NewConnector(const Context&, std::shared_ptr<Driver>,
                                                 const backend::DataSourceInstanceSettings&, bool,
                                                 const std::vector<ConnectorOption>&);
  friend ConnectorOption WithCache(std::shared_ptr<ConnectionCache> cache);

  Error ConnectWithRetries(const Context& ctx, const CachedConnection& conn, const std::string& key,
                           const HttpHeader& headers);

  std::string uid_;
  std::shared_ptr<ConnectionCache> cache_;
  std::once_flag cache_once_;
  std::shared_ptr<Driver> driver_;
  DriverSettings driver_settings_;
  std::string default_key_;
  std::mutex default_db_mu_;
  bool enable_multiple_connections_ = false;
};

// Builds the connector of one instance: asks the driver for its settings and tries a first
// connect, whose failure is only logged ("bootstrap connect deferred; ...") so that instance
// creation goes on. Never fails.
std::shared_ptr<Connector> NewConnector(const Context& ctx, std::shared_ptr<Driver> driver,
                                        const backend::DataSourceInstanceSettings& settings,
                                        bool enable_multiple_connections,
                                        const std::vector<ConnectorOption>& options = {});

// "<uid>-default".
std::string DefaultKey(const std::string& uid);
// "<uid>-<sha256 hex of the raw argument bytes>".
std::string ConnectionArgsKey(const std::string& uid, const std::string& args);

}  // namespace tv::sqlframework
