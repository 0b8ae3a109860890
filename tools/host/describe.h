// Text forms of gRPC outcomes, shared by the command line and the tests.
#pragma once

#include <string>

#include "grpcpp/support/status.h"

namespace tv::host {

// The canonical name of a status code, such as "UNKNOWN" or "RESOURCE_EXHAUSTED".
std::string CodeName(grpc::StatusCode code);

// "rpc error: code = NAME desc = MESSAGE".
std::string DescribeStatus(const grpc::Status& status);

// The "errorSource" metadata of an ErrorInfo detail attached to the status, or empty.
std::string ErrorSourceOf(const grpc::Status& status);

}  // namespace tv::host
