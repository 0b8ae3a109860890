/*
 * Builds and compares the immutable nodes that Error handles share. New and WithCauses create a
 * node with a fresh identity, while AddPayload and WithMatchKey copy an existing node and keep its
 * identity. Is walks the chain of causes and accepts a level that has the target's identity or its
 * match key. As a node is not changed once a handle to it is returned, handles can share it
 * without locks.
 */
#include "core/error.h"

#include <atomic>

namespace tv {
namespace internal {
struct ErrorNode {
  std::string text;
  std::vector<Error> causes;
  std::vector<std::pair<std::type_index, std::shared_ptr<const PayloadBase>>> payloads;
  std::string match_key;
  // Copies made by WithPayload and WithMatchKey keep the identity of the original for Is().
  uint64_t identity = 0;
};
}  // namespace internal

namespace {
// Starts at 1, so no node built here keeps the default 0. Relaxed order is enough because only
// uniqueness matters.
uint64_t NextIdentity() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Never destroyed, so references returned for a null Error stay valid even during static
// destruction.
const std::string& EmptyString() {
  static const std::string* s = new std::string();
  return *s;
}
const std::vector<Error>& EmptyCauses() {
  static const std::vector<Error>* v = new std::vector<Error>();
  return *v;
}
}  // namespace

Error Error::New(std::string text) {
  auto n = std::make_shared<internal::ErrorNode>();
  n->text = std::move(text);
  n->identity = NextIdentity();
  return Error(std::move(n));
}

Error Error::WithCauses(std::string text, std::vector<Error> causes) {
  auto n = std::make_shared<internal::ErrorNode>();
  n->text = std::move(text);
  for (auto& c : causes) {
    if (c) n->causes.push_back(std::move(c));
  }
  n->identity = NextIdentity();
  return Error(std::move(n));
}

const std::string& Error::Text() const { return node_ ? node_->text : EmptyString(); }

const std::vector<Error>& Error::Causes() const { return node_ ? node_->causes : EmptyCauses(); }

Error Error::AddPayload(std::type_index type,
                        std::shared_ptr<const internal::PayloadBase> p) const {
  if (!node_) return *this;
  auto n = std::make_shared<internal::ErrorNode>(*node_);
  for (auto& e : n->payloads) {
    // A level holds one payload per type: a second one replaces the first, in the copy alone.
    if (e.first == type) {
      e.second = std::move(p);
      return Error(std::move(n));
    }
  }
  n->payloads.emplace_back(type, std::move(p));
  return Error(std::move(n));
}

const internal::PayloadBase* Error::FindPayload(std::type_index type) const {
  if (!node_) return nullptr;
  for (const auto& e : node_->payloads) {
    if (e.first == type) return e.second.get();
  }
  return nullptr;
}

Error Error::WithMatchKey(std::string key) const {
  if (!node_) return *this;
  auto n = std::make_shared<internal::ErrorNode>(*node_);
  n->match_key = std::move(key);
  return Error(std::move(n));
}

bool Error::SameAs(const Error& other) const {
  if (!node_ || !other.node_) return node_ == other.node_;
  return node_->identity == other.node_->identity;
}

const std::string& Error::MatchKey() const { return node_ ? node_->match_key : EmptyString(); }

Error Wrap(const Error& cause, std::string_view context) {
  if (!cause) return cause;
  std::string text;
  text.reserve(context.size() + 2 + cause.Text().size());
  text.append(context).append(": ").append(cause.Text());
  // Payloads stay on the cause, so PayloadHere on the result finds none of them, while As does.
  return Error::WithCauses(std::move(text), {cause});
}

namespace {
bool Matches(const Error& a, const Error& b) {
  if (a.SameAs(b)) return true;
  // Without the empty test, any two errors lacking a key would match.
  if (!a.MatchKey().empty() && a.MatchKey() == b.MatchKey()) return true;
  return false;
}
}  // namespace

bool Is(const Error& err, const Error& target) {
  // A null target matches success alone; this is decided here because AnyInChain returns false for
  // a null err.
  if (!target) return !err;
  return AnyInChain(err, [&](const Error& level) {
    // Payload copies share the original's identity.
    return Matches(level, target);
  });
}

BadResultAccess::BadResultAccess(const Error& err)
    : std::logic_error("Result value read from an error: " + err.Text()) {}

namespace internal {
void ThrowBadResultAccess(const Error& err) { throw BadResultAccess(err); }
}  // namespace internal

}  // namespace tv
