// The built program with TIDEWHARF_DEBUG set, against loopback servers: the
// trace says what went out and came back, and no secret reaches it,
// however it is spelled, wherever it travels.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/connect_proxy.hpp"
#include "support/https_server.hpp"
#include "support/run_binary.hpp"
#include "support/run_on_terminal.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"

using testing_support::HttpsServer;
using testing_support::Recorded;
using testing_support::Reply;
using testing_support::runBinary;
using testing_support::RunResult;
using testing_support::ScriptedServer;
using testing_support::TempDir;

namespace {

const std::string kBinary = TIDEWHARF_BINARY;

// Every secret of the tests below, each with bytes that percent-encoding
// and JSON escaping both change.
const std::string kStatic = "ST/static+Token=1~x";
const std::string kStoredAccess = "AT/stored+access=2~x";
const std::string kStoredRefresh = "RT/stored+refresh=3~x";
const std::string kIssuedAccess = "AT/issued+access=4~x";
const std::string kIssuedRefresh = "RT/issued+refresh=5~x";
const std::string kIssuedID = "ID/issued+id=6~x";
const std::string kDevice = "DC/device+code=7~x";
const std::string kCookie = "CK/cookie+value=8~x";

const std::string kSecrets[] = {kStatic,        kStoredAccess, kStoredRefresh, kIssuedAccess,
                                kIssuedRefresh, kIssuedID,     kDevice,        kCookie};

// The ways a secret may be written: as it is, percent-encoded (the bytes a
// form or a query escapes, in either case of hex, and every byte), and
// JSON-escaped (its "/" as "\/", and every byte but letters and digits as
// \u00XX).
std::vector<std::string> spellings(const std::string& secret) {
  auto encode = [&](const char* hex, bool everyByte) {
    std::string out;
    for (unsigned char c : secret) {
      if (!everyByte && (std::isalnum(c) || c == '-' || c == '.' || c == '_')) {
        out += static_cast<char>(c);
        continue;
      }
      char buf[8];
      std::snprintf(buf, sizeof buf, hex, c);
      out += buf;
    }
    return out;
  };
  std::string slashes, unicode;
  for (unsigned char c : secret) {
    slashes += c == '/' ? std::string("\\/") : std::string(1, static_cast<char>(c));
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", c);
    unicode += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(buf);
  }
  return {secret, encode("%%%02X", false), encode("%%%02x", false), encode("%%%02X", true), slashes, unicode};
}

// The first spelling of any secret that `text` holds; "" when none.
std::string leakedSecret(const std::string& text) {
  for (const std::string& secret : kSecrets)
    for (const std::string& s : spellings(secret))
      if (text.find(s) != std::string::npos) return s;
  return "";
}

// A reply that sets a cookie as a service behind a load balancer does.
Reply withCookie(Reply r) {
  r.headers.push_back({"Set-Cookie", "session=" + kCookie + "; HttpOnly"});
  return r;
}

// What the servers answer: the authorization server issues the tokens
// above for a device code or a refresh; the service and the remote MCP
// endpoint echo the Authorization header they received in their body, as a
// debugging proxy or a careless service might.
struct Servers {
  HttpsServer auth{[](const Recorded& r) {
    if (r.target == "/oauth/device/code")
      return withCookie(testing_support::json(R"({"device_code":")" + kDevice +
                                              R"(","user_code":"WXYZ-1234","verification_uri":"https://v.example",)"
                                              R"("expires_in":600,"interval":1})"));
    return withCookie(testing_support::json(R"({"access_token":")" + kIssuedAccess + R"(","refresh_token":")" +
                                            kIssuedRefresh + R"(","id_token":")" + kIssuedID +
                                            R"(","token_type":"Bearer","expires_in":3600})"));
  }};
  ScriptedServer service{[](const Recorded& r) {
    return withCookie(testing_support::json(R"({"seen":")" + r.header("Authorization") + R"("})"));
  }};
  ScriptedServer remote{[](const Recorded& r) {
    return withCookie(testing_support::json(R"({"jsonrpc":"2.0","id":1,"result":{"tools":[],"seen":")" +
                                            r.header("Authorization") + R"("}})"));
  }};
};

// A stored session issued by `domain`, fresh or long expired.
std::string storedSession(const std::string& domain, bool expired) {
  return R"({"access_token":")" + kStoredAccess + R"(","refresh_token":")" + kStoredRefresh +
         R"(","token_type":"Bearer","scope":"openid","expires_at":")" +
         (expired ? "2000-01-01T00:00:00Z" : "2999-01-01T00:00:00Z") + R"(","domain":")" + domain +
         R"(","client_id":"client-1","audience":"https://api.example/"})";
}

void putSession(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), 0600);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string initialize() {
  return R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
         R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
         "\n";
}

}  // namespace

TEST(DebugTrace, NoSecretReachesTheTraceWhileTheLinesAroundThemDo) {
  Servers s;
  TempDir dir;
  const std::string file = dir / "session.json";
  const std::string svc = s.service.url();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;       // beyond the service, the authorization server and the session file
    std::optional<bool> storedExpired;  // nullopt: nothing stored
    std::string input;
    std::vector<std::string> calls;  // lines at both levels
    std::vector<std::string> wire;   // lines of the wire level only
  } cases[] = {
      {"a command with a static token",
       {"workflow", "capabilities"},
       {"TIDEWHARF_TOKEN=" + kStatic},
       std::nullopt,
       "",
       {"debug: http GET " + svc + "/workflow/capabilities: 200, "},
       {"debug: > GET /workflow/capabilities HTTP/1.1\n", "debug: > Authorization: Bearer [redacted]\n",
        "debug: < Set-Cookie: [redacted]\n", "debug: < {\"seen\":\"Bearer [redacted]\"}\n"}},
      {"a command on the stored session",
       {"workflow", "capabilities"},
       {},
       false,
       "",
       {"debug: session read from " + file + ": found (", "debug: http GET " + svc + "/workflow/capabilities: 200, "},
       {"debug: > Authorization: Bearer [redacted]\n", "debug: < {\"seen\":\"Bearer [redacted]\"}\n"}},
      {"a renewal",
       {"workflow", "capabilities"},
       {},
       true,
       "",
       {"debug: session read from " + file + ": found (", "debug: oauth refresh: ",
        "debug: session save to " + file + ": done (", "debug: http GET " + svc + "/workflow/capabilities: 200, "},
       {"debug: > POST /oauth/token HTTP/1.1\n", "refresh_token=[redacted]", "\"access_token\":\"[redacted]\"",
        "\"refresh_token\":\"[redacted]\"", "\"id_token\":\"[redacted]\"", "debug: < Set-Cookie: [redacted]\n",
        "debug: < {\"seen\":\"Bearer [redacted]\"}\n"}},
      {"auth login",
       {"auth", "login"},
       {"PATH=/nonexistent"},  // no browser to open
       std::nullopt,
       "",
       {"debug: oauth device code request: ok, HTTP 200 (", "debug: oauth token request: ok, HTTP 200 (",
        "debug: session save to " + file + ": done ("},
       {"debug: > POST /oauth/device/code HTTP/1.1\n", "\"device_code\":\"[redacted]\"", "device_code=[redacted]",
        "\"access_token\":\"[redacted]\"", "\"refresh_token\":\"[redacted]\"", "\"id_token\":\"[redacted]\""}},
      {"mcp serve",
       {"mcp", "serve"},
       {},
       true,
       initialize() +
           R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tidewharf.workflow.capabilities","arguments":{}}})"
           "\n",
       {"debug: mcp initialize id 0: result (",
        "debug: oauth refresh: ", "debug: http GET " + svc + "/workflow/capabilities: 200, ",
        "debug: mcp tools/call id 1 tool tidewharf.workflow.capabilities: result ("},
       {"refresh_token=[redacted]", "\"access_token\":\"[redacted]\"", "debug: > Authorization: Bearer [redacted]\n",
        "debug: < {\"seen\":\"Bearer [redacted]\"}\n"}},
      {"mcp serve, relaying",
       {"mcp", "serve"},
       {"TIDEWHARF_MCP_URL=" + s.remote.url() + "/mcp"},
       true,
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
       "\n",
       {"debug: oauth refresh: ", "debug: http POST " + s.remote.url() + "/mcp: 200, ",
        "debug: mcp relay tools/list id 1: "},
       {"debug: > POST /mcp HTTP/1.1\n", "debug: > Authorization: Bearer [redacted]\n",
        "debug: < Set-Cookie: [redacted]\n", "\"seen\":\"Bearer [redacted]\""}},
  };
  for (const auto& c : cases) {
    for (const std::string level : {"1", "api"}) {
      SCOPED_TRACE(c.name + ", TIDEWHARF_DEBUG=" + level);
      std::remove(file.c_str());
      if (c.storedExpired) putSession(file, storedSession(s.auth.url(), *c.storedExpired));
      testing_support::RunOptions opts = testing_support::withEnv(
          {"TIDEWHARF_DEBUG=" + level, "TIDEWHARF_SESSION_FILE=" + file, "TIDEWHARF_BASE_URL=" + svc,
           "TIDEWHARF_AUTH0_DOMAIN=" + s.auth.url(), "TIDEWHARF_AUTH0_CLIENT_ID=client-1",
           "TIDEWHARF_AUTH0_AUDIENCE=https://api.example/", "SSL_CERT_FILE=" + HttpsServer::ca().caCert});
      for (const std::string& e : c.env) {
        const std::string name = e.substr(0, e.find('=') + 1);
        std::erase_if(opts.env, [&](const std::string& have) { return have.starts_with(name); });
        opts.env.push_back(e);
      }
      opts.input = c.input;
      RunResult r = runBinary(kBinary, c.args, opts);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(leakedSecret(r.err), "") << r.err;
      for (const std::string& line : c.calls) EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
      for (const std::string& line : c.wire)
        EXPECT_EQ(r.err.find(line) != std::string::npos, level == "api") << line << "\n" << r.err;
    }
  }
}

TEST(DebugTrace, ThroughAProxyTheTraceShowsTheTunnelAndTheTLSSession) {
  HttpsServer service([](const Recorded&) { return testing_support::json("{}"); });
  testing_support::ConnectProxy proxy;
  const std::string port = service.url().substr(service.url().rfind(':') + 1);
  // The proxy's password stays out of the trace, as the token does.
  const std::string proxyURL =
      "http://ann:" + spellings(kCookie)[1] + "@" + proxy.url().substr(std::string("http://").size());
  RunResult r = runBinary(kBinary, {"workflow", "capabilities"},
                          testing_support::withEnv({"TIDEWHARF_DEBUG=api", "TIDEWHARF_TOKEN=" + kStatic,
                                                    "TIDEWHARF_BASE_URL=" + service.url(), "https_proxy=" + proxyURL,
                                                    "SSL_CERT_FILE=" + HttpsServer::ca().caCert}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_EQ(proxy.tunnels(), std::vector<std::string>{"127.0.0.1:" + port});
  EXPECT_EQ(leakedSecret(r.err), "") << r.err;
  for (const std::string& line : std::vector<std::string>{
           "debug: * Uses proxy env variable https_proxy == 'http://ann:[redacted]@127.0.0.1:",
           "debug: * Establish HTTP proxy tunnel to 127.0.0.1:" + port + "\n",
           "debug: > CONNECT 127.0.0.1:" + port + " HTTP/1.1\n",
           "debug: > Proxy-Authorization: Basic [redacted]\n",
           "debug: * SSL connection using TLSv1.",
           "debug: *  subject: CN=127.0.0.1\n",
           "debug: *  issuer: CN=tidewharf-test-ca\n",
           "debug: > Authorization: Bearer [redacted]\n",
           "debug: http GET " + service.url() + "/workflow/capabilities: 200, 2 bytes received (",
       })
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
}

TEST(DebugTrace, AnUnknownSettingIsSaidOnceAndTheRunGoesOnUntraced) {
  ScriptedServer service([](const Recorded&) { return testing_support::json(R"({"ok":true})"); });
  const std::string warning = "warning: TIDEWHARF_DEBUG=\"API\" is not one of 0, 1 or api; nothing is traced\n";
  auto opts = testing_support::withEnv(
      {"TIDEWHARF_DEBUG=API", "TIDEWHARF_TOKEN=" + kStatic, "TIDEWHARF_BASE_URL=" + service.url()});
  RunResult command = runBinary(kBinary, {"workflow", "capabilities"}, opts);
  EXPECT_EQ(command.status, 0);
  EXPECT_EQ(command.out, "{\n  \"ok\": true\n}\n");
  EXPECT_EQ(command.err, warning);

  // A server answering many requests says it once, at its start.
  opts.input =
      initialize() +
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tidewharf.workflow.capabilities","arguments":{}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tidewharf.workflow.recipes","arguments":{}}})"
      "\n";
  RunResult serve = runBinary(kBinary, {"mcp", "serve"}, opts);
  EXPECT_EQ(serve.status, 0);
  EXPECT_EQ(serve.err, warning);
  EXPECT_EQ(std::count(serve.out.begin(), serve.out.end(), '\n'), 3) << serve.out;
  EXPECT_EQ(service.requests().size(), 3u);
}

TEST(DownloadProgress, ShownAtATerminalAndErasedBeforeTheSavedLineButNeverOnAPipe) {
  const std::string artifact(3 << 20, 'a');
  ScriptedServer service([&](const Recorded& r) {
    if (r.target == "/workflow/run") return testing_support::json(R"({"job_id":"J9"})");
    if (r.target != "/workflow/jobs/J9/artifacts/r.md")
      return testing_support::json(R"({"status":"completed","artifact_url":"/workflow/jobs/J9/artifacts/r.md"})");
    Reply reply = testing_support::json(artifact);
    reply.contentType = "text/markdown";
    return reply;
  });
  TempDir dir;
  const std::vector<std::string> args = {"workflow", "run", "G", "--wait", "--output", "out.md"};
  const std::vector<std::string> env = {"TIDEWHARF_TOKEN=" + kStatic, "TIDEWHARF_BASE_URL=" + service.url()};

  testing_support::TerminalOptions terminal;
  terminal.env = testing_support::baseEnv();
  terminal.env.insert(terminal.env.end(), env.begin(), env.end());
  terminal.env.push_back("TERM=xterm");
  terminal.cwd = dir.path();
  auto t = testing_support::runOnTerminal(kBinary, args, terminal);
  EXPECT_EQ(t.status, 0) << t.output;
  // Drawn at least once, the last time with the whole size, then erased.
  const std::size_t first = t.output.find("\rdownloading out.md: ");
  ASSERT_NE(first, std::string::npos) << t.output;
  const std::size_t whole = t.output.find("\rdownloading out.md: 3.0 MiB of 3.0 MiB");
  ASSERT_NE(whole, std::string::npos) << t.output;
  EXPECT_NE(t.output.find("\r\x1b[Kartifact saved: out.md\r\n", whole), std::string::npos) << t.output;
  EXPECT_EQ(readFile(dir / "out.md"), artifact);

  auto pipe = testing_support::withEnv(env);
  pipe.cwd = dir.path();
  RunResult p = runBinary(kBinary, args, pipe);
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.err, "artifact saved: out.md\n");
}

TEST(DebugTrace, AProxyURLThatLibcurlQuotesKeepsItsPasswordOut) {
  for (const std::string proxy : {"http://ann:Secret12345@127.0.0.1:99999", "htp://ann:Secret12345@127.0.0.1:1"}) {
    SCOPED_TRACE(proxy);
    RunResult r =
        runBinary(kBinary, {"workflow", "capabilities"},
                  testing_support::withEnv({"TIDEWHARF_DEBUG=1", "TIDEWHARF_TOKEN=" + kStatic,
                                            "TIDEWHARF_BASE_URL=https://127.0.0.1:9", "https_proxy=" + proxy}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("Secret12345"), std::string::npos) << r.err;
    // Both the trace's line and the error line quote it, redacted.
    const std::string quoted = proxy.substr(0, proxy.find(':', 5) + 1) + "[redacted]@127.0.0.1:";
    EXPECT_NE(r.err.find(quoted), r.err.rfind(quoted)) << r.err;
    EXPECT_TRUE(r.err.starts_with("debug: http GET https://127.0.0.1:9/workflow/capabilities: failed: ")) << r.err;
  }
}
