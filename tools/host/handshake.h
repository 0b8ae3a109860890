// The plugin's handshake line and the host's automatic mutual-TLS material.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tv::host {

// One parsed handshake line "CORE|APP|NETWORK|ADDR|PROTOCOL|CERT[|true]".
struct Handshake {
  int core_version = 0;
  int app_version = 0;
  std::string network;
  std::string address;
  std::string protocol;
  std::string cert_base64;      // unpadded standard Base64 of the server certificate's DER
  std::string server_cert_pem;  // the same certificate as PEM; empty without TLS
  bool multiplex = false;
};

// Parses and checks a handshake line (a trailing "\n" or "\r\n" is allowed). Accepted only when
// the core version is 1, the application version 2, the network "unix" and the protocol "grpc";
// every other line gets an error that quotes the offending part. With allow_tcp, the line of a
// plugin in standalone client mode is accepted too: network "tcp" and five parts
// ("1|2|tcp|:50051|grpc", no certificate part).
Result<Handshake> ParseHandshake(std::string_view line, bool allow_tcp = false);

// A private key and its self-signed certificate, both PEM.
struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

// Generates a P-256 key and a self-signed certificate for "localhost" (CN and DNS SAN), usable
// as client and server certificate and as its own trust root. Thread-safe.
Result<KeyPair> GenerateSelfSigned();

// Converts a certificate from DER to PEM.
Result<std::string> DerToPem(std::string_view der);

}  // namespace tv::host
