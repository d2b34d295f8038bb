/*
 * Makes two P-256 keys and two certificates with OpenSSL: an authority that signs itself, and a
 * loopback server certificate signed by it. All of it happens once, while Impl is constructed; the
 * public methods only read the result. Owned holders free what was already made when a later step
 * throws.
 */
#include "authority.hpp"

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace standin {

namespace {

// A null from an OpenSSL constructor throws here, so code past the declaration uses p unchecked.
template <typename T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  explicit Owned(T* q) : p(q) {
    if (!p) throw std::runtime_error("openssl: out of memory");
  }
  ~Owned() { Free(p); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};
using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
using Cert = Owned<X509, X509_free>;
using Number = Owned<BIGNUM, BN_free>;
using Extension = Owned<X509_EXTENSION, X509_EXTENSION_free>;
void freeBIO(BIO* b) { BIO_free(b); }
using Memory = Owned<BIO, freeBIO>;

// OpenSSL reports failure as 0 or a negative number; pointer results come in as a comparison with
// nullptr, thus 1 or 0.
void ok(int r, const char* what) {
  if (r <= 0) throw std::runtime_error(std::string("openssl: ") + what);
}

EVP_PKEY* newKey() { return EVP_EC_gen("P-256"); }

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  ok(X509_add_ext(cert, ext.p, -1), "add extension");
}

// A certificate for `subject` with `key`, signed by `issuerKey` (issued by
// `issuer`, or by itself when that is null), valid from an hour ago for two
// days.
X509* newCert(const char* subject, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool authority) {
  Cert cert(X509_new());
  unsigned char serial[16];
  ok(RAND_bytes(serial, sizeof serial), "random serial number");
  // Clearing the top bit keeps the number within 16 DER octets, with no zero octet in front for
  // the sign: a first byte of 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  Number bn(BN_bin2bn(serial, sizeof serial, nullptr));
  ok(BN_to_ASN1_INTEGER(bn.p, X509_get_serialNumber(cert.p)) != nullptr, "serial number");
  // Counted from zero: 2 means X.509 v3, the version that allows extensions.
  ok(X509_set_version(cert.p, 2), "version");
  ok(X509_gmtime_adj(X509_getm_notBefore(cert.p), -3600) != nullptr, "validity");
  ok(X509_gmtime_adj(X509_getm_notAfter(cert.p), 2 * 86400) != nullptr, "validity");
  ok(X509_set_pubkey(cert.p, key), "public key");
  X509_NAME* name = X509_get_subject_name(cert.p);
  ok(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(subject), -1, -1, 0),
     "subject");
  ok(X509_set_issuer_name(cert.p, issuer ? X509_get_subject_name(issuer) : name), "issuer");
  X509* signer = issuer ? issuer : cert.p;
  if (authority) {
    addExtension(cert.p, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.p, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.p, signer, NID_basic_constraints, "CA:FALSE");
    addExtension(cert.p, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Last, since the signature covers every field set above.
  ok(X509_sign(cert.p, issuerKey, EVP_sha256()), "sign");
  X509* out = cert.p;
  // Emptying the holder passes ownership to the caller; its destructor then frees null, which
  // OpenSSL ignores.
  cert.p = nullptr;
  return out;
}

}  // namespace

struct LoopbackAuthority::Impl {
  // Members are built in declaration order, which must stay: ca needs caKey, and server needs both
  // plus serverKey.
  Key caKey{newKey()}, serverKey{newKey()};
  Cert ca{newCert("tidewharf stand-in authority", caKey.p, nullptr, caKey.p, true)};
  Cert server{newCert("127.0.0.1", serverKey.p, ca.p, caKey.p, false)};
};

LoopbackAuthority::LoopbackAuthority() : impl_(std::make_unique<Impl>()) {}
LoopbackAuthority::~LoopbackAuthority() = default;

std::string LoopbackAuthority::certificatePEM() const {
  Memory bio(BIO_new(BIO_s_mem()));
  ok(PEM_write_bio_X509(bio.p, impl_->ca.p), "write the certificate");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.p, &data);
  // Copied, as data points into the buffer that bio frees on return.
  return std::string(data, static_cast<std::size_t>(size));
}

X509* LoopbackAuthority::serverCertificate() const { return impl_->server.p; }
EVP_PKEY* LoopbackAuthority::serverKey() const { return impl_->serverKey.p; }

}  // namespace standin
