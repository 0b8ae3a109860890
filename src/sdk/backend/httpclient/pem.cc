/*
 * Decodes PEM text through an OpenSSL memory BIO and checks it for usable certificates and keys.
 * DecodePEMBlocks is the shared first step: counting parses its CERTIFICATE blocks as X.509, and
 * the pair check uses it to find the first certificate and to see that a key block exists before
 * OpenSSL parses either. OpenSSL's error queue belongs to the thread and outlives a call, so the
 * functions clear it after expected failures.
 */
#include "sdk/backend/httpclient/pem.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace tv::httpclient {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads text in place rather than copying it, so text must outlive the returned pointer.
BioPtr MemBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

}  // namespace

std::vector<PEMBlock> DecodePEMBlocks(std::string_view text) {
  std::vector<PEMBlock> out;
  BioPtr bio = MemBio(text);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Plain end of input also fails here, so a finished scan and a broken block leave the loop the
    // same way.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    out.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return out;
}

int CountPEMCertificates(std::string_view text) {
  int n = 0;
  for (const PEMBlock& b : DecodePEMBlocks(text)) {
    if (b.type != "CERTIFICATE") continue;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(b.der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(b.der.size()));
    if (cert) {
      ++n;
      X509_free(cert);
    }
  }
  ERR_clear_error();
  return n;
}

Error CheckX509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  std::vector<PEMBlock> certs = DecodePEMBlocks(cert_pem);
  const PEMBlock* leaf = nullptr;
  for (const auto& b : certs) {
    if (b.type == "CERTIFICATE") {
      leaf = &b;
      break;
    }
  }
  if (!leaf) return Error::New("tls: failed to find any PEM data in certificate input");
  bool has_key_block = false;
  for (const auto& b : DecodePEMBlocks(key_pem)) {
    // Takes typed keys too: "RSA PRIVATE KEY" has 15 characters, and its last 12 are " PRIVATE
    // KEY".
    has_key_block = has_key_block || b.type == "PRIVATE KEY" ||
                    (b.type.size() > 12 && b.type.compare(b.type.size() - 12, 12, " PRIVATE KEY") == 0);
  }
  if (!has_key_block) return Error::New("tls: failed to find any PEM data in key input");

  const unsigned char* p = reinterpret_cast<const unsigned char*>(leaf->der.data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      d2i_X509(nullptr, &p, static_cast<long>(leaf->der.size())), &X509_free);
  if (!cert) {
    ERR_clear_error();
    return Error::New("tls: failed to parse certificate");
  }
  // The key is parsed from the original text, not the decoded blocks, so OpenSSL picks the format
  // from the PEM label.
  BioPtr bio = MemBio(key_pem);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key) {
    ERR_clear_error();
    return Error::New("tls: failed to parse private key");
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return Error::New("tls: private key does not match public key");
  }
  return Error();
}

}  // namespace tv::httpclient
