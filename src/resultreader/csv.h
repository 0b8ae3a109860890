// An incremental reader of the CSV objects in which Athena writes query results.
//
// The object is a header row and then one line per row, each line ended by "\n" (a "\r\n" is
// taken as well). A field is double-quoted with inner quotes doubled (line breaks may occur
// inside the quotes); an empty unquoted field is a missing value (NULL), so NULL and the empty
// text ("") stay apart. Unquoted non-empty fields are read as their text; a quote inside an
// unquoted field, a character other than a separator after a closing quote, an unterminated quote
// at the end of the object and a record of the wrong number of fields are errors that name the
// byte offset of the record in the object.
//
// A record (its line break included) longer than the reader's bound is an error naming its byte
// offset, found after at most that many bytes of it were looked at: a record without end (an
// unclosed quote, a last field without a line break) never takes more memory than the bound.
//
// The object arrives in pieces of any size (Feed); a record may span pieces. Only the part of a
// record that crosses a piece's end is copied; every other field is a view into the piece. The
// records and errors are the same however the object is cut.
// Not safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tv::resultreader {

// One field of a record: a missing value, or a text (valid until the next call of the reader).
struct CsvField {
  std::string_view text;
  bool null = false;
};

class CsvRecords {
 public:
  static constexpr size_t kDefaultMaxRecord = size_t{64} << 20;

  // columns: the number of fields every record must have (0: any number); max_record: the
  // longest record, in bytes (at least 1).
  explicit CsvRecords(size_t columns = 0, size_t max_record = kDefaultMaxRecord)
      : columns_(columns), max_record_(max_record < 1 ? 1 : max_record) {}

  void set_columns(size_t columns) { columns_ = columns; }

  // Hands over the next piece of the object; last marks the end of the object. Call only when
  // Next has asked for more (or before the first Next).
  void Feed(std::string piece, bool last);

  // The next record into *fields: true; false when the pieces fed so far hold no further whole
  // record (feed more, or the end when the last piece was fed: see AtEnd); an error with the
  // record's byte offset when the object is malformed (the reader then stays at that record).
  Result<bool> Next(std::vector<CsvField>* fields);

  // True once the last piece was fed and every record was read.
  bool AtEnd() const {
    return last_ && (carry_.empty() || carry_returned_) && pos_ >= piece_.size();
  }
  // The byte offset in the object of the next record.
  int64_t offset() const;

 private:
  enum class Step { kDone, kMore, kBad };
  // Parses one record of buf from pos; at_end: no byte follows buf. kDone sets *end past the
  // record's line break; kBad sets error_ (its offset relative to buf).
  Step Parse(std::string_view buf, size_t pos, bool at_end, std::vector<CsvField>* fields,
             size_t* end);
  // Parse within the bound: a record that does not end within max_record_ bytes of pos is
  // kBad (too long), as is one that ends after them.
  Step ParseBounded(std::string_view buf, size_t pos, bool at_end, std::vector<CsvField>* fields,
                    size_t* end);
  Error Bad(size_t at_in_buf, int64_t buf_offset) const;

  size_t columns_;
  size_t max_record_;
  std::string piece_;         // the current piece
  int64_t piece_offset_ = 0;  // of piece_ in the object
  size_t pos_ = 0;            // next record in piece_
  // Bytes of piece_ before discarded_ were read and handed back; they are handed back in steps.
  static constexpr size_t kDiscardStep = size_t{1} << 20;
  size_t discarded_ = 0;
  bool last_ = false;
  // A record that began in an earlier piece: its bytes so far (with carry_offset_ its offset),
  // how many bytes of piece_ it already holds, and whether it was returned (its fields may point
  // into it until the next call).
  std::string carry_;
  int64_t carry_offset_ = 0;
  size_t carried_ = 0;
  bool carry_returned_ = false;
  std::string unescaped_;  // texts of fields with doubled quotes
  struct Span {
    size_t field, offset, size;  // a field's text in unescaped_
  };
  std::vector<Span> unescaped_spans_;
  std::string error_;
  size_t error_at_ = 0;
};

}  // namespace tv::resultreader
