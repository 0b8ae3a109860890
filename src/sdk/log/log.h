// The logger interface and the default JSON-lines logger.
//
// A record is a short message plus alternating keys and values. The default logger writes one
// JSON object per line to the standard error the process had at start (saved before the
// handshake redirects standard error into a pipe): "@level", "@message", "@timestamp" and one
// member per key-value pair. Loggers are safe for concurrent use; each record is one write.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace tv::log {

enum class Level { kNone = 0, kTrace = 1, kDebug = 2, kInfo = 3, kWarn = 4, kError = 5 };

const char* LevelName(Level l);

// Already encoded JSON, written as is.
struct RawJson {
  std::string text;
};

using Value = std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool, Error,
                           RawJson, std::vector<std::string>>;
using Args = std::vector<Value>;

inline Value ToValue(Value v) { return v; }
inline Value ToValue(const char* s) { return std::string(s ? s : ""); }
inline Value ToValue(std::string_view s) { return std::string(s); }
inline Value ToValue(const std::string& s) { return s; }
inline Value ToValue(std::string&& s) { return std::move(s); }
inline Value ToValue(bool b) { return b; }
inline Value ToValue(double d) { return d; }
inline Value ToValue(float d) { return static_cast<double>(d); }
inline Value ToValue(const Error& e) { return e; }
inline Value ToValue(std::vector<std::string> v) { return v; }
template <typename T, typename = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>>
Value ToValue(T v) {
  if constexpr (std::is_signed_v<T>) {
    return static_cast<int64_t>(v);
  } else {
    return static_cast<uint64_t>(v);
  }
}

template <typename... A>
Args MakeArgs(A&&... a) {
  Args out;
  out.reserve(sizeof...(A));
  (out.push_back(ToValue(std::forward<A>(a))), ...);
  return out;
}

// The text form of a value as used for keys that are not text.
std::string ValueText(const Value& v);

class Logger {
 public:
  virtual ~Logger() = default;

  virtual void Log(Level level, std::string_view msg, Args args) = 0;
  // A logger that adds args to every record.
  virtual std::shared_ptr<Logger> With(Args args) = 0;
  // A logger that adds the contextual attributes stored in ctx.
  virtual std::shared_ptr<Logger> FromContext(const Context& ctx) = 0;
  virtual Level GetLevel() const = 0;

  template <typename... A>
  void Trace(std::string_view msg, A&&... a) {
    Log(Level::kTrace, msg, MakeArgs(std::forward<A>(a)...));
  }
  template <typename... A>
  void Debug(std::string_view msg, A&&... a) {
    Log(Level::kDebug, msg, MakeArgs(std::forward<A>(a)...));
  }
  template <typename... A>
  void Info(std::string_view msg, A&&... a) {
    Log(Level::kInfo, msg, MakeArgs(std::forward<A>(a)...));
  }
  template <typename... A>
  void Warn(std::string_view msg, A&&... a) {
    Log(Level::kWarn, msg, MakeArgs(std::forward<A>(a)...));
  }
  template <typename... A>
  void Error(std::string_view msg, A&&... a) {
    Log(Level::kError, msg, MakeArgs(std::forward<A>(a)...));
  }
};

using Sink = std::function<void(std::string_view line)>;

// A JSON-lines logger writing records at or above min_level to sink, one call per record
// (the line ends with '\n').
std::shared_ptr<Logger> NewJsonLogger(Level min_level, Sink sink);

// Formats one record (without the trailing newline); exposed for tests.
std::string FormatRecord(Level level, std::string_view msg, const Args& args);
// Formats a record whose pairs are the implied chunks followed by args.
std::string FormatChunks(Level level, std::string_view msg,
                         const std::vector<std::shared_ptr<const Args>>& implied,
                         const Args& args);

// The process-wide default logger (level Debug, the standard error the process had at start).
std::shared_ptr<Logger> DefaultLogger();
// Replaces the default logger (tests and tools); returns the previous one.
std::shared_ptr<Logger> SetDefaultLogger(std::shared_ptr<Logger> l);


// Contextual log attributes carried by a Context (appended by the middleware chain).
const ContextKey<std::shared_ptr<const Args>>& AttrsKey();
Context WithContextualAttributes(const Context& ctx, const Args& attrs);
Args ContextualAttributes(const Context& ctx);

}  // namespace tv::log
