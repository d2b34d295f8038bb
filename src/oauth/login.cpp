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

std::string setting(const Lookup& getenv, std::string_view name, std::string_view fallback) {
  std::string v(text::trimSpace(getenv(name)));
  return v.empty() ? std::string(text::trimSpace(fallback)) : v;
}

std::string unlessBlank(std::string v) { return text::isBlank(v) ? std::string() : v; }

std::string encodeForm(const Form& form) {
  std::string out;
  for (const auto& [name, value] : form) {  // std::map: ascending byte order of the names
    if (!out.empty()) out += '&';
    out += text::queryEscape(name);
    out += '=';
    out += text::queryEscape(value);
  }
  return out;
}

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

// Output for the person at the terminal; like the confirmation lines it is
// best effort, and a closed stream does not stop the sign-in.
void tell(platform::io::Writer& w, const std::string& line) {
  try {
    w.write(line);
  } catch (const platform::Error&) {}
}

}  // namespace

Settings builtInSettings() {
  return {TIDEWHARF_AUTH0_DOMAIN_DEFAULT, TIDEWHARF_AUTH0_CLIENT_ID_DEFAULT, TIDEWHARF_AUTH0_AUDIENCE_DEFAULT};
}

OAuthError::OAuthError(std::string code, std::string description, int status)
    : platform::Error(description.empty() ? code : code + ": " + description),
      Code(std::move(code)),
      Description(std::move(description)),
      Status(status) {}

Manager Manager::New(const Lookup& getenv, const Settings& defaults) {
  Manager m;
  m.Domain = setting(getenv, "TIDEWHARF_AUTH0_DOMAIN", defaults.Domain);
  while (!m.Domain.empty() && m.Domain.back() == '/') m.Domain.pop_back();
  if (!m.Domain.empty() && !m.Domain.starts_with("https://")) m.Domain = "https://" + m.Domain;
  m.ClientID = setting(getenv, "TIDEWHARF_AUTH0_CLIENT_ID", defaults.ClientID);
  m.Audience = setting(getenv, "TIDEWHARF_AUTH0_AUDIENCE", defaults.Audience);
  m.Scopes = std::string(kScopes);
  m.HTTP = std::make_shared<platform::http::Client>(platform::http::Options{
      .timeout = kExchangeLimit,
      .caFile = unlessBlank(getenv("SSL_CERT_FILE")),
      .caDir = unlessBlank(getenv("SSL_CERT_DIR")),
  });
  m.Store = std::make_shared<KeyringStore>();
  m.Now = [] { return std::chrono::system_clock::now(); };
  m.Wait = platform::sleepFor;
  m.Launch = [path = getenv("PATH")](const std::string& program, const std::vector<std::string>& args,
                                     platform::process::Wait wait) {
    platform::process::start(program, args, path, wait);
  };
  if (std::string dir = getenv("XDG_RUNTIME_DIR"); !text::isBlank(dir)) m.LockPath = dir + "/tidewharf-oauth.lock";
  return m;
}

void Manager::configured() const {
  if (Domain.empty() || ClientID.empty() || Audience.empty())
    throw platform::Error(
        "TideWharf OAuth is not configured in this build; set TIDEWHARF_AUTH0_DOMAIN, TIDEWHARF_AUTH0_CLIENT_ID, and "
        "TIDEWHARF_AUTH0_AUDIENCE");
}

std::string Manager::exchange(const platform::Context& ctx, const std::string& url, const Form& form) const {
  // The form carries device codes and refresh tokens: it goes to the
  // authorization server over TLS and nowhere else.
  if (!url.starts_with("https://"))
    throw platform::Error("refusing to send an OAuth form to " + text::quote(platform::http::redactURL(url)) +
                          ": not an https URL");
  platform::http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  req.body = encodeForm(form);
  req.maxBody = kReplyLimit;
  req.followRedirects = false;
  platform::http::Response resp = HTTP->send(ctx, req);
  if (resp.status >= 200 && resp.status <= 299) return std::move(resp.body);

  const int status = static_cast<int>(resp.status);
  std::string code, description;
  try {
    ReplyFields f(resp.body);
    code = f.text("error");
    description = f.text("error_description");
  } catch (const platform::Error&) {
    code.clear();
  }
  if (code.empty()) {
    code = "http_" + std::to_string(status);
    description = std::string(text::trimSpace(resp.body));
  }
  throw OAuthError(std::move(code), std::move(description), status);
}

void Manager::openBrowser(const std::string& url) const {
  if (!startsWithFold(url, "https://") && !startsWithFold(url, "http://"))
    throw platform::Error("not opening " + text::quote(url) + ": not an http(s) URL");
  Launch("xdg-open", {url}, platform::process::Wait::No);
}

void Manager::Login(const platform::Context& ctx, platform::io::Writer& out, platform::io::Writer& err,
                    const platform::terminal::Columns& errTerminal) {
  configured();
  const auto device = postForm<deviceAuthorization>(
      ctx, Domain + "/oauth/device/code", {{"client_id", ClientID}, {"scope", Scopes}, {"audience", Audience}});

  const std::string& address =
      device.VerificationURIComplete.empty() ? device.VerificationURI : device.VerificationURIComplete;
  // Both come from the server: shown so that they cannot steer the terminal.
  tell(out, "Open " + text::terminalSafe(address) + "\n");
  if (!device.UserCode.empty()) tell(out, "Enter code: " + text::terminalSafe(device.UserCode) + "\n");
  try {
    openBrowser(address);
  } catch (const platform::Error&) {
    tell(err, "Open the URL above to continue.\n");
  }

  const Timestamp deadline = localTime(Now(), device.ExpiresIn);
  std::int64_t interval = std::clamp<std::int64_t>(device.Interval, kMinInterval.count(), kLongestWait);
  platform::terminal::StatusLine line(err, errTerminal);
  for (;;) {
    const std::chrono::nanoseconds left = timeLeft(localTime(Now()), deadline);
    if (left <= std::chrono::nanoseconds::zero())
      throw platform::Error("device authorization expired; run tidewharf auth login again");
    // A server may ask for an interval longer than the code lives: then
    // the code's end comes first, and no request follows it.
    const std::chrono::nanoseconds pause = std::min<std::chrono::nanoseconds>(std::chrono::seconds(interval), left);
    platform::terminal::waitShowing(ctx, pause, line, Wait, [&] {
      line.show("waiting for approval; the code expires in " +
                platform::terminal::duration(timeLeft(localTime(Now()), deadline)));
    });
    if (pause < std::chrono::seconds(interval)) continue;
    tokenResponse token;
    try {
      token = postForm<tokenResponse>(ctx, Domain + "/oauth/token",
                                      {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                       {"device_code", device.DeviceCode},
                                       {"client_id", ClientID}});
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
    line.erase();
    Store->Save(ctx, token.credentials(*this));
    tell(out, "Signed in to TideWharf. Credentials are stored in the operating-system keychain.\n");
    return;
  }
}

}  // namespace oauth
