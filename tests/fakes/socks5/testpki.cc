/*
 * Creates a certificate authority in memory and issues certificates signed by it, using OpenSSL.
 * The authority is kept as PEM text, so each issue parses it again and no OpenSSL object outlives
 * a call. Certificates are built in a fixed order: key and subject, issuer name, extensions, and
 * the signature last, because it covers all the rest. The parsing helpers turn PEM back into
 * objects that the caller owns.
 */
#include "tests/fakes/socks5/testpki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>

namespace tv::fakes {

namespace {

// Shared by all authorities in the process, so serial numbers do not repeat between them.
std::atomic<long> g_serial{1};

EVP_PKEY* NewKey() { return EVP_EC_gen("P-256"); }

std::string KeyPEM(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // The bytes belong to the BIO and must be copied out before it is freed.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string CertPEM(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// Adds one extension written in OpenSSL's configuration syntax and throws when the text does not
// parse. For a self-signed certificate, issuer and cert are the same object.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stored a copy, so the original is released.
  X509_EXTENSION_free(ext);
}

X509* NewCert(const std::string& cn, EVP_PKEY* key) {
  X509* c = X509_new();
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), g_serial++);
  // Starts an hour in the past to tolerate clock differences, and ends 24 hours from now.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return c;
}

}  // namespace

TestPKI::TestPKI(const std::string& cn) {
  EVP_PKEY* key = NewKey();
  X509* c = NewCert(cn, key);
  X509_set_issuer_name(c, X509_get_subject_name(c));
  AddExt(c, c, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Hashes the public key, which NewCert has already set. Issued certificates refer to this
  // identifier through their authority key identifier.
  AddExt(c, c, NID_subject_key_identifier, "hash");
  X509_sign(c, key, EVP_sha256());
  ca_ = {CertPEM(c), KeyPEM(key)};
  X509_free(c);
  EVP_PKEY_free(key);
}

CertKey TestPKI::Issue(const std::string& cn, const std::vector<std::string>& dns,
                       const std::vector<std::string>& ips) const {
  X509* ca = ParseCert(ca_.cert_pem);
  EVP_PKEY* ca_key = ParseKey(ca_.key_pem);
  EVP_PKEY* key = NewKey();
  X509* c = NewCert(cn, key);
  X509_set_issuer_name(c, X509_get_subject_name(ca));
  AddExt(c, ca, NID_basic_constraints, "critical,CA:FALSE");
  AddExt(c, ca, NID_ext_key_usage, "serverAuth,clientAuth");
  AddExt(c, ca, NID_authority_key_identifier, "keyid:always");
  std::string san;
  for (const auto& d : dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& i : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
  if (!san.empty()) AddExt(c, ca, NID_subject_alt_name, san);
  X509_sign(c, ca_key, EVP_sha256());
  CertKey out{CertPEM(c), KeyPEM(key)};
  X509_free(c);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return out;
}

// Reads the first certificate in the text, or returns null if there is none.
X509* ParseCert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return c;
}

EVP_PKEY* ParseKey(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return k;
}

X509_STORE* StoreOf(const std::string& pem) {
  X509_STORE* s = X509_STORE_new();
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // Reads until no further certificate is found, so empty text gives an empty store. The store
  // takes its own reference, which is why each certificate is freed here.
  while (X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(s, c);
    X509_free(c);
  }
  BIO_free(b);
  return s;
}

}  // namespace tv::fakes
