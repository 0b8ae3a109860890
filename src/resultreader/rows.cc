#include "resultreader/rows.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/text.h"
#include "sdk/errorsource/errorsource.h"

namespace tv::resultreader {

using aws::athena::ColumnInfo;

Rows::Rows(const Context& ctx, std::unique_ptr<ResultPages> pages, Options options)
    : ctx_(ctx),
      pages_(std::move(pages)),
      options_(std::move(options)),
      decoder_(absl::LocalTimeZone()) {
  UpdateKinds();
}

Result<std::unique_ptr<Rows>> Rows::New(const Context& ctx,
                                        std::shared_ptr<aws::athena::Client> client,
                                        std::string query_id, Options options) {
  auto pages = ResultPages::New(ctx, std::move(client), std::move(query_id));
  if (!pages.ok()) return pages.error();
  return std::unique_ptr<Rows>(new Rows(ctx, std::move(pages).value(), std::move(options)));
}

void Rows::UpdateKinds() {
  kinds_page_ = pages_->page_count();
  kinds_.clear();
  for (const ColumnInfo& c : pages_->Columns()) kinds_.push_back(ColumnKindOf(c.Type));
}

std::vector<std::string> Rows::Columns() {
  std::vector<std::string> names;
  for (const ColumnInfo& c : pages_->Columns()) names.push_back(c.Name);
  return names;
}

std::string Rows::ColumnTypeDatabaseTypeName(size_t index) {
  const std::vector<ColumnInfo>& cols = pages_->Columns();
  return index < cols.size() ? cols[index].Type : "";
}

Error Rows::TooManyValues(size_t values, size_t columns) {
  return Errorf("result row has %d values but the result has %d columns", values, columns);
}

Error Rows::Advance(RowView* row) {
  if (closed_) return sql::EndOfRows();
  if (object_) return object_->Current(row);
  if (!object_tried_ && options_.s3 && pages_->page_count() == 0 && pages_->NeedsNextPage()) {
    object_tried_ = true;
    // The object's end is the result's; else the end means the pages are read instead.
    if (Error err = TryObject(row); object_ || !Is(err, sql::EndOfRows())) return err;
  }
  Error err = pages_->Current(row);
  if (!err && kinds_page_ != pages_->page_count()) UpdateKinds();
  return err;
}

Error Rows::TryObject(RowView* row) {
  ObjectGate* gate = options_.gate.get();
  if (gate != nullptr && !gate->MayTry()) return sql::EndOfRows();
  Error reason;
  std::optional<absl::Time> remembered;
  if (!options_.execution) {
    reason = Error::New("the query's output location is not known");
  } else if (auto execution = options_.execution(ctx_); !execution.ok()) {
    reason = execution.error();
  } else if (gate != nullptr && !ObjectGate::Unreadable(*execution).empty()) {
    // Known in advance: the object cannot stand in for the pages, which is no failure.
    return sql::EndOfRows();
  } else {
    ObjectReadOptions object = options_.object;
    if (gate != nullptr) object.first_answer_budget = gate->FirstAnswerBudget();
    auto opened = ObjectRows::Open(ctx_, options_.s3, *execution, pages_->Columns(),
                                   pages_->first_page_rows(), object);
    if (opened.ok()) {
      if (gate != nullptr) gate->Answered();
      object_ = std::move(opened).value();
      return object_->Current(row);
    }
    reason = opened.error();
    if (gate != nullptr && !ctx_.Done()) {
      if (ObjectGate::IsAnswer(reason)) gate->Answered();
      remembered = gate->Failed(reason);
    }
  }
  if (ctx_.Done()) {
    // The reader's context ended: nothing more is read, from the object or the pages.
    closed_ = true;
    pages_->Stop();
    return ctx_.Err();
  }
  warnings_.push_back(absl::StrCat(kObjectFallbackWarning, " ", CutText(reason.Text()),
                                   remembered ? RememberedNotice(*remembered) : ""));
  return sql::EndOfRows();
}

void Rows::Consume() {
  if (object_) {
    object_->Consume();
  } else {
    pages_->Consume();
  }
}

Error Rows::Next(std::vector<sql::Value>& dest) {
  RowView row;
  if (Error err = Advance(&row)) return err;
  const size_t columns = kinds_.size();
  const size_t n = row.size;
  if (n > columns || n > dest.size()) return TooManyValues(n, std::min(columns, dest.size()));
  for (size_t i = 0; i < n; ++i) {
    if (Error err = DecodeValue(kinds_[i], decoder_, row.At(i), options_.missing, &dest[i])) {
      return err;
    }
  }
  // A short row leaves no value of an earlier row behind.
  for (size_t i = n; i < dest.size(); ++i) dest[i] = sql::Value();
  Consume();
  return Error();
}

bool Rows::Accepts(std::span<const data::FieldType> types) {
  if (types.size() != kinds_.size()) return false;
  for (size_t i = 0; i < types.size(); ++i) {
    if (FieldTypeOf(kinds_[i]) != types[i]) return false;
  }
  return true;
}

Error Rows::ResolveWriters(std::span<data::Field* const> fields) {
  const int page = object_ ? 0 : pages_->page_count();
  if (writers_page_ == page &&
      std::equal(fields.begin(), fields.end(), writers_for_.begin(), writers_for_.end())) {
    return Error();
  }
  // Each page describes its columns anew: a page whose kinds differ from the fields' cannot be
  // appended to them.
  writers_.clear();
  writers_for_.assign(fields.begin(), fields.end());
  writers_page_ = page;
  bool same = kinds_.size() == fields.size();
  for (size_t i = 0; same && i < fields.size(); ++i) {
    auto w = ColumnWriter::For(kinds_[i], *fields[i]);
    same = w.ok();
    if (same) writers_.push_back(*w);
  }
  if (!same) {
    writers_page_ = -1;
    closed_ = true;
    return backend::DownstreamError(
        Errorf("page %d of the result describes columns other than its first page's", page));
  }
  return Error();
}

void Rows::ReserveForObject(std::span<data::Field* const> fields, size_t max_rows) {
  reserved_ = true;
  // The header, the first page's records and this one give the bytes a record takes. The
  // object's size is the store's word: the room given never goes more than a bounded amount
  // beyond the rows read so far, and the fields grow as usual past it.
  const size_t left = object_->EstimateRowsLeft(pages_->first_page_rows() + 2);
  if (left == 0 || fields.empty()) return;
  const size_t rows = std::min({max_rows, left + left / 16 + 16, kMaxReserveAhead});
  const size_t have = fields[0]->Len();
  for (data::Field* f : fields) {
    f->Grow(static_cast<int64_t>(rows));
    if (f->Type() == data::FieldTypeNullableString && have > 0) {
      // Room for as many text bytes a row as the rows so far had.
      auto& v = static_cast<data::NullableStringVector&>(f->vector());
      v.GrowBytes(std::min(v.TextBytes().value_or(0) / have * rows + rows, kMaxReserveBytes));
    }
  }
}

Result<size_t> Rows::AppendRows(std::span<data::Field* const> fields, size_t max_rows) {
  size_t appended = 0;
  while (appended < max_rows) {
    RowView row;
    if (Error err = Advance(&row)) {
      if (Is(err, sql::EndOfRows())) return appended;
      return err;
    }
    if (Error err = ResolveWriters(fields)) return err;
    // The object's size tells about how many rows follow: the fields are given their room once,
    // instead of growing (and copying) step by step.
    if (object_ && !reserved_) ReserveForObject(fields, max_rows - appended);
    const size_t n = row.size;
    if (n > kinds_.size() || n > fields.size()) {
      return TooManyValues(n, std::min(kinds_.size(), fields.size()));
    }
    const size_t len = fields.empty() ? 0 : fields[0]->Len();
    for (size_t i = 0; i < n; ++i) {
      if (Error err = writers_[i].Append(decoder_, row.At(i), options_.missing)) {
        // The row's values appended so far are taken back.
        for (size_t k = 0; k < i; ++k) writers_[k].Truncate(len);
        return err;
      }
    }
    for (size_t i = n; i < fields.size(); ++i) writers_[i].AppendNull();
    Consume();
    ++appended;
  }
  return appended;
}

Error Rows::Close() {
  closed_ = true;
  object_.reset();
  pages_->Stop();
  return Error();
}

}  // namespace tv::resultreader
