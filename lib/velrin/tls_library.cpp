// The check of libcurl's TLS library against the OpenSSL linked here.
#include "velrin/tls_library.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

namespace velrin::internal {

std::optional<std::string> TlsLibraryMismatch(std::string_view curlTls, std::string_view openssl) {
  // A libcurl built with several TLS libraries names the one in use first,
  // the others after it in brackets.
  const std::string ours = "OpenSSL/" + std::string(openssl);
  const std::string_view inUse = curlTls.substr(0, curlTls.find(' '));
  if (inUse == ours) return std::nullopt;
  const std::string named = inUse.empty() ? std::string("no TLS library") : std::string(inUse);
  return "libcurl uses " + named + " for TLS, not the OpenSSL " + std::string(openssl) +
         " that tarnwell is built with; build tarnwell against a libcurl that uses that OpenSSL";
}

std::optional<std::string> CheckTlsLibrary() {
  // Too late once libcurl is set up; it then keeps what it chose.
  curl_global_sslset(CURLSSLBACKEND_OPENSSL, nullptr, nullptr);
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  return TlsLibraryMismatch(curl->ssl_version != nullptr ? curl->ssl_version : "",
                            OpenSSL_version(OPENSSL_VERSION_STRING));
}

}  // namespace velrin::internal
