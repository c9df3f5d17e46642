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

}  // namespace velrin::internal
