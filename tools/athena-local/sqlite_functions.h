// The Athena functions that athena-local adds to each SQLite connection: from_unixtime,
// to_unixtime, floor, ceil, date_trunc, date_add, date_diff, parse_datetime, date_parse,
// format_datetime, date_format, the field extractors (year, month, day_of_week, ...), now, and
// the __interval_add and __cast_* / __try_cast_* helpers that Rewrite() (dialect.h) emits.
//
// Times are taken and returned as the texts of civil_time.h; a date argument keeps its result a
// date where Athena's would be one.
//
// Errors: a bad argument fails the statement with "INVALID_FUNCTION_ARGUMENT: <function>: ..."
// (a failed CAST with "INVALID_CAST_ARGUMENT: ..."; TRY_CAST gives NULL instead); a NULL
// argument gives NULL. RegisterFunctions() fails only when SQLite refuses a registration.
//
// Threads: the functions belong to the connection they are registered on and run on whichever
// thread uses it; they keep no shared state.
#pragma once

#include <sqlite3.h>

#include <cstdint>

#include "core/error.h"

namespace tv::athenalocal {

// Adds the Athena functions to db. now_ms is the query's start time, which now() and
// current_timestamp return for the whole statement.
Error RegisterFunctions(sqlite3* db, int64_t now_ms);

}  // namespace tv::athenalocal
