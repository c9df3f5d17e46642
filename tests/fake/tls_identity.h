// The fake service's TLS identity: a throw-away certificate authority and a
// server certificate that it signs for 127.0.0.1 and localhost.
#pragma once

#include <string>
#include <variant>

namespace fake {

// Everything in PEM form.
struct TlsIdentity {
  std::string caCertificate;
  std::string serverCertificate;
  std::string serverKey;
};

// Where the server certificate names its host.
enum class ServerNames {
  kSubjectAltName,  // 127.0.0.1 and localhost in subjectAltName; CN 127.0.0.1
  kCommonNameOnly,  // only the subject's CN, `commonName`; no subjectAltName
};

// Makes a fresh CA and server certificate (EC P-256, SHA-256 signatures),
// valid from an hour ago for a few days. On failure, the text says why.
std::variant<TlsIdentity, std::string> MakeTlsIdentity(
    ServerNames names = ServerNames::kSubjectAltName, const std::string& commonName = "127.0.0.1");

}  // namespace fake
