// The trusted roots: a real-size bundle parsed once and shared by every
// connection, verification as strict as ever, and the choice of protocol by
// the libcurl at hand.
#include <openssl/bio.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "fake/tls_identity.h"
#include "fake_fixture.h"
#include "velrin/api.h"
#include "velrin/blocking.h"
#include "velrin/http.h"
#include "velrin/tls_library.h"
#include "velrin/transfer.h"
#include "velrin/trust_store.h"

namespace velrin::testing {
namespace {

using fake::Reply;

constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A bundle file made for one case; each has a path of its own, since the
// client keeps one store per bundle for the life of the process.
std::string WriteBundle(const std::string& name, const std::string& content) {
  std::string path = ::testing::TempDir() + "velrin-trust-" + name + ".pem";
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// The certificate of `pem` written as a TRUSTED CERTIFICATE: trusted for
// server authentication, with those settings after the certificate.
std::string AsTrustedCertificate(const std::string& pem) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  if (cert == nullptr) return "";
  X509_add1_trust_object(cert, OBJ_nid2obj(NID_server_auth));
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_AUX(out, cert);
  X509_free(cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  std::string trusted(data, static_cast<std::size_t>(size));
  BIO_free(out);
  return trusted;
}

TEST(TrustTest, RealSizeBundles) {
  const std::string system = Slurp(kSystemBundle);
  if (system.empty()) GTEST_SKIP() << "no system bundle at " << kSystemBundle;
  const std::string missing = ::testing::TempDir() + "velrin-trust-none.pem";
  struct Case {
    const char* name;
    // The bundle given to the client, made from the server's CA.
    std::function<std::string(const std::string& serverCa)> bundle;
    std::string error;  // how the message goes on after "Put <url>: ", or "" for success
  };
  const std::vector<Case> cases = {
      {"the server's CA after the system's roots",
       [&](const std::string& ca) { return WriteBundle("after", system + ca); }, ""},
      {"the server's CA before the system's roots",
       [&](const std::string& ca) { return WriteBundle("before", ca + system); }, ""},
      {"the server's CA after blocks that are no certificate",
       [&](const std::string& ca) {
         return WriteBundle("damaged",
                            system +
                                // not base64
                                "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"
                                // base64 of "not DER"
                                "-----BEGIN CERTIFICATE-----\nbm90IERFUg==\n"
                                "-----END CERTIFICATE-----\n"
                                // another kind of block
                                "-----BEGIN PRIVATE KEY-----\nbm90IERFUg==\n"
                                "-----END PRIVATE KEY-----\n" +
                                ca);
       },
       ""},
      {"the server's CA as a trusted certificate",
       [&](const std::string& ca) {
         return WriteBundle("trusted", system + AsTrustedCertificate(ca));
       },
       ""},
      {"the system's roots alone", [&](const std::string&) { return WriteBundle("alone", system); },
       "SSL certificate problem"},
      {"no such bundle", [&](const std::string&) { return std::string(missing); },
       "error setting certificate file: " + missing},
      {"a bundle with no certificate",
       [&](const std::string&) { return WriteBundle("empty", "not a certificate\n"); },
       "error setting certificate file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A server of its own, so that no TLS session of an earlier case is
    // resumed without verification.
    fake::FakeService server(fake::FakeService::Options{kKey, kSecret});
    ASSERT_FALSE(RestartClientForTesting({server.baseUrl(), c.bundle(Slurp(server.caFile()))}));
    // Every request on a connection of its own: each new connection must
    // verify the server against the same store.
    server.SetHandler([](const fake::Request&) {
      Reply reply = Reply::Json(200, "OK", "[]");
      reply.closeAfter = true;
      return reply;
    });
    const std::string url = server.baseUrl() + "v3/passesBatch";
    for (int i = 0; i < 3; ++i) {
      const HttpResult result = SendHttp("PUT", url, {}, JSONPayload());
      if (c.error.empty()) {
        ASSERT_FALSE(result.err) << result.err->message;
        EXPECT_EQ(result.res->StatusCode, 200);
      } else {
        ASSERT_TRUE(result.err);
        EXPECT_EQ(result.err->message.rfind("Put " + url + ": " + c.error, 0), 0u)
            << result.err->message;
      }
    }
    EXPECT_EQ(server.requests().size(), c.error.empty() ? 3u : 0u);
    if (c.error.empty()) {
      EXPECT_EQ(server.connectionsAccepted(), 3) << "a connection was reused";
    }
  }
}

// The identity of a fake, aborting the test program when it cannot be made.
fake::TlsIdentity Identity(fake::ServerNames names, const std::string& commonName) {
  std::variant<fake::TlsIdentity, std::string> made = fake::MakeTlsIdentity(names, commonName);
  if (const auto* why = std::get_if<std::string>(&made)) {
    ADD_FAILURE() << *why;
    std::abort();
  }
  return std::get<fake::TlsIdentity>(std::move(made));
}

TEST(TrustTest, HostNamesOnlyFromSubjectAltName) {
  struct Case {
    const char* name;
    fake::ServerNames names;
    const char* commonName;
    const char* host;  // in the URL
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"the address in subjectAltName", fake::ServerNames::kSubjectAltName, "127.0.0.1",
       "127.0.0.1", true},
      {"the host name in subjectAltName", fake::ServerNames::kSubjectAltName, "127.0.0.1",
       "localhost", true},
      {"the address only in the CN", fake::ServerNames::kCommonNameOnly, "127.0.0.1", "127.0.0.1",
       false},
      {"the host name only in the CN", fake::ServerNames::kCommonNameOnly, "localhost", "localhost",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeService::Options options{kKey, kSecret};
    options.identity = Identity(c.names, c.commonName);
    fake::FakeService server(options);
    server.SetHandler([](const fake::Request&) { return Reply::Json(200, "OK", "[]"); });
    const std::string base =
        std::string("https://") + c.host + ":" + std::to_string(server.port()) + "/";
    ASSERT_FALSE(RestartClientForTesting({base, server.caFile()}));
    const std::string url = base + "v3/passesBatch";
    const HttpResult result = SendHttp("PUT", url, {}, JSONPayload());
    if (c.trusted) {
      ASSERT_FALSE(result.err) << result.err->message;
      EXPECT_EQ(server.requests().size(), 1u);
    } else {
      ASSERT_TRUE(result.err);
      EXPECT_EQ(result.err->message.rfind("Put " + url + ": SSL", 0), 0u) << result.err->message;
      EXPECT_TRUE(server.requests().empty());
    }
  }
}

TEST(Http2Test, OnlyALibcurlThatKeepsCompletedStreamsGetsHttp2) {
  struct Case {
    const char* name;
    unsigned version;
    bool hasHttp2;
    bool sound;
  };
  const std::vector<Case> cases = {
      {"Debian 12's 7.88.1", 0x075801, true, false},
      {"8.5.0", 0x080500, true, false},
      {"8.10.0", 0x080a00, true, true},
      {"8.14.1", 0x080e01, true, true},
      {"8.14.1 built without HTTP/2", 0x080e01, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::Http2IsSound(c.version, c.hasHttp2), c.sound) << c.name;
  }
}

// The roots a run trusts when its build names no bundle: the environment,
// then libcurl's built-in places, then OpenSSL's own (all a libcurl built
// without a bundle path, as Homebrew's is, leaves).
TEST(TrustTest, SystemRootsComeFromTheFirstThatNamesThem) {
  struct Case {
    const char* name;
    internal::RootsNamed named;
    const char* file;
    const char* path;
  };
  const char* const envFile = "/env/bundle.pem";
  const char* const envPath = "/env/certs";
  const char* const curlFile = "/etc/ssl/certs/ca-certificates.crt";
  const char* const curlPath = "/etc/ssl/certs";
  const char* const sslFile = "/usr/local/etc/openssl@3/cert.pem";
  const char* const sslPath = "/usr/local/etc/openssl@3/certs";
  const std::vector<Case> cases = {
      {"Debian: libcurl names both",
       {nullptr, nullptr, curlFile, curlPath, sslFile, sslPath},
       curlFile,
       curlPath},
      {"both set in the environment",
       {envFile, envPath, curlFile, curlPath, sslFile, sslPath},
       envFile,
       envPath},
      {"a bundle added, the system's directory kept",
       {envFile, nullptr, curlFile, curlPath, sslFile, sslPath},
       envFile,
       curlPath},
      {"an empty setting counts as none",
       {"", "", curlFile, nullptr, sslFile, sslPath},
       curlFile,
       ""},
      {"Homebrew's libcurl names neither",
       {nullptr, nullptr, nullptr, nullptr, sslFile, sslPath},
       sslFile,
       sslPath},
      {"... nor does it name them empty",
       {nullptr, nullptr, "", "", sslFile, nullptr},
       sslFile,
       ""},
      {"OpenSSL's only when nothing else names any",
       {nullptr, envPath, nullptr, nullptr, sslFile, sslPath},
       "",
       envPath},
      {"nothing anywhere", {}, "", ""},
  };
  for (const Case& c : cases) {
    const internal::SystemRoots roots = internal::ChooseSystemRoots(c.named);
    EXPECT_EQ(roots.file, c.file) << c.name;
    EXPECT_EQ(roots.path, c.path) << c.name;
  }
}

// The client gives libcurl's TLS contexts to the OpenSSL it links: any other
// TLS library under libcurl must stop the client before it starts.
TEST(TlsLibraryTest, OnlyTheOpenSSLLinkedHere) {
  struct Case {
    const char* curl;
    const char* openssl;
    bool same;
  };
  const std::vector<Case> cases = {
      {"OpenSSL/3.0.17", "3.0.17", true},
      {"OpenSSL/3.5.1 (SecureTransport)", "3.5.1", true},  // chosen from several
      {"OpenSSL/3.0.1", "3.0.17", false},
      {"OpenSSL/3.0.17", "3.0.1", false},
      {"LibreSSL/3.3.6", "3.0.17", false},  // macOS's own libcurl
      {"SecureTransport (OpenSSL/3.5.1)", "3.5.1", false},
      {"GnuTLS/3.8.9", "3.0.17", false},
      {"", "3.0.17", false},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> mismatch = internal::TlsLibraryMismatch(c.curl, c.openssl);
    EXPECT_EQ(!mismatch.has_value(), c.same) << c.curl;
  }
  EXPECT_EQ(internal::TlsLibraryMismatch("LibreSSL/3.3.6", "3.0.17").value_or(""),
            "libcurl uses LibreSSL/3.3.6 for TLS, not the OpenSSL 3.0.17 that tarnwell is built "
            "with; build tarnwell against a libcurl that uses that OpenSSL");
  // This build's own libraries pass.
  EXPECT_EQ(internal::CheckTlsLibrary(), std::nullopt);
}

}  // namespace
}  // namespace velrin::testing
