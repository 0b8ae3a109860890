/*
 * Makes a throwaway P-256 key with a self-signed certificate and checks whether a PEM text holds a
 * certificate. GenerateSelfSigned fills in the certificate, adds its extensions through AddExt,
 * signs it and only then encodes it as PEM and DER. OpenSSL objects that live through a function
 * sit in the unique_ptr aliases, so early error returns release them.
 */
#include "sdk/backend/grpcplugin/tls.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace tv::grpcplugin {

namespace {
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Copies the bytes out, because the memory behind data belongs to the BIO and goes away with it.
std::string BioString(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

// Issuer and subject are both cert, as fits a self-signed certificate. X509_add_ext stores a copy,
// so ex is freed here whether or not adding worked.
bool AddExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ex = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ex) return false;
  bool ok = X509_add_ext(cert, ex, -1) == 1;
  X509_EXTENSION_free(ex);
  return ok;
}
}  // namespace

Result<CertKey> GenerateSelfSigned(const std::string& common_name) {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Error::New("generate key failed");
  X509Ptr cert(X509_new());
  if (!cert) return Error::New("allocate certificate failed");
  // X.509 versions count from zero: 2 means v3, which extensions need.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial positive within 16 DER bytes: 0xF3 becomes 0x73, where
  // 0xF3 would need a leading zero byte.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Tavolin plugin"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // The issuer is a copy of the subject, so both name entries must be added before this.
  X509_set_issuer_name(cert.get(), name);
  std::string san = "DNS:" + common_name;
  if (!AddExt(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExt(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") ||
      !AddExt(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth") ||
      !AddExt(cert.get(), NID_subject_alt_name, san.c_str())) {
    return Error::New("add certificate extensions failed");
  }
  // The signature covers all fields and extensions, so nothing in the certificate may change after
  // this.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return Error::New("sign failed");

  CertKey out;
  BioPtr cb(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cb.get(), cert.get());
  out.cert_pem = BioString(cb.get());
  BioPtr kb(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = BioString(kb.get());
  // The first call only measures; the second writes and advances p, which is why p is a separate
  // variable.
  int len = i2d_X509(cert.get(), nullptr);
  if (len <= 0) return Error::New("encode certificate failed");
  out.cert_der.resize(static_cast<size_t>(len));
  auto* p = reinterpret_cast<unsigned char*>(out.cert_der.data());
  i2d_X509(cert.get(), &p);
  return out;
}

bool IsParsableCertificate(const std::string& pem) {
  // The BIO reads pem's own memory without copying it.
  BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!b) return false;
  X509Ptr cert(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
  return cert != nullptr;
}

}  // namespace tv::grpcplugin
