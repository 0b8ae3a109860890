// Certificates for the host connection's automatic mutual TLS.
#pragma once

#include <string>

#include "core/error.h"

namespace tv::grpcplugin {

struct CertKey {
  std::string cert_pem;
  std::string key_pem;
  std::string cert_der;
};

// A fresh ECDSA P-256 key and a self-signed certificate for "localhost" (also usable as its own
// trust anchor), valid from one minute ago for 30 days.
Result<CertKey> GenerateSelfSigned(const std::string& common_name);

// True when pem holds at least one parsable X.509 certificate.
bool IsParsableCertificate(const std::string& pem);

}  // namespace tv::grpcplugin
