/*
 * Fills a SQLite file with made-up web requests spread evenly over the 30 days before now, and a
 * small table of services. EnsureDemoDatabase asks Newest whether the existing file is recent
 * enough; if not, it writes a new one under a temporary name, in one transaction, and renames it
 * over the old one. One Rng with a fixed seed feeds Pick and the other random choices, so adding
 * or moving a draw changes the rows after it.
 */
#include "tools/athena-local/demo.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "absl/strings/str_cat.h"
#include "tools/athena-local/civil_time.h"
#include "tools/athena-local/strings.h"

namespace tv::athenalocal {
namespace {

struct Rng {
  uint64_t s;
  uint64_t Next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // The shift keeps 53 bits, as many as a double holds exactly, and the divisor is 2^53, so the
  // result is at least 0 and below 1.
  double Uniform() { return static_cast<double>(Next() >> 11) / 9007199254740992.0; }
  double Normal() {
    // Box-Muller: two uniform draws give one normal value with mean 0 and deviation 1. The floor
    // of 1e-12 keeps log away from 0.
    double u = std::max(Uniform(), 1e-12), v = Uniform();
    return std::sqrt(-2 * std::log(u)) * std::cos(2 * M_PI * v);
  }
};

struct Weighted {
  const char* name;
  double weight;
};
// Weights are relative; n must be at least 1. With kRegions (total 100) a draw of 0.5 gives x =
// 50: minus 40 leaves 10, minus 25 goes below 0, so eu-west-1 is chosen.
const char* Pick(Rng& rng, const Weighted* items, size_t n) {
  double total = 0;
  for (size_t i = 0; i < n; ++i) total += items[i].weight;
  double x = rng.Uniform() * total;
  for (size_t i = 0; i < n; ++i) {
    if ((x -= items[i].weight) < 0) return items[i].name;
  }
  return items[n - 1].name;
}

const Weighted kRegions[] = {
    {"us-east-1", 40}, {"eu-west-1", 25}, {"us-west-2", 20}, {"ap-southeast-2", 15}};
struct ServiceDef {
  const char* name;
  double weight;
  double latency_ms;  // median
  const char* paths[3];
  const char* team;
  int tier;
};
const ServiceDef kServices[] = {
    {"checkout", 15, 180, {"/cart", "/checkout", "/payment"}, "payments", 1},
    {"search", 30, 60, {"/search", "/suggest", "/search/filters"}, "discovery", 1},
    {"catalog", 25, 35, {"/products", "/products/item", "/categories"}, "discovery", 2},
    {"auth", 20, 25, {"/login", "/token", "/logout"}, "identity", 1},
    {"images", 10, 12, {"/img/thumb", "/img/full", "/img/banner"}, "media", 3},
};

Error Exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    Error e = Error::New(Cat("demo database: ", msg ? msg : "error"));
    sqlite3_free(msg);
    return e;
  }
  return Error();
}

// The newest request time in the database, or nullopt when it has none (or no table).
std::optional<int64_t> Newest(const std::string& path) {
  sqlite3* db = nullptr;
  std::optional<int64_t> out;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    // max over an empty table still returns one row, holding NULL; the column type check turns
    // that into no value.
    if (sqlite3_prepare_v2(db, "SELECT max(time), count(*) FROM requests", -1, &st, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) == SQLITE_TEXT) {
      out = ParseTimestamp(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

}  // namespace

Error EnsureDemoDatabase(const std::string& data_dir, absl::Time now, int64_t rows) {
  std::string path = Cat(data_dir, "/demo.sqlite");
  int64_t now_ms = absl::ToUnixMillis(now);
  if (auto newest = Newest(path); newest && now_ms - *newest < 3600 * 1000) return Error();

  // Built beside the real file and renamed into place, so a reader never sees half a database.
  std::string tmp = Cat(path, ".tmp");
  ::unlink(tmp.c_str());
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(tmp.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return Error::New(Cat("create ", tmp, ": ", msg));
  }
  // With the journal off nothing can be rolled back, which is bearable because a failed build is
  // thrown away whole. BEGIN puts all inserts into one transaction, committed after the services
  // rows.
  Error err = Exec(db,
                   "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                   "CREATE TABLE requests (time TIMESTAMP NOT NULL, region VARCHAR, service "
                   "VARCHAR, method VARCHAR, path VARCHAR, status BIGINT, latency_ms DOUBLE, bytes "
                   "BIGINT, cached BOOLEAN, day DATE);"
                   "CREATE TABLE services (name VARCHAR, team VARCHAR, tier BIGINT);"
                   "BEGIN;");
  sqlite3_stmt* ins = nullptr;
  if (!err && sqlite3_prepare_v2(db, "INSERT INTO requests VALUES (?,?,?,?,?,?,?,?,?,?)", -1, &ins,
                                 nullptr) != SQLITE_OK) {
    err = Error::New(Cat("demo database: ", sqlite3_errmsg(db)));
  }
  Rng rng{20240501};
  const int64_t span = 30LL * 86400 * 1000;
  const int64_t start = now_ms - span;
  std::string ts, day;
  Weighted services[std::size(kServices)];
  for (size_t i = 0; i < std::size(kServices); ++i)
    services[i] = {kServices[i].name, kServices[i].weight};
  for (int64_t i = 0; !err && i < rows; ++i) {
    // Row i falls in its own slot of span / rows milliseconds. With 300000 rows a slot is 8640 ms,
    // so times never fall as i grows and the last row lies within 8640 ms of now.
    int64_t t = start + span * i / rows + static_cast<int64_t>(rng.Uniform() * (span / rows));
    // UTC hour of the day. The load computed from it multiplies the latency by 1 at 09:00, 1.6 at
    // 15:00 and 0.4 at 03:00.
    double hour = static_cast<double>((t / 1000) % 86400) / 3600.0;
    // Traffic and latency follow the day; an incident every few days raises errors in one region.
    double load = 1 + 0.6 * std::sin((hour - 9) / 24 * 2 * M_PI);
    const char* region = Pick(rng, kRegions, std::size(kRegions));
    const char* svc_name = Pick(rng, services, std::size(services));
    const ServiceDef* svc = &kServices[0];
    for (const auto& s : kServices) {
      if (std::string_view(s.name) == svc_name) svc = &s;
    }
    // One hour in every 73, so each incident comes an hour later in the day than the one before.
    bool incident = ((t / 3600000) % 73 == 5) && std::string_view(region) == "eu-west-1";
    // exp of the normal value has median 1, so search at 15:00 has a median of 60 * 1.6 = 96 ms,
    // or 384 ms in an incident.
    double latency = svc->latency_ms * load * std::exp(0.45 * rng.Normal()) * (incident ? 4 : 1);
    // One draw is held against rising limits: 0.1 is a 200 on a normal row but a 5xx in an
    // incident, where the first limit is 0.15.
    double u = rng.Uniform();
    int status = u < (incident ? 0.15 : 0.008)  ? 500 + static_cast<int>(rng.Uniform() * 4)
                 : u < (incident ? 0.2 : 0.05)  ? (rng.Uniform() < 0.7 ? 404 : 401)
                 : u < (incident ? 0.25 : 0.09) ? 304
                                                : 200;
    const char* method = std::string_view(svc->name) == "checkout" && rng.Uniform() < 0.5 ? "POST"
                         : std::string_view(svc->name) == "auth" && rng.Uniform() < 0.7   ? "POST"
                                                                                          : "GET";
    int64_t bytes = status == 304 ? 0
                                  : static_cast<int64_t>(std::string_view(svc->name) == "images"
                                                             ? 20000 + rng.Uniform() * 400000
                                                             : 300 + rng.Uniform() * 12000);
    ts.clear();
    AppendTimestamp(t, &ts);
    day.clear();
    AppendDate(t, &day);
    // ts and day are overwritten for the next row, so SQLite has to copy them (SQLITE_TRANSIENT);
    // the other texts are constants and can be used in place.
    sqlite3_bind_text(ins, 1, ts.data(), static_cast<int>(ts.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, region, -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 3, svc->name, -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 4, method, -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 5, svc->paths[rng.Next() % 3], -1, SQLITE_STATIC);
    sqlite3_bind_int64(ins, 6, status);
    sqlite3_bind_double(ins, 7, std::round(latency * 100) / 100);
    sqlite3_bind_int64(ins, 8, bytes);
    sqlite3_bind_int(ins, 9, std::string_view(svc->name) == "images" && rng.Uniform() < 0.6);
    sqlite3_bind_text(ins, 10, day.data(), static_cast<int>(day.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(ins) != SQLITE_DONE) {
      err = Error::New(Cat("demo database: ", sqlite3_errmsg(db)));
    }
    sqlite3_reset(ins);
  }
  // Has to come before sqlite3_close, which refuses to close while a statement is open.
  sqlite3_finalize(ins);
  if (!err) {
    std::string sql = "INSERT INTO services VALUES ";
    for (size_t i = 0; i < std::size(kServices); ++i) {
      Append(&sql, i ? "," : "", "('", kServices[i].name, "','", kServices[i].team, "',",
             kServices[i].tier, ")");
    }
    err = Exec(db, sql.c_str());
  }
  if (!err) err = Exec(db, "COMMIT; CREATE INDEX requests_time ON requests(time);");
  sqlite3_close(db);
  if (!err && std::rename(tmp.c_str(), path.c_str()) != 0) {
    err = Error::New(Cat("rename ", tmp, " to ", path, " failed"));
  }
  // Also covers a failed rename; the previous demo.sqlite then stays as it was.
  if (err) ::unlink(tmp.c_str());
  return err;
}

}  // namespace tv::athenalocal
