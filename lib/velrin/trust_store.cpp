// One X509_STORE per bundle, made once and referenced by every SSL_CTX.
//
// A system bundle holds some 150 roots, of which a run needs one or two.
// Decoded, they would take the better part of a megabyte for the whole run,
// and decoding them all costs tens of milliseconds; so the bundle is read once
// into its certificates' encoded (DER) bytes, indexed by the hash of their
// subject names (the only part decoded up front), and a certificate is decoded
// into the store only when a chain being verified asks for its subject.
// OpenSSL does all decoding, lookup by name and verification itself.
#include "velrin/trust_store.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"

namespace velrin::internal {
namespace {

// The certificates of one bundle not yet decoded into its store, by the
// hash of their subject names.
struct Bundle {
  base::Mutex mu;
  std::multimap<unsigned long, std::vector<unsigned char>> bySubject GUARDED_BY(mu);
};

unsigned long SubjectHash(const X509_NAME* name, bool* ok) {
  int good = 0;
  const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &good);
  *ok = good == 1;
  return hash;
}

// One DER element (tag, length, content) within [at, limit).
struct Element {
  const unsigned char* begin = nullptr;
  const unsigned char* content = nullptr;
  long length = 0;
  int tag = 0;
  int cls = 0;
  bool constructed = false;
  const unsigned char* end() const { return content + length; }
};

bool ReadElement(const unsigned char* at, const unsigned char* limit, Element* element) {
  if (at >= limit) return false;
  const unsigned char* p = at;
  const int flags = ASN1_get_object(&p, &element->length, &element->tag, &element->cls, limit - at);
  // 0x80: malformed or longer than what is left; 0x01: indefinite length,
  // which DER does not have.
  if ((flags & 0x80) != 0 || (flags & 0x01) != 0) return false;
  element->begin = at;
  element->content = p;
  element->constructed = (flags & V_ASN1_CONSTRUCTED) != 0;
  return true;
}

// Finds the certificate at the start of `der` and its subject name, stepping
// over the fields of the signed part that come before the subject (version,
// serial number, signature algorithm, issuer, validity). Only the subject is
// decoded: decoding whole certificates, public keys and all, would cost a run
// tens of milliseconds for roots it never uses.
bool FindSubject(const unsigned char* der, long size, long* certificateSize, Element* subject) {
  Element certificate;
  Element signedPart;
  if (!ReadElement(der, der + size, &certificate) || certificate.tag != V_ASN1_SEQUENCE ||
      !certificate.constructed ||
      !ReadElement(certificate.content, certificate.end(), &signedPart) ||
      signedPart.tag != V_ASN1_SEQUENCE || !signedPart.constructed) {
    return false;
  }
  Element field;
  const unsigned char* at = signedPart.content;
  if (!ReadElement(at, signedPart.end(), &field)) return false;
  if (field.cls == V_ASN1_CONTEXT_SPECIFIC && field.tag == 0) at = field.end();  // version
  for (int skipped = 0; skipped < 4; ++skipped) {
    if (!ReadElement(at, signedPart.end(), &field)) return false;
    at = field.end();
  }
  if (!ReadElement(at, signedPart.end(), subject) || subject->tag != V_ASN1_SEQUENCE ||
      !subject->constructed) {
    return false;
  }
  *certificateSize = certificate.end() - der;
  return true;
}

// Adds the certificate of one PEM block's bytes under the hash of its subject
// name; false when they hold none.
bool AddCertificate(const unsigned char* der, long size, Bundle* bundle) REQUIRES(bundle->mu) {
  long certificateSize = 0;
  Element subject;
  if (!FindSubject(der, size, &certificateSize, &subject)) return false;
  const unsigned char* p = subject.begin;
  X509_NAME* name = d2i_X509_NAME(nullptr, &p, subject.end() - subject.begin);
  if (name == nullptr) return false;
  bool ok = false;
  const unsigned long hash = SubjectHash(name, &ok);
  X509_NAME_free(name);
  if (!ok) return false;
  // A trusted certificate carries its trust settings after the certificate;
  // those are left out, as they always were.
  bundle->bySubject.emplace(hash, std::vector<unsigned char>(der, der + certificateSize));
  return true;
}

// Reads every certificate of a PEM file; false when the file cannot be read
// or holds none. A block that does not decode is passed over: its
// certificate is simply not trusted, and those after it still are.
bool ReadBundle(const std::string& file, Bundle* bundle) REQUIRES(bundle->mu) {
  // Freed however this ends, a bad_alloc from the index included.
  const std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(file.c_str(), "r"), &BIO_free);
  if (in == nullptr) return false;
  auto release = [](void* p) { OPENSSL_free(p); };
  bool any = false;
  for (;;) {
    char* type = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long size = 0;
    const long before = BIO_tell(in.get());
    if (PEM_read_bio(in.get(), &type, &header, &der, &size) == 1) {
      const std::unique_ptr<char, decltype(release)> typeHolder(type, release);
      const std::unique_ptr<char, decltype(release)> headerHolder(header, release);
      const std::unique_ptr<unsigned char, decltype(release)> derHolder(der, release);
      const std::string_view kind(type);
      if (kind == PEM_STRING_X509 || kind == PEM_STRING_X509_OLD ||
          kind == PEM_STRING_X509_TRUSTED) {
        any = AddCertificate(der, size, bundle) || any;
      }
      continue;
    }
    // No further block, or one that could not be read. A read that failed
    // without taking a byte (memory is short) would fail the same way for
    // ever: the bundle ends there, and the store is built again later.
    const bool noMoreBlocks = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
    ERR_clear_error();
    if (noMoreBlocks || BIO_eof(in.get()) != 0) break;
    if (BIO_tell(in.get()) == before) return false;
  }
  return any;
}

// OpenSSL asks for the certificates whose subject is `name`: decode those of
// the bundle into the store, where later lookups find them.
int GetBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                 X509_OBJECT* found) {
  if (type != X509_LU_X509) return 0;
  auto* bundle = static_cast<Bundle*>(X509_LOOKUP_get_method_data(lookup));
  bool ok = false;
  const unsigned long hash = SubjectHash(name, &ok);
  if (!ok) return 0;
  base::MutexLock lock(&bundle->mu);
  int result = 0;
  auto [it, end] = bundle->bySubject.equal_range(hash);
  while (it != end) {
    const unsigned char* der = it->second.data();
    X509* cert = d2i_X509(nullptr, &der, static_cast<long>(it->second.size()));
    if (cert == nullptr || X509_NAME_cmp(X509_get_subject_name(cert), name) != 0) {
      X509_free(cert);
      ++it;
      continue;
    }
    X509_STORE_add_cert(X509_LOOKUP_get_store(lookup), cert);
    if (result == 0 && X509_OBJECT_set1_X509(found, cert) == 1) result = 1;
    X509_free(cert);
    it = bundle->bySubject.erase(it);  // in the store from now on
  }
  return result;
}

X509_LOOKUP_METHOD* BundleLookup() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("velrin bundle by subject");
    if (m != nullptr) X509_LOOKUP_meth_set_get_by_subject(m, GetBySubject);
    return m;
  }();
  return method;
}

X509_STORE* Build(const std::string& file, const std::string& path) {
  auto* bundle = new (std::nothrow) Bundle();
  if (bundle == nullptr) return nullptr;
  bool ok = !file.empty() || !path.empty();
  if (ok && !file.empty()) {
    // Not yet shared: the lock costs nothing, and the compiler checks the rest.
    base::MutexLock lock(&bundle->mu);
    ok = ReadBundle(file, bundle);
  }
  X509_STORE* store = ok ? X509_STORE_new() : nullptr;
  if (store != nullptr && !file.empty()) {
    X509_LOOKUP* lookup =
        BundleLookup() != nullptr ? X509_STORE_add_lookup(store, BundleLookup()) : nullptr;
    ok = lookup != nullptr && X509_LOOKUP_set_method_data(lookup, bundle) == 1;
  }
  // A hashed directory is only searched when a chain needs it, as libcurl does.
  if (store != nullptr && ok && !path.empty()) {
    X509_LOOKUP* dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    ok = dir != nullptr && X509_LOOKUP_add_dir(dir, path.c_str(), X509_FILETYPE_PEM) == 1;
  }
  if (!ok) {
    X509_STORE_free(store);
    delete bundle;
    return nullptr;
  }
  // libcurl trusts an intermediate listed in the bundle on its own; so do we.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  return store;  // the bundle lives as long as the store: for the process
}

base::Mutex gMu;
// Bundle path ("" for the system's roots) to its store. Kept for the life of
// the process.
std::map<std::string, X509_STORE*>* gStores GUARDED_BY(gMu) PT_GUARDED_BY(gMu) = nullptr;

}  // namespace

bool ShareTrustStore(void* sslContext, const std::string& caFile, const std::string& systemCaFile,
                     const std::string& systemCaPath) {
  X509_STORE* store = nullptr;
  {
    base::MutexLock lock(&gMu);
    try {
      if (gStores == nullptr) gStores = new std::map<std::string, X509_STORE*>();
      const auto found = gStores->find(caFile);
      if (found != gStores->end()) {
        store = found->second;
      } else {
        store = caFile.empty() ? Build(systemCaFile, systemCaPath) : Build(caFile, "");
        // A failure is not remembered: the next connection tries again.
        if (store != nullptr) gStores->emplace(caFile, store);
      }
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  if (store == nullptr) return false;
  // The context takes a reference of its own; the store outlives it.
  auto* context = static_cast<SSL_CTX*>(sslContext);
  SSL_CTX_set1_cert_store(context, store);
  // A kept-alive connection between answers needs no 34 KiB of buffers.
  SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
  return true;
}

namespace {

bool Named(const char* value) { return value != nullptr && *value != '\0'; }

}  // namespace

SystemRoots ChooseSystemRoots(const RootsNamed& named) {
  SystemRoots roots;
  const bool fileSet = Named(named.environmentFile);
  const bool pathSet = Named(named.environmentPath);
  if (fileSet) roots.file = named.environmentFile;
  if (pathSet) roots.path = named.environmentPath;
  if (!fileSet && Named(named.curlFile)) roots.file = named.curlFile;
  if (!pathSet && Named(named.curlPath)) roots.path = named.curlPath;
  if (roots.file.empty() && roots.path.empty()) {
    if (Named(named.opensslFile)) roots.file = named.opensslFile;
    if (Named(named.opensslPath)) roots.path = named.opensslPath;
  }
  return roots;
}

const SystemRoots& DefaultRoots() {
  static const SystemRoots roots = [] {
    RootsNamed named;
    named.environmentFile = std::getenv("SSL_CERT_FILE");
    named.environmentPath = std::getenv("SSL_CERT_DIR");
    CURL* easy = curl_easy_init();
    if (easy != nullptr) {
      char* value = nullptr;
      if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &value) == CURLE_OK) named.curlFile = value;
      value = nullptr;
      if (curl_easy_getinfo(easy, CURLINFO_CAPATH, &value) == CURLE_OK) named.curlPath = value;
    }
    // OpenSSL's defaults lie under the prefix it was built for; a build made
    // for another machine may name places that are not here.
    const char* const opensslFile = X509_get_default_cert_file();
    const char* const opensslPath = X509_get_default_cert_dir();
    struct stat st = {};
    if (opensslFile != nullptr && ::access(opensslFile, R_OK) == 0) named.opensslFile = opensslFile;
    if (opensslPath != nullptr && ::stat(opensslPath, &st) == 0 && S_ISDIR(st.st_mode)) {
      named.opensslPath = opensslPath;
    }
    SystemRoots chosen = ChooseSystemRoots(named);  // copies the names before the handle goes
    if (easy != nullptr) curl_easy_cleanup(easy);
    return chosen;
  }();
  return roots;
}

}  // namespace velrin::internal
