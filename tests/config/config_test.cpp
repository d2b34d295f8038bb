/*
 * Feeds configuration loading from a map instead of the process environment, so the results do not
 * depend on the machine running the tests. A recording lookup also shows which variables are asked
 * for and in what order. The remaining tests cover the default base URL and the helper that picks
 * the first candidate that is not blank.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

// The function from lookup() keeps a pointer to this object, so the Env must outlive it and must
// not be moved meanwhile. std::less<> lets find take a string_view without building a string.
struct Env {
  std::map<std::string, std::string, std::less<>> vars;
  std::vector<std::string> reads;
  config::Lookup lookup() {
    return [this](std::string_view name) {
      // Recorded before the search, so variables that are not set are listed too.
      reads.emplace_back(name);
      auto it = vars.find(name);
      // An unset variable reads as an empty string, the same as one set to nothing.
      return it == vars.end() ? std::string() : it->second;
    };
  }
};

}  // namespace

// The comparison is on the whole list, so a repeated, additional or reordered read fails.
TEST(Config, ReadsEachVariableOnceInOrder) {
  Env env;
  config::FromLookupOptional(env.lookup());
  std::vector<std::string> want = {"TIDEWHARF_TOKEN",          "QUENTRO_TOKEN",       "TIDEWHARF_BASE_URL",
                                   "TIDEWHARF_MCP_URL",        "TIDEWHARF_SUBDOMAIN", "TIDEWHARF_DOMAIN",
                                   "TIDEWHARF_IDENTITY_TOKEN", "SSL_CERT_FILE",       "SSL_CERT_DIR"};
  EXPECT_EQ(env.reads, want);
}

TEST(Config, ChoosesTokenAndNormalisesURLs) {
  struct Case {
    std::string name;
    std::map<std::string, std::string, std::less<>> vars;
    // Filled by position: base URL, MCP URL, token, subdomain, domain, identity.
    config::Config want;
  };
  const std::string def(config::kDefaultBaseURL);
  std::vector<Case> cases = {
      {"nothing set", {}, {def, "", "", "", "", ""}},
      {"legacy token alone", {{"QUENTRO_TOKEN", "q"}}, {def, "", "q", "", "", ""}},
      {"primary wins", {{"TIDEWHARF_TOKEN", "t"}, {"QUENTRO_TOKEN", "q"}}, {def, "", "t", "", "", ""}},
      {"blank primary falls back", {{"TIDEWHARF_TOKEN", "  \t"}, {"QUENTRO_TOKEN", "q"}}, {def, "", "q", "", "", ""}},
      {"token keeps its spaces", {{"TIDEWHARF_TOKEN", " t "}}, {def, "", " t ", "", "", ""}},
      {"all trailing slashes go", {{"TIDEWHARF_BASE_URL", "http://h/api///"}}, {"http://h/api", "", "", "", "", ""}},
      {"blank base URL", {{"TIDEWHARF_BASE_URL", "   "}}, {def, "", "", "", "", ""}},
      {"slash then space stays", {{"TIDEWHARF_BASE_URL", " http://h/ "}}, {" http://h/ ", "", "", "", "", ""}},
      {"MCP URL trimmed", {{"TIDEWHARF_MCP_URL", "  http://m/mcp \n"}}, {def, "http://m/mcp", "", "", "", ""}},
      {"MCP URL of spaces", {{"TIDEWHARF_MCP_URL", "   "}}, {def, "", "", "", "", ""}},
      {"tenant values untouched",
       {{"TIDEWHARF_SUBDOMAIN", " acme "}, {"TIDEWHARF_DOMAIN", "d "}, {"TIDEWHARF_IDENTITY_TOKEN", " i"}},
       {def, "", "", " acme ", "d ", " i"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env{c.vars, {}};
    config::Config got = config::FromLookupOptional(env.lookup());
    EXPECT_EQ(got.BaseURL, c.want.BaseURL);
    EXPECT_EQ(got.MCPURL, c.want.MCPURL);
    EXPECT_EQ(got.Token, c.want.Token);
    EXPECT_EQ(got.Subdomain, c.want.Subdomain);
    EXPECT_EQ(got.Domain, c.want.Domain);
    EXPECT_EQ(got.Identity, c.want.Identity);
  }
}

TEST(Config, DefaultBaseURLIsAnHttpsURLOf64Characters) {
  EXPECT_EQ(config::kDefaultBaseURL.size(), 64u);
  EXPECT_EQ(config::kDefaultBaseURL.substr(0, 8), "https://");
}

// Blank includes the no-break space, whose UTF-8 bytes are C2 A0. With no usable candidate the
// result is empty, not the last blank one.
TEST(Config, FirstSkipsBlankCandidatesAndKeepsTheChosenOneUntrimmed) {
  EXPECT_EQ(config::first({"", " ", " x "}), " x ");
  EXPECT_EQ(config::first({"\xC2\xA0", "y"}), "y");
  EXPECT_EQ(config::first({" ", ""}), "");
  EXPECT_EQ(config::first({}), "");
}
