// Error sources: every error that leaves a handler is the plugin's own fault ("plugin") or the
// fault of the system the plugin talks to ("downstream").
#pragma once

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace tv::backend {

// "plugin", "downstream" or anything else (invalid).
class ErrorSource {
 public:
  ErrorSource() = default;
  explicit ErrorSource(std::string s) : s_(std::move(s)) {}
  static ErrorSource Plugin() { return ErrorSource("plugin"); }
  static ErrorSource Downstream() { return ErrorSource("downstream"); }

  bool IsValid() const { return s_ == "plugin" || s_ == "downstream"; }
  // The text form: an invalid or empty source reads "plugin".
  std::string String() const { return IsValid() ? s_ : "plugin"; }
  // The raw text as set (empty when unset).
  const std::string& Raw() const { return s_; }
  bool operator==(const ErrorSource& o) const { return s_ == o.s_; }

 private:
  std::string s_;
};

// The payload carried by an error wrapped with a source.
struct ErrorSourcePayload {
  ErrorSource source;
};

// Wraps err with a source: the text stays the wrapped error's text, the cause stays reachable,
// and the result matches (Is) any other error wrapped with the same source.
Error ErrorWithSource(const Error& err, const ErrorSource& source);
Error DownstreamError(const Error& err);
Error PluginError(const Error& err);
template <typename... Args>
Error DownstreamErrorf(const absl::FormatSpec<Args...>& fmt, const Args&... args) {
  return DownstreamError(Errorf(fmt, args...));
}
// The source of the first error in the chain wrapped with a source; null when none.
const ErrorSource* SourceOf(const Error& err);

// gRPC status code carried by an error (for example one received from a remote call).
struct GrpcCodePayload {
  int code = 0;
};

bool IsCancelledError(const Error& err);
bool IsDownstreamError(const Error& err);

// The per-call error-source holder. MiddlewareHandler puts one into each call's context,
// initialised to "plugin".
Context WithErrorSourceHolder(const Context& ctx, const ErrorSource& initial);
ErrorSource ErrorSourceFromContext(const Context& ctx);
Error WithSource(const Context& ctx, const ErrorSource& source);

}  // namespace tv::backend
