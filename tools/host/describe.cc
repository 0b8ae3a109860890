/*
 * Turns a gRPC status into text by looking its code up in a name table, and searches the status's
 * binary details for one metadata entry.
 */
#include "describe.h"

#include "absl/strings/str_cat.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"

namespace tv::host {

std::string CodeName(grpc::StatusCode code) {
  // Indexed by the numeric code, so the order must follow gRPC's numbering from 0 to 16. A number
  // outside it, such as 17, gives "Code(17)".
  static const char* const kNames[] = {
      "OK",        "CANCELLED",          "UNKNOWN",           "INVALID_ARGUMENT",
      "DEADLINE_EXCEEDED", "NOT_FOUND",  "ALREADY_EXISTS",    "PERMISSION_DENIED",
      "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED", "OUT_OF_RANGE",
      "UNIMPLEMENTED", "INTERNAL",       "UNAVAILABLE",       "DATA_LOSS",
      "UNAUTHENTICATED"};
  int c = static_cast<int>(code);
  if (c >= 0 && c < static_cast<int>(std::size(kNames))) return kNames[c];
  return absl::StrCat("Code(", c, ")");
}

std::string DescribeStatus(const grpc::Status& status) {
  return absl::StrCat("rpc error: code = ", CodeName(status.error_code()),
                      " desc = ", status.error_message());
}

std::string ErrorSourceOf(const grpc::Status& status) {
  if (status.error_details().empty()) return "";
  google::rpc::Status st;
  // Details that do not parse count as absent.
  if (!st.ParseFromString(status.error_details())) return "";
  for (const auto& any : st.details()) {
    google::rpc::ErrorInfo info;
    // Details of another type are skipped, and an ErrorInfo without the key does not end the
    // search.
    if (any.UnpackTo(&info)) {
      auto it = info.metadata().find("errorSource");
      if (it != info.metadata().end()) return it->second;
    }
  }
  return "";
}

}  // namespace tv::host
