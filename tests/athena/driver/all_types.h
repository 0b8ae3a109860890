// A result with every Athena type, as members of a query of the fake service's script: its
// "columns", and "rows" (four rows: extremes, nulls, special values, quoting).
#pragma once

namespace tv::athena::driver::testing {

// Two raw-string JSON members that a test splices, joined by a comma, into a query object of its
// script, so neither carries the outer braces. Cells match columns by position: each row needs 19
// cells in this order. Tests also pick fields by index, such as 11 for "tz" and 12 for "v", so a
// column inserted earlier shifts them.
inline constexpr char kAllTypesColumns[] = R"("columns": [
      {"Name": "t", "Type": "tinyint"}, {"Name": "sm", "Type": "smallint"},
      {"Name": "i", "Type": "integer"}, {"Name": "b", "Type": "bigint"},
      {"Name": "r", "Type": "real"}, {"Name": "f", "Type": "float"},
      {"Name": "d", "Type": "double"}, {"Name": "ok", "Type": "boolean"},
      {"Name": "da", "Type": "date"}, {"Name": "ti", "Type": "time"},
      {"Name": "ts", "Type": "timestamp"}, {"Name": "tz", "Type": "timestamp with time zone"},
      {"Name": "v", "Type": "varchar"}, {"Name": "c", "Type": "char"},
      {"Name": "de", "Type": "decimal"}, {"Name": "j", "Type": "json"},
      {"Name": "a", "Type": "array"}, {"Name": "m", "Type": "map"},
      {"Name": "iv", "Type": "interval day to second"}])";

// Being raw, the backslashes reach the JSON parser: "a\"b,c\nd" becomes a quote, a comma and a
// real line break inside one cell. The empty "v" of the first row against the null of the second
// checks that the two stay apart. 02:30 on 2024-03-31 falls in the hour Berlin skips for summer
// time. Tests count these four rows and their pages.
inline constexpr char kAllTypesRows[] = R"("rows": [
      ["-128", "-32768", "-2147483648", "-9223372036854775808", "0.1", "1e38", "NaN", "true",
       "2024-05-01", "13:45:30.250", "2024-05-01 13:45:30.123456789",
       "2024-05-01 13:45:30.250 Europe/Paris", "", "x", "12.50", "{\"a\":1}", "[1, 2]",
       "{a=1}", "1 02:03:04.000"],
      [null, null, null, null, null, null, null, null, null, null, null, null, null, null, null,
       null, null, null, null],
      ["127", "32767", "2147483647", "9223372036854775807", "-Infinity", "3.4028235e38",
       "-0.0", "false", "1970-01-01", "00:00:00.000", "1969-12-31 23:59:59.999",
       "2024-03-31 02:30:00.000 Europe/Berlin", "žluťoučký 🐎", "", "-0", "null", "[]", "{}",
       "0 00:00:00.000"],
      ["1", "2", "3", "4", "5.5", "6", "7", "true", "2000-02-29", "23:59:59.999",
       "2000-02-29 12:00:00.000", "2000-02-29 12:00:00.000 UTC", "a\"b,c\nd", " ", "1",
       "\"s\"", "[null]", "{b=null}", "-1 00:00:00.000"]])";

}  // namespace tv::athena::driver::testing
