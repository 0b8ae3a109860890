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
  if (page_count_ == 0) first_page_rows_ = RowsLeft();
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

Error Rows::Store(size_t i, const std::string_view* text, const std::string& type,
                  std::vector<sql::Value>& dest) {
  if (text == nullptr) {
    if (options_.missing == MissingValues::kNull) {
      dest[i] = sql::Value();
    } else {
      dest[i] = ZeroValue(kinds_[i]);
    }
    return Error();
  }
  // Text, the most common kind, is handled here; the others by the converter.
  if (kinds_[i] == Kind::kText) {
    if (auto* s = std::get_if<std::string>(&dest[i])) {
      s->assign(text->data(), text->size());
    } else {
      dest[i].emplace<std::string>(*text);
    }
    return Error();
  }
  return converter_.Convert(kinds_[i], type, *text, &dest[i]);
}

Error Rows::Next(std::vector<sql::Value>& dest) {
  if (reached_last_page_) return sql::EndOfRows();
  if (object_) return NextFromObject(dest);
  if (RowsLeft() == 0) {
    if (!page_->NextToken || page_->NextToken->empty()) {
      reached_last_page_ = true;
      return sql::EndOfRows();
    }
    if (!object_tried_ && page_count_ == 0 && options_.s3) {
      object_tried_ = true;
      Error stop;
      Error reason = OpenObject(&stop);
      if (stop) {
        reached_last_page_ = true;
        return stop;
      }
      if (!reason) return NextFromObject(dest);
      warnings_.push_back(absl::StrCat(kObjectFallbackWarning, " ", reason.Text()));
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
    if (Error err = Store(i, d.VarCharValue ? &*d.VarCharValue : nullptr, cols[i].Type, dest)) {
      return err;
    }
  }
  // A short row leaves no value of an earlier row behind.
  for (size_t i = n; i < dest.size(); ++i) dest[i] = sql::Value();
  ++next_row_;
  return Error();
}

Result<bool> Rows::NextRecord() {
  while (true) {
    auto r = csv_.Next(&fields_);
    if (!r.ok()) return r.error();
    if (*r) return true;
    if (csv_.AtEnd()) return false;
    auto piece = object_->Next();
    if (!piece.ok()) return piece.error();
    csv_.Feed(std::move(piece->bytes), piece->last);
  }
}

Error Rows::OpenObject(Error* stop) {
  // Whatever fails here, no row of the object was handed out: the pages can take over.
  auto fail = [&](Error reason) {
    object_.reset();
    if (ctx_.Done()) *stop = ctx_.Err();
    return reason;
  };
  if (!options_.execution) return Error::New("the query's output location is not known");
  auto execution = options_.execution(ctx_);
  if (!execution.ok()) return fail(execution.error());
  if (execution->StatementType && *execution->StatementType != aws::athena::kStatementTypeDML) {
    return fail(Errorf("the result of a %s statement is not written as a CSV object",
                       *execution->StatementType));
  }
  if (!execution->ResultConfiguration || !execution->ResultConfiguration->OutputLocation ||
      execution->ResultConfiguration->OutputLocation->empty()) {
    return fail(Error::New(
        "the query names no output location (its workgroup may keep managed query results)"));
  }
  const std::string& location = *execution->ResultConfiguration->OutputLocation;
  auto uri = aws::s3::ParseObjectURI(location);
  if (!uri.ok()) return fail(uri.error());
  object_uri_ = location;
  object_ = std::make_unique<ObjectPieces>(ctx_, options_.s3, *uri, options_.object);

  const auto* cols = ColumnInfos();
  const size_t ncols = cols ? cols->size() : 0;
  csv_ = CsvRecords(ncols);
  auto header = NextRecord();
  if (!header.ok()) return fail(Wrap(header.error(), location));
  if (!*header) return fail(Errorf("%s: the object is empty", location));
  for (size_t i = 0; i < ncols; ++i) {
    if (fields_[i].null || fields_[i].text != (*cols)[i].Name) {
      return fail(
          Errorf("%s: the object's header row does not name the result's columns", location));
    }
  }
  // The first page's rows were read already.
  for (size_t k = 0; k < first_page_rows_; ++k) {
    auto r = NextRecord();
    if (!r.ok()) return fail(Wrap(r.error(), location));
    if (!*r) {
      return fail(Errorf("%s: the object holds fewer rows than the result's first page", location));
    }
  }
  return Error();
}

Error Rows::NextFromObject(std::vector<sql::Value>& dest) {
  auto r = NextRecord();
  if (!r.ok() || !*r) {
    reached_last_page_ = true;
    object_.reset();
    if (r.ok()) return sql::EndOfRows();
    if (ctx_.Done()) return ctx_.Err();
    return backend::DownstreamError(
        Wrap(r.error(), absl::StrCat("reading the result from ", object_uri_)));
  }
  static const std::vector<ColumnInfo> kNoColumns;
  const auto* described = ColumnInfos();
  const std::vector<ColumnInfo>& cols = described ? *described : kNoColumns;
  const size_t n = fields_.size();
  if (n > cols.size() || n > dest.size()) {
    return Errorf("result row has %d values but the result has %d columns", n,
                  std::min(cols.size(), dest.size()));
  }
  for (size_t i = 0; i < n; ++i) {
    const CsvField& f = fields_[i];
    if (Error err = Store(i, f.null ? nullptr : &f.text, cols[i].Type, dest)) return err;
  }
  for (size_t i = n; i < dest.size(); ++i) dest[i] = sql::Value();
  return Error();
}

Error Rows::Close() {
  reached_last_page_ = true;
  object_.reset();
  if (page_ && page_->NextToken) page_.reset();
  return Error();
}

}  // namespace tv::resultreader
