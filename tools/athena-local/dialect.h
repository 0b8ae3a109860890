// The part of the Athena SQL dialect that athena-local runs on SQLite: the rewriting of a
// statement's text into SQLite SQL, and the reading of which result columns are booleans.
//
// Rewrite() turns the Athena constructs SQLite lacks into plain SQLite (typed literals,
// intervals, casts, the catalog qualifier, current_timestamp); the functions it calls are those
// that RegisterFunctions() (sqlite_functions.h) adds to the connection. Time values are the texts
// of civil_time.h.
//
// Errors: what cannot be translated is reported as an error that reads like the engine's own
// ("SYNTAX_ERROR: ...", "NOT_SUPPORTED: ...", "INVALID_LITERAL: ..."), never silently run
// differently. BooleanColumns() never fails: text it cannot read marks no column.
//
// Threads: pure functions of their arguments, safe for concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tv::athenalocal {

// Athena SQL → SQLite SQL.
Result<std::string> Rewrite(std::string_view sql);

// Which of a statement's ncols result columns are booleans by their expression, in the SQLite text
// that Rewrite() produced: a boolean literal, a comparison (=, <>, <, IS, IN, BETWEEN, LIKE, ...),
// EXISTS, a cast to boolean, or NOT, AND and OR over such. SQLite gives these 0 and 1 without a
// declared type. Only the outermost SELECT's result list is read; the items after a "*" are
// matched to the last columns. A list that cannot be matched to ncols columns marks none.
std::vector<bool> BooleanColumns(std::string_view sql, int ncols);

}  // namespace tv::athenalocal
