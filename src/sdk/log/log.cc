/*
 * Turns log calls into one-line JSON records and hands each, with its newline, to a sink. With and
 * FromContext leave a logger as it is and return one that carries a further chunk of arguments;
 * Log joins those chunks with its own arguments and formats them as key/value pairs. Attributes
 * stored in a context reach a record only through FromContext. The default logger writes to the
 * stderr saved at startup and is swapped under a mutex.
 */
#include "sdk/log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cmath>
#include <mutex>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/json_writer.h"
#include "core/text.h"

namespace tv::log {

namespace {

// Saved during static initialisation, before anything can redirect fd 2.
const int g_startup_stderr = [] {
  // Takes the lowest free descriptor from 3 up, closed on exec, so a later dup2 onto 2 leaves it
  // alone; if that fails, 2 itself is used.
  int fd = fcntl(2, F_DUPFD_CLOEXEC, 3);
  return fd >= 0 ? fd : 2;
}();

// The zone is looked up once and kept for the process; the object is never freed, so logging
// during static destruction can still use it.
const absl::TimeZone& LocalZone() {
  static const absl::TimeZone* tz = new absl::TimeZone(absl::LocalTimeZone());
  return *tz;
}

// Local time as YYYY-MM-DDTHH:MM:SS.mmm plus the offset (±hhmm, or Z). The part up to the
// seconds and the offset are cached per thread for the current second.
std::string Timestamp() {
  struct Cache {
    int64_t second = INT64_MIN;
    std::string prefix;  // up to and including the seconds
    std::string offset;
  };
  thread_local Cache cache;
  absl::Time now = absl::Now();
  int64_t ms = absl::ToUnixMillis(now);
  // Rounds down before 1970 too, which keeps frac in 0..999: ms = -1 gives sec = -1 and frac =
  // 999, where plain division would give 0 and -1.
  int64_t sec = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  if (sec != cache.second) {
    const absl::TimeZone& tz = LocalZone();
    absl::Time whole = absl::FromUnixSeconds(sec);
    cache.prefix = absl::FormatTime("%Y-%m-%dT%H:%M:%S", whole, tz);
    int off = tz.At(whole).offset;
    if (off == 0) {
      cache.offset = "Z";
    } else {
      char sign = off < 0 ? '-' : '+';
      // The sign is taken first, so both divisions work on a positive number: -12600 becomes
      // -0330.
      off = std::abs(off);
      char buf[16];
      snprintf(buf, sizeof buf, "%c%02d%02d", sign, off / 3600, (off / 60) % 60);
      cache.offset = buf;
    }
    cache.second = sec;
  }
  int frac = static_cast<int>(ms - sec * 1000);
  std::string s;
  s.reserve(cache.prefix.size() + 4 + cache.offset.size());
  s += cache.prefix;
  s += '.';
  s += static_cast<char>('0' + frac / 100);
  s += static_cast<char>('0' + (frac / 10) % 10);
  s += static_cast<char>('0' + frac % 10);
  s += cache.offset;
  return s;
}

// Writes v as a JSON value; false when it cannot be represented.
bool WriteValue(JsonWriter& w, const Value& v) {
  struct Visitor {
    JsonWriter& w;
    bool operator()(std::monostate) { w.Null(); return true; }
    bool operator()(const std::string& s) { w.String(s); return true; }
    bool operator()(int64_t i) { w.Int(i); return true; }
    bool operator()(uint64_t u) { w.Uint(u); return true; }
    bool operator()(double d) {
      // JSON has no NaN or infinity; returning false makes FormatChunks drop the attributes.
      if (!std::isfinite(d)) return false;
      w.Double(d);
      return true;
    }
    bool operator()(bool b) { w.Bool(b); return true; }
    bool operator()(const tv::Error& e) {
      if (e) {
        w.String(e.Text());
      } else {
        w.Null();
      }
      return true;
    }
    // Goes in as it stands, so the text must itself be one valid JSON value or the whole record is
    // malformed.
    bool operator()(const RawJson& r) { w.Raw(r.text); return true; }
    bool operator()(const std::vector<std::string>& l) {
      w.BeginArray();
      for (const auto& s : l) w.String(s);
      w.EndArray();
      return true;
    }
  };
  return std::visit(Visitor{w}, v);
}

using Chunks = std::vector<std::shared_ptr<const Args>>;

// The fields do not change after construction, so threads can share one logger. Derived loggers
// share its sink, which Log calls without a lock: a sink used from several threads must do its own
// locking.
class JsonLogger final : public Logger, public std::enable_shared_from_this<JsonLogger> {
 public:
  JsonLogger(Level min, std::shared_ptr<Sink> sink, Chunks implied)
      : min_(min), sink_(std::move(sink)), implied_(std::move(implied)) {}

  void Log(Level level, std::string_view msg, Args args) override {
    if (min_ == Level::kNone || level < min_) return;
    std::string line = FormatChunks(level, msg, implied_, args);
    line.push_back('\n');
    (*sink_)(line);
  }

  std::shared_ptr<Logger> With(Args args) override {
    return Extended(std::make_shared<const Args>(std::move(args)));
  }

  std::shared_ptr<Logger> FromContext(const Context& ctx) override {
    const auto* attrs = ctx.Value(AttrsKey());
    if (attrs == nullptr || !*attrs || (*attrs)->empty()) return shared_from_this();
    return Extended(*attrs);
  }

  Level GetLevel() const override { return min_; }

 private:
  std::shared_ptr<Logger> Extended(std::shared_ptr<const Args> chunk) {
    // Copies only the pointers to the chunks; the arguments themselves are shared and stay const.
    Chunks all = implied_;
    all.push_back(std::move(chunk));
    return std::make_shared<JsonLogger>(min_, sink_, std::move(all));
  }

  Level min_;
  std::shared_ptr<Sink> sink_;
  Chunks implied_;
};

std::mutex g_default_mu;
// Callers must hold g_default_mu while they use the reference, as it is to the shared slot itself.
std::shared_ptr<Logger>& DefaultSlot() {
  static auto* l = new std::shared_ptr<Logger>(NewJsonLogger(Level::kDebug, [](std::string_view s) {
    static std::mutex mu;
    // Held for the whole line, so that a line written in several pieces is not mixed with another
    // thread's.
    std::lock_guard<std::mutex> lock(mu);
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::write(g_startup_stderr, s.data() + off, s.size() - off);
      if (n < 0) {
        // An interrupted write is retried; any other error silently drops the rest of the line.
        if (errno == EINTR) continue;
        return;
      }
      off += static_cast<size_t>(n);
    }
  }));
  return *l;
}

}  // namespace

const char* LevelName(Level l) {
  switch (l) {
    case Level::kTrace: return "trace";
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kNone: break;
  }
  return "none";
}

// Plain text, not JSON: strings are unquoted and a list of a and b reads [a b]. WriteKey uses it
// for keys that are not text.
std::string ValueText(const Value& v) {
  struct Visitor {
    std::string operator()(std::monostate) { return "<nil>"; }
    std::string operator()(const std::string& s) { return s; }
    std::string operator()(int64_t i) { return std::to_string(i); }
    std::string operator()(uint64_t u) { return std::to_string(u); }
    std::string operator()(double d) { return FormatFloat(d); }
    std::string operator()(bool b) { return b ? "true" : "false"; }
    std::string operator()(const tv::Error& e) { return e ? e.Text() : "<nil>"; }
    std::string operator()(const RawJson& r) { return r.text; }
    std::string operator()(const std::vector<std::string>& l) {
      std::string s = "[";
      for (size_t i = 0; i < l.size(); i++) {
        if (i) s += ' ';
        s += l[i];
      }
      return s + "]";
    }
  };
  return std::visit(Visitor{}, v);
}

std::string FormatRecord(Level level, std::string_view msg, const Args& args) {
  return FormatChunks(level, msg, {}, args);
}

namespace {

// Keys that are text are written without building a copy.
void WriteKey(JsonWriter& w, const Value& k) {
  if (const auto* s = std::get_if<std::string>(&k)) {
    w.Key(*s);
  } else {
    w.Key(ValueText(k));
  }
}

}  // namespace

std::string FormatChunks(Level level, std::string_view msg,
                         const std::vector<std::shared_ptr<const Args>>& implied,
                         const Args& args) {
  std::string ts = Timestamp();
  JsonWriter w;
  w.buffer()->reserve(256);
  w.BeginObject();
  w.Key("@level").String(LevelName(level));
  w.Key("@message").String(msg);
  w.Key("@timestamp").String(ts);
  bool ok = true;
  // The implied pairs come first; a dangling key only counts at the very end of the record.
  std::vector<const Value*> flat;
  size_t total = args.size();
  for (const auto& chunk : implied) total += chunk->size();
  flat.reserve(total);
  for (const auto& chunk : implied) {
    for (const auto& v : *chunk) flat.push_back(&v);
  }
  for (const auto& v : args) flat.push_back(&v);
  // Pairs run across chunk borders: implied {a, 1} and {b} with args {2, c} give a:1, b:2 and
  // EXTRA_VALUE_AT_END:c.
  for (size_t i = 0; i < flat.size() && ok; i += 2) {
    if (i + 1 >= flat.size()) {
      w.Key("EXTRA_VALUE_AT_END");
      ok = WriteValue(w, *flat[i]);
      break;
    }
    WriteKey(w, *flat[i]);
    ok = WriteValue(w, *flat[i + 1]);
  }
  // The failed writer holds a key without a value, so a fresh one starts over; the record keeps
  // its level, message and time but loses all its attributes.
  if (!ok) {
    JsonWriter f;
    f.BeginObject();
    f.Key("@level").String(LevelName(level));
    f.Key("@message").String(msg);
    f.Key("@timestamp").String(ts);
    f.Key("@warn").String("logging contained values that don't serialize to json");
    f.EndObject();
    return f.Take();
  }
  w.EndObject();
  return w.Take();
}

std::shared_ptr<Logger> NewJsonLogger(Level min_level, Sink sink) {
  return std::make_shared<JsonLogger>(min_level, std::make_shared<Sink>(std::move(sink)),
                                      Chunks{});
}

std::shared_ptr<Logger> DefaultLogger() {
  std::lock_guard<std::mutex> l(g_default_mu);
  return DefaultSlot();
}

// Returns the previous logger, so a caller can put it back. Loggers already handed out keep
// working unchanged.
std::shared_ptr<Logger> SetDefaultLogger(std::shared_ptr<Logger> l) {
  std::lock_guard<std::mutex> lock(g_default_mu);
  std::swap(DefaultSlot(), l);
  return l;
}


const ContextKey<std::shared_ptr<const Args>>& AttrsKey() {
  static const auto* k = new ContextKey<std::shared_ptr<const Args>>();
  return *k;
}

// ctx keeps its own list; the new context gets a copy with attrs at the end. Pass whole pairs: {a}
// followed by {b, 1} would log a:b and leave 1 as the extra value.
Context WithContextualAttributes(const Context& ctx, const Args& attrs) {
  Args all = ContextualAttributes(ctx);
  all.insert(all.end(), attrs.begin(), attrs.end());
  return ctx.WithValue(AttrsKey(), std::shared_ptr<const Args>(
                                       std::make_shared<const Args>(std::move(all))));
}

Args ContextualAttributes(const Context& ctx) {
  const auto* a = ctx.Value(AttrsKey());
  return a && *a ? **a : Args{};
}

}  // namespace tv::log
