#include "sdk/backend/httpclient/middleware.h"

namespace tv::httpclient {

namespace {
const ContextKey<std::vector<Middleware>>& Key() {
  static const auto* k = new ContextKey<std::vector<Middleware>>();
  return *k;
}
}  // namespace

Context WithContextualMiddleware(const Context& ctx, std::vector<Middleware> mws) {
  std::vector<Middleware> all = ContextualMiddleware(ctx);
  all.insert(all.end(), std::make_move_iterator(mws.begin()), std::make_move_iterator(mws.end()));
  return ctx.WithValue(Key(), std::move(all));
}

std::vector<Middleware> ContextualMiddleware(const Context& ctx) {
  const auto* v = ctx.Value(Key());
  return v ? *v : std::vector<Middleware>{};
}

RoundTripper Chain(const std::vector<Middleware>& mws, RoundTripper final) {
  RoundTripper rt = std::move(final);
  for (auto it = mws.rbegin(); it != mws.rend(); ++it) rt = it->create(std::move(rt));
  return rt;
}

}  // namespace tv::httpclient
