// The signed-in session after sign-in: a valid access token on demand
// (renewed under the lock between processes), its status, signing out.

#include <optional>

#include "oauth/manager.hpp"
#include "oauth/wrap.hpp"
#include "platform/file_lock.hpp"
#include "platform/text.hpp"

namespace oauth {

namespace {

bool usable(const Credentials& c, std::chrono::system_clock::time_point now) {
  return !c.AccessToken.empty() && localTime(now, kRefreshMargin.count()) < c.ExpiresAt;
}

[[noreturn]] void expired() { throw platform::Error("OAuth session expired; run tidewharf auth login"); }

}  // namespace

std::string Manager::AccessToken(const platform::Context& ctx) {
  Credentials stored = Store->Load(ctx);
  if (usable(stored, Now())) return stored.AccessToken;
  if (stored.RefreshToken.empty()) expired();

  // Servers that rotate refresh tokens treat a spent one used again as
  // theft and revoke the whole grant, so two processes renewing at once
  // (an MCP server and a terminal command) would sign the user out. One
  // renews while the others wait; they then find the renewed session.
  // No lock when there is no run-time directory, or no safe lock file in
  // it: that costs only the protection, not the command.
  std::optional<platform::FileLock> lock = renewalLock(ctx);
  if (lock) {
    stored = Store->Load(ctx);
    if (usable(stored, Now())) return stored.AccessToken;
    if (stored.RefreshToken.empty()) expired();
  }
  return refresh(ctx, stored);
}

std::optional<platform::FileLock> Manager::renewalLock(const platform::Context& ctx) {
  if (LockPath.empty()) {
    if (Trace) Trace->line("session lock: none (no run-time directory to hold one)");
    return std::nullopt;
  }
  const auto start = std::chrono::steady_clock::now();
  try {
    std::optional<platform::FileLock> lock =
        wrapErrors("refresh OAuth session: ", [&] { return platform::FileLock::acquire(ctx, LockPath, LockLimit); });
    if (Trace)
      Trace->line("session lock " + LockPath + ": " + (lock ? "taken after " : "not used (not a safe place), after ") +
                  platform::trace::since(start));
    return lock;
  } catch (const std::exception& e) {
    if (Trace)
      Trace->line("session lock " + LockPath + ": failed: " + platform::messageOf(e) + " (" +
                  platform::trace::since(start) + ")");
    throw;
  }
}

std::string Manager::refresh(const platform::Context& ctx, const Credentials& stored) {
  // A rotated refresh token is spent by the request: a session that could
  // not be saved afterwards would be lost with it.
  Store->PrepareSave(ctx);
  const tokenResponse reply = wrapErrors("refresh OAuth session: ", [&] {
    return postForm<tokenResponse>(
        ctx, stored.Domain + "/oauth/token",
        {{"grant_type", "refresh_token"}, {"client_id", stored.ClientID}, {"refresh_token", stored.RefreshToken}});
  });
  // The renewed session stays bound to the server, client and audience it
  // was signed in with, whatever the environment says now.
  Credentials renewed = reply.credentials(Now(), {stored.Domain, stored.ClientID, stored.Audience});
  if (renewed.RefreshToken.empty()) renewed.RefreshToken = stored.RefreshToken;
  Store->Save(ctx, renewed);
  return renewed.AccessToken;
}

StatusReport Manager::Status(const platform::Context& ctx) {
  Credentials c = Store->Load(ctx);
  StatusReport report;
  try {
    AccessToken(ctx);
  } catch (const platform::Cancelled&) {
    throw;  // nothing is shown of a status the user stopped
  } catch (const std::exception&) {
    report.error = std::current_exception();
  }
  if (!report.error) {
    // Show the session as it is now, renewed or not.
    try {
      c = Store->Load(ctx);
    } catch (const platform::Cancelled&) {
      throw;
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
