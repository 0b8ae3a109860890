// Labels: the text-to-text map attached to a field (dimension names and values).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/json_writer.h"

namespace tv::data {

// A 64-bit fingerprint of a label set; its text form is 16 lowercase hex digits.
struct Fingerprint {
  uint64_t value = 0;
  std::string String() const;
  friend bool operator==(Fingerprint a, Fingerprint b) = default;
};

// Keys are unique and kept in ascending byte order. Value type; no internal locking.
class Labels : public std::map<std::string, std::string> {
 public:
  using std::map<std::string, std::string>::map;

  // "a=1, b=2": keys ascending, pairs joined by ", ", written raw; "" for an empty set.
  std::string String() const;
  // FNV-1 (64-bit) over key, 0xFF, value, 0xFF for each pair in key order.
  ::tv::data::Fingerprint Fingerprint() const;
  // Same pairs.
  bool Equals(const Labels& other) const;
  // Every pair of other is in this set (which has at least as many pairs).
  bool Contains(const Labels& other) const;
  Labels Copy() const { return *this; }
  // A JSON object with the keys in ascending order.
  void WriteJSON(JsonWriter& w) const;
  std::string ToJSON() const;
};

}  // namespace tv::data
