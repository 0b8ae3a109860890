// A throw-away certificate authority for tests: a CA, and certificates it issues for servers and
// clients, all as PEM text made in memory with OpenSSL.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <vector>

namespace tv::fakes {

struct CertKey {
  std::string cert_pem;
  std::string key_pem;
};

class TestPKI {
 public:
  // A new CA named cn.
  explicit TestPKI(const std::string& cn = "tv test CA");
  const CertKey& ca() const { return ca_; }
  // A certificate signed by this CA, valid for the given DNS names and IP addresses.
  CertKey Issue(const std::string& cn, const std::vector<std::string>& dns,
                const std::vector<std::string>& ips) const;

 private:
  CertKey ca_;
};

// Parsed forms (the caller frees them).
X509* ParseCert(const std::string& pem);
EVP_PKEY* ParseKey(const std::string& pem);
// A store holding every certificate of pem.
X509_STORE* StoreOf(const std::string& pem);

}  // namespace tv::fakes
