// The state of a query execution, read once from the service's text. Every rule that depends on
// a state (is it over, did it succeed, how the asynchronous flow names it) starts from a
// QueryState, never from the text.
#pragma once

#include <string_view>

#include "aws/athena/types.h"

namespace tv::aws::athena {

enum class QueryState {
  kUnknown,  // absent, or a state this client does not know
  kQueued,
  kRunning,
  kSucceeded,
  kFailed,
  kCancelled,
};

inline QueryState ParseQueryState(std::string_view s) {
  if (s == kQueryStateQueued) return QueryState::kQueued;
  if (s == kQueryStateRunning) return QueryState::kRunning;
  if (s == kQueryStateSucceeded) return QueryState::kSucceeded;
  if (s == kQueryStateFailed) return QueryState::kFailed;
  if (s == kQueryStateCancelled) return QueryState::kCancelled;
  return QueryState::kUnknown;
}

// The state of one answer about an execution: kUnknown when it has no status.
inline QueryState StateOf(const QueryExecution& q) {
  return q.Status && q.Status->State ? ParseQueryState(*q.Status->State) : QueryState::kUnknown;
}

// SUCCEEDED, FAILED and CANCELLED: the service never changes the state again.
inline bool IsTerminal(QueryState s) {
  return s == QueryState::kSucceeded || s == QueryState::kFailed || s == QueryState::kCancelled;
}

// FAILED and CANCELLED: the execution ended without a result.
inline bool IsFailure(QueryState s) {
  return s == QueryState::kFailed || s == QueryState::kCancelled;
}

}  // namespace tv::aws::athena
