#pragma once
// Signing in with the OAuth 2.0 device authorization grant, and the
// signed-in session afterwards: a fresh access token on demand, its status,
// and signing out. The authorization server offers /oauth/device/code and
// /oauth/token under one base URL. This unit knows nothing of the service
// client; the front end hands AccessToken to it as its token source.

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"
#include "json/json.hpp"
#include "oauth/credentials.hpp"
#include "platform/context.hpp"
#include "platform/file_lock.hpp"
#include "platform/io.hpp"
#include "platform/process.hpp"
#include "platform/terminal.hpp"
#include "platform/trace.hpp"
#include "platform/user_runtime.hpp"
#include "secret_service/secret_service.hpp"

namespace oauth {

// Maps an environment variable's name to its value; unset and empty are the same.
using Lookup = std::function<std::string(std::string_view)>;

inline constexpr std::string_view kScopes =
    "openid profile email offline_access workflow:run workflow:read persona:run research:run";
inline constexpr std::chrono::seconds kExchangeLimit{30};  // per exchange with the server
inline constexpr std::size_t kReplyLimit = 1u << 20;       // bytes of a reply read
inline constexpr std::chrono::seconds kRefreshMargin{60};  // a token closer to expiry is renewed

// The build's defaults: the CMake cache variables TIDEWHARF_AUTH0_DOMAIN,
// TIDEWHARF_AUTH0_CLIENT_ID and TIDEWHARF_AUTH0_AUDIENCE, empty unless set.
Settings builtInSettings();

// An error reply of the authorization server. Its message is "CODE: DESCRIPTION",
// or CODE alone when there is no description; with `shownCode`, the message
// shows that in place of the code (the code with secrets redacted), while
// Code stays as the server sent it, for callers to act on.
class OAuthError : public platform::Error {
 public:
  OAuthError(std::string code, std::string description, int status);
  OAuthError(std::string code, std::string description, int status, std::string_view shownCode);
  std::string Code;         // member "error", or http_NNN for a reply without one
  std::string Description;  // member "error_description", or the trimmed body
  int Status;               // the reply's HTTP status
};

// Form fields by name; sent sorted by name.
using Form = std::map<std::string, std::string>;

// What `auth status` shows, and AccessToken's failure when there was one.
struct StatusReport {
  json::Object object;  // audience, expires_at, issuer, refresh_available, scope, signed_in
  std::exception_ptr error;
};

struct Manager {
  std::string Domain;  // "https://..." without trailing "/", or "" when not configured
  std::string ClientID;
  std::string Audience;
  std::string Scopes;
  std::shared_ptr<http::Client> HTTP;
  std::shared_ptr<oauth::Store> Store;
  std::function<std::chrono::system_clock::time_point()> Now;
  // Seams for tests: the polling wait (it throws Cancelled when the context
  // ends first), starting the browser opener without waiting for it (it
  // throws when the program cannot be started), the file whose lock keeps
  // two processes from renewing the session at once ("": no lock), and how
  // long a renewal waits for a lock that another process holds.
  std::function<void(const platform::Context&, std::chrono::nanoseconds)> Wait;
  platform::process::Launcher Launch;
  std::string LockPath;
  std::chrono::milliseconds LockLimit = kExchangeLimit;
  // Where each exchange with the authorization server, each operation of
  // the store and the renewal lock are told; null: nowhere.
  std::shared_ptr<platform::trace::Sink> Trace;

  // Settings from TIDEWHARF_AUTH0_DOMAIN, TIDEWHARF_AUTH0_CLIENT_ID and
  // TIDEWHARF_AUTH0_AUDIENCE, each trimmed, a blank one giving way to the
  // default. Domain then loses every trailing "/" and gains "https://" in
  // front unless it begins with exactly that. The HTTP client trusts
  // SSL_CERT_FILE / SSL_CERT_DIR when set; the opener is looked up in PATH.
  // With TIDEWHARF_SESSION_FILE set (not blank), the store is that file
  // (FileStore; HOME is read for a leading "~/") and the lock file is
  // beside it, the file's name with ".lock" added; nothing of the
  // desktop's is looked for. Otherwise the store is the desktop's secret
  // store on the session bus found from DBUS_SESSION_BUS_ADDRESS,
  // XDG_RUNTIME_DIR and `runtimeRoot`, and the user's run-time directory
  // ($XDG_RUNTIME_DIR, else the directory of the effective user under
  // `runtimeRoot`, see user_runtime) holds the lock file; without one
  // there is no lock. `keyringDialogs` is told when the desktop's secret
  // store makes a command wait for one of its dialogs. With `trace`, the
  // HTTP client and the store tell it what they do. Never fails.
  static Manager New(const Lookup& getenv, const Settings& defaults = builtInSettings(),
                     std::string runtimeRoot = std::string(platform::user_runtime::kRoot),
                     secret_service::DialogWatch keyringDialogs = {},
                     std::shared_ptr<platform::trace::Sink> trace = {});

  // Error naming the three variables when Domain, ClientID or Audience is empty.
  void configured() const;

  // Signs in: reads the store once and asks it to prepare a save (a store
  // that cannot be used ends the sign-in with its error before anything
  // is sent; nothing stored, or a record that cannot be read, is fine),
  // warns on `err` when the store keeps the session unencrypted, asks for
  // a device code, shows the verification address (and the user code) on
  // `out`, tries to open the address in a browser (a hint on `err` when it
  // cannot), polls the token endpoint until the user has approved, stores
  // the session and says where (the keychain, or the unencrypted file).
  // Nothing is stored unless it succeeds. No wait goes past the device
  // code's lifetime, whatever interval the server asks for. When
  // `errTerminal` is set (`err` is a terminal), a status line there shows
  // the time left while polling, erased before anything else is written.
  void Login(const platform::Context& ctx, platform::io::Writer& out, platform::io::Writer& err,
             const platform::terminal::Columns& errTerminal = {});

  // A valid access token: the stored one while more than 60 seconds of it
  // are left, else a renewed one (stored before it is given out). Renewal
  // goes to the stored Domain with the stored ClientID, whatever this
  // manager's settings say, and only once the store has prepared the save
  // (a refresh token spent on a session that cannot be kept would sign the
  // user out). Concurrent renewals by several processes of the same user
  // are serialised by the lock file, and a process that finds the session
  // renewed meanwhile uses that without a request. A lock held by another
  // process for longer than LockLimit fails the renewal ("refresh OAuth
  // session: lock PATH: still held by another process after 30s").
  std::string AccessToken(const platform::Context& ctx);

  // The stored session as `auth status` shows it, after AccessToken has had
  // its chance to renew it; AccessToken's failure goes into the report.
  // Throws when nothing could be loaded, and Cancelled when the context
  // ends meanwhile (then there is nothing to show).
  StatusReport Status(const platform::Context& ctx);

  // Removes the stored session (nothing is sent to the server).
  void Logout(const platform::Context& ctx);

  // Starts xdg-open on `url` without waiting. Throws when `url` is not an
  // http(s) URL or holds a control character or a space (the server chose
  // it), or when the opener cannot be started.
  void openBrowser(const std::string& url) const;

  // POSTs `form` to `url` (https only, redirects not followed, 1 MiB of
  // reply read) and decodes a 2xx reply with Reply::decode ("invalid OAuth
  // response: %s" when that fails). Any other status throws OAuthError,
  // whose Description and message have every occurrence of the form's
  // device_code and refresh_token replaced by "[redacted]" (a proxy may
  // answer with the request it refused): as sent, as they are, or with any
  // bytes percent-encoded in either case (a blank also as "+"). Its Code
  // stays as the server sent it.
  template <typename Reply>
  Reply postForm(const platform::Context& ctx, const std::string& url, const Form& form) const {
    std::string body = exchange(ctx, url, form);
    try {
      return Reply::decode(body);
    } catch (const platform::Error& e) {
      throw platform::Error(std::string("invalid OAuth response: ") + e.what());
    }
  }

 private:
  std::string exchange(const platform::Context& ctx, const std::string& url, const Form& form) const;
  std::string refresh(const platform::Context& ctx, const Credentials& stored);
  // The lock between processes that renew the session, when there is a
  // safe one (see AccessToken).
  std::optional<platform::FileLock> renewalLock(const platform::Context& ctx);
};

}  // namespace oauth
