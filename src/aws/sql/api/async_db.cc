#include "aws/sql/api/async_db.h"

namespace tv::aws::sql::api {

std::string_view QueryStatus::String() const {
  switch (value) {
    case 1:
      return "submitted";
    case 2:
      return "running";
    case 3:
      return "finished";
    case 4:
      return "canceled";
    case 5:
      return "failed";
    default:
      return "unknown";
  }
}

}  // namespace tv::aws::sql::api
