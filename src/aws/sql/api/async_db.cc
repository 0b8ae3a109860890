/*
 * Maps a query status to fixed lowercase text; the switch has no default, so a number outside the
 * enumerators drops to the final return as "unknown".
 */
#include "aws/sql/api/async_db.h"

namespace tv::aws::sql::api {

std::string_view QueryStatusText(QueryStatus s) {
  switch (s) {
    case QueryStatus::kSubmitted:
      return "submitted";
    case QueryStatus::kRunning:
      return "running";
    case QueryStatus::kFinished:
      return "finished";
    case QueryStatus::kCanceled:
      return "canceled";
    case QueryStatus::kFailed:
      return "failed";
    case QueryStatus::kUnknown:
      break;
  }
  return "unknown";
}

}  // namespace tv::aws::sql::api
