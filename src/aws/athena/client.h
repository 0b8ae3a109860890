// The Athena service client: the eleven operations this system calls, over the JSON 1.1 protocol
// with signing and the standard retry policy (protocol.h for the error forms).
//
// Thread safety: a Client is safe for concurrent use.
#pragma once

#include <memory>
#include <string_view>

#include "aws/athena/types.h"
#include "aws/config/config.h"
#include "core/context.h"
#include "core/error.h"

namespace tv::aws::athena {

class Client {
 public:
  virtual ~Client() = default;
  virtual Result<StartQueryExecutionOutput> StartQueryExecution(
      const Context& ctx, const StartQueryExecutionInput& in) = 0;
  virtual Result<GetQueryExecutionOutput> GetQueryExecution(const Context& ctx,
                                                            const GetQueryExecutionInput& in) = 0;
  // Clients that do not implement it answer as the service does for an operation it does not
  // know: an APIError with the code "UnknownOperationException".
  virtual Result<BatchGetQueryExecutionOutput> BatchGetQueryExecution(
      const Context& ctx, const BatchGetQueryExecutionInput& in);
  virtual Result<StopQueryExecutionOutput> StopQueryExecution(
      const Context& ctx, const StopQueryExecutionInput& in) = 0;
  virtual Result<GetQueryResultsOutput> GetQueryResults(const Context& ctx,
                                                        const GetQueryResultsInput& in) = 0;
  virtual Result<ListDataCatalogsOutput> ListDataCatalogs(const Context& ctx,
                                                          const ListDataCatalogsInput& in) = 0;
  virtual Result<ListDatabasesOutput> ListDatabases(const Context& ctx,
                                                    const ListDatabasesInput& in) = 0;
  virtual Result<ListWorkGroupsOutput> ListWorkGroups(const Context& ctx,
                                                      const ListWorkGroupsInput& in) = 0;
  virtual Result<GetWorkGroupOutput> GetWorkGroup(const Context& ctx,
                                                  const GetWorkGroupInput& in) = 0;
  virtual Result<ListTableMetadataOutput> ListTableMetadata(const Context& ctx,
                                                            const ListTableMetadataInput& in) = 0;
  virtual Result<GetTableMetadataOutput> GetTableMetadata(const Context& ctx,
                                                          const GetTableMetadataInput& in) = 0;
};

// A client for the configuration (region, FIPS, base endpoint, credentials, HTTP client, user
// agent, retries). Fails when the endpoint cannot be resolved.
Result<std::shared_ptr<Client>> NewFromConfig(const Config& cfg);

// A new idempotency token for StartQueryExecution: a random UUID (version 4). A start sent again
// with the same token answers the same query execution without starting another.
std::string NewClientRequestToken();

// Request bodies and answer decoders, exposed for tests and benchmarks. A decoder fails with
// "failed to decode response body: ..." on text that is not the expected JSON shape.
// The start's body carries the input's ClientRequestToken, or a new one when it has none.
std::string EncodeStartQueryExecution(const StartQueryExecutionInput& in);
Result<GetQueryResultsOutput> DecodeGetQueryResults(std::string body);
// The same without taking the body (the page keeps a copy of it).
Result<GetQueryResultsOutput> DecodeGetQueryResults(std::string* body);
Result<GetQueryExecutionOutput> DecodeGetQueryExecution(std::string_view body);
Result<BatchGetQueryExecutionOutput> DecodeBatchGetQueryExecution(std::string_view body);

}  // namespace tv::aws::athena
