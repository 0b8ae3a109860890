// Shared fixtures of the SQL framework tests: SQLite database files, instance settings, queries
// and a collected log.
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "sdk/backend/backend.h"
#include "sdk/log/log.h"
#include "sqlite_driver.h"

namespace tv::sqlitetest {

// A database file in a private temporary directory, removed at the end of the scope.
class TempDB {
 public:
  // Runs the statements in order on a new database file, which SqliteDriver itself would never
  // create. A failing statement is recorded as a test failure, but the remaining ones still run.
  // The connection is closed before the constructor returns, so tests open the file through
  // path().
  explicit TempDB(const std::vector<std::string>& statements) {
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/sqlfwXXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/test.db";
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    for (const auto& s : statements) {
      char* err = nullptr;
      EXPECT_EQ(sqlite3_exec(db, s.c_str(), nullptr, nullptr, &err), SQLITE_OK)
          << s << ": " << (err ? err : "");
      sqlite3_free(err);
    }
    sqlite3_close(db);
  }
  ~TempDB() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
};

// The sample tables: "metrics" in the long time-series layout and "people" for tables.
inline std::vector<std::string> SampleSchema() {
  // The rows cover edge cases: "born" holds Unix seconds, text and NULL, and row 3 has NULL in
  // each column but id.
  return {
      "CREATE TABLE metrics (time TIMESTAMP, host TEXT, value REAL)",
      "INSERT INTO metrics VALUES ('2024-01-01T00:00:00Z', 'a', 1.5), "
      "('2024-01-01T00:00:00Z', 'b', 2.5), ('2024-01-01T00:01:00Z', 'a', 3.5), "
      "('2024-01-01T00:02:00Z', 'b', 4.5)",
      "CREATE TABLE people (id INTEGER, name VARCHAR(20), active BOOLEAN, born DATETIME, "
      "note BLOB)",
      "INSERT INTO people VALUES (1, 'ann', 1, 0, NULL), (2, 'bob', 0, "
      "'2000-01-02 03:04:05', 'x'), (3, NULL, NULL, NULL, NULL)",
  };
}

// extra_json holds bare members without braces or a leading comma: "rowLimit":5 is appended after
// the path as ,"rowLimit":5.
inline backend::DataSourceInstanceSettings Settings(const std::string& path,
                                                    const std::string& extra_json = "") {
  backend::DataSourceInstanceSettings s;
  s.ID = 7;
  s.UID = "uid7";
  s.Type = "sqlite-test-datasource";
  s.Name = "Test DB";
  s.JSONData =
      absl::StrCat("{\"path\":\"", path, "\"", extra_json.empty() ? "" : ",", extra_json, "}");
  return s;
}

// The fixed one-hour range covers all metrics rows of SampleSchema.
inline backend::DataQuery Query(const std::string& ref, const std::string& json) {
  backend::DataQuery q;
  q.RefID = ref;
  q.JSON = json;
  q.Interval = absl::Seconds(30);
  q.MaxDataPoints = 100;
  q.TimeRange.From = absl::FromUnixSeconds(1704067200);       // 2024-01-01T00:00:00Z
  q.TimeRange.To = absl::FromUnixSeconds(1704067200 + 3600);  // one hour later
  return q;
}

// Collects every record of the default logger while alive.
class LogCapture {
 public:
  LogCapture() {
    // The logger's callback holds this, so the destructor must put the previous logger back before
    // the members go.
    prev_ =
        log::SetDefaultLogger(log::NewJsonLogger(log::Level::kDebug, [this](std::string_view l) {
          std::lock_guard<std::mutex> g(mu_);
          lines_.emplace_back(l);
        }));
  }
  ~LogCapture() { log::SetDefaultLogger(prev_); }
  // Returns a copy taken under the lock, so callers can iterate while other threads keep logging.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  // Counts the records that contain needle, not its occurrences: two hits in one record add 1.
  int Count(const std::string& needle) {
    int n = 0;
    for (const auto& l : Lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::shared_ptr<log::Logger> prev_;
};

}  // namespace tv::sqlitetest
