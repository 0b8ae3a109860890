#include "resultreader/rows.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/text.h"
#include "sdk/errorsource/errorsource.h"

namespace tv::resultreader {

using aws::athena::ColumnInfo;
using aws::athena::Datum;
using aws::athena::Row;

Rows::Rows(const Context& ctx, std::shared_ptr<aws::athena::Client> client, std::string query_id,
           Options options)
    : client_(std::move(client)),
      ctx_(ctx),
      query_id_(std::move(query_id)),
      options_(options),
      converter_(absl::LocalTimeZone()) {}

Result<std::unique_ptr<Rows>> Rows::New(const Context& ctx,
                                        std::shared_ptr<aws::athena::Client> client,
                                        std::string query_id, Options options) {
  if (!client) return Error::New("result reader: no Athena client");
  std::unique_ptr<Rows> r(new Rows(ctx, std::move(client), std::move(query_id), options));
  if (Error err = r->Fetch(std::nullopt)) return err;
  return r;
}

const std::vector<ColumnInfo>* Rows::ColumnInfos() const {
  if (!page_ || !page_->ResultSet || !page_->ResultSet->ResultSetMetadata) return nullptr;
  return &page_->ResultSet->ResultSetMetadata->ColumnInfo;
}

size_t Rows::RowsLeft() const {
  if (!page_ || !page_->ResultSet) return 0;
  size_t n = page_->ResultSet->Rows.size();
  return next_row_ < n ? n - next_row_ : 0;
}

Error Rows::Fetch(const std::optional<std::string>& token) {
  aws::athena::GetQueryResultsInput in;
  in.QueryExecutionId = query_id_;
  in.NextToken = token;
  auto res = client_->GetQueryResults(ctx_, in);
  if (!res.ok()) {
    reached_last_page_ = true;
    return res.error();
  }
  page_ = std::move(res).value();
  sent_token_ = token;
  next_row_ = 0;
  ++page_count_;
  Repair();

  const auto* cols = ColumnInfos();
  kinds_.clear();
  if (cols) {
    kinds_.reserve(cols->size());
    for (const ColumnInfo& c : *cols) kinds_.push_back(ColumnKindOf(c.Type));
  }

  // The first row of the first page is a header when it repeats every column name.
  if (page_count_ == 0 && cols && !cols->empty() && RowsLeft() > 0) {
    const Row first = page_->ResultSet->Rows[0];
    bool header = first.Data.size() == cols->size();
    for (size_t i = 0; header && i < cols->size(); ++i) {
      header = first.Data[i].VarCharValue && *first.Data[i].VarCharValue == (*cols)[i].Name;
    }
    if (header) next_row_ = 1;
  }
  if (RowsLeft() == 0) reached_last_page_ = true;
  return Error();
}

void Rows::Repair() {
  if (!page_->ResultSet || !page_->ResultSet->ResultSetMetadata) return;
  aws::athena::RowList& rows = page_->ResultSet->Rows;
  std::vector<ColumnInfo>& cols = page_->ResultSet->ResultSetMetadata->ColumnInfo;
  if (!rows.empty() && rows[0].Data.size() > cols.size()) {
    // More values than described columns: the extra ones are text columns.
    for (size_t p = cols.size(), n = rows[0].Data.size(); p < n; ++p) {
      ColumnInfo c;
      c.Name = absl::StrCat("_col", p);
      c.Type = "string";
      c.CatalogName = "hive";
      c.Label = c.Name;
      cols.push_back(std::move(c));
    }
  } else if (!rows.empty() && rows[0].Data.size() == 1 && cols.size() > 1) {
    // Values joined by tabs in one value: split where the pieces match the columns. A row whose
    // only value is missing has nothing to split and stays as it is.
    aws::athena::RowList repaired;
    repaired.Reserve(rows.size(), rows.size() * cols.size());
    std::vector<Datum> pieces;
    for (Row row : rows) {
      if (row.Data.size() == 1 && row.Data[0].VarCharValue) {
        std::string_view text = *row.Data[0].VarCharValue;
        pieces.clear();
        size_t start = 0;
        while (true) {
          size_t tab = text.find('\t', start);
          std::string_view piece = text.substr(
              start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
          pieces.push_back(Datum{TrimASCIISpace(piece)});
          if (tab == std::string_view::npos) break;
          start = tab + 1;
        }
        if (pieces.size() == cols.size()) {
          repaired.AddRow(pieces.data(), pieces.size());
          continue;
        }
      }
      repaired.AddRow(row.Data.begin(), row.Data.size());
    }
    rows = std::move(repaired);
  } else if (rows.empty() && cols.size() == 1 && cols[0].Name == "rows" && page_->UpdateCount &&
             *page_->UpdateCount > 0) {
    // A statement's update count without rows.
    update_count_text_ = absl::StrCat(*page_->UpdateCount);
    const Datum count{std::string_view(update_count_text_)};
    rows.AddRow(&count, 1);
  }
}

std::vector<std::string> Rows::Columns() {
  std::vector<std::string> names;
  if (const auto* cols = ColumnInfos()) {
    names.reserve(cols->size());
    for (const ColumnInfo& c : *cols) names.push_back(c.Name);
  }
  return names;
}

std::string Rows::ColumnTypeDatabaseTypeName(size_t index) {
  const auto* cols = ColumnInfos();
  if (!cols || index >= cols->size()) return "";
  return (*cols)[index].Type;
}

Error Rows::Next(std::vector<sql::Value>& dest) {
  if (reached_last_page_) return sql::EndOfRows();
  if (RowsLeft() == 0) {
    if (!page_->NextToken || page_->NextToken->empty()) {
      reached_last_page_ = true;
      return sql::EndOfRows();
    }
    std::optional<std::string> token = page_->NextToken;
    if (token == sent_token_) {
      // The same token again would bring the same page for ever.
      reached_last_page_ = true;
      return backend::DownstreamError(Error::New(
          "GetQueryResults answered with the NextToken it was sent: the result's pages do not "
          "end"));
    }
    if (Error err = Fetch(token)) return err;
    if (reached_last_page_) return sql::EndOfRows();
  }
  const Row row = page_->ResultSet->Rows[next_row_];
  static const std::vector<ColumnInfo> kNoColumns;
  const auto* described = ColumnInfos();
  const std::vector<ColumnInfo>& cols = described ? *described : kNoColumns;
  const size_t n = row.Data.size();
  if (n > cols.size() || n > dest.size()) {
    return Errorf("result row has %d values but the result has %d columns", n,
                  std::min(cols.size(), dest.size()));
  }
  for (size_t i = 0; i < n; ++i) {
    const Datum& d = row.Data[i];
    if (!d.VarCharValue) {
      if (options_.missing == MissingValues::kNull) {
        dest[i] = sql::Value();
      } else {
        dest[i] = ZeroValue(kinds_[i]);
      }
      continue;
    }
    // Text, the most common kind, is handled here; the others by the converter.
    if (kinds_[i] == Kind::kText) {
      if (auto* s = std::get_if<std::string>(&dest[i])) {
        s->assign(d.VarCharValue->data(), d.VarCharValue->size());
      } else {
        dest[i].emplace<std::string>(*d.VarCharValue);
      }
      continue;
    }
    if (Error err = converter_.Convert(kinds_[i], cols[i].Type, *d.VarCharValue, &dest[i])) {
      return err;
    }
  }
  // A short row leaves no value of an earlier row behind.
  for (size_t i = n; i < dest.size(); ++i) dest[i] = sql::Value();
  ++next_row_;
  return Error();
}

Error Rows::Close() {
  reached_last_page_ = true;
  if (page_ && page_->NextToken) page_.reset();
  return Error();
}

}  // namespace tv::resultreader
