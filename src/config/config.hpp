#pragma once
// Service settings from the environment. There is no configuration file.

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace config {

// Maps a variable name to its value; unset and empty are the same ("").
using Lookup = std::function<std::string(std::string_view)>;

// The hosted service (64 characters), used when TIDEWHARF_BASE_URL is unset
// or blank.
inline constexpr std::string_view kDefaultBaseURL = "https://tidewharf-research--unified-app-prod.tidewharf.cloud/api";

struct Config {
  std::string BaseURL;    // without trailing slashes
  std::string MCPURL;     // remote MCP endpoint; empty means none
  std::string Token;      // static bearer token, kept exactly as set
  std::string Subdomain;  // tenant headers, sent when not empty
  std::string Domain;
  std::string Identity;
  // Trusted certificate authorities for private deployments (SSL_CERT_FILE,
  // SSL_CERT_DIR); empty means the system's.
  std::string CAFile{};
  std::string CADir{};
};

// Reads, in this order and once each: TIDEWHARF_TOKEN, QUENTRO_TOKEN,
// TIDEWHARF_BASE_URL, TIDEWHARF_MCP_URL, TIDEWHARF_SUBDOMAIN,
// TIDEWHARF_DOMAIN, TIDEWHARF_IDENTITY_TOKEN, then SSL_CERT_FILE and
// SSL_CERT_DIR (the trust settings the HTTP layer is given; blank ones are
// unset). Never fails; nothing is validated (a malformed URL fails the
// first request).
Config FromLookupOptional(const Lookup& lookup);

// The first candidate that is not blank, returned untrimmed; "" if none.
std::string first(std::initializer_list<std::string_view> candidates);

}  // namespace config
