/*
 * Text, hash, comparison and JSON forms of a label set. They lean on the map's ascending, unique
 * keys, so equal sets give equal text, fingerprints and JSON.
 */
#include "sdk/data/labels.h"

#include "absl/strings/str_format.h"

namespace tv::data {

std::string Fingerprint::String() const { return absl::StrFormat("%016x", value); }

std::string Labels::String() const {
  std::string out;
  for (const auto& [k, v] : *this) {
    // The '=' makes out non-empty after the first pair, even when its key and value are both
    // empty.
    if (!out.empty()) out += ", ";
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

::tv::data::Fingerprint Labels::Fingerprint() const {
  uint64_t h = 0xcbf29ce484222325ULL;
  auto add = [&h](unsigned char b) {
    h *= 0x100000001b3ULL;
    h ^= b;
  };
  for (const auto& [k, v] : *this) {
    for (unsigned char c : k) add(c);
    // The end marks keep pairs apart: without them a="bc" and ab="c" would feed the same bytes.
    add(0xFF);
    for (unsigned char c : v) add(c);
    add(0xFF);
  }
  return {h};
}

bool Labels::Equals(const Labels& other) const {
  return size() == other.size() && Contains(other);
}

bool Labels::Contains(const Labels& other) const {
  if (size() < other.size()) return false;
  for (const auto& [k, v] : other) {
    auto it = find(k);
    if (it == end() || it->second != v) return false;
  }
  return true;
}

void Labels::WriteJSON(JsonWriter& w) const {
  w.BeginObject();
  for (const auto& [k, v] : *this) w.Key(k).String(v);
  w.EndObject();
}

std::string Labels::ToJSON() const {
  JsonWriter w;
  WriteJSON(w);
  return w.Take();
}

}  // namespace tv::data
