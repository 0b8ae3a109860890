/*
 * Converts between the host's user-agent text and its version, operating system and architecture.
 */
#include "sdk/backend/useragent/useragent.h"

#include <re2/re2.h>

namespace tv::useragent {

Result<UserAgent> UserAgent::Parse(std::string_view text) {
  // Compiled on the first call and never freed, so it stays usable during program exit. The
  // version needs three numeric parts and may carry a suffix without spaces, as in "10.1.0-pre".
  static const re2::RE2* re = new re2::RE2(
      R"(^Tavolin/([0-9]+\.[0-9]+\.[0-9]+(?:[^\s]+)?) \(([a-zA-Z0-9]+); ([a-zA-Z0-9]+)\)$)");
  UserAgent ua;
  if (!re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *re,
                           &ua.tavolin_version_, &ua.os_, &ua.arch_)) {
    return Error::New("invalid user agent format");
  }
  return ua;
}

UserAgent UserAgent::Unknown() {
  UserAgent ua;
  ua.tavolin_version_ = "0.0.0";
  ua.os_ = "unknown";
  ua.arch_ = "unknown";
  ua.unknown_ = true;
  return ua;
}

std::string UserAgent::String() const {
  return "Tavolin/" + tavolin_version_ + " (" + os_ + "; " + arch_ + ")";
}

}  // namespace tv::useragent
