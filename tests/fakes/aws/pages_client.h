// An Athena service client that serves GetQueryResults page bodies from memory, decoded as the
// real client decodes them; every other operation fails with "not served". For benchmarks and
// fuzz targets that drive the result reader without a service.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "aws/athena/client.h"

namespace tv::aws::testing {

class PagesClient : public athena::Client {
 public:
  // Serves the bodies in order. After the last one, GetQueryResults fails with "no more pages",
  // or, with repeat_last, serves the last body again.
  explicit PagesClient(std::vector<std::string> bodies, bool repeat_last = false)
      : bodies_(std::move(bodies)), repeat_last_(repeat_last) {}

  Result<athena::GetQueryResultsOutput> GetQueryResults(
      const Context&, const athena::GetQueryResultsInput&) override {
    if (next_ >= bodies_.size()) {
      if (!repeat_last_ || bodies_.empty()) return Error::New("no more pages");
      next_ = bodies_.size() - 1;
    }
    return athena::DecodeGetQueryResults(&bodies_[next_++]);
  }

#define TV_NOT_SERVED(Op)                                                            \
  Result<athena::Op##Output> Op(const Context&, const athena::Op##Input&) override { \
    return Error::New("not served");                                                 \
  }
  TV_NOT_SERVED(StartQueryExecution)
  TV_NOT_SERVED(GetQueryExecution)
  TV_NOT_SERVED(StopQueryExecution)
  TV_NOT_SERVED(ListDataCatalogs)
  TV_NOT_SERVED(ListDatabases)
  TV_NOT_SERVED(ListWorkGroups)
  TV_NOT_SERVED(GetWorkGroup)
  TV_NOT_SERVED(ListTableMetadata)
  TV_NOT_SERVED(GetTableMetadata)
#undef TV_NOT_SERVED

 private:
  std::vector<std::string> bodies_;
  bool repeat_last_;
  size_t next_ = 0;
};

}  // namespace tv::aws::testing
