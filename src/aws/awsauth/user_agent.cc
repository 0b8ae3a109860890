/*
 * Builds the user-agent entries of AWS calls from compiler macros, uname and environment
 * variables, and appends them to the caller's load options. A failed or missing lookup becomes
 * fixed fallback text, so there is no error to report.
 */
#include "aws/awsauth/user_agent.h"

#include <sys/utsname.h>

#include <cstdlib>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "sdk/buildinfo/buildinfo.h"

namespace tv::aws::awsauth {
namespace {

std::string RuntimeVersion() {
#if defined(__clang__)
  return absl::StrCat("clang", __clang_major__, ".", __clang_minor__, ".", __clang_patchlevel__);
#else
  return absl::StrCat("gcc", __GNUC__, ".", __GNUC_MINOR__, ".", __GNUC_PATCHLEVEL__);
#endif
}

std::string OSName() {
  struct utsname u;
  if (uname(&u) != 0) return "unknown";
  return absl::AsciiStrToLower(u.sysname);
}

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // A variable set to the empty string counts as unset: TV_VERSION="" gives "?" as well.
  return v && *v ? std::string(v) : std::string(fallback);
}

}  // namespace

void AppendUserAgent(LoadOptions& o, const std::string& key) {
  o.UserAgent.push_back({kSDKName, kSDKVersion});
  o.UserAgent.push_back({absl::StrFormat("(%s; %s;)", RuntimeVersion(), OSName()), ""});
  if (!key.empty()) {
    auto info = buildinfo::GetBuildInfo();
    o.UserAgent.push_back({key, info.ok() ? info->Version : std::string("dev")});
  }
  o.UserAgent.push_back({"Tavolin", EnvOr("TV_VERSION", "?")});
  // Presence alone decides here, unlike in EnvOr: the value is not read.
  o.UserAgent.push_back({"AMT", std::getenv("AMAZON_MANAGED_TAVOLIN") ? "true" : "false"});
}

}  // namespace tv::aws::awsauth
