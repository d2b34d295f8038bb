/*
 * Runs a loopback HTTPS server that acts out OAuth device sign-in: a client gets a device code,
 * polls the token endpoint until enough polls have gone by, then swaps each refresh token for a
 * new pair. The constructor makes its own authority and a server certificate signed by it, writes
 * the authority's certificate to a file, adds the routes and binds the port. start() then serves
 * on a second thread, which the destructor stops and joins. Handlers share the pending devices and
 * the live and spent refresh tokens under one mutex.
 */
#include "oauth_server.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/json.hpp"

namespace standin {

namespace json = platform::json;

namespace {

// Copying is deleted because two owners would free the same pointer twice.
template <typename T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  explicit Owned(T* q) : p(q) {
    // OpenSSL reports a failed allocation as null; throwing here lets users of p skip the check.
    if (!p) throw std::runtime_error("openssl: out of memory");
  }
  ~Owned() { Free(p); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};
using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
using Cert = Owned<X509, X509_free>;

// X509_sign returns the signature's size on success, so success is any positive value, not just 1.
void ok(int r, const char* what) {
  if (r <= 0) throw std::runtime_error(std::string("openssl: ") + what);
}

EVP_PKEY* newKey() { return EVP_EC_gen("P-256"); }

// `value` uses the syntax of OpenSSL's configuration files, such as "critical,CA:TRUE".
// X509_add_ext stores a copy, so ext is still freed here.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("openssl: bad extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `subject` with `key`, signed by `issuerKey` (issued by
// `issuer`, or by itself when that is null), valid for two days.
X509* newCert(const char* subject, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool authority) {
  X509* cert = X509_new();
  if (!cert) throw std::runtime_error("openssl: out of memory");
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the serial's DER form needs no leading zero byte and fits in 16 bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  // Starting an hour back tolerates a clock that runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(subject), -1, -1, 0);
  // `name` points into cert, and the issuer name is copied from it, so the CN must be added first.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  if (authority) {
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert, signer, NID_basic_constraints, "CA:FALSE");
    addExtension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // The signature covers all the fields set above, so signing comes last.
  ok(X509_sign(cert, issuerKey, EVP_sha256()), "sign");
  return cert;
}

// Twelve random bytes become 24 hex digits: "device" gives "standin-device-" and the digits, a
// byte 0xa7 adding "a7".
std::string token(const char* kind) {
  unsigned char bytes[12];
  RAND_bytes(bytes, sizeof bytes);
  std::string out = std::string("standin-") + kind + "-";
  for (unsigned char b : bytes) {
    static const char hex[] = "0123456789abcdef";
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

void reply(httplib::Response& res, const json::Value& v, int status = 200) {
  res.status = status;
  res.set_content(json::write(v), "application/json");
}

void oauthError(httplib::Response& res, const std::string& code, const std::string& description) {
  reply(res, json::Object{{"error", code}, {"error_description", description}}, code == "invalid_client" ? 401 : 400);
}

}  // namespace

// Members are built in the order declared: the keys before the certificates they sign, and both
// before srv, which uses them.
struct OAuthServer::Impl {
  Key caKey{newKey()}, serverKey{newKey()};
  Cert ca{newCert("tidewharf stand-in authority", caKey.p, nullptr, caKey.p, true)};
  Cert server{newCert("127.0.0.1", serverKey.p, ca.p, caKey.p, false)};
  httplib::SSLServer srv{server.p, serverKey.p};
  int port = 0;
  int pendingPolls;
  int lifetime;
  std::thread thread;

  struct Device {
    std::string clientID, scope;
    int polls = 0;
  };
  // Guards the three containers below.
  std::mutex mu;
  std::map<std::string, Device> devices;             // device code -> pending sign-in
  std::map<std::string, std::string> refreshScopes;  // live refresh token -> scope
  std::set<std::string> spent;                       // refresh tokens used once

  // The caller must hold mu: this writes refreshScopes, and locking again here would deadlock.
  json::Value issue(const std::string& scope) {
    const std::string refresh = token("refresh");
    refreshScopes[refresh] = scope;
    return json::Object{{"access_token", token("access")},
                        {"refresh_token", refresh},
                        {"token_type", "Bearer"},
                        {"scope", scope},
                        {"expires_in", lifetime}};
  }

  void routes() {
    srv.Post("/oauth/device/code", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.get_param_value("client_id").empty()) return oauthError(res, "invalid_client", "client_id is missing");
      const std::string code = token("device");
      {
        std::lock_guard lock(mu);
        devices[code] = {req.get_param_value("client_id"), req.get_param_value("scope")};
      }
      // port is read per request because routes() runs before the port is bound.
      const std::string base = "https://127.0.0.1:" + std::to_string(port);
      reply(res, json::Object{{"device_code", code},
                              {"user_code", "WDJB-MJHT"},
                              {"verification_uri", base + "/activate"},
                              {"verification_uri_complete", base + "/activate?user_code=WDJB-MJHT"},
                              {"expires_in", 300},
                              {"interval", 1}});
    });
    srv.Post("/oauth/token", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string grant = req.get_param_value("grant_type");
      // Held for the whole exchange, so two requests with the same code or refresh token cannot
      // both succeed.
      std::lock_guard lock(mu);
      if (grant == "urn:ietf:params:oauth:grant-type:device_code") {
        auto it = devices.find(req.get_param_value("device_code"));
        if (it == devices.end()) return oauthError(res, "expired_token", "The device code is unknown or used up.");
        // Tested before the poll is counted, so another client's attempts do not advance the
        // sign-in.
        if (it->second.clientID != req.get_param_value("client_id"))
          return oauthError(res, "invalid_client", "The client does not own this device code.");
        // With pendingPolls 2, the first two polls are told to wait and the third gets tokens;
        // with 0 the first does.
        if (it->second.polls++ < pendingPolls)
          return oauthError(res, "authorization_pending", "Waiting for the user to approve.");
        // Copied out because erasing the entry destroys it. The code then works no more.
        const std::string scope = it->second.scope;
        devices.erase(it);
        return reply(res, issue(scope));
      }
      if (grant == "refresh_token") {
        const std::string used = req.get_param_value("refresh_token");
        auto it = refreshScopes.find(used);
        // An unknown token is just refused, while a spent one also drops every live refresh token.
        if (it == refreshScopes.end()) {
          // A spent token used again: the grant is taken to be stolen.
          if (spent.count(used)) refreshScopes.clear();
          return oauthError(res, "invalid_grant", "Unknown or invalid refresh token.");
        }
        // Each refresh token works once: it moves from live to spent, and its successor keeps the
        // scope.
        const std::string scope = it->second;
        refreshScopes.erase(it);
        spent.insert(used);
        return reply(res, issue(scope));
      }
      oauthError(res, "unsupported_grant_type", "Unsupported grant type.");
    });
    // Only shows a page; approval comes from the poll count alone.
    srv.Get("/activate", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><title>Stand-in sign-in</title><p>Approved. Return to the terminal.</p>\n",
                      "text/html");
    });
  }
};

OAuthServer::OAuthServer(const std::string& caFile, int port, int pendingPolls, int tokenLifetime)
    : impl_(std::make_unique<Impl>()) {
  impl_->pendingPolls = pendingPolls;
  impl_->lifetime = tokenLifetime;
  if (!impl_->srv.is_valid()) throw std::runtime_error("cannot set up TLS");
  std::FILE* f = std::fopen(caFile.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + caFile);
  // The result is kept so that the file is closed either way; fclose is tested too, since buffered
  // bytes may fail only then.
  const bool written = PEM_write_X509(f, impl_->ca.p) == 1;
  if (std::fclose(f) != 0 || !written) throw std::runtime_error("cannot write " + caFile);
  impl_->routes();
  // Port 0 takes a free port. A failed bind leaves impl_->port at zero or below, which the check
  // after it catches.
  if (port == 0) {
    impl_->port = impl_->srv.bind_to_any_port("127.0.0.1");
  } else if (impl_->srv.bind_to_port("127.0.0.1", port)) {
    impl_->port = port;
  }
  if (impl_->port <= 0) throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
}

// Stopping makes listen_after_bind return, so the join can finish; without start() there is no
// thread to join.
OAuthServer::~OAuthServer() {
  impl_->srv.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int OAuthServer::port() const { return impl_->port; }

// Call at most once: assigning over a thread not yet joined ends the program.
void OAuthServer::start() {
  impl_->thread = std::thread([this] { impl_->srv.listen_after_bind(); });
}

}  // namespace standin
