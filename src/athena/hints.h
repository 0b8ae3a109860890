// The hint that ends an error message of the data source when the message shows one of the
// misconfigurations that administrators meet most: one sentence that names the setting to change
// (by its key and, where it helps, its value) or the permission to grant. The message before the
// hint is never changed; a message that shows none of the cases gets no hint.
//
// The cases, tried in this order:
//   - an output location Athena cannot use ("Unable to verify/create output bucket", no output
//     location, an invalid one, access denied when writing there): "outputLocation", or the
//     workgroup's own result location when that setting is empty;
//   - access denied (AccessDeniedException, AccessDenied, "not authorized to perform"): the AWS
//     action that was refused (athena:GetWorkGroup, sts:AssumeRole, ...) and the permissions table
//     of docs/configuration.md;
//   - credentials refused (InvalidSignatureException, UnrecognizedClientException,
//     InvalidClientTokenId, InvalidAccessKeyId, SignatureDoesNotMatch, ExpiredToken,
//     ExpiredTokenException), credentials that cannot be found, and any other failed role
//     assumption: the auth type in use and the settings and secrets it takes the credentials from;
//   - an unknown or missing workgroup, an unknown catalog or database: "workgroup", "catalog"
//     or "database" with its value;
//   - an endpoint that cannot be reached (connection refused or reset, unreachable, a name that
//     does not resolve, a TLS failure, a network time-out): whichever of the host's secure SOCKS
//     proxy, the environment's proxy, "endpoint" and "region"/"defaultRegion" was in force.
//
// The message is read as the plugin writes it: AWS service errors as "operation error <Service>:
// <Operation>, https response error StatusCode: <n>, RequestID: <id>, <Code>: <Message>" (the
// innermost such part counts), network errors as the HTTP transport words them ("dial tcp
// HOST:PORT: connect: connection refused", "tls: ...", "i/o timeout"), and Athena's own reasons
// ("WorkGroup x is not found.", "SCHEMA_NOT_FOUND: ...") as the service sends them. The health
// check's result holds only its message, so both paths read the same text.
//
// Pure functions of their arguments; safe to call from any thread. Secrets, the external ID and
// proxy URLs are never repeated in a hint (it names their keys or variables only), and the
// endpoint is shown with its password masked.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "athena/models/settings.h"

namespace tv::athena {

// What a hint may say about the data source and the process it runs in.
struct HintFacts {
  // The data source's settings as loaded (Load, without a request's connection options).
  models::AthenaDataSourceSettings settings;
  // The host's secure SOCKS proxy carries the data source's AWS calls ("enableSecureSocksProxy"
  // and the host's proxy configuration).
  bool secure_socks_proxy = false;
  // The plugin's environment (proxy variables, AWS_PROFILE, ...); unset reads as empty.
  std::function<std::string(std::string_view)> getenv;
};

// The hint sentence for message, or empty text when the message shows none of the cases.
std::string Hint(std::string_view message, const HintFacts& facts);

// message followed by its hint when it has one: after a blank when the message ends a sentence
// ('.', '!' or '?'), else after ". ".
std::string WithHint(std::string message, const HintFacts& facts);

}  // namespace tv::athena
