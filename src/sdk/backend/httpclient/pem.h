// Checks of PEM material (certificates, key pairs) before it is handed to the TLS library, so
// that bad input gives a clear error when a client is built rather than on the first request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tv::httpclient {

struct PEMBlock {
  std::string type;  // e.g. "CERTIFICATE"
  std::string der;
};

// Every PEM block of text, in order (text outside blocks is skipped). A block that does not
// decode ends the scan.
std::vector<PEMBlock> DecodePEMBlocks(std::string_view text);

// The number of X.509 certificates in text that parse.
int CountPEMCertificates(std::string_view text);

// Checks that cert_pem holds a certificate and key_pem a private key that matches it:
// "tls: failed to find any PEM data in certificate input", "tls: failed to find any PEM data in
// key input", "tls: failed to parse certificate", "tls: failed to parse private key" or
// "tls: private key does not match public key".
Error CheckX509KeyPair(std::string_view cert_pem, std::string_view key_pem);

}  // namespace tv::httpclient
