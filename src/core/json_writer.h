// A small streaming JSON writer with exact member order, escaping and number text.
//
// Commas and colons are inserted automatically. Strings are escaped the way the host's JSON
// encoder does: ", \, control characters, and (unless disabled) <, > and & as \u003c, \u003e,
// \u0026; U+2028 and U+2029 as \u2028 and \u2029; invalid UTF-8 bytes become \ufffd.
// Not thread-safe; one writer per document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tv {

class JsonWriter {
 public:
  explicit JsonWriter(bool escape_html = true) : escape_html_(escape_html) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view k);
  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  // Finite values only; non-finite values are written as null (check with IsFinite first where
  // that must be an error).
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Inserts already encoded JSON as one value.
  JsonWriter& Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }
  std::string* buffer() { return &out_; }

  // Appends s escaped and quoted to out.
  static void AppendQuoted(std::string* out, std::string_view s, bool escape_html = true);

 private:
  void BeforeValue();
  std::string out_;
  // One entry per open container: true when at least one element was written.
  std::vector<bool> stack_;
  bool after_key_ = false;
  bool escape_html_;
};

}  // namespace tv
