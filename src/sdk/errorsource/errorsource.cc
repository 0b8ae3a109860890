/*
 * Marks who is at fault for an error, in two independent ways. Wrapping adds a level to the
 * error's cause chain that carries the source, and the checks walk that chain to find it. The
 * per-call mark sits in a holder inside the context: WithSource overwrites it and
 * ErrorSourceFromContext reads it, without touching any error.
 */
#include "sdk/errorsource/errorsource.h"

#include <memory>
#include <mutex>

namespace tv::backend {

Error ErrorWithSource(const Error& err, const ErrorSource& source) {
  if (!err) return err;
  // Raw, unlike String, keeps an invalid source's own text, so such an error does not match one
  // marked plugin.
  return Error::WithCauses(err.Text(), {err})
      .WithPayload(ErrorSourcePayload{source})
      .WithMatchKey("error-source:" + source.Raw());
}

Error DownstreamError(const Error& err) { return ErrorWithSource(err, ErrorSource::Downstream()); }
Error PluginError(const Error& err) { return ErrorWithSource(err, ErrorSource::Plugin()); }

const ErrorSource* SourceOf(const Error& err) {
  const ErrorSourcePayload* p = As<ErrorSourcePayload>(err);
  return p ? &p->source : nullptr;
}

bool IsCancelledError(const Error& err) {
  if (!err) return false;
  if (Is(err, ContextCanceled())) return true;
  const GrpcCodePayload* code = As<GrpcCodePayload>(err);
  return code != nullptr && code->code == 1;  // CANCELLED
}

bool IsDownstreamError(const Error& err) {
  if (!err) return false;
  // Looks past the outermost mark: PluginError(DownstreamError(e)) has the source plugin but still
  // counts as downstream.
  bool downstream = AnyInChain(err, [](const Error& level) {
    const ErrorSourcePayload* p = level.PayloadHere<ErrorSourcePayload>();
    return p != nullptr && p->source == ErrorSource::Downstream();
  });
  if (downstream) return true;
  if (As<TimeoutPayload>(err) != nullptr) return true;
  return IsCancelledError(err);
}

namespace {

// Contexts derived from one another share one holder, so a source set deep in a call is seen by
// its caller; mu guards source.
struct SourceHolder {
  mutable std::mutex mu;
  ErrorSource source;
};

const ContextKey<std::shared_ptr<SourceHolder>>& HolderKey() {
  static const auto* k = new ContextKey<std::shared_ptr<SourceHolder>>();
  return *k;
}

}  // namespace

Context WithErrorSourceHolder(const Context& ctx, const ErrorSource& initial) {
  auto h = std::make_shared<SourceHolder>();
  h->source = initial;
  return ctx.WithValue(HolderKey(), std::move(h));
}

ErrorSource ErrorSourceFromContext(const Context& ctx) {
  const auto* h = ctx.Value(HolderKey());
  if (h == nullptr || !*h) return ErrorSource::Plugin();
  std::lock_guard<std::mutex> l((*h)->mu);
  return (*h)->source;
}

Error WithSource(const Context& ctx, const ErrorSource& source) {
  const auto* h = ctx.Value(HolderKey());
  if (h == nullptr || !*h) {
    return Error::New("the provided context does not have a status source");
  }
  std::lock_guard<std::mutex> l((*h)->mu);
  (*h)->source = source;
  return Error();
}

}  // namespace tv::backend
