/*
 * Runs a SQLite statement to its end and turns the rows into Athena's result JSON, from which
 * pages and a CSV form are cut on demand. Materialise reads every row first, because a column's
 * type depends on all its values (Seen, ChooseType); it then fixes the columns, calls Finish for
 * the metadata and header, and renders each row once into one string. AppendPage copies byte
 * ranges of that string. The CSV side decodes the same rendered rows: IndexCsv measures the lines
 * once, and AppendCsv writes just those a byte range touches.
 */
#include "tools/athena-local/results.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/json_writer.h"
#include "tools/athena-local/civil_time.h"
#include "tools/athena-local/dialect.h"
#include "tools/athena-local/strings.h"

namespace tv::athenalocal {
namespace {

// One value held until the column types are known. Text and blobs are an offset and length into
// Materialise's arena, not a pointer, because the arena moves as it grows.
struct Cell {
  int tag;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL
  union {
    int64_t i;
    double d;
    struct {
      uint32_t off;
      uint32_t len;
    } s;
  };
};

// What a column holds, gathered over all its values.
struct Seen {
  // NULLs are not counted. The flags below start true and are only ever cleared, so without values
  // of their kind they hold vacuously; ChooseType has to look at the counts too.
  size_t ints = 0, reals = 0, texts = 0, blobs = 0;
  bool ints_01 = true;
  bool ints_fit_16 = true;
  bool ints_fit_8 = true;
  bool texts_canonical_ts = true;
  bool texts_canonical_date = true;
  bool texts_parse_time = true;
  bool texts_bool = true;
  // Every number can stand for seconds since the epoch (as from_unixtime takes them).
  bool numbers_fit_time = true;
};

// The bound keeps the later conversion to milliseconds within int64_t: 2.5e11 seconds become
// 2.5e14. A NaN compares false and so does not fit.
bool FitsTime(double seconds) { return std::fabs(seconds) <= 2.5e11; }

// Athena type name of a declared SQLite column type, or "" when it names none.
std::string DeclaredType(const char* decl) {
  // SQLite gives no declared type for an expression; the empty answer leaves the choice to the
  // values.
  if (!decl) return "";
  std::string t = Lower(decl);
  // Drops length and scale: "DECIMAL(10, 2)" becomes "decimal" and so double. The strip after it
  // handles a space before the parenthesis, as in "varchar (20)".
  if (size_t p = t.find('('); p != std::string::npos) t.resize(p);
  absl::StripAsciiWhitespace(&t);
  if (t == "tinyint") return "tinyint";
  if (t == "smallint") return "smallint";
  if (t == "int" || t == "integer" || t == "bigint" || t == "int64" || t == "long") return "bigint";
  if (t == "double" || t == "real" || t == "float" || t == "numeric" || t == "decimal" ||
      t == "double precision") {
    return "double";
  }
  if (t == "boolean" || t == "bool") return "boolean";
  if (t == "timestamp" || t == "datetime") return "timestamp";
  if (t == "date") return "date";
  if (t == "varchar" || t == "text" || t == "char" || t == "string" || t == "clob" ||
      t == "character varying" || t == "nvarchar") {
    return "varchar";
  }
  if (t == "blob" || t == "varbinary" || t == "binary") return "varbinary";
  return "";
}

// The type under which every value of the column can be written faithfully.
std::string ChooseType(const std::string& declared, const Seen& s) {
  // The declaration is only a hint, as SQLite can store other kinds of value in a column. This is
  // also true for a column without values, so an empty integer or double column keeps its declared
  // type.
  bool numbers_only = s.texts == 0 && s.blobs == 0;
  if (declared == "tinyint" || declared == "smallint" || declared == "bigint") {
    if (numbers_only && s.reals == 0) {
      // One value out of range widens the whole column: a tinyint column holding 200 is reported
      // as bigint, not smallint.
      if (declared == "tinyint" && !s.ints_fit_8) return "bigint";
      if (declared == "smallint" && !s.ints_fit_16) return "bigint";
      return declared;
    }
    if (numbers_only) return "double";
  } else if (declared == "double") {
    if (numbers_only) return "double";
  } else if (declared == "boolean") {
    // A single 2 in the column fails ints_01; with integers only, the choice by values below then
    // makes it bigint.
    if (s.blobs == 0 && s.reals == 0 && s.ints_01 && s.texts_bool) return "boolean";
  } else if (declared == "timestamp" || declared == "date") {
    // Rendering parses the texts again and converts the numbers to milliseconds, so one value that
    // allows neither rules the type out.
    if (s.blobs == 0 && s.texts_parse_time && s.numbers_fit_time) return declared;
  } else if (declared == "varchar") {
    if (s.blobs == 0) return "varchar";
  } else if (declared == "varbinary") {
    if (s.ints + s.reals + s.texts == 0) return "varbinary";
  }
  // Computed columns (or values that do not fit their declaration): judge by the values.
  if (s.blobs > 0) return s.ints + s.reals + s.texts == 0 ? "varbinary" : "varchar";
  if (s.texts == 0) {
    if (s.reals > 0) return "double";
    if (s.ints > 0) return "bigint";
    // No value at all, just NULLs or no rows.
    return "varchar";
  }
  if (s.ints + s.reals > 0) return "varchar";
  // At least one text exists here, so the flags are not vacuous. A computed column needs the
  // canonical spelling, not just a text that parses, since rendering as a time may change how it
  // is spelled.
  if (s.texts_canonical_ts) return "timestamp";
  if (s.texts_canonical_date) return "date";
  return "varchar";
}

// The longest value, -9223372036854775808, takes 20 characters, so the buffer suffices and the
// error code needs no check.
void AppendInt(int64_t v, std::string* out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

// Two lower-case digits a byte with spaces between: bytes 10 and 255 give "0a ff". The casts
// matter where char is signed, as a negative byte would index before the table.
void AppendHex(std::string_view b, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out->push_back(' ');
    out->push_back(kHex[static_cast<unsigned char>(b[i]) >> 4]);
    out->push_back(kHex[static_cast<unsigned char>(b[i]) & 15]);
  }
}

// A result column name as the engine reports it: lower case, "_colN" for unnamed expressions.
std::string ColumnName(sqlite3_stmt* stmt, int i) {
  // The origin is set when the column comes straight from a table, and then its name stays
  // whatever characters it has. An expression keeps its name only if that is a plain identifier:
  // count(*) at index 2 gives "_col2", count(*) AS Total gives "total".
  const char* origin = sqlite3_column_origin_name(stmt, i);
  const char* name = sqlite3_column_name(stmt, i);
  std::string n = name ? name : "";
  bool identifier =
      !n.empty() && (absl::ascii_isalpha(static_cast<unsigned char>(n[0])) || n[0] == '_');
  for (char c : n) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '_') identifier = false;
  }
  if (!origin && !identifier) return Cat("_col", i);
  return Lower(n);
}

int Precision(const std::string& type) {
  if (type == "bigint") return 19;
  if (type == "double") return 17;
  if (type == "varchar") return 2147483647;
  if (type == "timestamp") return 3;
  if (type == "tinyint") return 3;
  if (type == "smallint") return 5;
  return 0;
}

// Where a CSV line goes: a counter of its bytes, or a string.
struct CountBytes {
  uint64_t n = 0;
  void Put(char) { ++n; }
  void Put(std::string_view s) { n += s.size(); }
};
// Both sinks offer the same two Put calls, so CsvLine measures and writes through the same code
// and the counted line ends match the bytes written.
struct AppendTo {
  std::string* out;
  void Put(char c) { out->push_back(c); }
  void Put(std::string_view s) { out->append(s); }
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits of a \u escape at s[i], or -1.
int32_t Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int d = HexDigit(s[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Writes one code point as one to four bytes, six bits in each continuation byte: U+00E9 gives C3
// A9. Surrogates must be replaced before the call, as they are not checked here.
template <typename Out>
void PutUtf8(uint32_t cp, Out& out) {
  if (cp < 0x80) {
    out.Put(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.Put(static_cast<char>(0xC0 | (cp >> 6)));
    out.Put(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.Put(static_cast<char>(0xE0 | (cp >> 12)));
    out.Put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.Put(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.Put(static_cast<char>(0xF0 | (cp >> 18)));
    out.Put(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.Put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.Put(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Writes the CSV line of a rendered row: each JSON string decoded and quoted, a value-less cell
// ({}, a NULL) an empty field. The rows are this file's own output; anything else ends the line
// where it starts.
template <typename Out>
void CsvLine(std::string_view row, Out& out) {
  // These must match, byte for byte and without spaces, what Finish and Materialise write. A row
  // {"Data":[{"VarCharValue":"a"},{}]} gives the line "a", with nothing after the comma; an empty
  // string would give two quotes there, which keeps it apart from NULL.
  constexpr std::string_view kOpen = "{\"Data\":[";
  constexpr std::string_view kValue = "{\"VarCharValue\":\"";
  size_t i = kOpen.size();
  if (!row.starts_with(kOpen)) i = row.size();
  // first is cleared in the loop's increment so that it also happens after the continue of a NULL
  // cell; otherwise the comma behind a leading NULL would not be consumed.
  for (bool first = true; i < row.size() && row[i] != ']'; first = false) {
    if (!first) {
      if (row[i] != ',') break;
      ++i;
      out.Put(',');
    }
    if (row.substr(i, 2) == "{}") {
      i += 2;
      continue;
    }
    if (row.substr(i, kValue.size()) != kValue) break;
    i += kValue.size();
    out.Put('"');
    while (i < row.size() && row[i] != '"') {
      // Text without escapes is copied in whole runs; only a backslash needs a closer look.
      size_t j = i;
      while (j < row.size() && row[j] != '"' && row[j] != '\\') ++j;
      out.Put(row.substr(i, j - i));
      i = j;
      if (i >= row.size() || row[i] == '"') break;
      if (i + 1 >= row.size()) {  // a backslash at the very end
        i = row.size();
        break;
      }
      char e = row[i + 1];
      i += 2;
      switch (e) {
        case '"':
          // CSV escapes a quote by doubling it.
          out.Put("\"\"");
          break;
        case 'b':
          out.Put('\b');
          break;
        case 'f':
          out.Put('\f');
          break;
        case 'n':
          out.Put('\n');
          break;
        case 'r':
          out.Put('\r');
          break;
        case 't':
          out.Put('\t');
          break;
        case 'u': {
          int32_t cp = Hex4(row, i);
          // Leaves the switch only: the escape's first two characters are dropped and decoding
          // goes on behind them.
          if (cp < 0) break;
          i += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF && row.substr(i, 2) == "\\u") {
            int32_t low = Hex4(row, i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              i += 6;
            }
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // a lone surrogate
          PutUtf8(static_cast<uint32_t>(cp), out);
          break;
        }
        default:  // \\ and \/
          out.Put(e);
      }
    }
    // On a row cut off inside a string this steps past the end, which the size checks below and in
    // the loop head catch.
    ++i;  // the closing quote
    out.Put('"');
    if (i < row.size() && row[i] == '}') ++i;
  }
  out.Put('\n');
}

}  // namespace

// Writes a double with a point and at least one decimal: 5 gives "5.0". Magnitudes from 0.001 up
// to but not including 10000000 are written plainly, others with an exponent: 12345678 gives
// "1.2345678E7" and 0.0005 gives "5.0E-4".
void AppendDouble(double d, std::string* out) {
  if (std::isnan(d)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(d)) {
    out->append(d > 0 ? "Infinity" : "-Infinity");
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  // Zero lies below the range and needs its own test, or it would get an exponent.
  if (a == 0 || (a >= 1e-3 && a < 1e7)) {
    // Without a precision, to_chars writes the shortest digits that read back as the same double.
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    std::string_view s(buf, r.ptr - buf);
    out->append(s);
    if (s.find('.') == std::string_view::npos) out->append(".0");
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  out->append(mant);
  if (mant.find('.') == std::string_view::npos) out->append(".0");
  out->push_back('E');
  // to_chars writes a sign and at least two exponent digits. The plus and the leading zeros go, so
  // "+07" becomes "7" and "-04" becomes "-4"; the last digit stays, even if it is 0.
  std::string_view exp = s.substr(e + 1);
  if (!exp.empty() && exp[0] == '-') {
    out->push_back('-');
    exp.remove_prefix(1);
  } else if (!exp.empty() && exp[0] == '+') {
    exp.remove_prefix(1);
  }
  while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
  out->append(exp);
}

// Builds the parts that do not depend on a page. columns and header_row must be set before the
// call; later changes to them do not reach the stored JSON.
void ResultSet::Finish() {
  JsonWriter w(false);
  w.BeginArray();
  for (const auto& c : columns) {
    w.BeginObject();
    w.Key("CatalogName").String("hive");
    w.Key("SchemaName").String("");
    w.Key("TableName").String("");
    w.Key("Name").String(c.name);
    w.Key("Label").String(c.name);
    w.Key("Type").String(c.type);
    w.Key("Precision").Int(Precision(c.type));
    w.Key("Scale").Int(0);
    w.Key("Nullable").String("UNKNOWN");
    w.Key("CaseSensitive").Bool(c.type == "varchar");
    w.EndObject();
  }
  w.EndArray();
  column_info_ = w.Take();
  if (header_row) {
    JsonWriter h(false);
    h.BeginObject().Key("Data").BeginArray();
    for (const auto& c : columns) h.BeginObject().Key("VarCharValue").String(c.name).EndObject();
    h.EndArray().EndObject();
    // Ends in a comma like every rendered row, so that a page can join header and rows by plain
    // appending.
    header_ = h.Take() + ",";
  }
}

void AppendCsvLine(std::string_view row, std::string* out) {
  AppendTo to{out};
  CsvLine(row, to);
}

// row_end_ points behind the comma that follows a row, hence the - 1. With rows of 20 and 30 bytes
// the ends are 21 and 52, and row 1 is the 30 bytes from 21. r must be an existing row.
std::string_view ResultSet::RowJson(size_t r) const {
  size_t from = r == 0 ? 0 : row_end_[r - 1];
  return std::string_view(rows_).substr(from, row_end_[r] - 1 - from);
}

// Runs once, at the first need of the CSV, even when several threads ask for it together. It keeps
// the header line and the end offset of each row's line, not the text of the rows.
void ResultSet::IndexCsv() const {
  std::call_once(csv_once_, [this] {
    if (header_row)
      AppendCsvLine(std::string_view(header_).substr(0, header_.size() - 1), &csv_header_);
    csv_end_.reserve(RowCount());
    // Offsets count from the start of the whole CSV, so the header's bytes come first.
    uint64_t end = csv_header_.size();
    for (size_t r = 0; r < RowCount(); ++r) {
      CountBytes n;
      CsvLine(RowJson(r), n);
      end += n.n;
      csv_end_.push_back(end);
    }
  });
}

uint64_t ResultSet::CsvSize() const {
  IndexCsv();
  // Without rows the CSV is just the header line, or nothing if there is no header either.
  return csv_end_.empty() ? csv_header_.size() : csv_end_.back();
}

// Appends the bytes from offset up to offset + length, cut at the end of the CSV. A range that
// starts at or past the end adds nothing.
void ResultSet::AppendCsv(uint64_t offset, uint64_t length, std::string* out) const {
  const uint64_t size = CsvSize();
  if (offset >= size || length == 0) return;
  // Compares with what is left instead of adding first, as offset + length could overflow for a
  // huge length.
  const uint64_t end = length >= size - offset ? size : offset + length;
  out->reserve(out->size() + (end - offset));
  uint64_t at = offset;
  if (at < csv_header_.size()) {
    uint64_t stop = std::min<uint64_t>(end, csv_header_.size());
    out->append(csv_header_, at, stop - at);
    at = stop;
  }
  // The first row whose line ends after at.
  size_t r = std::upper_bound(csv_end_.begin(), csv_end_.end(), at) - csv_end_.begin();
  std::string line;
  // With a 10-byte header, row ends 30 and 45 and a range of 10 bytes from 25, row 0 gives its
  // last 5 bytes and row 1 its first 5.
  for (; at < end && r < RowCount(); ++r) {
    uint64_t start = r == 0 ? csv_header_.size() : csv_end_[r - 1];
    uint64_t stop = csv_end_[r];
    // A line wholly inside the range is written straight to out, without the detour through line.
    if (at == start && stop <= end) {
      AppendCsvLine(RowJson(r), out);
    } else {
      // A line cut by the range's start or end.
      line.clear();
      AppendCsvLine(RowJson(r), &line);
      uint64_t to = std::min(stop, end);
      out->append(line, at - start, to - at);
    }
    at = std::min(stop, end);
  }
}

// The header takes one place on the first page: with max_results 1000 that page ends after 999
// rows, later ones hold 1000. max_results must be at least 1 there, since the subtraction is
// unsigned.
size_t ResultSet::PageEnd(size_t offset, bool first_page, size_t max_results) const {
  size_t room = max_results - (first_page && header_row ? 1 : 0);
  return std::min(RowCount(), offset + room);
}

// Writes the page starting at row offset and sets next to the row where the following page starts.
// next_token is written only if rows remain.
void ResultSet::AppendPage(size_t offset, bool first_page, size_t max_results,
                           std::string_view next_token, std::string* out, size_t* next) const {
  // An offset past the end yields an empty page instead of a read beyond row_end_.
  offset = std::min(offset, RowCount());
  size_t end = PageEnd(offset, first_page, max_results);
  // Rows lie one behind the other in rows_, so a page is a single copy of bytes.
  size_t from = offset == 0 ? 0 : row_end_[offset - 1];
  size_t to = end == 0 ? 0 : row_end_[end - 1];
  out->reserve(out->size() + (to - from) + column_info_.size() + header_.size() + 128);
  out->append("{\"UpdateCount\":");
  AppendInt(update_count.value_or(0), out);
  out->append(",\"ResultSet\":{\"Rows\":[");
  // Tells whether a header or row was added. On an empty page there is no comma to remove, and the
  // pop would take the opening bracket.
  size_t mark = out->size();
  if (first_page) out->append(header_);
  out->append(rows_, from, to - from);
  if (out->size() > mark) out->pop_back();  // the last row's comma
  out->append("],\"ResultSetMetadata\":{\"ColumnInfo\":");
  out->append(column_info_);
  out->append("}}");
  if (end < RowCount()) {
    out->append(",\"NextToken\":");
    JsonWriter::AppendQuoted(out, next_token, false);
  }
  out->push_back('}');
  *next = end;
}

// Steps stmt until it is done but leaves resetting and finalising it to the caller. The first pass
// collects cells and facts about each column, the second renders them. Any failed step ends the
// call with SQLite's message.
Result<std::shared_ptr<ResultSet>> Materialise(sqlite3* db, sqlite3_stmt* stmt, bool changes_data,
                                               size_t max_bytes) {
  auto rs = std::make_shared<ResultSet>();
  const int ncols = sqlite3_column_count(stmt);
  std::vector<Cell> cells;
  std::string arena;
  std::vector<Seen> seen(ncols);
  size_t rows = 0;
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return Error::New(sqlite3_errmsg(db));
    ++rows;
    for (int c = 0; c < ncols; ++c) {
      Cell cell;
      // Has to come before the value is read: the accessors may convert it, after which the
      // reported type is undefined.
      cell.tag = sqlite3_column_type(stmt, c);
      Seen& s = seen[c];
      switch (cell.tag) {
        case SQLITE_INTEGER:
          cell.i = sqlite3_column_int64(stmt, c);
          ++s.ints;
          s.ints_01 = s.ints_01 && (cell.i == 0 || cell.i == 1);
          s.ints_fit_16 = s.ints_fit_16 && cell.i >= -32768 && cell.i <= 32767;
          s.ints_fit_8 = s.ints_fit_8 && cell.i >= -128 && cell.i <= 127;
          s.numbers_fit_time = s.numbers_fit_time && FitsTime(static_cast<double>(cell.i));
          break;
        case SQLITE_FLOAT:
          cell.d = sqlite3_column_double(stmt, c);
          ++s.reals;
          s.numbers_fit_time = s.numbers_fit_time && FitsTime(cell.d);
          break;
        case SQLITE_TEXT:
        case SQLITE_BLOB: {
          const void* p = cell.tag == SQLITE_TEXT
                              ? static_cast<const void*>(sqlite3_column_text(stmt, c))
                              : sqlite3_column_blob(stmt, c);
          // Asked after the text or blob, so that it gives the size of that form. SQLite returns a
          // null pointer for an empty blob, which the next line turns into an empty view.
          size_t n = static_cast<size_t>(sqlite3_column_bytes(stmt, c));
          std::string_view v(static_cast<const char*>(p), p ? n : 0);
          // Offsets in Cell have 32 bits; growing past that would make later cells point to wrong
          // bytes.
          if (arena.size() + v.size() > UINT32_MAX) {
            return Error::New("EXCEEDED_LOCAL_MEMORY_LIMIT: the result is too large");
          }
          cell.s.off = static_cast<uint32_t>(arena.size());
          cell.s.len = static_cast<uint32_t>(v.size());
          // SQLite's pointer is valid only until the next step, so the bytes are copied now.
          arena.append(v);
          if (cell.tag == SQLITE_BLOB) {
            ++s.blobs;
            break;
          }
          ++s.texts;
          s.texts_canonical_ts = s.texts_canonical_ts && IsCanonicalTimestamp(v);
          s.texts_canonical_date = s.texts_canonical_date && IsCanonicalDate(v);
          s.texts_parse_time = s.texts_parse_time && ParseTimestamp(v).has_value();
          s.texts_bool = s.texts_bool && (IEq(v, "true") || IEq(v, "false"));
          break;
        }
        // NULLs leave the column's counts and flags alone and so have no say in its type.
        default:
          cell.tag = SQLITE_NULL;
          cell.i = 0;
      }
      cells.push_back(cell);
    }
    // Rendered rows take about three times the raw values.
    if ((cells.size() * sizeof(Cell) + arena.size()) * 3 > max_bytes) {
      // Checked after each row, so a huge result stops early. With a Cell of 16 bytes, a row of
      // one 8-byte text counts as (16 + 8) * 3 = 72 bytes.
      return Error::New(Cat("EXCEEDED_LOCAL_MEMORY_LIMIT: the result is larger than ", max_bytes,
                            " bytes (athena-local --max-result-bytes)"));
    }
  }

  // The loop above has already executed the statement; rows that a data change may have returned
  // are dropped.
  if (ncols == 0 || changes_data) {
    // Statements without rows (DDL, INSERT, UPDATE, DELETE); data changes report a row count.
    if (changes_data) {
      rs->columns = {{"rows", "bigint"}};
      // Has to be read before another change on this connection replaces the count.
      rs->update_count = sqlite3_changes64(db);
    }
    rs->Finish();
    return rs;
  }

  rs->header_row = true;
  // SQLite gives comparisons and boolean literals as 0 and 1 without a declared type; their
  // expressions tell that they are booleans.
  const char* sql = sqlite3_sql(stmt);
  std::vector<bool> booleans = BooleanColumns(sql ? sql : "", ncols);
  for (int c = 0; c < ncols; ++c) {
    std::string declared = DeclaredType(sqlite3_column_decltype(stmt, c));
    // Still only a hint: ChooseType falls back to the values if the column holds anything but 0,
    // 1, true or false.
    if (declared.empty() && booleans[c]) declared = "boolean";
    rs->columns.push_back({ColumnName(stmt, c), ChooseType(declared, seen[c])});
  }
  rs->Finish();

  std::string* out = rs->rows_buffer();
  // The fixed text takes 12 bytes a row and about 20 a cell, commas included. This is an estimate,
  // and the string grows if escapes or numbers need more.
  out->reserve(cells.size() * 24 + arena.size() + rows * 12);
  std::string tmp;
  for (size_t r = 0; r < rows; ++r) {
    out->append("{\"Data\":[");
    for (int c = 0; c < ncols; ++c) {
      // Cells lie row by row: with 3 columns, row 2, column 1 is cell 7.
      const Cell& cell = cells[r * ncols + c];
      if (c) out->push_back(',');
      if (cell.tag == SQLITE_NULL) {
        out->append("{}");
        continue;
      }
      out->append("{\"VarCharValue\":");
      const std::string& type = rs->columns[c].type;
      std::string_view text = cell.tag == SQLITE_TEXT || cell.tag == SQLITE_BLOB
                                  ? std::string_view(arena.data() + cell.s.off, cell.s.len)
                                  : std::string_view();
      if (type == "timestamp" || type == "date") {
        int64_t ms = 0;
        if (cell.tag == SQLITE_TEXT) {
          // Relies on ChooseType, which picks a time type only if all texts of the column parsed
          // or had the canonical form.
          ms = *ParseTimestamp(text);
        } else {
          double secs = cell.tag == SQLITE_INTEGER ? static_cast<double>(cell.i) : cell.d;
          // Rounds to the nearest millisecond, also before 1970: -0.0017 seconds give floor(-1.2)
          // = -2, where the cast alone would cut to -1.
          ms = static_cast<int64_t>(std::floor(secs * 1000 + 0.5));
        }
        out->push_back('"');
        if (type == "date") {
          AppendDate(ms, out);
        } else {
          AppendTimestamp(ms, out);
        }
        out->push_back('"');
      } else if (type == "boolean") {
        // Texts in any letter case come out in lower case.
        bool v = cell.tag == SQLITE_INTEGER ? cell.i != 0 : IEq(text, "true");
        out->append(v ? "\"true\"" : "\"false\"");
      } else if (cell.tag == SQLITE_INTEGER) {
        out->push_back('"');
        // Keeps one form for the column: beside a 2.5, the integer 3 is written as "3.0".
        if (type == "double") {
          AppendDouble(static_cast<double>(cell.i), out);
        } else {
          AppendInt(cell.i, out);
        }
        out->push_back('"');
      } else if (cell.tag == SQLITE_FLOAT) {
        out->push_back('"');
        AppendDouble(cell.d, out);
        out->push_back('"');
      } else if (cell.tag == SQLITE_BLOB) {
        // A blob is written as hex digits even if other values made the column varchar. tmp is
        // reused so that its memory serves all cells.
        tmp.clear();
        AppendHex(text, &tmp);
        JsonWriter::AppendQuoted(out, tmp, false);
      } else {
        JsonWriter::AppendQuoted(out, text, false);
      }
      out->push_back('}');
    }
    out->append("]}");
    // Called once the row's text is complete, as the row ends are what RowJson and AppendPage cut
    // by.
    rs->EndRow();
  }
  return rs;
}

}  // namespace tv::athenalocal
