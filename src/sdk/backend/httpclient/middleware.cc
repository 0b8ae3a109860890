/*
 * Builds a request path out of layers and carries extra layers inside a Context. Chain has each
 * Middleware wrap the round tripper built so far, and the function it returns is the entry to the
 * outermost layer. The contextual list sits under one key private to this code; adding to it
 * copies the list and yields a new Context.
 */
#include "sdk/backend/httpclient/middleware.h"

#include <algorithm>
#include <cstring>

#include "sdk/backend/httpclient/options.h"

namespace tv::httpclient {

namespace {

const ContextKey<std::vector<Middleware>>& Key() {
  static const auto* k = new ContextKey<std::vector<Middleware>>();
  return *k;
}

class StringBodyImpl final : public Body {
 public:
  explicit StringBodyImpl(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // pos_ never passes the size, so the subtraction cannot wrap. At the end, or after Close, k is
    // 0, which readers take as the end of the stream.
    size_t k = std::min(n, s_.size() - pos_);
    if (k > 0) std::memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  void Close() override { pos_ = s_.size(); }

 private:
  std::string s_;
  size_t pos_ = 0;
};

}  // namespace

std::shared_ptr<Body> StringBody(std::string s) {
  return std::make_shared<StringBodyImpl>(std::move(s));
}

Result<std::string> ReadAll(Body& body, size_t size_hint) {
  std::string out;
  out.reserve(size_hint);
  char buf[16384];
  for (;;) {
    auto n = body.Read(buf, sizeof(buf));
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

Result<std::string> Response::ReadBody() {
  if (!body) return std::string();
  auto all = ReadAll(*body);
  body->Close();
  return all;
}

RoundTripper Middleware::CreateMiddleware(const Options& opts, RoundTripper next) const {
  // create_with_options wins when both are set; with neither, the layer vanishes and next is
  // returned as it came.
  if (create_with_options) return create_with_options(opts, std::move(next));
  if (create) return create(std::move(next));
  return next;
}

Context WithContextualMiddleware(const Context& ctx, std::vector<Middleware> mws) {
  std::vector<Middleware> all = ContextualMiddlewareFromContext(ctx);
  all.insert(all.end(), std::make_move_iterator(mws.begin()), std::make_move_iterator(mws.end()));
  return ctx.WithValue(Key(), std::move(all));
}

std::vector<Middleware> ContextualMiddlewareFromContext(const Context& ctx) {
  const auto* v = ctx.Value(Key());
  return v ? *v : std::vector<Middleware>{};
}

RoundTripper Chain(const Options& opts, const std::vector<Middleware>& mws, RoundTripper final) {
  RoundTripper rt = std::move(final);
  // Wraps from last to first: {A, B} gives A(B(final)), so A sees the request first and the result
  // last.
  for (auto it = mws.rbegin(); it != mws.rend(); ++it) rt = it->CreateMiddleware(opts, std::move(rt));
  return rt;
}

RoundTripper Chain(const std::vector<Middleware>& mws, RoundTripper final) {
  static const Options* defaults = new Options();
  return Chain(*defaults, mws, std::move(final));
}

}  // namespace tv::httpclient
