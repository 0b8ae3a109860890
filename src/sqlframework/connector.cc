/*
 * Keeps the database handles of one data source instance in a keyed cache and opens, replaces,
 * pings and closes them through the driver. NewConnector stores a default entry even when its
 * first connect fails, and EnsureDefaultDB later fills in the missing handle from the settings
 * kept in that entry. A query then gets either the default entry or one keyed by a hash of its
 * connection arguments, opened on first use. The health check goes through the same default entry,
 * and with retries configured it replaces the handle before each ping. Connect and ping failures
 * on these paths come back marked downstream.
 */
#include "sqlframework/connector.h"

#include <openssl/sha.h>

#include <vector>

#include "absl/strings/str_cat.h"
#include "sdk/errorsource/errorsource.h"
#include "sdk/log/log.h"
#include "sqlframework/query.h"

namespace tv::sqlframework {

const backend::DataSourceInstanceSettings& CachedConnection::Settings() const {
  static const backend::DataSourceInstanceSettings kNone;
  // The fallback is a static object, so the returned reference stays valid for an entry without
  // settings.
  return settings_ ? *settings_ : kNone;
}

Error CachedConnection::Close() const { return db_ ? db_->Close() : Error(); }

std::optional<CachedConnection> SyncConnectionCache::Load(const std::string& key) {
  std::shared_lock l(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // Returns a copy made under the lock, so the caller can go on using the entry after another task
  // replaces it.
  return it->second;
}

void SyncConnectionCache::Store(const std::string& key, CachedConnection conn) {
  std::unique_lock l(mu_);
  entries_[key] = std::move(conn);
}

void SyncConnectionCache::Range(
    const std::function<bool(const std::string& key, const CachedConnection& conn)>& f) {
  // Visit a snapshot so that the visitor may use the cache itself.
  std::vector<std::pair<std::string, CachedConnection>> snapshot;
  {
    std::shared_lock l(mu_);
    snapshot.assign(entries_.begin(), entries_.end());
  }
  // The lock is released by now, so the visitor may see entries that have since been replaced or
  // removed.
  for (const auto& [key, conn] : snapshot) {
    if (!f(key, conn)) return;
  }
}

void SyncConnectionCache::Dispose() {
  std::unordered_map<std::string, CachedConnection> entries;
  {
    std::unique_lock l(mu_);
    // Emptying the map under the lock and closing afterwards keeps slow closes from blocking other
    // users. An entry stored meanwhile lands in the emptied map and is not closed by this call.
    entries.swap(entries_);
  }
  // Disposal has no caller to answer; a connection that fails to close is logged.
  for (const auto& [key, conn] : entries) {
    if (Error err = conn.Close()) {
      log::DefaultLogger()->Warn("failed to close a cached connection", "key", key, "error", err);
    }
  }
}

ConnectorOption WithCache(std::shared_ptr<ConnectionCache> cache) {
  return [cache = std::move(cache)](Connector& c) { c.cache_ = cache; };
}

std::string DefaultKey(const std::string& uid) { return uid + "-default"; }

std::string ConnectionArgsKey(const std::string& uid, const std::string& args) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(args.data()), args.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string out = uid + "-";
  // Each byte gives two lowercase digits, high half first: 0xAF becomes "af". The 32-byte digest
  // adds 64 characters, so the key length does not depend on the arguments.
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::shared_ptr<Connector> NewConnector(const Context& ctx, std::shared_ptr<Driver> driver,
                                        const backend::DataSourceInstanceSettings& settings,
                                        bool enable_multiple_connections,
                                        const std::vector<ConnectorOption>& options) {
  auto c = std::make_shared<Connector>();
  // The driver is asked for its settings before the pointer is moved into the connector below.
  c->driver_settings_ = driver->Settings(ctx, settings);
  c->default_key_ = DefaultKey(settings.UID);
  c->uid_ = settings.UID;
  c->driver_ = std::move(driver);
  c->enable_multiple_connections_ = enable_multiple_connections;
  // Options run before the fallback cache is made, so a cache given by WithCache is kept.
  for (const auto& opt : options) opt(*c);
  if (!c->cache_) c->cache_ = std::make_shared<SyncConnectionCache>();

  Result<DBHandle> db = c->driver_->Connect(ctx, settings, "");
  if (!db.ok()) {
    log::DefaultLogger()->FromContext(ctx)->Warn(
        "bootstrap connect deferred; CallResource routes will still register", "error", db.error());
    // The entry without a handle still carries the settings. Without it, EnsureDefaultDB would
    // report a missing connection instead of connecting later.
    c->cache_->Store(c->default_key_, CachedConnection(nullptr, settings));
  } else {
    c->cache_->Store(c->default_key_, CachedConnection(*db, settings));
  }
  return c;
}

ConnectionCache& Connector::cache() {
  // A connector built without NewConnector gets its built-in cache on first use.
  std::call_once(cache_once_, [this] {
    if (!cache_) cache_ = std::make_shared<SyncConnectionCache>();
  });
  return *cache_;
}

Result<CachedConnection> Connector::EnsureDefaultDB(const Context& ctx) {
  std::optional<CachedConnection> entry = cache().Load(default_key_);
  if (!entry) return ErrorMissingDBConnection();
  if (entry->DB()) return *entry;

  std::lock_guard<std::mutex> l(default_db_mu_);
  // Loads again under the lock, because a task that waited here may find the handle already
  // opened. A failed connect leaves the entry as it was, so the next call tries again.
  entry = cache().Load(default_key_);
  if (!entry) return ErrorMissingDBConnection();
  if (entry->DB()) return *entry;  // another task opened it meanwhile
  Result<DBHandle> db = driver_->Connect(ctx, entry->Settings(), "");
  if (!db.ok()) return backend::DownstreamError(db.error());
  CachedConnection opened(*db, entry->SettingsPtr());
  cache().Store(default_key_, opened);
  return opened;
}

Result<Connector::Selected> Connector::GetConnectionFromQuery(const Context& ctx,
                                                              const sqlutil::Query& query) {
  const std::string& args = query.ConnectionArgs;
  // With multiple connections off, "{}" counts as no arguments, and drivers that forward headers
  // may pass any arguments.
  if (!enable_multiple_connections_ && !driver_settings_.ForwardHeaders && !args.empty() &&
      args != "{}") {
    return ErrorMultipleConnectionsDisabled();
  }
  // The default handle is needed even for a query with its own arguments, since its entry supplies
  // the settings for the new connection.
  Result<CachedConnection> def = EnsureDefaultDB(ctx);
  if (!def.ok()) return def.error();

  auto logger = log::DefaultLogger()->FromContext(ctx);
  if (enable_multiple_connections_ && !args.empty()) {
    std::string key = ConnectionArgsKey(uid_, args);
    if (std::optional<CachedConnection> cached = cache().Load(key)) {
      logger->Debug("cached connection");
      return Selected{std::move(key), std::move(*cached)};
    }
    Result<DBHandle> db = driver_->Connect(ctx, def->Settings(), args);
    if (!db.ok()) {
      logger->Debug("connect error " + db.error().Text());
      return backend::DownstreamError(db.error());
    }
    logger->Debug("new connection(multiple) created");
    CachedConnection conn(*db, def->SettingsPtr());
    cache().Store(key, conn);
    return Selected{std::move(key), std::move(conn)};
  }
  logger->Debug("using single user connection");
  return Selected{default_key_, std::move(*def)};
}

Result<DBHandle> Connector::Reconnect(const Context& ctx, const CachedConnection& conn,
                                      const sqlutil::Query& query, const std::string& key) {
  // Connects before closing the old handle, so a failed connect leaves the old one open and
  // cached.
  Result<DBHandle> db = driver_->Connect(ctx, conn.Settings(), query.ConnectionArgs);
  if (!db.ok()) return backend::DownstreamError(db.error());
  if (conn.DB()) {
    if (Error err = conn.DB()->Close()) {
      log::DefaultLogger()->FromContext(ctx)->Warn("closing existing connection failed: " +
                                                   err.Text());
    }
  }
  // Copies of the old entry still refer to the closed handle, so callers must continue with the
  // returned one.
  cache().Store(key, CachedConnection(*db, conn.SettingsPtr()));
  return *db;
}

Error Connector::Ping(const Context& ctx, const DBHandle& db) const {
  Error err;
  // A zero timeout means that only the caller's context limits the ping.
  if (driver_settings_.Timeout == absl::ZeroDuration()) {
    err = db->PingContext(ctx);
  } else {
    auto [tctx, cancel] = ctx.WithTimeout(absl::ToChronoNanoseconds(driver_settings_.Timeout));
    err = db->PingContext(tctx);
    cancel();
  }
  return err ? backend::DownstreamError(err) : Error();
}

Error Connector::Connect(const Context& ctx, const HttpHeader& headers, CachedConnection* out) {
  Result<CachedConnection> def = EnsureDefaultDB(ctx);
  if (!def.ok()) return def.error();
  if (out) *out = *def;
  if (driver_settings_.Retries == 0) return Ping(ctx, def->DB());
  return ConnectWithRetries(ctx, *def, default_key_, headers);
}

Error Connector::ConnectWithRetries(const Context& ctx, const CachedConnection& conn,
                                    const std::string& key, const HttpHeader& headers) {
  sqlutil::Query q;
  if (driver_settings_.ForwardHeaders) ApplyHeaders(ctx, q, headers);
  CachedConnection current = conn;
  Error err;
  // With Retries at 3 and pings that keep failing with a retryable error, this reconnects three
  // times, pauses after the first two failures and returns the third error. A failed connect ends
  // the loop at once.
  for (int i = 0; i < driver_settings_.Retries; ++i) {
    Result<DBHandle> db = Reconnect(ctx, current, q, key);
    if (!db.ok()) return db.error();
    // The next round must close the handle opened in this one, not the original, which Reconnect
    // has already closed.
    current = CachedConnection(*db, conn.SettingsPtr());
    err = Ping(ctx, *db);
    if (!err) break;
    if (!ShouldRetry(driver_settings_.RetryOn, err.Text()) || i + 1 == driver_settings_.Retries) {
      break;
    }
    if (driver_settings_.Pause > 0) ctx.SleepFor(std::chrono::seconds(driver_settings_.Pause));
    log::DefaultLogger()->FromContext(ctx)->Warn(
        absl::StrCat("connect failed: ", err.Text(), ". Retrying ", i + 1, " times"));
  }
  return err;
}

void Connector::Dispose() { cache().Dispose(); }

}  // namespace tv::sqlframework
