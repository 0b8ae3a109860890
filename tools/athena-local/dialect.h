// The part of the Athena SQL dialect that athena-local runs on SQLite.
//
// Timestamps are carried through SQLite as text in Athena's own form "YYYY-MM-DD HH:MM:SS.fff"
// (UTC, zone-less), dates as "YYYY-MM-DD": both compare correctly as text. Rewrite() turns the
// Athena constructs SQLite lacks into plain SQLite (typed literals, intervals, casts, the
// catalog qualifier, current_timestamp); RegisterFunctions() adds the Athena functions
// (from_unixtime, to_unixtime, floor, ceil, date_trunc, parse_datetime, date_parse, now, ...).
// What cannot be translated is reported as an error, never silently run differently.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tv::athenalocal {

// Milliseconds since the Unix epoch (UTC) of a timestamp text: YYYY-MM-DD, optionally followed by
// a space or T and HH:MM, HH:MM:SS or HH:MM:SS.f (1 to 9 fraction digits, truncated to
// milliseconds), optionally followed by Z or " UTC".
std::optional<int64_t> ParseTimestamp(std::string_view s);
// Appends "YYYY-MM-DD HH:MM:SS.fff".
void AppendTimestamp(int64_t ms, std::string* out);
// Appends "YYYY-MM-DD".
void AppendDate(int64_t ms, std::string* out);
std::string FormatTimestamp(int64_t ms);
// True for exactly "YYYY-MM-DD HH:MM:SS.fff" / "YYYY-MM-DD" (the forms this dialect produces).
bool IsCanonicalTimestamp(std::string_view s);
bool IsCanonicalDate(std::string_view s);

// Athena SQL → SQLite SQL. Errors read like the engine's own ("SYNTAX_ERROR: ...").
Result<std::string> Rewrite(std::string_view sql);

// Which of a statement's ncols result columns are booleans by their expression, in the SQLite text
// that Rewrite() produced: a boolean literal, a comparison (=, <>, <, IS, IN, BETWEEN, LIKE, ...),
// EXISTS, a cast to boolean, or NOT, AND and OR over such. SQLite gives these 0 and 1 without a
// declared type. Only the outermost SELECT's result list is read; the items after a "*" are
// matched to the last columns. A list that cannot be matched to ncols columns marks none.
std::vector<bool> BooleanColumns(std::string_view sql, int ncols);

// Adds the Athena functions to db. now_ms is the query's start time, which now() and
// current_timestamp return for the whole statement.
Error RegisterFunctions(sqlite3* db, int64_t now_ms);

}  // namespace tv::athenalocal
