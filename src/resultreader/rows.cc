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

const std::vector<ColumnInfo>& Rows::Described() const {
  static const std::vector<ColumnInfo> kNoColumns;
  const auto* described = ColumnInfos();
  return described ? *described : kNoColumns;
}

Error Rows::TooManyValues(size_t values, size_t columns) {
  return Errorf("result row has %d values but the result has %d columns", values, columns);
}

Error Rows::Advance(CurrentRow* row) {
  if (reached_last_page_) return sql::EndOfRows();
  if (object_) return AdvanceInObject(row);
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
      if (!reason) return AdvanceInObject(row);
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
  const Row r = page_->ResultSet->Rows[next_row_];
  row->datums = r.Data.begin();
  row->fields = nullptr;
  row->size = r.Data.size();
  return Error();
}

Error Rows::AdvanceInObject(CurrentRow* row) {
  auto r = NextRecord();
  if (!r.ok() || !*r) {
    reached_last_page_ = true;
    object_.reset();
    if (r.ok()) return sql::EndOfRows();
    if (ctx_.Done()) return ctx_.Err();
    return backend::DownstreamError(
        Wrap(r.error(), absl::StrCat("reading the result from ", object_uri_)));
  }
  row->datums = nullptr;
  row->fields = fields_.data();
  row->size = fields_.size();
  return Error();
}

Error Rows::Next(std::vector<sql::Value>& dest) {
  CurrentRow row;
  if (Error err = Advance(&row)) return err;
  const std::vector<ColumnInfo>& cols = Described();
  const size_t n = row.size;
  if (n > cols.size() || n > dest.size())
    return TooManyValues(n, std::min(cols.size(), dest.size()));
  for (size_t i = 0; i < n; ++i) {
    if (Error err = Store(i, row.At(i), cols[i].Type, dest)) return err;
  }
  // A short row leaves no value of an earlier row behind.
  for (size_t i = n; i < dest.size(); ++i) dest[i] = sql::Value();
  Consume(row);
  return Error();
}

namespace {

// Parses text as N (the width of the column's kind) and appends it as the field's element kind.
template <typename N, typename Elem>
Error AppendParsed(std::string_view text, data::Field& field) {
  N v{};
  Error err;
  if constexpr (std::is_floating_point_v<N>) {
    err = ParseFloating(text, &v);
  } else {
    err = ParseInteger(text, &v);
  }
  if (err) return err;
  Elem e;
  if constexpr (std::is_same_v<N, float>) {
    e = sql::Float32ToFloat64(v);
  } else {
    e = static_cast<Elem>(v);
  }
  static_cast<data::TypedVector<Elem, true>&>(field.vector()).AppendValue(e);
  return Error();
}

}  // namespace

bool Rows::Accepts(std::span<const data::FieldType> types) {
  if (types.size() != kinds_.size()) return false;
  for (size_t i = 0; i < types.size(); ++i) {
    if (FieldTypeOfKind(kinds_[i]) == data::FieldTypeUnknown ||
        FieldTypeOfKind(kinds_[i]) != types[i]) {
      return false;
    }
  }
  return true;
}

Error Rows::AppendValue(size_t i, const std::string_view* text, const std::string& type,
                        data::Field& field) {
  const Kind kind = kinds_[i];
  if (text == nullptr) {
    if (options_.missing == MissingValues::kNull || kind == Kind::kUnknown) {
      field.Append(data::Value());  // a null of any nullable field
      return Error();
    }
    // The zero value of the kind, present.
    static constexpr std::string_view kZeroText, kZeroNumber = "0";
    switch (kind) {
      case Kind::kText:
        static_cast<data::NullableStringVector&>(field.vector()).AppendText(kZeroText);
        return Error();
      case Kind::kBool:
        static_cast<data::NullableBoolVector&>(field.vector()).AppendValue(false);
        return Error();
      case Kind::kTime:
        // The zero time: the Unix epoch in UTC.
        static_cast<data::NullableTimeVector&>(field.vector())
            .AppendUnixNanos(0, absl::UTCTimeZone());
        return Error();
      default:
        return AppendValue(i, &kZeroNumber, type, field);
    }
  }
  switch (kind) {
    case Kind::kText:
      static_cast<data::NullableStringVector&>(field.vector()).AppendText(*text);
      return Error();
    case Kind::kInt64:
      return AppendParsed<int64_t, int64_t>(*text, field);
    case Kind::kInt32:
      return AppendParsed<int32_t, int32_t>(*text, field);
    case Kind::kInt16:
      return AppendParsed<int16_t, int16_t>(*text, field);
    case Kind::kInt8:
      return AppendParsed<int8_t, int16_t>(*text, field);
    case Kind::kFloat64:
      return AppendParsed<double, double>(*text, field);
    case Kind::kFloat32:
      return AppendParsed<float, double>(*text, field);
    case Kind::kBool: {
      bool v = false;
      if (Error err = ParseBoolean(*text, &v)) return err;
      static_cast<data::NullableBoolVector&>(field.vector()).AppendValue(v);
      return Error();
    }
    case Kind::kTime: {
      sql::Time t;
      if (Error err = converter_.ParseTime(*text, &t)) return err;
      static_cast<data::NullableTimeVector&>(field.vector()).AppendValue(t);
      return Error();
    }
    case Kind::kUnknown:
      break;
  }
  return UnknownTypeError(type, *text);
}

void Rows::ReserveForObject(std::span<data::Field* const> fields, size_t max_rows) {
  reserved_ = true;
  const int64_t size = object_ ? object_->size() : -1;
  const int64_t at = csv_.offset();
  // The header, the first page's records and this one give the bytes a record takes.
  const int64_t records = static_cast<int64_t>(first_page_rows_) + 2;
  if (size <= at || at <= 0 || fields.empty()) return;
  const int64_t per_record = std::max<int64_t>(1, at / records);
  const size_t left = static_cast<size_t>((size - at) / per_record);
  const size_t rows = std::min(max_rows, left + left / 16 + 16);
  const size_t have = fields[0]->Len();
  for (data::Field* f : fields) {
    f->Grow(static_cast<int64_t>(rows));
    if (f->Type() == data::FieldTypeNullableString && have > 0) {
      // Room for as many text bytes a row as the rows so far had.
      auto& v = static_cast<data::NullableStringVector&>(f->vector());
      v.GrowBytes(v.TextBytes().value_or(0) / have * rows + rows);
    }
  }
}

Result<size_t> Rows::AppendRows(std::span<data::Field* const> fields, size_t max_rows) {
  size_t appended = 0;
  while (appended < max_rows) {
    CurrentRow row;
    if (Error err = Advance(&row)) {
      if (Is(err, sql::EndOfRows())) return appended;
      return err;
    }
    // The object's size tells about how many rows follow: the fields are given their room once,
    // instead of growing (and copying) step by step.
    if (row.fields != nullptr && !reserved_) ReserveForObject(fields, max_rows - appended);
    if (row.datums != nullptr && checked_page_ != page_count_) {
      // Each page describes its columns anew: a page whose types differ from the fields' cannot
      // be appended to them.
      bool same = kinds_.size() == fields.size();
      for (size_t i = 0; same && i < fields.size(); ++i) {
        same = FieldTypeOfKind(kinds_[i]) == fields[i]->Type();
      }
      if (!same) {
        reached_last_page_ = true;
        return backend::DownstreamError(Errorf(
            "page %d of the result describes columns other than its first page's", page_count_));
      }
      checked_page_ = page_count_;
    }
    const std::vector<ColumnInfo>& cols = Described();
    const size_t n = row.size;
    if (n > cols.size() || n > fields.size()) {
      return TooManyValues(n, std::min(cols.size(), fields.size()));
    }
    const size_t len = fields.empty() ? 0 : fields[0]->Len();
    for (size_t i = 0; i < n; ++i) {
      if (Error err = AppendValue(i, row.At(i), cols[i].Type, *fields[i])) {
        // The row's values appended so far are taken back.
        for (size_t k = 0; k < i; ++k) {
          data::VisitVectorMut(fields[k]->vector(), [len](auto& v) { v.Truncate(len); });
        }
        return err;
      }
    }
    for (size_t i = n; i < fields.size(); ++i) fields[i]->Append(data::Value());
    Consume(row);
    ++appended;
  }
  return appended;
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

Error Rows::Close() {
  reached_last_page_ = true;
  object_.reset();
  if (page_ && page_->NextToken) page_.reset();
  return Error();
}

}  // namespace tv::resultreader
