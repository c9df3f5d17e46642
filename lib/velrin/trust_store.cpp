// One X509_STORE per bundle, made once and referenced by every SSL_CTX.
//
// A system bundle holds some 150 roots, of which a run needs one or two.
// Decoded, they would take the better part of a megabyte for the whole run;
// so the bundle is read once into its certificates' encoded (DER) bytes,
// indexed by the hash of their subject names, and a certificate is decoded
// into the store only when a chain being verified asks for its subject.
// OpenSSL does all decoding, lookup by name and verification itself.
#include "velrin/trust_store.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace velrin::internal {
namespace {

// The certificates of one bundle not yet decoded into its store, by the
// hash of their subject names.
struct Bundle {
  std::mutex mu;
  std::multimap<unsigned long, std::vector<unsigned char>> bySubject;  // guarded by mu
};

unsigned long SubjectHash(const X509_NAME* name, bool* ok) {
  int good = 0;
  const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &good);
  *ok = good == 1;
  return hash;
}

// Reads every certificate of a PEM file; false when the file cannot be read
// or holds none.
bool ReadBundle(const std::string& file, Bundle* bundle) {
  BIO* in = BIO_new_file(file.c_str(), "r");
  if (in == nullptr) return false;
  bool any = false;
  while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
    bool ok = false;
    const unsigned long hash = SubjectHash(X509_get_subject_name(cert), &ok);
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    if (ok && length > 0) {
      bundle->bySubject.emplace(hash, std::vector<unsigned char>(der, der + length));
      any = true;
    }
    OPENSSL_free(der);
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the file reads as an error
  BIO_free(in);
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
  std::lock_guard lock(bundle->mu);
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
  if (ok && !file.empty()) ok = ReadBundle(file, bundle);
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

std::mutex gMu;
// Bundle path ("" for the system's roots) to its store. Kept for the life of
// the process.
std::map<std::string, X509_STORE*>* gStores = nullptr;  // guarded by gMu

}  // namespace

bool ShareTrustStore(void* sslContext, const std::string& caFile, const std::string& systemCaFile,
                     const std::string& systemCaPath) {
  X509_STORE* store = nullptr;
  {
    std::lock_guard lock(gMu);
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

}  // namespace velrin::internal
