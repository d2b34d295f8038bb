#include "platform/secret_service.hpp"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/fd.hpp"
#include "platform/io.hpp"
#include "platform/sd_bus_api.hpp"

namespace platform::secret_service {

namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionIface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemIface = "org.freedesktop.Secret.Item";
constexpr const char* kPromptIface = "org.freedesktop.Secret.Prompt";
constexpr std::string_view kLoginCollection = "/org/freedesktop/secrets/collection/login";
constexpr const char* kContentType = "text/plain; charset=utf8";

const sdbus::Api& sd() { return sdbus::api(); }

struct BusUnref {
  void operator()(sd_bus* b) const { sd().flush_close_unref(b); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd().message_unref(m); }
};
struct SlotUnref {
  void operator()(sd_bus_slot* s) const { sd().slot_unref(s); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

// The error part of a failed call, freed on every way out.
struct CallError {
  sd_bus_error e{};  // SD_BUS_ERROR_NULL: no name, no message, nothing to free
  CallError() = default;
  CallError(const CallError&) = delete;
  CallError& operator=(const CallError&) = delete;
  ~CallError() { sd().error_free(&e); }
};

std::string errnoText(int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

// Throws for a negative sd-bus return code.
void check(int r, std::string_view what) {
  if (r < 0) throw Error(std::string(what) + ": " + errnoText(-r));
}

[[noreturn]] void failCall(std::string_view what, int r, const sd_bus_error& e) {
  if (sd().error_has_name(&e, SD_BUS_ERROR_SERVICE_UNKNOWN) || sd().error_has_name(&e, SD_BUS_ERROR_NAME_HAS_NO_OWNER))
    throw Error("no Secret Service on the D-Bus session bus (nothing provides org.freedesktop.secrets)");
  if (sd().error_has_name(&e, "org.freedesktop.Secret.Error.IsLocked"))
    throw Error(std::string(what) + ": the collection is locked");
  if (sd().error_is_set(&e)) throw Error(std::string(what) + ": " + (e.message ? e.message : e.name));
  throw Error(std::string(what) + ": " + errnoText(-r));
}

std::vector<std::string> readPaths(sd_bus_message* m, std::string_view what) {
  check(sd().message_enter_container(m, 'a', "o"), what);
  std::vector<std::string> paths;
  const char* p = nullptr;
  int r;
  while ((r = sd().message_read(m, "o", &p)) > 0) paths.emplace_back(p);
  check(r, what);
  check(sd().message_exit_container(m), what);
  return paths;
}

std::string readPath(sd_bus_message* m, std::string_view what) {
  const char* p = nullptr;
  check(sd().message_read(m, "o", &p), what);
  return p;
}

enum class Session { Needed, NotNeeded };

// One use of the Secret Service for one entry: a connection, the unlocked
// collection, the first item with the entry's attributes and, when a secret
// is exchanged, a session. Everything is released when it goes; the service
// drops the session with the connection.
class Keyring {
 public:
  Keyring(const Context& ctx, const std::string& bus, std::string_view service, std::string_view account,
          Session session)
      : ctx_(ctx), service_(service), account_(account) {
    if (!wake_.valid()) throw io::systemError("eventfd", "", errno);
    const std::string_view what = "connect to D-Bus session bus";
    sd_bus* raw = nullptr;
    check(sd().new_bus(&raw), what);
    bus_.reset(raw);
    check(sd().set_address(raw, bus.c_str()), what);
    check(sd().set_bus_client(raw, 1), what);  // say Hello, as a client of a message bus
    check(sd().start(raw), what);
    open(session);
  }

  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  // The first item with both attributes, if any.
  const std::optional<std::string>& firstItem() const { return item_; }

  std::string secret(const std::string& item) {
    const std::string session = sessionPath();
    Message reply = call("read the secret", item, kItemIface, "GetSecret",
                         [&](sd_bus_message* m) { return sd().message_append(m, "o", session.c_str()); });
    const std::string_view what = "read the secret";
    sd_bus_message* m = reply.get();
    check(sd().message_enter_container(m, 'r', "oayays"), what);
    const void* data = nullptr;
    size_t size = 0;
    check(sd().message_skip(m, "oay"), what);
    check(sd().message_read_array(m, 'y', &data, &size), what);
    return std::string(static_cast<const char*>(data), size);
  }

  void create(std::string_view secret) {
    const std::string session = sessionPath();
    const std::string label = "Password for '" + account_ + "' on '" + service_ + "'";
    Message reply = call("store the secret", collection_, kCollectionIface, "CreateItem", [&](sd_bus_message* m) {
      int r = sd().message_open_container(m, 'a', "{sv}");
      if (r >= 0) r = sd().message_append(m, "{sv}", "org.freedesktop.Secret.Item.Label", "s", label.c_str());
      if (r >= 0)
        r = sd().message_append(m, "{sv}", "org.freedesktop.Secret.Item.Attributes", "a{ss}", 2, "service",
                                service_.c_str(), "username", account_.c_str());
      if (r >= 0) r = sd().message_close_container(m);
      if (r >= 0) r = sd().message_open_container(m, 'r', "oayays");
      if (r >= 0) r = sd().message_append(m, "o", session.c_str());
      if (r >= 0) r = sd().message_append_array(m, 'y', nullptr, 0);
      if (r >= 0) r = sd().message_append_array(m, 'y', secret.data(), secret.size());
      if (r >= 0) r = sd().message_append(m, "s", kContentType);
      if (r >= 0) r = sd().message_close_container(m);
      if (r >= 0) r = sd().message_append(m, "b", 1);  // replace an item with the same attributes
      return r;
    });
    check(sd().message_skip(reply.get(), "o"), "read the stored item");
    prompt(readPath(reply.get(), "read the stored item"), "the keyring prompt to store the secret was dismissed");
  }

  void erase(const std::string& item) {
    Message reply = call("delete the secret", item, kItemIface, "Delete", [](sd_bus_message*) { return 0; });
    prompt(readPath(reply.get(), "read the deletion result"), "the keyring prompt to delete the secret was dismissed");
  }

 private:
  // A call whose reply is collected later by await().
  struct Pending {
    Slot slot;  // dropping it drops the reply
    bool done = false;
    Message reply;
    CallError error;
  };

  // Finds the collection, unlocks it and searches it. Every step needs the
  // one before, but a desktop nearly always has a login collection: the
  // session, the collection list, and the unlock and search of the login
  // collection go out together, and the speculative replies are dropped in
  // the rare case that they do not apply. The service answers the calls of
  // one connection in order, so the search sees the collection unlocked
  // unless the unlock needed a prompt; then it is searched again.
  void open(Session session) {
    const std::string login(kLoginCollection);
    if (session == Session::Needed)
      send(session_, "open a session with the keyring", kServicePath, kServiceIface, "OpenSession",
           [](sd_bus_message* m) { return sd().message_append(m, "sv", "plain", "s", ""); });
    Pending collections, unlockLogin, searchLogin;
    send(collections, "list the keyring's collections", kServicePath, "org.freedesktop.DBus.Properties", "Get",
         [](sd_bus_message* m) { return sd().message_append(m, "ss", kServiceIface, "Collections"); });
    sendUnlock(unlockLogin, login);
    sendSearch(searchLogin, login);

    const std::string_view what = "list the keyring's collections";
    Message listed = await(collections, what);
    // Signals are accepted from this connection of the service only.
    if (const char* sender = sd().message_get_sender(listed.get())) owner_ = sender;
    check(sd().message_enter_container(listed.get(), 'v', "ao"), what);
    const std::vector<std::string> paths = readPaths(listed.get(), what);

    if (std::find(paths.begin(), paths.end(), login) != paths.end()) {
      collection_ = login;
      if (unlocked(await(unlockLogin, "unlock the collection"))) {
        item_ = first(await(searchLogin, "search the keyring"));
        return;
      }
    } else {
      unlockLogin.slot.reset();  // their replies are not wanted
      searchLogin.slot.reset();
      Message alias = call("find the default collection", kServicePath, kServiceIface, "ReadAlias",
                           [](sd_bus_message* m) { return sd().message_append(m, "s", "default"); });
      collection_ = readPath(alias.get(), "find the default collection");
      if (collection_ == "/") throw Error("the Secret Service has no default collection");
      Pending unlock;
      sendUnlock(unlock, collection_);
      unlocked(await(unlock, "unlock the collection"));
    }
    Pending search;
    sendSearch(search, collection_);
    item_ = first(await(search, "search the keyring"));
  }

  void sendUnlock(Pending& p, const std::string& collection) {
    send(p, "unlock the collection", kServicePath, kServiceIface, "Unlock",
         [&](sd_bus_message* m) { return sd().message_append(m, "ao", 1, collection.c_str()); });
  }

  void sendSearch(Pending& p, const std::string& collection) {
    send(p, "search the keyring", collection, kCollectionIface, "SearchItems", [&](sd_bus_message* m) {
      return sd().message_append(m, "a{ss}", 2, "service", service_.c_str(), "username", account_.c_str());
    });
  }

  // Whether the unlock needed no prompt; when it did, the prompt has been
  // answered by the time this returns.
  bool unlocked(Message reply) {
    check(sd().message_skip(reply.get(), "ao"), "unlock the collection");
    const std::string promptPath = readPath(reply.get(), "unlock the collection");
    prompt(promptPath, "the collection is locked and its unlock prompt was dismissed");
    return promptPath == "/";
  }

  static std::optional<std::string> first(Message reply) {
    std::vector<std::string> items = readPaths(reply.get(), "read the search result");
    if (items.empty()) return std::nullopt;
    return items.front();
  }

  template <typename Append>
  Message call(std::string_view what, const std::string& path, const char* iface, const char* member, Append&& append) {
    Pending p;
    send(p, what, path, iface, member, std::forward<Append>(append));
    return await(p, what);
  }

  template <typename Append>
  void send(Pending& p, std::string_view what, const std::string& path, const char* iface, const char* member,
            Append&& append) {
    sd_bus_message* raw = nullptr;
    check(sd().message_new_method_call(bus_.get(), &raw, kBusName, path.c_str(), iface, member), what);
    Message m(raw);
    check(append(m.get()), what);
    auto onReply = [](sd_bus_message* reply, void* user, sd_bus_error*) {
      auto* pending = static_cast<Pending*>(user);
      pending->done = true;
      if (sd().message_is_method_error(reply, nullptr))
        sd().error_copy(&pending->error.e, sd().message_get_error(reply));
      else
        pending->reply.reset(sd().message_ref(reply));
      return 0;
    };
    sd_bus_slot* rawSlot = nullptr;
    check(sd().call_async(bus_.get(), &rawSlot, m.get(), onReply, &p, 0), what);
    p.slot.reset(rawSlot);
  }

  Message await(Pending& p, std::string_view what) {
    waitFor(p.done, nullptr);
    if (!p.reply) failCall(what, -EIO, p.error.e);
    return std::move(p.reply);
  }

  // The object path of the session asked for at the start.
  std::string sessionPath() {
    const std::string_view what = "open a session with the keyring";
    Message reply = await(session_, what);
    check(sd().message_skip(reply.get(), "v"), what);
    return readPath(reply.get(), what);
  }

  // Shows the prompt at `path` ("/": none needed) and waits for its answer.
  void prompt(const std::string& path, const char* dismissedMessage) {
    if (path == "/") return;
    struct Answer {
      bool done = false;
      bool dismissed = false;
    } answer;
    auto onCompleted = [](sd_bus_message* m, void* user, sd_bus_error*) {
      auto* a = static_cast<Answer*>(user);
      int dismissed = 1;
      if (sd().message_read(m, "b", &dismissed) < 0) dismissed = 1;
      a->dismissed = dismissed != 0;
      a->done = true;
      return 0;
    };
    // Subscribed before the prompt is shown, so a quick answer is not missed.
    sd_bus_slot* rawSlot = nullptr;
    check(sd().match_signal(bus_.get(), &rawSlot, owner_.empty() ? nullptr : owner_.c_str(), path.c_str(), kPromptIface,
                            "Completed", onCompleted, &answer),
          "watch the keyring prompt");
    Slot slot(rawSlot);
    call("show the keyring prompt", path, kPromptIface, "Prompt",
         [](sd_bus_message* m) { return sd().message_append(m, "s", ""); });
    waitFor(answer.done, &path);
    if (answer.dismissed) throw Error(dismissedMessage);
  }

  // Runs the connection until `done`, without a time limit of its own; a
  // cancelled context dismisses the prompt at `promptPath` (if any) and
  // ends the wait with Cancelled.
  void waitFor(const bool& done, const std::string* promptPath) {
    const std::string_view what = "wait for the keyring";
    while (!done) {
      int r = sd().process(bus_.get(), nullptr);
      check(r, what);
      if (r > 0) continue;
      if (ctx_.cancelled()) {
        if (promptPath)
          sd().call_method(bus_.get(), kBusName, promptPath->c_str(), kPromptIface, "Dismiss", nullptr, nullptr, "");
        throw Cancelled();
      }
      int events = sd().get_events(bus_.get());
      check(events, what);
      std::uint64_t until = 0;
      check(sd().get_timeout(bus_.get(), &until), what);
      int timeoutMs = -1;
      if (until != UINT64_MAX) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::uint64_t nowUs = std::uint64_t(now.tv_sec) * 1000000 + std::uint64_t(now.tv_nsec) / 1000;
        timeoutMs = until <= nowUs ? 0 : int(std::min<std::uint64_t>((until - nowUs + 999) / 1000, 60000));
      }
      pollfd fds[2] = {{sd().get_fd(bus_.get()), short(events), 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR) throw io::systemError("poll", "D-Bus connection", errno);
    }
  }

  const Context& ctx_;
  const std::string service_;
  const std::string account_;
  WakeFd wake_;  // readable once the context is cancelled, to end a wait on the bus
  WakeOnCancel onStop_{ctx_, wake_};
  Bus bus_;
  std::string owner_;       // unique bus name of the service
  std::string collection_;  // object path
  std::optional<std::string> item_;
  Pending session_;  // the reply of OpenSession, when one was asked for
};

}  // namespace

std::string get(const Context& ctx, const std::string& bus, std::string_view service, std::string_view account) {
  Keyring keyring(ctx, bus, service, account, Session::Needed);
  if (!keyring.firstItem()) throw NotFound();
  return keyring.secret(*keyring.firstItem());
}

void set(const Context& ctx, const std::string& bus, std::string_view service, std::string_view account,
         std::string_view secret) {
  Keyring keyring(ctx, bus, service, account, Session::Needed);
  keyring.create(secret);
}

void remove(const Context& ctx, const std::string& bus, std::string_view service, std::string_view account) {
  Keyring keyring(ctx, bus, service, account, Session::NotNeeded);
  if (!keyring.firstItem()) throw NotFound();
  keyring.erase(*keyring.firstItem());
}

}  // namespace platform::secret_service
