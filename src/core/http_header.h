// A multi-valued HTTP header set with canonical names ("content-type" -> "Content-Type").
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tv {

// The standard MIME form: the first letter and each letter after a hyphen upper case, all others
// lower case. Names holding a space or other invalid token character are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// True when s is a non-empty HTTP token (the characters allowed in header names and methods).
bool IsHTTPToken(std::string_view s);

// The standard reason phrase of an HTTP status code ("Not Found" for 404); empty for a code
// without one.
std::string_view HTTPStatusText(int code);

class HttpHeader {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  void Add(std::string_view name, std::string value);
  void Set(std::string_view name, std::string value);
  // The first value under the canonical name, or empty.
  std::string Get(std::string_view name) const;
  const std::vector<std::string>* Values(std::string_view name) const;
  void Del(std::string_view name);
  bool Has(std::string_view name) const { return Values(name) != nullptr; }
  const Map& map() const { return m_; }
  bool empty() const { return m_.empty(); }

 private:
  Map m_;
};

}  // namespace tv
