/*
 * Builds the service settings from a lookup function passed in by the caller. Some values are
 * taken as found, others trimmed or chosen by first.
 */
#include "config/config.hpp"

#include "platform/text.hpp"

namespace config {

std::string first(std::initializer_list<std::string_view> candidates) {
  for (std::string_view c : candidates)
    if (!platform::text::isBlank(c)) return std::string(c);
  return "";
}

Config FromLookupOptional(const Lookup& lookup) {
  const std::string token = lookup("TIDEWHARF_TOKEN");
  const std::string legacyToken = lookup("QUENTRO_TOKEN");
  const std::string baseURL = lookup("TIDEWHARF_BASE_URL");
  const std::string mcpURL = lookup("TIDEWHARF_MCP_URL");

  Config c;
  c.Token = first({token, legacyToken});
  // Slashes are stripped after the choice, so "x/api//" becomes "x/api", and a value of nothing
  // but slashes ends up empty instead of falling back to the default.
  c.BaseURL = first({baseURL, kDefaultBaseURL});
  while (!c.BaseURL.empty() && c.BaseURL.back() == '/') c.BaseURL.pop_back();
  c.MCPURL = std::string(platform::text::trimSpace(mcpURL));
  c.Subdomain = lookup("TIDEWHARF_SUBDOMAIN");
  c.Domain = lookup("TIDEWHARF_DOMAIN");
  c.Identity = lookup("TIDEWHARF_IDENTITY_TOKEN");
  c.CAFile = first({lookup("SSL_CERT_FILE")});
  c.CADir = first({lookup("SSL_CERT_DIR")});
  return c;
}

}  // namespace config
