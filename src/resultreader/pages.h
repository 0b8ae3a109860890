// The rows of one finished Athena query as the service pages them through GetQueryResults.
//
// Pages are fetched lazily: the first one when the source is made, each further one only when
// the current page is used up, with the page's NextToken. Each page is repaired before use:
//   - a first row with more values than described columns gets one text column ("_col<p>", type
//     "string") per missing position p;
//   - rows whose values arrive tab-joined in their only value are split at the tabs when the
//     pieces match the column count (pieces trimmed of white space);
//   - a page without rows whose only column is "rows" and whose UpdateCount is above 0 gets one
//     row holding the update count.
// On the first page only, a first row that repeats the column names is dropped. A page left
// without rows ends the result, even when it carries a NextToken; a NextToken equal to the one
// the page was asked with is an error (its pages would never end), marked downstream. A failed
// page request ends the source with the client's error. After an error the source is at its end.
//
// Used by one task at a time; the client may be shared. Logs nothing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aws/athena/client.h"
#include "core/context.h"
#include "core/error.h"
#include "resultreader/row_source.h"

namespace tv::resultreader {

class ResultPages final : public RowSource {
 public:
  // Fetches the first page; its error is returned unchanged and no source is made.
  static Result<std::unique_ptr<ResultPages>> New(const Context& ctx,
                                                  std::shared_ptr<aws::athena::Client> client,
                                                  std::string query_id);

  Error Current(RowView* row) override;
  void Consume() override { ++next_row_; }

  // The columns the current page describes (none before a page with metadata).
  const std::vector<aws::athena::ColumnInfo>& Columns() const;
  // True when the current page is used up and another one follows: the next Current fetches it.
  bool NeedsNextPage() const;
  // Number of pages fetched minus one.
  int page_count() const { return page_count_; }
  // The rows of the first page, its header row left out.
  size_t first_page_rows() const { return first_page_rows_; }
  // Ends the source: Current reports the end from now on.
  void Stop();

 private:
  ResultPages(const Context& ctx, std::shared_ptr<aws::athena::Client> client, std::string query_id)
      : client_(std::move(client)), ctx_(ctx), query_id_(std::move(query_id)) {}
  Error Fetch(const std::optional<std::string>& token);
  void Repair();
  size_t RowsLeft() const;

  std::shared_ptr<aws::athena::Client> client_;
  Context ctx_;
  std::string query_id_;
  std::optional<aws::athena::GetQueryResultsOutput> page_;
  std::optional<std::string> sent_token_;  // the NextToken of the request for the current page
  std::string update_count_text_;          // storage of the update-count row
  size_t next_row_ = 0;                    // rows of the page before this one are consumed
  int page_count_ = -1;
  size_t first_page_rows_ = 0;
  bool ended_ = false;    // no page follows the current one
  bool stopped_ = false;  // Stop was called, or an error ended the source
};

}  // namespace tv::resultreader
