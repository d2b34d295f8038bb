// The manager's settings, and the one exchange with the authorization
// server that sign-in and renewal both go through.

#include "oauth/manager.hpp"

#include <algorithm>
#include <vector>

#include "oauth/file_store.hpp"
#include "oauth/keyring_store.hpp"
#include "oauth/reply_fields.hpp"
#include "oauth/traced_store.hpp"
#include "platform/text.hpp"

namespace oauth {

namespace text = platform::text;

namespace {

// The form fields whose values must never be shown: a proxy or firewall
// may answer with the request it refused, and its text becomes the error.
constexpr std::string_view kSecretFields[] = {"device_code", "refresh_token"};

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

// `s` with every spelling of a secret value of `form` replaced by
// "[redacted]", in one pass (a replacement is never searched again): as it
// is, as it went out, or with any of its bytes percent-encoded in either
// case and a blank as "+", since whatever echoes the request may decode it
// or encode it again its own way.
std::string redacted(std::string_view s, const Form& form) {
  std::vector<std::string_view> secrets;
  for (std::string_view field : kSecretFields) {
    auto it = form.find(std::string(field));
    if (it != form.end() && !it->second.empty()) secrets.push_back(it->second);
  }
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    // The longest spelling, so that a secret is not cut by one that begins it.
    std::size_t longest = 0;
    for (std::string_view secret : secrets)
      longest = std::max(longest, text::encodedPrefix(s.substr(i), secret, text::Plus::Blank));
    if (longest == 0) {
      out += s[i++];
    } else {
      out += "[redacted]";
      i += longest;
    }
  }
  return out;
}

}  // namespace

Settings builtInSettings() {
  return {TIDEWHARF_AUTH0_DOMAIN_DEFAULT, TIDEWHARF_AUTH0_CLIENT_ID_DEFAULT, TIDEWHARF_AUTH0_AUDIENCE_DEFAULT};
}

OAuthError::OAuthError(std::string code, std::string description, int status)
    : OAuthError(code, std::move(description), status, code) {}

OAuthError::OAuthError(std::string code, std::string description, int status, std::string_view shownCode)
    : platform::Error(description.empty() ? std::string(shownCode) : std::string(shownCode) + ": " + description),
      Code(std::move(code)),
      Description(std::move(description)),
      Status(status) {}

Manager Manager::New(const Lookup& getenv, const Settings& defaults, std::string runtimeRoot,
                     secret_service::DialogWatch keyringDialogs, std::shared_ptr<platform::trace::Sink> trace) {
  Manager m;
  m.Domain = setting(getenv, "TIDEWHARF_AUTH0_DOMAIN", defaults.Domain);
  while (!m.Domain.empty() && m.Domain.back() == '/') m.Domain.pop_back();
  if (!m.Domain.empty() && !m.Domain.starts_with("https://")) m.Domain = "https://" + m.Domain;
  m.ClientID = setting(getenv, "TIDEWHARF_AUTH0_CLIENT_ID", defaults.ClientID);
  m.Audience = setting(getenv, "TIDEWHARF_AUTH0_AUDIENCE", defaults.Audience);
  m.Scopes = std::string(kScopes);
  m.HTTP = std::make_shared<http::Client>(http::Options{
      .timeout = kExchangeLimit,
      .caFile = unlessBlank(getenv("SSL_CERT_FILE")),
      .caDir = unlessBlank(getenv("SSL_CERT_DIR")),
      .trace = trace,
  });
  if (const std::string file = getenv("TIDEWHARF_SESSION_FILE"); !text::isBlank(file)) {
    auto store = std::make_shared<FileStore>(file, file.starts_with("~/") ? getenv("HOME") : std::string());
    // Beside the session, since machines without a secret store often
    // have no run-time directory either.
    if (!store->path().empty()) m.LockPath = store->path() + ".lock";
    m.Store = std::move(store);
  } else {
    const platform::user_runtime::Places places{
        .busAddress = getenv("DBUS_SESSION_BUS_ADDRESS"),
        .runtimeDir = getenv("XDG_RUNTIME_DIR"),
        .root = std::move(runtimeRoot),
    };
    m.Store = std::make_shared<KeyringStore>(places, secret_service::Options{.dialogs = std::move(keyringDialogs)});
    if (std::string dir = platform::user_runtime::directory(places); !dir.empty())
      m.LockPath = dir + "/tidewharf-oauth.lock";
  }
  if (trace) {
    const std::string file = m.Store->UnencryptedFile();
    m.Store = std::make_shared<TracedStore>(m.Store, file.empty() ? "the secret store" : file, trace);
  }
  m.Trace = std::move(trace);
  m.Now = [] { return std::chrono::system_clock::now(); };
  m.Wait = platform::sleepFor;
  m.Launch = [path = getenv("PATH")](const std::string& program, const std::vector<std::string>& args,
                                     platform::process::Wait wait) {
    platform::process::start(program, args, path, wait);
  };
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
    throw platform::Error("refusing to send an OAuth form to " + text::quote(http::redactURL(url)) +
                          ": not an https URL");
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  req.body = encodeForm(form);
  req.maxBody = kReplyLimit;
  req.followRedirects = false;
  const auto start = std::chrono::steady_clock::now();
  const std::string name = !form.contains("grant_type")               ? "device code request"
                           : form.at("grant_type") == "refresh_token" ? "refresh"
                                                                      : "token request";
  auto tell = [&](const std::string& outcome) {
    if (Trace) Trace->line("oauth " + name + ": " + outcome + " (" + platform::trace::since(start) + ")");
  };
  if (Trace)
    for (std::string_view field : kSecretFields)
      if (auto it = form.find(std::string(field)); it != form.end()) Trace->secret(it->second);
  http::Response resp;
  try {
    resp = HTTP->send(ctx, req);
  } catch (const std::exception& e) {
    tell("failed: " + platform::messageOf(e));
    throw;
  }
  if (resp.status >= 200 && resp.status <= 299) {
    tell("ok, HTTP " + std::to_string(resp.status));
    return std::move(resp.body);
  }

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
  // Sign-in dispatches on the code as the server sent it; whatever is
  // shown of the reply may echo the request.
  std::string shownCode = redacted(code, form);
  tell(shownCode + ", HTTP " + std::to_string(status));
  throw OAuthError(std::move(code), redacted(description, form), status, shownCode);
}

}  // namespace oauth
