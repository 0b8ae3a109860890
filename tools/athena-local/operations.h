// The operations of athena-local's Athena API (StartQueryExecution, GetQueryExecution,
// BatchGetQueryExecution, StopQueryExecution, GetQueryResults, ListDataCatalogs, ListDatabases,
// ListWorkGroups, GetWorkGroup, ListTableMetadata, GetTableMetadata): each reads its members from
// the JSON body in a fixed order, asks the engine and writes the service's response shape.
//
// Errors: every failure is an answer in the JSON 1.1 error shape (ErrorResponse): a body that is
// not a JSON object is a SerializationException, a member of the wrong type or out of range an
// InvalidRequestException, what the engine reports keeps its type; an operation not served here
// is an UnknownOperationException, after the paging members were checked like a listing's.
//
// Threads: RunOperation is safe for concurrent use as far as the engine is (it is).
#pragma once

#include <string_view>

#include "tools/athena-local/engine.h"
#include "tools/athena-local/service.h"

namespace tv::athenalocal {

// Runs one operation (the part of X-Amz-Target after "AmazonAthena.") on its JSON body.
HttpResponse RunOperation(Engine& engine, std::string_view operation, std::string_view body);

// Whether athena-local serves the operation.
bool IsOperation(std::string_view operation);

// The error shape of the JSON 1.1 protocol. The protocol's own errors carry the qualified name
// of the service framework; the service's modelled exceptions spell their member "Message".
HttpResponse ErrorResponse(int status, std::string_view type, std::string_view message);

}  // namespace tv::athenalocal
