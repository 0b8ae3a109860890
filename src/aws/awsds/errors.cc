/*
 * Attaches the blame for a failed query to an error and later derives the response status from it.
 */
#include "aws/awsds/errors.h"

#include <utility>

namespace tv::aws::awsds {

tv::Error QueryExecutionError::New(tv::Error err, DownstreamErrorCause cause) {
  std::string text = err ? err.Text() : std::string();
  std::vector<tv::Error> causes;
  // Copied, because err is moved into the payload below; a null err adds no cause.
  if (err) causes.push_back(err);
  return tv::Error::WithCauses(std::move(text), std::move(causes))
      .WithPayload(QueryExecutionError{std::move(err), cause});
}

int QueryErrorStatus(const tv::Error& err) {
  const QueryExecutionError* qe = As<QueryExecutionError>(err);
  if (qe == nullptr) return 0;
  return qe->Cause == QueryFailedUser ? 400 : 500;
}

}  // namespace tv::aws::awsds
