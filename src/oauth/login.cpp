// Signing in with the device authorization grant: Login, and the browser
// opener it tries.

#include <algorithm>

#include "oauth/manager.hpp"
#include "oauth/reply_fields.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace oauth {

namespace text = platform::text;

namespace {

constexpr std::chrono::seconds kMinInterval{3};
constexpr std::chrono::seconds kSlowDownStep{5};
// Beyond any real wait, and far from the end of a nanosecond count.
constexpr std::int64_t kLongestWait = std::int64_t{100} * 365 * 86400;

// The reply of /oauth/device/code.
struct deviceAuthorization {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURI;
  std::string VerificationURIComplete;
  std::int64_t ExpiresIn = 0;
  std::int64_t Interval = 0;

  static deviceAuthorization decode(std::string_view body) {
    ReplyFields f(body);
    deviceAuthorization d;
    d.DeviceCode = f.text("device_code");
    d.UserCode = f.text("user_code");
    d.VerificationURI = f.text("verification_uri");
    d.VerificationURIComplete = f.text("verification_uri_complete");
    d.ExpiresIn = f.integer("expires_in");
    d.Interval = f.integer("interval");
    return d;
  }
};

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin(), [](char p, char c) {
           return std::tolower(static_cast<unsigned char>(c)) == p;
         });
}

// How long from `now` until `deadline`: zero once it has come, and never
// more than kLongestWait (a lifetime of centuries is no real deadline).
std::chrono::nanoseconds timeLeft(const Timestamp& now, const Timestamp& deadline) {
  if (!(now < deadline)) return std::chrono::nanoseconds::zero();
  std::int64_t seconds = 0;
  // A lifetime the server gave in the billions of years saturates the deadline.
  if (__builtin_sub_overflow(deadline.seconds, now.seconds, &seconds) || seconds > kLongestWait)
    return std::chrono::seconds(kLongestWait);
  return std::chrono::seconds(seconds) + std::chrono::nanoseconds(deadline.nanos - now.nanos);
}

// Whether `s` holds a space or a control character: an opener may read
// such an address as more than one argument, or hand a terminal sequence on.
bool holdsSpaceOrControl(std::string_view s) { return s.find(' ') != std::string_view::npos || text::hasControl(s); }

// Output for the person at the terminal; like the confirmation lines it is
// best effort, and a closed stream does not stop the sign-in.
void tell(platform::io::Writer& w, const std::string& line) {
  try {
    w.write(line);
  } catch (const platform::Error&) {}
}

}  // namespace

void Manager::openBrowser(const std::string& url) const {
  if (!startsWithFold(url, "https://") && !startsWithFold(url, "http://"))
    throw platform::Error("not opening " + text::quote(url) + ": not an http(s) URL");
  if (holdsSpaceOrControl(url))
    throw platform::Error("not opening " + text::quote(url) + ": it holds a space or a control character");
  Launch("xdg-open", {url}, platform::process::Wait::No);
}

namespace {

// A store that cannot be used would fail only after the user has approved
// in the browser, with the device code spent: it is asked first. Nothing
// stored, or a record that cannot be read, is what sign-in replaces. Gives
// the file that will hold the session unencrypted, "" for the keyring.
std::string readyStore(const platform::Context& ctx, Store& store, platform::io::Writer& err) {
  try {
    store.Load(ctx);
  } catch (const NotSignedIn&) {
  } catch (const InvalidSession&) {}
  store.PrepareSave(ctx);
  std::string plainFile = store.UnencryptedFile();
  if (!plainFile.empty())
    tell(err, "warning: the session will be stored unencrypted in " + text::terminalSafe(plainFile) +
                  " (TIDEWHARF_SESSION_FILE)\n");
  return plainFile;
}

// Shows where to approve the sign-in, and tries to open it in a browser.
void showCode(const Manager& m, const deviceAuthorization& device, platform::io::Writer& out,
              platform::io::Writer& err) {
  const std::string& address =
      device.VerificationURIComplete.empty() ? device.VerificationURI : device.VerificationURIComplete;
  // Both come from the server: shown so that they cannot steer the terminal.
  tell(out, "Open " + text::terminalSafe(address) + "\n");
  if (!device.UserCode.empty()) tell(out, "Enter code: " + text::terminalSafe(device.UserCode) + "\n");
  try {
    m.openBrowser(address);
  } catch (const platform::Error&) {
    tell(err, "Open the URL above to continue.\n");
  }
}

// Polls the token endpoint until the user has approved (or refused, or the
// code has expired); the status line on `err` is erased before it returns.
tokenResponse awaitApproval(const platform::Context& ctx, const Manager& m, const deviceAuthorization& device,
                            platform::io::Writer& err, const platform::terminal::Columns& errTerminal) {
  const Timestamp deadline = localTime(m.Now(), device.ExpiresIn);
  std::int64_t interval = std::clamp<std::int64_t>(device.Interval, kMinInterval.count(), kLongestWait);
  platform::terminal::StatusLine line(err, errTerminal);
  for (;;) {
    const std::chrono::nanoseconds left = timeLeft(localTime(m.Now()), deadline);
    if (left <= std::chrono::nanoseconds::zero())
      throw platform::Error("device authorization expired; run tidewharf auth login again");
    // A server may ask for an interval longer than the code lives: then
    // the code's end comes first, and no request follows it.
    const std::chrono::nanoseconds pause = std::min<std::chrono::nanoseconds>(std::chrono::seconds(interval), left);
    platform::terminal::waitShowing(ctx, pause, line, m.Wait, [&] {
      line.show("waiting for approval; the code expires in " +
                platform::text::duration(timeLeft(localTime(m.Now()), deadline)));
    });
    if (pause < std::chrono::seconds(interval)) continue;
    try {
      return m.postForm<tokenResponse>(ctx, m.Domain + "/oauth/token",
                                       {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                        {"device_code", device.DeviceCode},
                                        {"client_id", m.ClientID}});
    } catch (const OAuthError& e) {
      if (e.Code == "slow_down") {
        interval = std::min(interval + kSlowDownStep.count(), kLongestWait);
        continue;
      }
      if (e.Code == "authorization_pending") continue;
      // The server's words are the message; its code stands in when it gave none.
      if (e.Code == "access_denied" || e.Code == "expired_token")
        throw platform::Error(e.Description.empty() ? e.Code : e.Description);
      throw;
    }
  }
}

}  // namespace

void Manager::Login(const platform::Context& ctx, platform::io::Writer& out, platform::io::Writer& err,
                    const platform::terminal::Columns& errTerminal) {
  configured();
  const std::string plainFile = readyStore(ctx, *Store, err);
  const auto device = postForm<deviceAuthorization>(
      ctx, Domain + "/oauth/device/code", {{"client_id", ClientID}, {"scope", Scopes}, {"audience", Audience}});
  showCode(*this, device, out, err);
  const tokenResponse token = awaitApproval(ctx, *this, device, err, errTerminal);
  Store->Save(ctx, token.credentials(Now(), {Domain, ClientID, Audience}));
  tell(out, "Signed in to TideWharf. Credentials are stored in " +
                (plainFile.empty() ? std::string("the operating-system keychain") : text::terminalSafe(plainFile)) +
                ".\n");
}

}  // namespace oauth
