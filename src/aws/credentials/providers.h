// The credential sources of the default chain: environment, shared files, container endpoint and
// EC2 instance metadata (web identity and role assumption live with the STS client), and the
// chain that tries them in order.
//
// A source that is not configured (variables unset, no profile keys, metadata disabled) fails
// with a NotConfigured error so that the chain moves on; any other failure ends the chain.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "aws/config/config.h"
#include "aws/credentials/credentials.h"
#include "sdk/backend/httpclient/client.h"

namespace tv::aws {

// AWS_ACCESS_KEY_ID (or AWS_ACCESS_KEY), AWS_SECRET_ACCESS_KEY (or AWS_SECRET_KEY),
// AWS_SESSION_TOKEN; source "EnvConfigCredentials".
std::shared_ptr<CredentialsProvider> NewEnvProvider(EnvLookup env);

// The container credentials endpoint: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI (under
// http://169.254.170.2) or AWS_CONTAINER_CREDENTIALS_FULL_URI, with the authorization token
// from AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE or AWS_CONTAINER_AUTHORIZATION_TOKEN. A full URI over
// plain http must name a loopback host or the container metadata addresses.
std::shared_ptr<CredentialsProvider> NewContainerProvider(
    EnvLookup env, std::shared_ptr<httpclient::Client> client);

// EC2 instance metadata (IMDSv2): a session token from PUT /latest/api/token, then the role name
// and the role's credentials under /latest/meta-data/iam/security-credentials/. Disabled by
// AWS_EC2_METADATA_DISABLED=true. endpoint empty: AWS_EC2_METADATA_SERVICE_ENDPOINT, then
// http://169.254.169.254. Each request waits at most 1 second for the service.
std::shared_ptr<CredentialsProvider> NewEC2RoleCreds(EnvLookup env,
                                                     std::shared_ptr<httpclient::Client> client,
                                                     std::string endpoint = "");

// Tries the providers in order; a NotConfigured failure moves on, any other failure is returned.
// When none is configured: "no valid credential sources found: <reasons>".
std::shared_ptr<CredentialsProvider> NewChainProvider(
    std::vector<std::shared_ptr<CredentialsProvider>> providers);

// One parsed INI file: section name -> key -> value (keys lower case, values trimmed).
using IniSections = std::map<std::string, std::map<std::string, std::string>>;
IniSections ParseIni(std::string_view text);

// The credentials of a JSON document with AccessKeyId, SecretAccessKey, Token and Expiration
// (container and instance-metadata answers).
Result<Credentials> ParseCredentialsJSON(std::string_view body, const char* source);

}  // namespace tv::aws
