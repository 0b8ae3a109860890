/*
 * Opens the CSV object of a result, checks it against the expected columns and hands out its
 * records one at a time. Open and Current both read through NextRecord, which feeds pieces from
 * object_ to csv_ until fields_ holds a record. An error from Open leaves the caller free to read
 * the pages instead, while an error in Current ends the source for good. fields_ is reused for
 * each record, so a RowView is valid only until the next one is read.
 */
#include "resultreader/object_rows.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "aws/protocol/protocol.h"
#include "sdk/errorsource/errorsource.h"
#include "sql/driver.h"

namespace tv::resultreader {

Result<std::unique_ptr<ObjectRows>> ObjectRows::Open(
    const Context& ctx, std::shared_ptr<aws::s3::Client> s3,
    const aws::athena::QueryExecution& execution,
    const std::vector<aws::athena::ColumnInfo>& columns, size_t skip, ObjectReadOptions options) {
  // These tests match ObjectGate::Unreadable, which Rows asks only when a gate is set; without one
  // they are made here first.
  if (execution.StatementType && *execution.StatementType != aws::athena::kStatementTypeDML) {
    return Errorf("the result of a %s statement is not written as a CSV object",
                  *execution.StatementType);
  }
  if (!execution.ResultConfiguration || !execution.ResultConfiguration->OutputLocation ||
      execution.ResultConfiguration->OutputLocation->empty()) {
    return Error::New(
        "the query names no output location (its workgroup may keep managed query results)");
  }
  const std::string& location = *execution.ResultConfiguration->OutputLocation;
  auto uri = aws::s3::ParseObjectURI(location);
  if (!uri.ok()) return uri.error();
  std::unique_ptr<ObjectRows> r(new ObjectRows(ctx, location));
  r->object_ = std::make_unique<ObjectPieces>(ctx, std::move(s3), *uri, options);
  // A record may not take more than an answer may hold.
  r->csv_ = CsvRecords(
      columns.size(), static_cast<size_t>(std::clamp<int64_t>(aws::protocol::ResponseBodyLimit(ctx),
                                                              1, CsvRecords::kDefaultMaxRecord)));

  auto header = r->NextRecord();
  if (!header.ok()) return Wrap(header.error(), location);
  if (!*header) return Errorf("%s: the object is empty", location);
  for (size_t i = 0; i < columns.size(); ++i) {
    // Names are compared by position, so the same columns in another order are refused too.
    if (r->fields_[i].null || r->fields_[i].text != columns[i].Name) {
      return Errorf("%s: the object's header row does not name the result's columns", location);
    }
  }
  // The first page's rows were read already.
  for (size_t k = 0; k < skip; ++k) {
    // With skip = 999 this reads records 1 to 999 and leaves has_record_ false, so the first
    // Current reads record 1000.
    auto rec = r->NextRecord();
    if (!rec.ok()) return Wrap(rec.error(), location);
    if (!*rec)
      return Errorf("%s: the object holds fewer rows than the result's first page", location);
  }
  return r;
}

Result<bool> ObjectRows::NextRecord() {
  while (true) {
    auto r = csv_.Next(&fields_);
    if (!r.ok()) return r.error();
    if (*r) return true;
    // No record, yet not at the end: the parser needs another piece before it can finish one.
    if (csv_.AtEnd()) return false;
    auto piece = object_->Next();
    if (!piece.ok()) return piece.error();
    csv_.Feed(std::move(piece->bytes), piece->last);
  }
}

Error ObjectRows::Current(RowView* row) {
  if (ended_) return sql::EndOfRows();
  if (!has_record_) {
    auto r = NextRecord();
    if (!r.ok() || !*r) {
      // Without object_ nothing more can be requested, and EstimateRowsLeft gives 0.
      object_.reset();
      ended_ = true;
      if (r.ok()) return sql::EndOfRows();
      // An ended context is returned as it is, not marked as a downstream failure.
      if (ctx_.Done()) return ctx_.Err();
      return backend::DownstreamError(
          Wrap(r.error(), absl::StrCat("reading the result from ", location_)));
    }
    has_record_ = true;
  }
  row->datums = nullptr;
  row->fields = fields_.data();
  row->size = fields_.size();
  return Error();
}

size_t ObjectRows::EstimateRowsLeft(size_t records_before) const {
  const int64_t size = object_ ? object_->size() : -1;
  const int64_t at = csv_.offset();
  if (size <= at || at <= 0) return 0;
  const int64_t per_record =
      std::max<int64_t>(1, at / std::max<int64_t>(1, static_cast<int64_t>(records_before)));
  // With 1,000,000 bytes in all, 100,000 parsed and 1,000 records before, a record takes 100 bytes
  // and about 9,000 are left.
  return static_cast<size_t>((size - at) / per_record);
}

}  // namespace tv::resultreader
