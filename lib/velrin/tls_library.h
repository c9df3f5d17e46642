// Whether libcurl speaks TLS through the same OpenSSL that this library
// links, as the hook-up of every connection to the shared roots needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velrin::internal {

// Why libcurl's TLS library (`curlTls`, as curl_version_info names it:
// "OpenSSL/3.0.17", "LibreSSL/3.3.6", ...) is not the OpenSSL of version
// `openssl` (OpenSSL_version(OPENSSL_VERSION_STRING)); nothing when it is.
std::optional<std::string> TlsLibraryMismatch(std::string_view curlTls, std::string_view openssl);

// Asks a libcurl built with several TLS libraries for OpenSSL, then checks
// the libraries the process runs with. Called before libcurl is set up.
std::optional<std::string> CheckTlsLibrary();

}  // namespace velrin::internal
