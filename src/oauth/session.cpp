#include <memory>

#include "oauth/manager.hpp"
#include "platform/file_lock.hpp"
#include "platform/text.hpp"

namespace oauth {

namespace json = platform::json;

namespace {

bool usable(const Credentials& c, std::chrono::system_clock::time_point now) {
  return !c.AccessToken.empty() && localTime(now, kRefreshMargin.count()) < c.ExpiresAt;
}

[[noreturn]] void expired() { throw platform::Error("OAuth session expired; run tidewharf auth login"); }

// The lock that serialises renewals, or none when there is no place for
// it. A lock file that cannot be opened (a stale runtime directory) costs
// only the protection, not the command.
std::unique_ptr<platform::FileLock> renewalLock(const platform::Context& ctx, const std::string& path) {
  if (path.empty()) return nullptr;
  try {
    return std::make_unique<platform::FileLock>(ctx, path);
  } catch (const platform::Cancelled&) {
    throw;
  } catch (const platform::Error&) {
    return nullptr;
  }
}

}  // namespace

Credentials tokenResponse::credentials(const Manager& m) const {
  Credentials c;
  c.AccessToken = AccessToken;
  c.RefreshToken = RefreshToken;
  c.TokenType = TokenType;
  c.Scope = Scope;
  c.ExpiresAt = localTime(m.Now(), ExpiresIn);
  c.Domain = m.Domain;
  c.ClientID = m.ClientID;
  c.Audience = m.Audience;
  return c;
}

std::string Manager::AccessToken(const platform::Context& ctx) {
  Credentials stored = Store->Load(ctx);
  if (usable(stored, Now())) return stored.AccessToken;
  if (stored.RefreshToken.empty()) expired();

  // Servers that rotate refresh tokens treat a spent one used again as
  // theft and revoke the whole grant, so two processes renewing at once
  // (an MCP server and a terminal command) would sign the user out. One
  // renews while the others wait; they then find the renewed session.
  std::unique_ptr<platform::FileLock> lock = renewalLock(ctx, LockPath);
  if (lock) {
    stored = Store->Load(ctx);
    if (usable(stored, Now())) return stored.AccessToken;
    if (stored.RefreshToken.empty()) expired();
  }
  return refresh(ctx, stored);
}

std::string Manager::refresh(const platform::Context& ctx, const Credentials& stored) {
  tokenResponse reply;
  try {
    reply = postForm<tokenResponse>(
        ctx, stored.Domain + "/oauth/token",
        {{"grant_type", "refresh_token"}, {"client_id", stored.ClientID}, {"refresh_token", stored.RefreshToken}});
  } catch (const platform::Error& e) {
    throw platform::Error(std::string("refresh OAuth session: ") + e.what());
  }
  // The renewed session stays bound to the server, client and audience it
  // was signed in with, whatever the environment says now.
  Manager issuer;
  issuer.Domain = stored.Domain;
  issuer.ClientID = stored.ClientID;
  issuer.Audience = stored.Audience;
  issuer.Now = Now;
  Credentials renewed = reply.credentials(issuer);
  if (renewed.RefreshToken.empty()) renewed.RefreshToken = stored.RefreshToken;
  Store->Save(ctx, renewed);
  return renewed.AccessToken;
}

StatusReport Manager::Status(const platform::Context& ctx) {
  Credentials c = Store->Load(ctx);
  StatusReport report;
  try {
    AccessToken(ctx);
  } catch (const std::exception&) {
    report.error = std::current_exception();
  }
  if (!report.error) {
    // Show the session as it is now, renewed or not.
    try {
      c = Store->Load(ctx);
    } catch (const platform::Error&) {
      c = Credentials{};
    }
  }
  json::Array scope;
  for (std::string_view word : platform::text::fields(c.Scope)) scope.emplace_back(word);
  report.object = json::Object{
      {"signed_in", !report.error},
      {"issuer", c.Domain},
      {"audience", c.Audience},
      {"scope", std::move(scope)},
      {"expires_at", formatRFC3339(c.ExpiresAt)},
      {"refresh_available", !c.RefreshToken.empty()},
  };
  return report;
}

void Manager::Logout(const platform::Context& ctx) { Store->Delete(ctx); }

}  // namespace oauth
