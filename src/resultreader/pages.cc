/*
 * Fetches the result pages of a query one after another and hands out their rows by position. New
 * loads the first page, and Current loads the next once RowsLeft is 0. Fetch stores the page and
 * resets next_row_ before it calls Repair, then looks for the header, so header test and row
 * counts see the repaired rows. ended_ keeps a used-up page from asking for another, while
 * stopped_ makes Current report the end even when rows are left.
 */
#include "resultreader/pages.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "core/text.h"
#include "sdk/errorsource/errorsource.h"
#include "sql/driver.h"

namespace tv::resultreader {

using aws::athena::ColumnInfo;
using aws::athena::Datum;
using aws::athena::Row;

Result<std::unique_ptr<ResultPages>> ResultPages::New(const Context& ctx,
                                                      std::shared_ptr<aws::athena::Client> client,
                                                      std::string query_id) {
  if (!client) return Error::New("result reader: no Athena client");
  std::unique_ptr<ResultPages> p(new ResultPages(ctx, std::move(client), std::move(query_id)));
  if (Error err = p->Fetch(std::nullopt)) return err;
  return p;
}

const std::vector<ColumnInfo>& ResultPages::Columns() const {
  // A static empty list gives the returned reference something to point to when there is no
  // metadata. Otherwise it points into page_, so it must not be kept across a Fetch or Stop.
  static const std::vector<ColumnInfo> kNoColumns;
  if (!page_ || !page_->ResultSet || !page_->ResultSet->ResultSetMetadata) return kNoColumns;
  return page_->ResultSet->ResultSetMetadata->ColumnInfo;
}

size_t ResultPages::RowsLeft() const {
  if (!page_ || !page_->ResultSet) return 0;
  const size_t n = page_->ResultSet->Rows.size();
  // Consume does not check the bounds, so next_row_ may pass n; 5 - 6 would wrap to a huge count
  // without this test.
  return next_row_ < n ? n - next_row_ : 0;
}

bool ResultPages::NeedsNextPage() const {
  return !ended_ && page_ && RowsLeft() == 0 && page_->NextToken && !page_->NextToken->empty();
}

void ResultPages::Stop() {
  ended_ = stopped_ = true;
  // A page with a NextToken is dropped, after which Columns is empty; a page without one is kept
  // and still describes its columns.
  if (page_ && page_->NextToken) page_.reset();
}

// Requests the page for token, or the first page for nullopt, and makes it the current one. On
// failure the previous page stays in page_, but stopped_ keeps Current from reading it.
Error ResultPages::Fetch(const std::optional<std::string>& token) {
  aws::athena::GetQueryResultsInput in;
  in.QueryExecutionId = query_id_;
  in.NextToken = token;
  auto res = client_->GetQueryResults(ctx_, in);
  if (!res.ok()) {
    ended_ = stopped_ = true;
    return res.error();
  }
  page_ = std::move(res).value();
  sent_token_ = token;
  next_row_ = 0;
  ++page_count_;
  Repair();

  // The first row of the first page is a header when it repeats every column name.
  const std::vector<ColumnInfo>& cols = Columns();
  if (page_count_ == 0 && !cols.empty() && RowsLeft() > 0) {
    const Row first = page_->ResultSet->Rows[0];
    // Every value must be present and equal its column's name: for columns id and name, the row
    // "id", "name" is skipped, while "id", "x" is data.
    bool header = first.Data.size() == cols.size();
    for (size_t i = 0; header && i < cols.size(); ++i) {
      header = first.Data[i].VarCharValue && *first.Data[i].VarCharValue == cols[i].Name;
    }
    if (header) next_row_ = 1;
  }
  // Taken after the header is skipped: 1000 rows with a header give 999, the number of records
  // ObjectRows::Open must pass over.
  if (page_count_ == 0) first_page_rows_ = RowsLeft();
  if (RowsLeft() == 0) ended_ = true;
  return Error();
}

void ResultPages::Repair() {
  if (!page_->ResultSet || !page_->ResultSet->ResultSetMetadata) return;
  aws::athena::RowList& rows = page_->ResultSet->Rows;
  std::vector<ColumnInfo>& cols = page_->ResultSet->ResultSetMetadata->ColumnInfo;
  // The first row alone selects the repair for the whole page, and at most one of the three is
  // applied.
  if (!rows.empty() && rows[0].Data.size() > cols.size()) {
    // More values than described columns: the extra ones are text columns.
    for (size_t p = cols.size(), n = rows[0].Data.size(); p < n; ++p) {
      // With 2 described columns and 4 values, p runs over 2 and 3 and adds _col2 and _col3.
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
        // For 3 columns, "a\t b\tc" becomes a, b, c, and "a\t\tc" gets an empty middle value, not
        // a missing one. "a\tb" yields only 2 pieces, so that row is kept unsplit.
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
    // The Datum only views its text, so the digits are kept in a member that outlives this call.
    const Datum count{std::string_view(update_count_text_)};
    rows.AddRow(&count, 1);
  }
}

Error ResultPages::Current(RowView* row) {
  if (stopped_) return sql::EndOfRows();
  if (RowsLeft() == 0) {
    if (!NeedsNextPage()) {
      ended_ = true;
      return sql::EndOfRows();
    }
    // Copied because Fetch replaces page_ before it saves the token; a reference into the old page
    // would by then give the new page's token.
    std::optional<std::string> token = page_->NextToken;
    // A page requested with "t1" that answers "t1" again would be fetched forever. The first page
    // was sent no token, so it cannot match here.
    if (token == sent_token_) {
      ended_ = stopped_ = true;
      return backend::DownstreamError(Error::New(
          "GetQueryResults answered with the NextToken it was sent: the result's pages do not "
          "end"));
    }
    if (Error err = Fetch(token)) return err;
    if (RowsLeft() == 0) return sql::EndOfRows();
  }
  // next_row_ is not moved here, so the same row comes back until Consume is called.
  const Row r = page_->ResultSet->Rows[next_row_];
  row->datums = r.Data.begin();
  row->fields = nullptr;
  row->size = r.Data.size();
  return Error();
}

}  // namespace tv::resultreader
