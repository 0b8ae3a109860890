// QueryExecutionError: marks a failed query execution as the service's or the user's fault.
//
// It travels inside an Error as a payload: QueryExecutionError::New(err, cause) gives an Error
// whose text is err's text and whose cause is err (so its error source is err's), and
// As<QueryExecutionError>(e) finds it through any number of wrappings.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace tv::aws::awsds {

using DownstreamErrorCause = uint32_t;

// The service failed (the asynchronous flow answers with status 500).
inline constexpr DownstreamErrorCause QueryFailedInternal = 0;
// The user's query is at fault (status 400).
inline constexpr DownstreamErrorCause QueryFailedUser = 1;

struct QueryExecutionError {
  tv::Error Err;
  DownstreamErrorCause Cause = QueryFailedInternal;

  // The wrapped error's text; empty when there is none.
  std::string Error() const { return Err ? Err.Text() : std::string(); }
  tv::Error Unwrap() const { return Err; }

  // The error that carries this record (a null err gives an error with empty text).
  static tv::Error New(tv::Error err, DownstreamErrorCause cause);
};

// The status of a response that answers with err: 400 when a QueryExecutionError in its chain
// blames the user's query, 500 for any other QueryExecutionError, 0 (unset) otherwise.
int QueryErrorStatus(const tv::Error& err);

}  // namespace tv::aws::awsds
