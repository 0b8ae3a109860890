// The host's user-agent text, parsed.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tv::useragent {

class UserAgent {
 public:
  // Parses "Tavolin/<version> (<os>; <arch>)"; anything else is "invalid user agent format".
  static Result<UserAgent> Parse(std::string_view text);
  // The stand-in used when a call carries no user agent.
  static UserAgent Unknown();

  const std::string& TavolinVersion() const { return tavolin_version_; }
  const std::string& OS() const { return os_; }
  const std::string& Arch() const { return arch_; }
  bool IsUnknown() const { return unknown_; }
  std::string String() const;

 private:
  std::string tavolin_version_;
  std::string arch_;
  std::string os_;
  bool unknown_ = false;
};

}  // namespace tv::useragent
