// Programming errors of the data layer.
//
// A bad index, a value of the wrong kind, a negative count or an invalid field type passed to a
// frame, field or vector operation is a bug in the caller, not a data error. Such an operation
// does not complete (nothing is stored, memory is never touched out of bounds) and throws
// ProgrammingError. Task boundaries (a query task, a gRPC handler) catch it and report the task
// as crashed; the encoders and decoders of this folder never let it escape.
#pragma once

#include <stdexcept>
#include <string>

namespace tv::data {

class ProgrammingError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] void Panic(const std::string& message);

}  // namespace tv::data
