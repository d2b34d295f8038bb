#pragma once
// A throwaway certificate authority and a loopback server certificate made
// with the openssl tool, for HTTPS tests. The files go when it does.

#include <string>

#include "support/temp_dir.hpp"

namespace testing_support {

struct TestCA {
  // Makes the files; throws when openssl fails.
  TestCA();

  TempDir dir;
  std::string caCert;      // PEM of the authority, for SSL_CERT_FILE
  std::string caDir;       // a hashed directory holding it, for SSL_CERT_DIR
  std::string serverCert;  // for 127.0.0.1 and localhost
  std::string serverKey;
};

}  // namespace testing_support
