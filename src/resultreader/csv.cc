#include "resultreader/csv.h"

#include <algorithm>
#include <cstring>

#include "absl/strings/str_format.h"
#include "core/bigbuf.h"

namespace tv::resultreader {

void CsvRecords::Feed(std::string piece, bool last) {
  piece_offset_ += static_cast<int64_t>(piece_.size());
  // A read piece's pages leave the process now instead of staying in the heap beside the frame.
  bigbuf::Discard(piece_.data(), piece_.capacity());
  piece_ = std::move(piece);
  pos_ = 0;
  discarded_ = 0;
  carried_ = 0;
  last_ = last;
}

int64_t CsvRecords::offset() const {
  if (!carry_.empty() && !carry_returned_) return carry_offset_;
  return piece_offset_ + static_cast<int64_t>(pos_);
}

Error CsvRecords::Bad(size_t at_in_buf, int64_t buf_offset) const {
  return Errorf("malformed CSV at byte %d: %s", buf_offset + static_cast<int64_t>(at_in_buf),
                error_);
}

CsvRecords::Step CsvRecords::Parse(std::string_view buf, size_t pos, bool at_end,
                                   std::vector<CsvField>* fields, size_t* end) {
  fields->clear();
  unescaped_.clear();
  unescaped_spans_.clear();
  const char* data = buf.data();
  const size_t n = buf.size();
  auto bad = [&](size_t at, const char* what) {
    error_at_ = at;
    error_ = what;
    return Step::kBad;
  };
  size_t i = pos;
  while (true) {
    if (i == n) {
      // The object ends where a field would start: after a separator, an empty last field.
      if (!at_end) return Step::kMore;
      fields->push_back({std::string_view(), true});
      *end = i;
      break;
    }
    if (data[i] == '"') {
      const size_t start = i + 1;
      size_t j = start;
      bool doubled = false;
      while (true) {
        const void* q = j < n ? std::memchr(data + j, '"', n - j) : nullptr;
        if (q == nullptr) {
          if (at_end) return bad(i, "a quoted field is not closed before the end of the object");
          return Step::kMore;
        }
        const size_t k = static_cast<const char*>(q) - data;
        if (k + 1 == n && !at_end) return Step::kMore;  // a closing quote or half of a pair
        if (k + 1 < n && data[k + 1] == '"') {
          doubled = true;
          j = k + 2;
          continue;
        }
        j = k;
        break;
      }
      if (doubled) {
        const size_t off = unescaped_.size();
        for (size_t p = start; p < j; ++p) {
          unescaped_.push_back(data[p]);
          if (data[p] == '"') ++p;  // the second quote of a pair
        }
        // The text is set once the record is whole: unescaped_ may still grow.
        unescaped_spans_.push_back({fields->size(), off, unescaped_.size() - off});
        fields->push_back({std::string_view(), false});
      } else {
        fields->push_back({std::string_view(data + start, j - start), false});
      }
      i = j + 1;
      if (i == n) {
        if (!at_end) return Step::kMore;
        *end = i;
        break;
      }
      if (data[i] == ',') {
        ++i;
        continue;
      }
      if (data[i] == '\n') {
        *end = i + 1;
        break;
      }
      if (data[i] == '\r') {
        if (i + 1 == n && !at_end) return Step::kMore;
        if (i + 1 == n || data[i + 1] == '\n') {
          *end = std::min(n, i + 2);
          break;
        }
      }
      return bad(i, "a closing quote is followed by neither a separator nor a line break");
    }
    // An unquoted field runs to the next separator or line break.
    size_t j = i;
    while (j < n && data[j] != ',' && data[j] != '\n') {
      if (data[j] == '"') return bad(j, "a quote inside an unquoted field");
      ++j;
    }
    if (j == n && !at_end) return Step::kMore;
    size_t stop = j;
    if (stop > i && data[stop - 1] == '\r' && (j == n || data[j] == '\n')) --stop;
    if (stop == i) {
      fields->push_back({std::string_view(), true});
    } else {
      fields->push_back({std::string_view(data + i, stop - i), false});
    }
    if (j < n && data[j] == ',') {
      i = j + 1;
      continue;
    }
    *end = j == n ? j : j + 1;
    break;
  }
  if (columns_ != 0 && fields->size() != columns_) {
    error_at_ = pos;
    error_ = absl::StrFormat("a record has %d fields where the result has %d columns",
                             fields->size(), columns_);
    return Step::kBad;
  }
  for (const Span& span : unescaped_spans_) {
    (*fields)[span.field].text = std::string_view(unescaped_.data() + span.offset, span.size);
  }
  return Step::kDone;
}

CsvRecords::Step CsvRecords::ParseBounded(std::string_view buf, size_t pos, bool at_end,
                                          std::vector<CsvField>* fields, size_t* end) {
  // Only the bound's bytes and one more are looked at: a record that needs more is too long,
  // however much of it the pieces so far hold.
  const bool cut = buf.size() - pos > max_record_;
  if (cut) buf = buf.substr(0, pos + max_record_ + 1);
  Step s = Parse(buf, pos, at_end && !cut, fields, end);
  if ((s == Step::kMore && cut) || (s == Step::kDone && *end - pos > max_record_)) {
    error_at_ = pos;
    error_ = absl::StrFormat("a record is longer than %d bytes", max_record_);
    return Step::kBad;
  }
  return s;
}

Result<bool> CsvRecords::Next(std::vector<CsvField>* fields) {
  size_t end = 0;
  if (carry_returned_) {
    // The record returned last, which spanned pieces, is no longer needed.
    carry_.clear();
    carry_returned_ = false;
  }
  if (!carry_.empty()) {
    // A record that began in an earlier piece: take bytes of this piece until it is whole. The
    // step grows with the record, so that one spanning many pieces is parsed a few times only.
    while (true) {
      const bool all_in = carried_ == piece_.size();
      Step s = ParseBounded(carry_, 0, last_ && all_in, fields, &end);
      if (s == Step::kBad) return Bad(error_at_, carry_offset_);
      if (s == Step::kDone) {
        const size_t before = carry_.size() - carried_;  // bytes from earlier pieces
        pos_ = std::min(piece_.size(), end > before ? end - before : 0);
        carry_returned_ = true;
        return true;
      }
      if (all_in) {
        pos_ = piece_.size();
        return false;
      }
      // Never more than the bound and one byte: beyond them the record is too long anyway.
      const size_t step = std::min({std::max<size_t>(size_t{64} << 10, carry_.size()),
                                    piece_.size() - carried_, max_record_ + 1 - carry_.size()});
      carry_.append(piece_, carried_, step);
      carried_ += step;
    }
  }
  if (pos_ >= piece_.size()) return false;
  if (pos_ - discarded_ >= kDiscardStep) {
    // The records before pos_ were read and their fields are no longer used: their pages leave
    // the process while the rest of the piece is read.
    bigbuf::Discard(piece_.data() + discarded_, pos_ - discarded_);
    discarded_ = pos_;
  }
  Step s = ParseBounded(piece_, pos_, last_, fields, &end);
  if (s == Step::kBad) return Bad(error_at_, piece_offset_);
  if (s == Step::kMore) {
    // The rest of the piece begins a record that the next piece completes.
    carry_offset_ = piece_offset_ + static_cast<int64_t>(pos_);
    carry_.assign(piece_, pos_, std::string::npos);
    carried_ = piece_.size();
    pos_ = piece_.size();
    return false;
  }
  pos_ = end;
  return true;
}

}  // namespace tv::resultreader
