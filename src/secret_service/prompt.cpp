// Locks and the dialogs that lift them: what is locked, the prompt that
// asks a person, and every way that wait can end.

#include <algorithm>
#include <chrono>

#include "secret_service/connection.hpp"

namespace secret_service {

namespace {

constexpr const char* kBus = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

// The words of the messages about a dialog: what was locked, then the
// prompt.
struct Wording {
  const char* locked;
  const char* prompt;
};

Wording wording(Dialog dialog) {
  switch (dialog) {
    case Dialog::Unlock: return {"the collection is locked and ", "its unlock prompt"};
    case Dialog::Access: return {"the item is locked and ", "its access prompt"};
    case Dialog::Store: return {"", "the keyring prompt to store the secret"};
    case Dialog::Delete: return {"", "the keyring prompt to delete the secret"};
  }
  return {"", "the keyring prompt"};
}

// "5 minutes", "1 minute", "90 seconds": a limit as a person reads it.
std::string spell(std::chrono::milliseconds limit) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
  if (seconds % 60 == 0 && seconds > 0) return std::to_string(seconds / 60) + (seconds == 60 ? " minute" : " minutes");
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

PromptFailed dismissed(Dialog dialog) {
  const Wording w = wording(dialog);
  return PromptFailed(std::string(w.locked) + w.prompt + " was dismissed");
}

PromptFailed unanswered(Dialog dialog, std::chrono::milliseconds limit) {
  const Wording w = wording(dialog);
  return PromptFailed(std::string(w.locked) + w.prompt + " went unanswered for " + spell(limit));
}

PromptFailed left(Dialog dialog) {
  const Wording w = wording(dialog);
  return PromptFailed(std::string(w.locked) + "the Secret Service left the bus before " + w.prompt + " was answered");
}

bool lockedIn(const dbus::Message& m) {
  dbus::Reader r(m, "v", "ask whether the collection is locked");
  r.variant("b");
  return r.boolean();
}

// Tells the watch that a person is asked while it lives.
class Asking {
 public:
  Asking(const DialogWatch& watch, Dialog dialog) : watch_(watch) {
    if (watch_) watch_(dialog);
  }
  ~Asking() {
    try {
      if (watch_) watch_(std::nullopt);
    } catch (...) {
      // A courtesy to the person; the wait's own outcome is what counts.
    }
  }
  Asking(const Asking&) = delete;
  Asking& operator=(const Asking&) = delete;

 private:
  const DialogWatch& watch_;
};

}  // namespace

std::vector<Connection::Pending> Connection::askLocks(const platform::Context& ctx) {
  std::vector<Pending> locks;
  for (const std::string& c : collections(ctx)) locks.push_back(lockedProperty(c));
  return locks;
}

void Connection::unlockBeforeSearch(const platform::Context& ctx, std::vector<Pending> locks) {
  // With every collection locked, KeePassXC ("unlock before search", on by
  // default) answers a search only once a person has unlocked a database
  // in a dialog of its own, which no reply limit fits. Asked through the
  // prompt instead, the person gets the time a dialog is given, and the
  // wait is told about and ends as prompts end; the search it holds back
  // is answered meanwhile.
  bool allLocked = !locks.empty();
  for (Pending& lock : locks) {
    try {
      allLocked = lockedIn(lock.await(ctx)) && allLocked;
    } catch (const platform::Cancelled&) {
      throw;
    } catch (const platform::Error&) {
      allLocked = false;
      collections_.clear();  // one is gone: listed again next time
      collection_.clear();
    }
  }
  if (allLocked) unlockCollection(ctx, collection(ctx));
}

bool Connection::isLocked(const platform::Context& ctx, const std::string& collection) {
  return lockedIn(lockedProperty(collection).await(ctx));
}

Connection::Found Connection::unhide(const platform::Context& ctx, std::string_view service, std::string_view account) {
  const std::string target = collection(ctx);
  if (!isLocked(ctx, target)) return {};
  unlockCollection(ctx, target);
  return search(ctx, service, account);
}

void Connection::unlockCollection(const platform::Context& ctx, const std::string& collection) {
  dbus::Call c{.signature = "ao"};
  const auto paths = c.body.beginArray(4);
  c.body.objectPath(collection);
  c.body.endArray(paths);
  const dbus::Message m = call("unlock the collection", kServicePath, kServiceIface, "Unlock", std::move(c)).await(ctx);
  dbus::Reader r(m, "aoo", "unlock the collection");
  r.objectPaths();
  prompt(ctx, r.objectPath(), m.header.sender, Dialog::Unlock);
}

void Connection::unlockItems(const platform::Context& ctx, const std::vector<std::string>& items) {
  // Which dialog the service will show decides what the person is told
  // and what a failure says: a locked collection asks for its password,
  // an open one whether this program may use the item. Asked beside the
  // unlock, whose answer comes after these.
  std::vector<std::string> collections;
  for (const std::string& item : items) {
    std::string parent = item.substr(0, item.rfind('/'));
    if (std::find(collections.begin(), collections.end(), parent) == collections.end())
      collections.push_back(std::move(parent));
  }
  std::vector<Pending> states;
  for (const std::string& c : collections) states.push_back(lockedProperty(c));
  dbus::Call c{.signature = "ao"};
  const auto paths = c.body.beginArray(4);
  for (const std::string& item : items) c.body.objectPath(item);
  c.body.endArray(paths);
  Pending unlocking = call("unlock the item", kServicePath, kServiceIface, "Unlock", std::move(c));
  bool collectionLocked = false;
  for (Pending& state : states) {
    try {
      collectionLocked = lockedIn(state.await(ctx)) || collectionLocked;
    } catch (const platform::Cancelled&) {
      throw;
    } catch (const platform::Error&) {
      collectionLocked = true;  // the service's word on the unlock is what counts
    }
  }
  const dbus::Message m = unlocking.await(ctx);
  dbus::Reader r(m, "aoo", "unlock the item");
  r.objectPaths();
  prompt(ctx, r.objectPath(), m.header.sender, collectionLocked ? Dialog::Unlock : Dialog::Access);
}

void Connection::prompt(const platform::Context& ctx, const std::string& path, const std::string& owner,
                        Dialog dialog) {
  if (path == "/") return;
  // Both watched before the prompt is shown, so that neither a quick
  // answer nor the service leaving at once is missed. The answer is taken
  // from the service's own connection only; its unique name is never
  // given to another, so any change of that name's owner means it left.
  const dbus::Match matches[] = {
      {.sender = owner, .path = path, .interface = kPromptIface, .member = "Completed"},
      {.sender = kBus, .path = kBusPath, .interface = kBus, .member = "NameOwnerChanged", .arg0 = owner},
  };
  struct Watching {
    dbus::Connection& bus;
    std::vector<const dbus::Match*> watched{};
    ~Watching() {
      for (const dbus::Match* m : watched) bus.unwatch(*m);
    }
  } watching{bus_};
  std::vector<Pending> added;
  for (const dbus::Match& m : matches) {
    added.emplace_back(bus_, bus_.watch(m), "watch the keyring prompt");
    watching.watched.push_back(&m);
  }
  dbus::Call has{.signature = "s"};
  has.body.string(owner);
  Pending present = send("watch the keyring prompt", kBus, kBusPath, kBus, "NameHasOwner", std::move(has));
  dbus::Call show{.signature = "s"};
  show.body.string("");  // no parent window
  Pending shown = send("show the keyring prompt", owner, path, kPromptIface, "Prompt", std::move(show));
  try {
    for (Pending& a : added) a.await(ctx);
    const dbus::Message there = present.await(ctx);
    if (!dbus::Reader(there, "b", "watch the keyring prompt").boolean()) {
      forgetService();
      throw left(dialog);
    }
    try {
      shown.await(ctx);
    } catch (const Gone&) {
      forgetService();
      throw left(dialog);
    }
    Asking asking(options_.dialogs, dialog);
    const std::optional<dbus::Message> answer =
        bus_.nextSignal(ctx, matches, std::chrono::steady_clock::now() + options_.promptLimit);
    if (!answer) {
      dismiss(ctx, path, owner);
      throw unanswered(dialog, options_.promptLimit);
    }
    if (answer->header.member != "Completed") {
      forgetService();
      throw left(dialog);
    }
    // (b dismissed, v result); anything else counts as dismissed.
    bool wasDismissed = true;
    if (answer->header.signature.starts_with('b'))
      wasDismissed = dbus::Reader(*answer, answer->header.signature, "the keyring prompt's answer").boolean();
    if (wasDismissed) throw dismissed(dialog);
  } catch (const platform::Cancelled&) {
    dismiss(ctx, path, owner);
    throw;
  }
}

void Connection::dismiss(const platform::Context& ctx, const std::string& path, const std::string& owner) {
  // The dialog would stay on the screen for nobody. A cancelled `ctx`
  // still lets one write go out without waiting.
  try {
    bus_.send(dbus::Call{
        .destination = owner, .path = path, .interface = kPromptIface, .member = "Dismiss", .noReply = true});
    bus_.flush(ctx);
  } catch (const platform::Error&) {
    // What ended the wait is the news; a connection that fails now changes nothing.
  }
}

void Connection::forgetService() {
  collections_.clear();
  collection_.clear();
  session_.clear();
  last_ = {};
}

}  // namespace secret_service
