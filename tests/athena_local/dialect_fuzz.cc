// athena-local's SQL dialect over arbitrary text: the rewriting of Athena SQL into SQLite SQL,
// the reading of boolean result columns, timestamps, and the Athena functions with arbitrary
// arguments. Never crashes; a timestamp that parses formats to its canonical text and back.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tools/athena-local/civil_time.h"
#include "tools/athena-local/dialect.h"
#include "tools/athena-local/sqlite_functions.h"

namespace {

using namespace tv::athenalocal;

// One statement per function, so that one failing call does not hide the others. ?1 is a time
// or value text, ?2 a pattern or unit text, ?3 an integer.
constexpr const char* kCalls[] = {
    "SELECT parse_datetime(?1, ?2)",
    "SELECT date_parse(?1, ?2)",
    "SELECT format_datetime(?1, ?2)",
    "SELECT date_format(?1, ?2)",
    "SELECT date_trunc(?2, ?1)",
    "SELECT date_add(?2, ?3, ?1)",
    "SELECT date_diff(?2, ?1, '2024-05-01 13:45:30.250')",
    "SELECT __interval_add(?1, ?3, ?3)",
    "SELECT __interval_add(?1, 0, ?3)",
    "SELECT from_unixtime(?3), from_unixtime(?1)",
    "SELECT to_unixtime(?1), year(?1), quarter(?1), day_of_week(?1), day_of_year(?1)",
    "SELECT __cast_timestamp(?1), __cast_date(?1)",
    "SELECT __try_cast_bigint(?1), __try_cast_double(?1), __try_cast_boolean(?1)",
    "SELECT floor(?1), ceil(?3)",
};

struct Functions {
  sqlite3* db = nullptr;
  std::vector<sqlite3_stmt*> calls;
};

Functions& Calls() {
  static Functions* f = [] {
    auto* f = new Functions;
    if (sqlite3_open(":memory:", &f->db) != SQLITE_OK) std::abort();
    if (RegisterFunctions(f->db, 1714571130250)) std::abort();
    for (const char* sql : kCalls) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(f->db, sql, -1, &st, nullptr) != SQLITE_OK) std::abort();
      f->calls.push_back(st);
    }
    return f;
  }();
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  int ncols = 1 + static_cast<int>(size % 7);
  auto sql = Rewrite(text);
  if (sql.ok() && BooleanColumns(*sql, ncols).size() != static_cast<size_t>(ncols)) std::abort();
  if (BooleanColumns(text, ncols).size() != static_cast<size_t>(ncols)) std::abort();

  if (auto ms = ParseTimestamp(text)) {
    std::string canonical = FormatTimestamp(*ms);
    if (!IsCanonicalTimestamp(canonical) || ParseTimestamp(canonical) != ms) std::abort();
  }

  // The functions: the text up to the first NUL is ?1, up to the second ?2; the last eight bytes
  // (when there are eight) are ?3.
  std::string_view value = text.substr(0, text.find('\0'));
  std::string_view rest = value.size() < text.size() ? text.substr(value.size() + 1) : "";
  std::string_view pattern = rest.substr(0, rest.find('\0'));
  int64_t number = 0;
  if (size >= 8) std::memcpy(&number, data + size - 8, 8);
  for (sqlite3_stmt* st : Calls().calls) {
    sqlite3_bind_text(st, 1, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 2, pattern.data(), static_cast<int>(pattern.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st, 3, number);
    while (sqlite3_step(st) == SQLITE_ROW) {
    }
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }
  return 0;
}
