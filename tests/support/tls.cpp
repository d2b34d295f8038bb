/*
 * Builds a test CA and a server certificate signed by it, by running one shell script in the
 * temporary directory as the object is constructed.
 */
#include "support/tls.hpp"

#include <cstdlib>
#include <stdexcept>

namespace testing_support {

TestCA::TestCA()
    : caCert(dir / "ca.pem"), caDir(dir / "hashed"), serverCert(dir / "server.pem"), serverKey(dir / "server.key") {
  // The && chain stops at the first failing command and passes its status on. OpenSSL looks up a
  // CA in a directory by subject hash, hence the copy named by that hash with .0 added.
  const std::string script =
      "cd " + dir.path() +
      " && "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=tidewharf-test-ca "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign && "
      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 && "
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > ext.cnf && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
      "-extfile ext.cnf && "
      "mkdir hashed && cp ca.pem hashed/$(openssl x509 -hash -noout -in ca.pem).0";
  // The parentheses make the redirection cover every command.
  if (std::system(("(" + script + ") >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("openssl could not make the test certificates");
}

}  // namespace testing_support
