#include "realtime/trust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include "base/files.h"
#include "base/strings.h"

namespace orvel::realtime::detail {

namespace {

// A system bundle is a few hundred kilobytes.
constexpr std::int64_t kMaxPEMBytes = 4 << 20;

int certificates(X509_STORE* store) {
  int n = 0;
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objs); i++) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objs, i)) == X509_LU_X509) n++;
  }
  return n;
}

std::string sslError(const char* what) {
  unsigned long e = ::ERR_get_error();
  ::ERR_clear_error();
  char buf[256] = "unknown error";
  if (e != 0) ::ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// Adds every certificate of a PEM text; returns how many.
base::Result<int> addPEM(X509_STORE* store, const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return base::Error::New(sslError("reading certificates"));
  int n = 0;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    // A certificate already in the store is no failure.
    X509_STORE_add_cert(store, x);
    X509_free(x);
    n++;
  }
  ::ERR_clear_error();  // the end of the text reads as an error
  return n;
}

}  // namespace

base::Error loadTrust(SSL_CTX* ctx, const TrustSources& sources, const std::string& extraPEM) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (sources.DefaultPaths && SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return base::Error::New(sslError("loading the system's certificates"));
  }
  std::string anchorsWhy = "none";
  int anchors = 0;
  if (sources.Anchors) {
    auto ders = sources.Anchors();
    if (!ders.ok()) {
      anchorsWhy = ders.error().message();
    } else {
      for (const std::string& der : *ders) {
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        if (x == nullptr) continue;  // one unreadable anchor drops that anchor only
        X509_STORE_add_cert(store, x);
        X509_free(x);
        anchors++;
      }
      ::ERR_clear_error();
      anchorsWhy = anchors == 0 ? "none" : "";
    }
  }
  std::string fallbackWhy;
  if (anchors == 0 && !sources.FallbackFile.empty()) {
    auto pem = base::ReadFile(sources.FallbackFile, kMaxPEMBytes);
    if (!pem.ok()) {
      fallbackWhy = pem.error().message();
    } else {
      auto n = addPEM(store, *pem);
      if (!n.ok()) return n.error();
      if (*n == 0) fallbackWhy = "no certificate in it";
    }
  }
  if (!extraPEM.empty()) {
    auto n = addPEM(store, extraPEM);
    if (!n.ok()) return base::Wrapf(n.error(), "loading extra certificates");
    if (*n == 0) return base::Error::New("loading extra certificates: none in the text");
  }
  if (sources.RequireSome && certificates(store) == 0) {
    std::string why = "the system's anchors: " + anchorsWhy;
    if (!sources.FallbackFile.empty()) {
      why += "; " + sources.FallbackFile + ": " + (fallbackWhy.empty() ? "none" : fallbackWhy);
    }
    return base::Error::New("no trusted certificate was found (" + why + ")");
  }
  return {};
}

}  // namespace orvel::realtime::detail
