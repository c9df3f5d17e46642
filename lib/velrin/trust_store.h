// The certificate authorities a run trusts, parsed once and shared by every
// TLS connection of the process, including those opened late in a run.
#pragma once

#include <string>

namespace velrin::internal {

// Gives the OpenSSL context of a new connection (an SSL_CTX*, as libcurl
// hands it over) the shared store of trusted roots: the PEM bundle `caFile`,
// or the system's roots (`systemCaFile` and the hashed directory
// `systemCaPath`, either may be empty) when `caFile` is empty. The bundle is
// parsed on first use only. False when it could not be read: the connection
// must then not go on.
bool ShareTrustStore(void* sslContext, const std::string& caFile, const std::string& systemCaFile,
                     const std::string& systemCaPath);

// Where the system's roots are: a PEM bundle and a hashed directory, either
// may be empty.
struct SystemRoots {
  std::string file;
  std::string path;
};

// The system's roots from what names them, first to last: SSL_CERT_FILE and
// SSL_CERT_DIR (each in place of its own counterpart only: an operator may add
// a bundle with a proxy's CA and keep the system's directory), then the bundle
// and directory libcurl was built to use, and when none of those names
// anything (Homebrew's libcurl names neither), OpenSSL's own default file and
// directory, each only when it is there.
struct RootsNamed {
  const char* environmentFile = nullptr;
  const char* environmentPath = nullptr;
  const char* curlFile = nullptr;
  const char* curlPath = nullptr;
  const char* opensslFile = nullptr;  // already known to be there, or null
  const char* opensslPath = nullptr;
};
SystemRoots ChooseSystemRoots(const RootsNamed& named);

// What the roots of this process are: ChooseSystemRoots over the
// environment, libcurl and OpenSSL. Read once, as the roots themselves are.
const SystemRoots& DefaultRoots();

}  // namespace velrin::internal
