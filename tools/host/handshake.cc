#include "handshake.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "core/text.h"

namespace tv::host {

namespace {

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

bool AddExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

std::string_view Sv(absl::string_view s) { return std::string_view(s.data(), s.size()); }

}  // namespace

Result<Handshake> ParseHandshake(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::vector<absl::string_view> parts =
      absl::StrSplit(absl::string_view(line.data(), line.size()), '|');
  if (parts.size() != 6 && parts.size() != 7) {
    return Errorf("unrecognized handshake line %s: want 6 or 7 parts separated by |, got %d",
                  Quote(line), static_cast<int>(parts.size()));
  }
  Handshake h;
  if (!absl::SimpleAtoi(parts[0], &h.core_version) || h.core_version != 1) {
    return Errorf("incompatible core protocol version %s: want 1", Quote(Sv(parts[0])));
  }
  if (!absl::SimpleAtoi(parts[1], &h.app_version) || h.app_version != 2) {
    return Errorf("incompatible application protocol version %s: want 2", Quote(Sv(parts[1])));
  }
  h.network = std::string(parts[2]);
  if (h.network != "unix") return Errorf("unsupported network %s: want \"unix\"", Quote(h.network));
  h.address = std::string(parts[3]);
  if (h.address.empty()) return Errorf("empty socket address in handshake line");
  h.protocol = std::string(parts[4]);
  if (h.protocol != "grpc") {
    return Errorf("unsupported protocol %s: want \"grpc\"", Quote(h.protocol));
  }
  h.cert_base64 = std::string(parts[5]);
  if (parts.size() == 7) {
    if (parts[6] != "true") return Errorf("unexpected multiplex flag %s", Quote(Sv(parts[6])));
    h.multiplex = true;
  }
  if (!h.cert_base64.empty()) {
    std::string der;
    if (h.cert_base64.find('=') != std::string::npos ||
        !absl::Base64Unescape(h.cert_base64, &der)) {
      return Errorf("server certificate in handshake is not unpadded standard Base64");
    }
    auto pem = DerToPem(der);
    if (!pem.ok()) return Wrap(pem.error(), "server certificate in handshake");
    h.server_cert_pem = std::move(pem).value();
  }
  return h;
}

Result<std::string> DerToPem(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Errorf("not a DER certificate");
  }
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) return Errorf("writing PEM failed");
  return BioText(bio.get());
}

Result<KeyPair> GenerateSelfSigned() {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Errorf("generating the client key failed");
  X509Ptr cert(X509_new());
  if (!cert) return Errorf("allocating the client certificate failed");
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  std::FILE* rnd = std::fopen("/dev/urandom", "rb");
  bool got = rnd && std::fread(serial, 1, sizeof serial, rnd) == sizeof serial;
  if (rnd) std::fclose(rnd);
  if (!got) return Errorf("reading random serial number failed");
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  ASN1_INTEGER* sn = bn ? BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) : nullptr;
  BN_free(bn);
  if (sn == nullptr) return Errorf("setting the serial number failed");
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -30);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 262980L * 3600);  // 30 years
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Tavolin plugin host"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  if (!AddExt(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExt(cert.get(), NID_key_usage,
              "critical,digitalSignature,keyEncipherment,keyCertSign") ||
      !AddExt(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth") ||
      !AddExt(cert.get(), NID_subject_key_identifier, "hash") ||
      !AddExt(cert.get(), NID_subject_alt_name, "DNS:localhost")) {
    return Errorf("adding certificate extensions failed");
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return Errorf("signing the client certificate failed");
  }
  BioPtr cbio(BIO_new(BIO_s_mem()));
  BioPtr kbio(BIO_new(BIO_s_mem()));
  if (!cbio || !kbio || PEM_write_bio_X509(cbio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(kbio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return Errorf("writing the client certificate as PEM failed");
  }
  return KeyPair{BioText(cbio.get()), BioText(kbio.get())};
}

}  // namespace tv::host
