// Feeds arbitrary bytes to every parser of outside input in the AWS layer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "aws/athena/client.h"
#include "aws/credentials/providers.h"
#include "aws/protocol/protocol.h"
#include "aws/sts/sts.h"

// Copies the input bytes into a string and passes it to each decoder in turn. Results are dropped
// because returning an error for bad input is fine; only a crash or a sanitizer report counts as a
// failure.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);
  (void)tv::aws::athena::DecodeGetQueryResults(s);
  (void)tv::aws::athena::DecodeGetQueryExecution(s);
  (void)tv::aws::protocol::DecodeJSONError(400, tv::HttpHeader(), s);
  (void)tv::aws::protocol::DecodeXMLError(400, tv::HttpHeader(), s);
  (void)tv::aws::sts::ParseAssumeRoleResponse(s);
  (void)tv::aws::ParseCredentialsJSON(s, "fuzz");
  (void)tv::aws::ParseIni(s);
  return 0;
}
