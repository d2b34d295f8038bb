// The built program with its session in the file TIDEWHARF_SESSION_FILE
// names, against an HTTPS loopback authorization server and a loopback
// service, with no D-Bus variable anywhere.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/https_server.hpp"
#include "support/run_binary.hpp"
#include "support/scripted_server.hpp"
#include "support/session_json.hpp"
#include "support/temp_dir.hpp"

using testing_support::HttpsServer;
using testing_support::Recorded;
using testing_support::runBinary;
using testing_support::RunResult;
using testing_support::ScriptedServer;
using testing_support::sessionJSON;
using testing_support::TempDir;
using namespace std::chrono;

namespace {

// Plants a session file in a temporary directory, runs the built program on it, and judges the run
// by its exit status, its output, the requests both servers recorded and what is left on disk. The
// servers must be up before the settings are built, since their URLs go into the environment;
// where a renewal is due, the stored session names the authorization server's URL as well. The
// cases go from files that must be refused, through directories that cannot take a new session and
// processes renewing together, to redaction, signing out and an oversized file.
const std::string kBinary = TIDEWHARF_BINARY;
// Runs a command with a directory mounted read-only (tests/support).
const std::string kReadOnly = std::string(TIDEWHARF_SOURCE_DIR) + "/tests/support/read-only.sh";
// Runs a command with a directory on a full file system (tests/support).
const std::string kFullDisk = std::string(TIDEWHARF_SOURCE_DIR) + "/tests/support/full-disk.sh";
// An access token's end long gone: the session is renewed before use.
const std::string kExpired = "2000-01-01T00:00:00Z";

// Writes or overwrites a file and then sets its exact mode, so the result does not depend on the
// umask.
void put(const std::string& path, const std::string& text, mode_t mode = 0600) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the mode changes.
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

// What lies at `path`, without following a link: kind, owner, mode and a
// regular file's text.
std::string snapshot(const std::string& path) {
  struct stat st {};
  // Sign-out relies on this word to tell that the file is gone.
  if (::lstat(path.c_str(), &st) != 0) return "nothing";
  std::string text;
  // Only a regular file is opened: a FIFO without a writer would block the test, and a device may
  // never come to an end. For a link or a directory the comparison rests on mode and owner alone.
  if (S_ISREG(st.st_mode)) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
  }
  // The mode is printed in decimal and includes the file type: a regular file with mode 0600 is
  // 0100600 in octal, so its snapshot starts with "33152 ".
  return std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " + text;
}

// The program's settings: the session file, the service, the authorization
// server and its authority, and nothing of D-Bus.
testing_support::RunOptions settings(const std::string& file, const ScriptedServer& service, const HttpsServer& auth) {
  // No TIDEWHARF_TOKEN is set here, so a bearer token can only come from the session file or its
  // renewal. SSL_CERT_FILE makes the child accept the certificate of the HTTPS test server.
  return testing_support::withEnv({"TIDEWHARF_SESSION_FILE=" + file, "TIDEWHARF_BASE_URL=" + service.url(),
                                   "TIDEWHARF_AUTH0_DOMAIN=" + auth.url(), "TIDEWHARF_AUTH0_CLIENT_ID=client-1",
                                   "TIDEWHARF_AUTH0_AUDIENCE=https://api.example/",
                                   "SSL_CERT_FILE=" + HttpsServer::ca().caCert});
}

}  // namespace

TEST(SessionFile, AFileThatIsNotSafelyTheUsersIsRefusedAndNothingIsSent) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&, const std::string&)> prepare;
    std::string reason;  // after "error: read OAuth session: session file PATH "
  } cases[] = {
      {"mode 0644", [](const auto&, const auto& f) { put(f, sessionJSON({.domain = "https://auth"}), 0644); },
       "is readable or writable by group or others (mode 0644); run chmod 600 "},
      {"a symbolic link",
       [](const auto& d, const auto& f) {
         // The target is a well-formed session with mode 0600, so the link itself is the only
         // ground for refusal.
         put(d / "real.json", sessionJSON({.domain = "https://auth"}));
         std::filesystem::create_symlink(d / "real.json", f);
       },
       "is a symbolic link, which is not followed; point TIDEWHARF_SESSION_FILE at the file itself"},
      {"a directory", [](const auto&, const auto& f) { std::filesystem::create_directory(f); },
       "is not a regular file; point TIDEWHARF_SESSION_FILE at a file"},
      {"another user's file",
       [](const auto&, const auto& f) {
         put(f, sessionJSON({.domain = "https://auth"}));
         const passwd* nobody = ::getpwnam("nobody");
         // An ASSERT inside a lambda leaves only the lambda. The failure is recorded, but the test
         // body goes on with whatever was prepared so far.
         ASSERT_NE(nobody, nullptr);
         ASSERT_EQ(::chown(f.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
       },
       "belongs to another user (uid "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "another user's file" && ::geteuid() != 0) continue;  // only root can give a file away
    HttpsServer auth([](const Recorded&) { return testing_support::json(R"({"error":"unexpected"})", 400); });
    ScriptedServer service([](const Recorded&) { return testing_support::json("{}"); });
    TempDir dir;
    const std::string file = dir / "session.json";
    c.prepare(dir, file);
    // Taken after the preparation and compared once all four commands have run, so a change made
    // by any of them shows up.
    const std::string before = snapshot(file);
    const std::string want = "error: read OAuth session: session file " + file + " " + c.reason;
    // Signing in and serving are held to the same check as reading the session: a bad file stops
    // them before a request goes out.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"workflow", "capabilities"}, {"auth", "status"}, {"auth", "login"}, {"mcp", "serve"}}) {
      RunResult r = runBinary(kBinary, args, settings(file, service, auth));
      EXPECT_EQ(r.status, 1) << args[1];
      EXPECT_EQ(r.out, "") << args[1];
      // A prefix is enough, because some messages go on with details such as the uid.
      EXPECT_TRUE(r.err.starts_with(want)) << r.err;
      // The first newline must also be the last character, which means exactly one line. Empty
      // output would pass as well, both sides then being npos, but the prefix check above rules
      // that out.
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
    EXPECT_TRUE(auth.requests().empty());
    EXPECT_TRUE(service.requests().empty());
    EXPECT_EQ(snapshot(file), before);
  }
}

TEST(SessionFile, InAReadOnlyDirectoryNothingIsRenewedOrSignedInAndTheSessionStays) {
  // This server would grant both a renewal and a sign-in, so an empty request list at the end
  // means that the program held back, not that the server turned it away.
  HttpsServer auth([](const Recorded& r) {
    if (r.target == "/oauth/device/code")
      return testing_support::json(R"({"device_code":"d","verification_uri":"https://v","expires_in":60})");
    return testing_support::json(R"({"access_token":"access-2","refresh_token":"refresh-2","expires_in":3600})");
  });
  ScriptedServer service([](const Recorded&) { return testing_support::json("{}"); });
  TempDir dir;
  const std::string file = dir / "session.json";
  put(file, sessionJSON({.expiresAt = kExpired, .domain = auth.url()}));  // to be renewed
  const std::string before = snapshot(file);
  // The refresh token would be spent on a session that cannot be kept.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"workflow", "capabilities"}, {"auth", "login"}}) {
    // The script takes the directory first and then the command to run with it mounted read-only.
    RunResult r = runBinary(kReadOnly, {dir.path(), kBinary, args[0], args[1]}, settings(file, service, auth));
    EXPECT_EQ(r.status, 1) << args[1];
    EXPECT_EQ(r.out, "");
    // The message names the directory, because the failure comes when a new file is to be created
    // in it, before any token is exchanged.
    EXPECT_EQ(r.err, "error: save OAuth session: create a file in " + dir.path() + ": read-only file system\n");
  }
  EXPECT_TRUE(auth.requests().empty());
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(snapshot(file), before);
  // No lock file, and no new file left behind either.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(SessionFile, OnAFullDiskNothingIsRenewedOrSignedIn) {
  // A server that rotates refresh tokens would revoke the grant once the
  // spent one came back: nothing may be spent on a session that cannot
  // be kept.
  HttpsServer auth([](const Recorded& r) {
    if (r.target == "/oauth/device/code")
      return testing_support::json(R"({"device_code":"d","verification_uri":"https://v","expires_in":60})");
    return testing_support::json(R"({"access_token":"access-2","refresh_token":"refresh-2","expires_in":3600})");
  });
  ScriptedServer service([](const Recorded&) { return testing_support::json("{}"); });
  TempDir dir;
  const std::string file = dir / "session.json";
  put(file, sessionJSON({.expiresAt = kExpired, .domain = auth.url()}));  // to be renewed
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"workflow", "capabilities"}, {"mcp", "serve"}, {"auth", "login"}}) {
    // Unlike the read-only case, the file can be created here and it is the write that fails, so
    // the message names the session file. Room is therefore claimed by writing, not merely by
    // creating a file.
    RunResult r = runBinary(kFullDisk, {dir.path(), kBinary, args[0], args[1]}, settings(file, service, auth));
    EXPECT_EQ(r.status, 1) << args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: save OAuth session: write " + file + ": no space left on device\n");
  }
  EXPECT_TRUE(auth.requests().empty());
  EXPECT_TRUE(service.requests().empty());

  // With just the room a session may take, the renewal takes it all before
  // the exchange and saves into it afterwards.
  RunResult r = runBinary(kFullDisk, {"--free", "65536", dir.path(), kBinary, "workflow", "capabilities"},
                          settings(file, service, auth));
  // The 65536 bytes left free are 64 KiB, the same limit that the oversized-file test below finds
  // in the error message.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(auth.requests().size(), 1u);
  // Fatal, because the next line indexes the first request.
  ASSERT_EQ(service.requests().size(), 1u);
  // The call carries the renewed token, so the exchange finished before the service was contacted.
  EXPECT_EQ(service.requests()[0].header("Authorization"), "Bearer access-2");
}

TEST(SessionFile, ThreeProcessesRenewingAtOnceSendOneRefreshAndKeepTheSessionValid) {
  // The server rotates refresh tokens and revokes the grant when a spent
  // one comes back.
  std::mutex mu;
  // The handler changes these three under the mutex, as requests may overlap. The stored session
  // must start out with "refresh-1", which is the default of sessionJSON that this test depends
  // on.
  std::string current = "refresh-1";
  bool revoked = false;
  int issued = 0;
  HttpsServer auth([&](const Recorded& r) {
    // The sleep comes before the lock, so requests from several processes could overlap instead of
    // queuing behind the first.
    std::this_thread::sleep_for(300ms);  // every process is renewing meanwhile
    std::lock_guard lock(mu);
    // Once revoked, the grant stays revoked: a single reuse of a spent token makes each later
    // request fail too, and the exit statuses below would show it.
    if (revoked || r.body.find("refresh_token=" + current) == std::string::npos) {
      revoked = true;
      return testing_support::json(R"({"error":"invalid_grant","error_description":"reused refresh token"})", 400);
    }
    // For the first renewal issued goes from 0 to 1, so the next expected token is "refresh-2".
    current = "refresh-" + std::to_string(++issued + 1);
    return testing_support::json(R"({"access_token":"access-2","refresh_token":")" + current +
                                 R"(","expires_in":3600})");
  });
  ScriptedServer service([](const Recorded&) { return testing_support::json("{}"); });
  TempDir dir;
  const std::string file = dir / "session.json";
  put(file, sessionJSON({.expiresAt = kExpired, .domain = auth.url()}));

  // Each run writes its own element, so the array needs no lock; it is read only after both
  // threads have been joined.
  RunResult results[3];
  std::vector<std::thread> others;
  for (int i = 1; i < 3; ++i)
    others.emplace_back([&, i] {
      results[i] = runBinary(kBinary, {"workflow", "capabilities"}, settings(file, service, auth));
    });
  // The third process is started from the test's own thread, alongside the other two.
  results[0] = runBinary(kBinary, {"workflow", "capabilities"}, settings(file, service, auth));
  for (auto& t : others) t.join();

  for (const auto& r : results) EXPECT_EQ(r.status, 0) << r.err;
  // One process renews, and the other two must pick up the session it saved instead of sending the
  // spent token.
  EXPECT_EQ(auth.requests().size(), 1u);
  auto calls = service.requests();
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& c : calls) EXPECT_EQ(c.header("Authorization"), "Bearer access-2");
  // The session holds the token the server expects next, kept private.
  const std::string stored = snapshot(file);
  EXPECT_NE(stored.find(R"("refresh_token":"refresh-2")"), std::string::npos) << stored;
  // This is the decimal mode from snapshot, "33152 "; the space after it keeps a longer number
  // from matching.
  EXPECT_TRUE(stored.starts_with(std::to_string(S_IFREG | 0600) + " ")) << stored;
  // A fresh process has to be able to read the saved session. The check of revoked comes after it,
  // so this run is covered as well.
  RunResult status = runBinary(kBinary, {"auth", "status"}, settings(file, service, auth));
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("\"signed_in\": true"), std::string::npos) << status.out;
  EXPECT_FALSE(revoked);
}

TEST(SessionFile, SecretsEchoedByTheAuthorizationServerNeverReachTheErrorLine) {
  // A server that names the secret in its error code, and echoes the form
  // with its escapes in lower case and "~" escaped too.
  const std::string refresh = "RT/FILE+SECRET=plain7~";
  const std::string device = "DEV/code+1~";
  HttpsServer auth([&](const Recorded& r) {
    if (r.target == "/oauth/device/code")
      return testing_support::json(R"({"device_code":")" + device +
                                   R"(","verification_uri":"https://v.example","expires_in":600})");
    std::string echoed;
    for (std::size_t i = 0; i < r.body.size(); ++i) {
      // True for the two characters after a percent sign, so only hex digits are lowered: "%3A" is
      // echoed as "%3a", while letters elsewhere keep their case.
      const bool escaped = (i >= 1 && r.body[i - 1] == '%') || (i >= 2 && r.body[i - 2] == '%');
      if (r.body[i] == '~')
        echoed += "%7e";
      else
        echoed += escaped ? static_cast<char>(std::tolower(static_cast<unsigned char>(r.body[i]))) : r.body[i];
    }
    // The equals sign matters: a renewal also sends grant_type=refresh_token, but only the field
    // itself is followed by "=". A form without that field comes from the device sign-in.
    const std::string secret = r.body.find("refresh_token=") != std::string::npos ? refresh : device;
    // The secret appears in two forms, plain in the error code and percent-escaped in the
    // description, and both have to be recognised.
    return testing_support::json(R"({"error":"bad_token_)" + secret + R"(","error_description":"got )" + echoed + "\"}",
                                 400);
  });
  ScriptedServer service([](const Recorded&) { return testing_support::json("{}"); });
  TempDir dir;
  const std::string file = dir / "session.json";
  // Only the secret's value is replaced; the client id and grant type stay readable. Both commands
  // that renew the session end in this same line.
  const std::string renewal =
      "error: refresh OAuth session: bad_token_[redacted]: got "
      "client_id=client-1&grant_type=refresh_token&refresh_token=[redacted]\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"workflow", "capabilities"}, renewal},
      {{"mcp", "serve"}, renewal},
      {{"auth", "login"},
       "warning: the session will be stored unencrypted in " + file +
           " (TIDEWHARF_SESSION_FILE)\nOpen the URL above to continue.\nerror: bad_token_[redacted]: got "
           "client_id=client-1&device_code=[redacted]&grant_type=urn%3aietf%3aparams%3aoauth%3agrant-type%3adevice_"
           "code\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // Rewritten for each case, so that each starts from the same expired session.
    put(file, sessionJSON({.refreshToken = refresh, .expiresAt = kExpired, .domain = auth.url()}));
    auto opts = settings(file, service, auth);
    // No browser to open.
    std::erase_if(opts.env, [](const std::string& e) { return e.starts_with("PATH="); });
    // The old PATH entry is removed first, as two entries would leave it open which one counts.
    opts.env.push_back("PATH=/nonexistent");
    RunResult r = runBinary(kBinary, c.args, opts);
    EXPECT_EQ(r.status, 1);
    // The whole text is compared, so a secret left in any spelling would fail the test.
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST(SessionFile, SignOutRemovesOnlyASessionFile) {
  HttpsServer auth([](const Recorded&) { return testing_support::json(R"({"error":"unexpected"})", 400); });
  ScriptedServer service([](const Recorded&) { return testing_support::json("{}"); });
  // An empty err marks the case in which signing out succeeds. A FIFO would block a plain open for
  // reading and an endless device would never finish, so the kind of file must be checked before
  // its content is read.
  struct Case {
    std::string name;
    std::function<void(const std::string&)> prepare;
    std::string err;  // {file} is the path
  } cases[] = {
      {"a FIFO", [](const auto& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       "error: delete OAuth session: session file {file} is not a regular file; point TIDEWHARF_SESSION_FILE at a "
       "file\n"},
      {"a device node, as /dev/zero is",
       [](const auto& f) { ASSERT_EQ(::mknod(f.c_str(), S_IFCHR | 0600, ::makedev(1, 5)), 0); },
       "error: delete OAuth session: session file {file} is not a regular file; point TIDEWHARF_SESSION_FILE at a "
       "file\n"},
      {"a private file that is no session", [](const auto& f) { put(f, "#!/bin/sh\n"); },
       "error: delete OAuth session: invalid stored OAuth session: "},
      {"a session", [](const auto& f) { put(f, sessionJSON({.domain = "https://auth"})); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name.starts_with("a device") && ::geteuid() != 0) continue;  // only root can make one
    // A new directory for each case, so that nothing left by the one before occupies the path.
    TempDir dir;
    const std::string file = dir / "session.json";
    c.prepare(file);
    RunResult r = runBinary(kBinary, {"auth", "logout"}, settings(file, service, auth));
    std::string want = c.err;
    // Each turn replaces one placeholder, whose length is 6. The loop ends because the path put in
    // does not itself contain "{file}".
    for (std::size_t at; (at = want.find("{file}")) != std::string::npos;) want.replace(at, 6, file);
    if (want.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "Signed out of TideWharf.\n");
      EXPECT_EQ(snapshot(file), "nothing");
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      // For the file that is no session, want stops before the parser's own detail, so only the
      // beginning is compared.
      EXPECT_EQ(r.err.substr(0, want.size()), want);
      // A refused file must still be there, whatever its kind.
      EXPECT_NE(snapshot(file), "nothing");
    }
  }
  // Signing out is local: even the successful case sends nothing to the authorization server.
  EXPECT_TRUE(auth.requests().empty());
}

TEST(SessionFile, AFileFarLargerThanASessionIsRefusedUnread) {
  HttpsServer auth([](const Recorded&) { return testing_support::json(R"({"error":"unexpected"})", 400); });
  ScriptedServer service([](const Recorded&) { return testing_support::json("{}"); });
  TempDir dir;
  const std::string file = dir / "session.json";
  put(file, sessionJSON({.domain = auth.url()}));
  // The size grows to 1 GiB, with zeros after the valid session that take up almost no disk space.
  ASSERT_EQ(::truncate(file.c_str(), off_t{1} << 30), 0);  // sparse
  const std::string why = "session file " + file +
                          " is larger than a session can be (64 KiB); point TIDEWHARF_SESSION_FILE at your "
                          "session file\n";
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"workflow", "capabilities"}, {"auth", "status"}, {"auth", "logout"}}) {
    RunResult r = runBinary(kBinary, args, settings(file, service, auth));
    EXPECT_EQ(r.status, 1) << args[1];
    // The reason is the same for all three commands; only the verb changes, to "delete" for
    // logout.
    EXPECT_EQ(r.err, "error: " + std::string(args[1] == "logout" ? "delete" : "read") + " OAuth session: " + why);
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The full size is still there, so logout neither removed nor shortened the file.
  EXPECT_EQ(st.st_size, off_t{1} << 30);
  EXPECT_TRUE(auth.requests().empty());
  EXPECT_TRUE(service.requests().empty());
}
