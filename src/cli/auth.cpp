// The `auth` command, and the signed-in client that joins the session
// (oauth) to the service client (api).

#include <memory>
#include <optional>

#include "cli/app.hpp"
#include "oauth/manager.hpp"
#include "oauth/traced_store.hpp"
#include "platform/text.hpp"

namespace cli {

namespace {

namespace ss = secret_service;

std::string_view waitingFor(ss::Dialog dialog) {
  switch (dialog) {
    case ss::Dialog::Unlock: return "waiting for the keyring's unlock dialog";
    case ss::Dialog::Access: return "waiting for the keyring's access dialog";
    case ss::Dialog::Store: return "waiting for the keyring's dialog to store the session";
    case ss::Dialog::Delete: return "waiting for the keyring's dialog to delete the session";
  }
  return "waiting for the keyring's dialog";
}

// At a terminal, the status line says which of the keyring's dialogs a
// command is waiting for (a window may open elsewhere, or behind); it is
// erased once the dialog is answered. Nothing for a pipe or a file.
ss::DialogWatch keyringDialogs(platform::io::Writer& err, const platform::terminal::Columns& terminal) {
  if (!terminal) return {};
  auto line = std::make_shared<std::optional<platform::terminal::StatusLine>>();
  return [line, &err, terminal](std::optional<ss::Dialog> dialog) {
    line->reset();
    if (dialog) line->emplace(err, terminal).show(waitingFor(*dialog));
  };
}

}  // namespace

oauth::Manager App::signIn() {
  std::shared_ptr<platform::trace::Sink> sink = trace();
  oauth::Manager m =
      oauth::Manager::New(Getenv, oauth::builtInSettings(), RuntimeRoot, keyringDialogs(Stderr, StderrTerminal), sink);
  if (Store) m.Store = sink ? std::make_shared<oauth::TracedStore>(Store, "the session store", sink) : Store;
  if (Launch) m.Launch = launcher();
  return m;
}

std::shared_ptr<api::Client> App::signedInClient(const platform::Context& ctx, config::Config cfg) {
  auto manager = std::make_shared<oauth::Manager>(signIn());
  cfg.Token = manager->AccessToken(ctx);
  std::shared_ptr<api::Client> client = api::Client::New(std::move(cfg), api::kExchangeLimit, trace());
  // Asked before every request, so a job wait that outlives the token keeps
  // working; Config.Token keeps the first token but is not sent.
  client->tokenSource = [manager](const platform::Context& requestCtx) { return manager->AccessToken(requestCtx); };
  return client;
}

void App::auth(const platform::Context& ctx, const Args& args) {
  if (args.size() != 1) throw platform::Error("usage: tidewharf auth login|status|logout");
  oauth::Manager manager = signIn();
  const std::string& word = args[0];
  if (word == "login") return manager.Login(ctx, Stdout, Stderr, StderrTerminal);
  if (word == "logout") {
    manager.Logout(ctx);
    try {
      Stdout.write("Signed out of TideWharf.\n");
    } catch (const platform::Error&) {
      // The session is gone either way; the confirmation is a courtesy.
    }
    return;
  }
  if (word == "status") {
    oauth::StatusReport report = manager.Status(ctx);
    // A session that is stored but cannot give a token is shown as not
    // signed in, and the command still fails with the reason.
    Stdout.write(json::write(json::Value(report.object), json::Indent::TwoSpaces) + "\n");
    if (report.error) std::rethrow_exception(report.error);
    return;
  }
  throw platform::Error("unknown auth command " + platform::text::quote(word));
}

}  // namespace cli
