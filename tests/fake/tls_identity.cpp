// Makes the fake service's certificate authority and server certificate in
// memory with OpenSSL.
#include "fake/tls_identity.h"

#include "fake/openssl_ptr.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>

namespace fake {
namespace {

// Both are offsets in seconds from the current time, given to X509_gmtime_adj: notBefore is 3600 s
// in the past, so a client clock lagging by up to an hour still sees the certificate as valid, and
// notAfter is 259200 s ahead.
constexpr long kValidSince = -60L * 60;        // an hour ago
constexpr long kValidFor = 3L * 24 * 60 * 60;  // three days from now
// BN_RAND_TOP_ANY leaves the top bit free, so each certificate gets a fresh non-negative serial
// below 2^63.
constexpr int kSerialBits = 63;

// The message of OpenSSL's latest error, prefixed with what was being done.
std::string Failure(std::string_view what) {
  std::string message = "cannot " + std::string(what);
  // Only the oldest queued OpenSSL error is reported; ERR_clear_error then drops the rest, so a
  // later Failure does not report codes left over from this one. With an empty queue the text is
  // just "cannot " plus `what`.
  if (unsigned long code = ERR_get_error(); code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    message += ": ";
    message += text;
  }
  ERR_clear_error();
  return message;
}

// Generates a fresh key on the P-256 group through the EC key-generation context; any failing step
// returns null, and PkeyCtxPtr frees the context on every path.
PkeyPtr MakeP256Key() {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_group_name(ctx.get(), "P-256") != 1 ||
      EVP_PKEY_generate(ctx.get(), &key) != 1) {
    return nullptr;
  }
  return PkeyPtr(key);
}

// X509V3_set_ctx names `issuer` as issuer and `cert` as subject, which lets values such as "hash"
// and "keyid:always" read the subject's and issuer's keys. The extension is appended at the end
// (-1) and freed here whether or not adding it worked.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (extension == nullptr) return false;
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// One extension to add: its NID and the config-style text that X509V3_EXT_conf_nid parses.
struct Extension {
  int nid;
  const char* value;
};

// A certificate for `key` named `commonName`, signed by `issuerKey`; a null
// `issuer` makes it self-signed.
X509Ptr MakeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
                        std::initializer_list<Extension> extensions) {
  // Steps run in this order and the first failure returns null; cert and serial are released by
  // their owning pointers on every early return. The public key must be set before the extensions,
  // since subjectKeyIdentifier "hash" is computed from it.
  X509Ptr cert(X509_new());
  BnPtr serial(BN_new());
  if (!cert || !serial || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      BN_rand(serial.get(), kSerialBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), kValidSince) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidFor) == nullptr ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return nullptr;
  }
  X509_NAME* subject = X509_get_subject_name(cert.get());
  const std::string_view name(commonName);
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(name.data()),
                                 static_cast<int>(name.size()), -1, 0) != 1) {
    return nullptr;
  }
  // For a self-signed certificate the signer is the certificate itself, so its issuer name copies
  // the subject set just above; the subject must therefore be filled in first.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1) return nullptr;
  // Extensions go in the listed order; authorityKeyIdentifier "keyid:always" needs the signer to
  // carry a subject key identifier, which the CA's list gives it.
  for (const Extension& extension : extensions) {
    if (!AddExtension(cert.get(), signer, extension.nid, extension.value)) return nullptr;
  }
  // X509_sign returns the signature length, 0 on failure; it runs last so the signature covers
  // every field set above.
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) return nullptr;
  return cert;
}

// Everything a memory BIO holds.
std::optional<std::string> Drain(BIO* bio) {
  // Reads 4096-byte chunks until BIO_read_ex stops returning 1; an empty BIO yields nothing, so no
  // output counts the same as a failed write.
  std::string text;
  char chunk[4096];
  size_t got = 0;
  while (BIO_read_ex(bio, chunk, sizeof chunk, &got) == 1) text.append(chunk, got);
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> CertificatePem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return std::nullopt;
  return Drain(bio.get());
}

// Writes the key unencrypted: no cipher and no passphrase.
std::optional<std::string> KeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::nullopt;
  }
  return Drain(bio.get());
}

}  // namespace

// Both keys come first, then the CA certificate signed with its own key, then the server
// certificate with the CA as issuer and the CA key as signer. Each failure returns the reason text
// in place of an identity.
std::variant<TlsIdentity, std::string> MakeTlsIdentity(ServerNames names,
                                                       const std::string& commonName) {
  PkeyPtr caKey = MakeP256Key();
  PkeyPtr serverKey = MakeP256Key();
  if (!caKey || !serverKey) return Failure("make an EC P-256 key");

  X509Ptr ca = MakeCertificate(caKey.get(), "Velrin fake service test CA", nullptr, caKey.get(),
                               {
                                   {NID_basic_constraints, "critical,CA:TRUE"},
                                   {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                   {NID_subject_key_identifier, "hash"},
                               });
  if (!ca) return Failure("make the CA certificate");

  // The two lists differ only in subjectAltName. With kCommonNameOnly the host appears only in the
  // subject CN taken from `commonName`; with kSubjectAltName the CN is still set from
  // `commonName`.
  X509Ptr server = names == ServerNames::kSubjectAltName
                       ? MakeCertificate(serverKey.get(), commonName.c_str(), ca.get(), caKey.get(),
                                         {
                                             {NID_basic_constraints, "critical,CA:FALSE"},
                                             {NID_key_usage, "critical,digitalSignature"},
                                             {NID_ext_key_usage, "serverAuth"},
                                             {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                             {NID_subject_key_identifier, "hash"},
                                             {NID_authority_key_identifier, "keyid:always"},
                                         })
                       : MakeCertificate(serverKey.get(), commonName.c_str(), ca.get(), caKey.get(),
                                         {
                                             {NID_basic_constraints, "critical,CA:FALSE"},
                                             {NID_key_usage, "critical,digitalSignature"},
                                             {NID_ext_key_usage, "serverAuth"},
                                             {NID_subject_key_identifier, "hash"},
                                             {NID_authority_key_identifier, "keyid:always"},
                                         });
  if (!server) return Failure("make the server certificate");

  // Only the server key is exported; caKey is freed on return, so no other certificate can later
  // be signed by this CA.
  std::optional<std::string> caPem = CertificatePem(ca.get());
  std::optional<std::string> serverPem = CertificatePem(server.get());
  std::optional<std::string> keyPem = KeyPem(serverKey.get());
  if (!caPem || !serverPem || !keyPem) return Failure("write the certificates as PEM");
  // Moved into the fields in declaration order: CA certificate, server certificate, server key.
  return TlsIdentity{*std::move(caPem), *std::move(serverPem), *std::move(keyPem)};
}

}  // namespace fake
