/*
 * Parses a handshake line of the form core|app|network|address|protocol, optionally followed by a
 * certificate and a multiplex flag. ParseHandshake checks the part count, then the parts from left
 * to right, and returns the first failure. A certificate arrives as Base64 of DER and passes
 * through DerToPem, so the result carries it as PEM. GenerateSelfSigned separately makes the
 * client's certificate and key.
 */
#include "handshake.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "core/text.h"
#include "sdk/backend/grpcplugin/tls.h"

namespace tv::host {

namespace {

// Lets unique_ptr free OpenSSL objects on each return path, including the error returns.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

// The data pointer refers to memory the BIO owns, so the text is copied out before the BIO is
// freed.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace

Result<Handshake> ParseHandshake(std::string_view line, bool allow_tcp) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::vector<absl::string_view> parts =
      absl::StrSplit(absl::string_view(line.data(), line.size()), '|');
  // A tcp line counts only when the caller allows it, and only such a line may stop after five
  // parts, with no certificate field.
  const bool tcp_line = allow_tcp && parts.size() >= 3 && parts[2] == "tcp";
  if (parts.size() != 6 && parts.size() != 7 && !(tcp_line && parts.size() == 5)) {
    return Errorf("unrecognized handshake line %s: want 6 or 7 parts separated by |, got %d",
                  Quote(line), static_cast<int>(parts.size()));
  }
  Handshake h;
  if (!absl::SimpleAtoi(parts[0], &h.core_version) || h.core_version != 1) {
    return Errorf("incompatible core protocol version %s: want 1", Quote(StdView(parts[0])));
  }
  if (!absl::SimpleAtoi(parts[1], &h.app_version) || h.app_version != 2) {
    return Errorf("incompatible application protocol version %s: want 2", Quote(StdView(parts[1])));
  }
  h.network = std::string(parts[2]);
  if (h.network != "unix" && !tcp_line) {
    return Errorf("unsupported network %s: want \"unix\"", Quote(h.network));
  }
  h.address = std::string(parts[3]);
  if (h.address.empty()) return Errorf("empty socket address in handshake line");
  h.protocol = std::string(parts[4]);
  if (h.protocol != "grpc") {
    return Errorf("unsupported protocol %s: want \"grpc\"", Quote(h.protocol));
  }
  if (parts.size() > 5) h.cert_base64 = std::string(parts[5]);
  if (parts.size() == 7) {
    if (parts[6] != "true") return Errorf("unexpected multiplex flag %s", Quote(StdView(parts[6])));
    h.multiplex = true;
  }
  // An empty sixth part means no certificate was sent; server_cert_pem then stays empty and
  // parsing still succeeds.
  if (!h.cert_base64.empty()) {
    std::string der;
    // Padding is rejected separately because absl::Base64Unescape accepts input with or without
    // it.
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
  // d2i_X509 moves p past the bytes it consumed. Requiring p to reach the end rejects a valid
  // certificate followed by extra bytes.
  if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Errorf("not a DER certificate");
  }
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) return Errorf("writing PEM failed");
  return BioText(bio.get());
}

Result<KeyPair> GenerateSelfSigned() {
  auto ck = grpcplugin::GenerateSelfSigned("localhost");
  if (!ck.ok()) return Wrap(ck.error(), "generating the client certificate");
  return KeyPair{std::move(ck->cert_pem), std::move(ck->key_pem)};
}

}  // namespace tv::host
