// Errors are values: a cheap, copyable handle to an immutable chain of causes.
//
// A null Error means success. A non-null Error has a text, zero or more wrapped causes and
// optional typed payloads (error source, gRPC code, network errno, ...). Wrap() produces the
// text "context: cause text". Is() and As<T>() walk every cause through any number of
// wrappings, including errors with two causes.
//
// Both Error and Result<T> are [[nodiscard]]: a call whose error is dropped does not compile
// (warnings are errors). Where dropping is correct, cast to void with a one-line reason.
//
// Thread safety: Error is immutable once built and may be shared freely between threads.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"

namespace tv {

class Error;

namespace internal {
struct PayloadBase {
  virtual ~PayloadBase() = default;
};
template <typename T>
struct PayloadHolder final : PayloadBase {
  explicit PayloadHolder(T v) : value(std::move(v)) {}
  T value;
};
struct ErrorNode;
}  // namespace internal

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with the given text and no cause.
  static Error New(std::string text);

  // An error whose text is the given text and whose causes are the given errors (null causes are
  // dropped). Used for "%w: %w" style messages where the caller builds the text.
  static Error WithCauses(std::string text, std::vector<Error> causes);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text; empty for success.
  const std::string& Text() const;

  // The directly wrapped causes of this level.
  const std::vector<Error>& Causes() const;

  // Returns a copy of this error (same identity for Is matching) carrying an extra payload.
  // Payloads are looked up by exact type.
  template <typename T>
  Error WithPayload(T value) const {
    return AddPayload(std::type_index(typeid(T)),
                      std::make_shared<internal::PayloadHolder<T>>(std::move(value)));
  }

  // The payload of type T at this level only (not in causes), or null.
  template <typename T>
  const T* PayloadHere() const {
    auto p = FindPayload(std::type_index(typeid(T)));
    return p ? &static_cast<const internal::PayloadHolder<T>*>(p)->value : nullptr;
  }

  // A match key makes distinct error objects compare equal under Is(): two errors match when they
  // are the same object or both carry the same non-empty match key.
  Error WithMatchKey(std::string key) const;
  const std::string& MatchKey() const;

  // Identity of the underlying node (for sentinels).
  bool SameAs(const Error& other) const;

 private:
  explicit Error(std::shared_ptr<const internal::ErrorNode> n) : node_(std::move(n)) {}
  Error AddPayload(std::type_index type, std::shared_ptr<const internal::PayloadBase> p) const;
  const internal::PayloadBase* FindPayload(std::type_index type) const;

  std::shared_ptr<const internal::ErrorNode> node_;
};

// Formats a new error like printf (absl::StrFormat syntax).
template <typename... Args>
Error Errorf(const absl::FormatSpec<Args...>& fmt, const Args&... args) {
  return Error::New(absl::StrFormat(fmt, args...));
}

// Wraps cause with a context text: "context: cause". Returns null when cause is null.
Error Wrap(const Error& cause, std::string_view context);

// Wraps cause with a formatted context.
template <typename... Args>
Error Wrapf(const Error& cause, const absl::FormatSpec<Args...>& fmt, const Args&... args) {
  return Wrap(cause, absl::StrFormat(fmt, args...));
}

// True when err or any error it wraps matches target (same object or same match key).
bool Is(const Error& err, const Error& target);

// Depth-first search for a payload of type T anywhere in the chain.
template <typename T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (const T* p = err.template PayloadHere<T>()) return p;
  for (const Error& c : err.Causes()) {
    if (const T* p = As<T>(c)) return p;
  }
  return nullptr;
}

// Calls fn(level) for err and every error it wraps, depth first; stops when fn returns true.
template <typename Fn>
bool AnyInChain(const Error& err, Fn&& fn) {
  if (!err) return false;
  if (fn(err)) return true;
  for (const Error& c : err.Causes()) {
    if (AnyInChain(c, fn)) return true;
  }
  return false;
}

// Common payloads. Timeout marks an error that reports a time-out (a deadline or an I/O
// deadline); Temporary marks retryable conditions; SysErrno carries a system error number
// from a network operation.
struct TimeoutPayload {};
struct SysErrnoPayload {
  int err = 0;
};
// A permission error (HTTP 401/403-like conditions, EACCES/EPERM).
struct PermissionPayload {};

// Thrown by Result<T>::value() (and *, ->) on a Result that holds an error: reading the value
// of a failed operation is a programming error, never a default value. Task boundaries catch it
// like any other exception thrown inside a task.
class BadResultAccess : public std::logic_error {
 public:
  explicit BadResultAccess(const Error& err);
};

namespace internal {
[[noreturn]] void ThrowBadResultAccess(const Error& err);
}  // namespace internal

// A value or an error. T need not be default-constructible; the value lives in a
// std::optional and exists only when the Result holds no error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {     // NOLINT: implicit by design
    if (!err_) err_ = Error::New("Result built from a null error");
  }
  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return value_.has_value(); }
  const Error& error() const { return err_; }
  T& value() & {
    Check();
    return *value_;
  }
  const T& value() const& {
    Check();
    return *value_;
  }
  T&& value() && {
    Check();
    return std::move(*value_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

 private:
  void Check() const {
    if (!value_.has_value()) internal::ThrowBadResultAccess(err_);
  }

  std::optional<T> value_;
  Error err_;
};

}  // namespace tv
