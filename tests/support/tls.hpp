#pragma once
// A throwaway certificate authority and a loopback server certificate made
// with the openssl tool, for HTTPS tests.

#include <string>

namespace testing_support {

struct TestCA {
  std::string dir;
  std::string caCert;      // PEM of the authority, for SSL_CERT_FILE
  std::string serverCert;  // for 127.0.0.1 and localhost
  std::string serverKey;
};

// Makes the files under a new temporary directory; throws on failure.
TestCA makeTestCA();

// A fresh empty temporary directory.
std::string makeTempDir();

}  // namespace testing_support
