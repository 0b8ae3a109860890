// The mounted source credentials of host-managed role assumption ("tavolin_assume_role"): where
// the host mounts them, and the credentials provider that reads them.
#pragma once

#include <functional>
#include <string>

#include "absl/time/time.h"
#include "aws/awsds/authsettings.h"
#include "aws/credentials/credentials.h"
#include "core/context.h"
#include "core/error.h"

namespace tv::aws::awsauth {

// The mounted source credentials of host-managed role assumption.
struct MountedCredentialFiles {
  std::string AccessKeyIDPath = "/tmp/aws.credentials/access-key-id";
  std::string SecretAccessKeyPath = "/tmp/aws.credentials/secret-access-key";

  // True when both files exist.
  bool Exist() const;
};

// The credentials provider of "tavolin_assume_role" when the mounted files exist. On each
// retrieval it reads both files (surrounding white space trimmed): errors "failed to read AWS
// access key file: %w", "failed to read AWS secret key file: %w", "credential file %q is empty".
// The credentials have no session token, source "TavolinAssumeRoleProvider" and expire after
// the expiry duration (15 minutes). Safe for concurrent use.
class TavolinAssumeRoleProvider : public CredentialsProvider {
 public:
  explicit TavolinAssumeRoleProvider(
      MountedCredentialFiles files = {}, absl::Duration expiry = awsds::kDefaultSessionDuration,
      std::function<absl::Time()> now = [] { return absl::Now(); });
  Result<Credentials> Retrieve(const Context& ctx) override;

 private:
  MountedCredentialFiles files_;
  absl::Duration expiry_;
  std::function<absl::Time()> now_;
};

}  // namespace tv::aws::awsauth
