/*
 * Supplies source credentials from two mounted files, an access key ID and a secret key. Exist
 * tells the caller whether this source can be used at all, and Retrieve then reads both files anew
 * each time, so replaced file contents take effect at the next retrieval.
 */
#include "aws/awsauth/mounted_credentials.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "core/fd_io.h"
#include "core/text.h"

namespace tv::aws::awsauth {
namespace {

// Reads a mounted credential file, trimmed.
Result<std::string> ReadTrimmed(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return text.error();
  return std::string(TrimASCIISpace(*text));
}

bool Exists(const std::string& path) {
  std::error_code ec;
  // The error_code overload makes a failed check, such as an unreadable directory, count as absent
  // instead of throwing.
  return std::filesystem::exists(path, ec);
}

}  // namespace

bool MountedCredentialFiles::Exist() const {
  return Exists(AccessKeyIDPath) && Exists(SecretAccessKeyPath);
}

TavolinAssumeRoleProvider::TavolinAssumeRoleProvider(MountedCredentialFiles files,
                                                     absl::Duration expiry,
                                                     std::function<absl::Time()> now)
    : files_(std::move(files)), expiry_(expiry), now_(std::move(now)) {}

Result<Credentials> TavolinAssumeRoleProvider::Retrieve(const Context& /*ctx*/) {
  auto akid = ReadTrimmed(files_.AccessKeyIDPath);
  if (!akid.ok()) return Wrap(akid.error(), "failed to read AWS access key file");
  // The test follows trimming, so a file holding only a newline is rejected too.
  if (akid->empty()) return Errorf("credential file %s is empty", Quote(files_.AccessKeyIDPath));
  auto secret = ReadTrimmed(files_.SecretAccessKeyPath);
  if (!secret.ok()) return Wrap(secret.error(), "failed to read AWS secret key file");
  if (secret->empty()) {
    return Errorf("credential file %s is empty", Quote(files_.SecretAccessKeyPath));
  }
  Credentials c;
  c.AccessKeyID = std::move(akid).value();
  c.SecretAccessKey = std::move(secret).value();
  c.Source = "TavolinAssumeRoleProvider";
  // The expiry limits how long a caching holder may keep these values: read at 12:00 with a
  // 15-minute expiry, they expire at 12:15.
  c.CanExpire = true;
  c.Expires = now_() + expiry_;
  return c;
}

}  // namespace tv::aws::awsauth
