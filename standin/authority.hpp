#pragma once
// A certificate authority made at start, and a certificate for 127.0.0.1
// and localhost signed by it, both valid for two days: HTTPS on loopback
// that a client trusts through SSL_CERT_FILE alone.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace standin {

class LoopbackAuthority {
 public:
  // Makes the keys and certificates; throws std::runtime_error
  // ("openssl: ...") on failure.
  LoopbackAuthority();
  ~LoopbackAuthority();
  LoopbackAuthority(const LoopbackAuthority&) = delete;
  LoopbackAuthority& operator=(const LoopbackAuthority&) = delete;

  // The authority's certificate, PEM, for a client's SSL_CERT_FILE.
  std::string certificatePEM() const;

  // The server's certificate and key, owned by this object.
  X509* serverCertificate() const;
  EVP_PKEY* serverKey() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace standin
