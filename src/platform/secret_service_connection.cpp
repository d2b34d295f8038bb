#include "platform/secret_service_connection.hpp"

#include <algorithm>

#include "platform/secret_service.hpp"

namespace platform::secret_service {

namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionIface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemIface = "org.freedesktop.Secret.Item";
constexpr const char* kPromptIface = "org.freedesktop.Secret.Prompt";
constexpr const char* kLoginCollection = "/org/freedesktop/secrets/collection/login";
constexpr const char* kContentType = "text/plain; charset=utf8";

// The service's answer that the collection is locked.
class Locked : public Error {
 public:
  using Error::Error;
};

std::vector<std::string> items(const dbus::Message& reply) {
  return dbus::Reader(reply, "ao", "the search").objectPaths();
}

}  // namespace

// ---- calls ----

Connection::Pending& Connection::Pending::operator=(Pending&& o) noexcept {
  if (this != &o) {
    if (bus_) bus_->forget(serial_);
    bus_ = std::exchange(o.bus_, nullptr);
    serial_ = o.serial_;
    what_ = o.what_;
  }
  return *this;
}

dbus::Message Connection::Pending::await(const Context& ctx) {
  dbus::Connection& bus = *std::exchange(bus_, nullptr);
  const std::string what(what_);
  try {
    return bus.await(ctx, serial_);
  } catch (const dbus::CallFailed& e) {
    if (e.Name == "org.freedesktop.DBus.Error.ServiceUnknown" || e.Name == "org.freedesktop.DBus.Error.NameHasNoOwner")
      throw Error("no Secret Service on the D-Bus session bus (nothing provides org.freedesktop.secrets)");
    if (e.Name == "org.freedesktop.Secret.Error.IsLocked") throw Locked(what + ": the collection is locked");
    throw Error(what + ": " + e.what());
  } catch (const Cancelled&) {
    throw;
  } catch (const dbus::ConnectFailed&) {
    throw;
  } catch (const Error& e) {
    throw Error(what + ": " + e.what());
  }
}

Connection::Pending Connection::send(std::string_view what, const std::string& path, const char* iface,
                                     const char* member, dbus::Call call) {
  call.destination = kBusName;
  call.path = path;
  call.interface = iface;
  call.member = member;
  return Pending(bus_, bus_.send(call), what);
}

Connection::Pending Connection::openSession() {
  dbus::Call c{.signature = "sv"};
  c.body.string("plain");
  c.body.variant("s");
  c.body.string("");
  return send("open a session with the keyring", kServicePath, kServiceIface, "OpenSession", std::move(c));
}

Connection::Pending Connection::search(const std::string& collection, std::string_view service,
                                       std::string_view account) {
  dbus::Call c{.signature = "a{ss}"};
  const auto attributes = c.body.beginArray(8);
  for (auto [name, value] : {std::pair{"service", service}, std::pair{"username", account}}) {
    c.body.beginStruct();
    c.body.string(name);
    c.body.string(value);
  }
  c.body.endArray(attributes);
  return send("search the keyring", collection, kCollectionIface, "SearchItems", std::move(c));
}

Connection::Pending Connection::getSecret(const std::string& item) {
  dbus::Call c{.signature = "o"};
  c.body.objectPath(session_);
  return send("read the secret", item, kItemIface, "GetSecret", std::move(c));
}

Connection::Pending Connection::unlock() {
  dbus::Call c{.signature = "ao"};
  const auto paths = c.body.beginArray(4);
  c.body.objectPath(collection_);
  c.body.endArray(paths);
  return send("unlock the collection", kServicePath, kServiceIface, "Unlock", std::move(c));
}

// ---- the way to the collection ----

void Connection::introduce(const Context& ctx) {
  if (!collection_.empty()) return;
  // The first call of a new connection goes alone, and the session and the
  // rest wait for its answer. gnome-keyring registers a caller from an idle
  // callback when its first call comes in, and a session asked for before
  // that has run finds no caller and aborts the daemon (its "assertion
  // 'client' failed"); sent with the first calls, OpenSession did that
  // about once in fifty new connections.
  dbus::Call c{.signature = "ss"};
  c.body.string(kServiceIface);
  c.body.string("Collections");
  findCollection(ctx, send("list the keyring's collections", kServicePath, "org.freedesktop.DBus.Properties", "Get",
                           std::move(c)));
}

void Connection::findCollection(const Context& ctx, Pending listed) {
  const dbus::Message m = listed.await(ctx);
  dbus::Reader r(m, "v", "the list of collections");
  r.variant("ao");
  const std::vector<std::string> paths = r.objectPaths();
  if (std::find(paths.begin(), paths.end(), kLoginCollection) != paths.end()) {
    collection_ = kLoginCollection;
    return;
  }
  dbus::Call c{.signature = "s"};
  c.body.string("default");
  const dbus::Message alias =
      send("find the default collection", kServicePath, kServiceIface, "ReadAlias", std::move(c)).await(ctx);
  std::string path = dbus::Reader(alias, "o", "find the default collection").objectPath();
  if (path == "/") throw Error("the Secret Service has no default collection");
  collection_ = std::move(path);
}

void Connection::prepare(const Context& ctx, bool needSession) {
  introduce(ctx);
  std::optional<Pending> session;
  if (needSession && session_.empty()) session = openSession();
  if (session) {
    const dbus::Message m = session->await(ctx);
    dbus::Reader r(m, "vo", "open a session with the keyring");
    r.skip("v");
    session_ = r.objectPath();
  }
}

// ---- locks and prompts ----

bool Connection::unlockCollection(const Context& ctx, Pending unlocking) {
  const dbus::Message m = unlocking.await(ctx);
  dbus::Reader r(m, "aoo", "unlock the collection");
  r.objectPaths();
  const std::string promptPath = r.objectPath();
  prompt(ctx, promptPath, m.header.sender, "the collection is locked and its unlock prompt was dismissed");
  return promptPath == "/";
}

void Connection::prompt(const Context& ctx, const std::string& path, const std::string& owner,
                        const char* dismissedMessage) {
  if (path == "/") return;
  // Watched before the prompt is shown, so that a quick answer is not
  // missed; signals are taken from the service's own connection only.
  const dbus::Match completed{.sender = owner, .path = path, .interface = kPromptIface, .member = "Completed"};
  Pending watching(bus_, bus_.watch(completed), "watch the keyring prompt");
  struct Unwatch {
    dbus::Connection& bus;
    const dbus::Match& match;
    ~Unwatch() { bus.unwatch(match); }
  } unwatch{bus_, completed};
  dbus::Call c{.signature = "s"};
  c.body.string("");  // no parent window
  Pending shown = send("show the keyring prompt", path, kPromptIface, "Prompt", std::move(c));
  dbus::Message answer;
  try {
    // Prompt goes out with AddMatch, so a cancellation while the bus
    // confirms the watch finds the prompt shown too.
    watching.await(ctx);
    shown.await(ctx);
    answer = bus_.nextSignal(ctx, completed);
  } catch (const Cancelled&) {
    // The prompt would stay on the screen for nobody.
    bus_.send(dbus::Call{
        .destination = kBusName, .path = path, .interface = kPromptIface, .member = "Dismiss", .noReply = true});
    try {
      bus_.flush(ctx);
    } catch (const Error&) {
      // Cancelled is the news; a connection that fails now changes nothing.
    }
    throw;
  }
  // (b dismissed, v result); anything else counts as dismissed.
  bool dismissed = true;
  if (answer.header.signature.starts_with('b')) dismissed = dbus::Reader(answer, answer.header.signature, "").boolean();
  if (dismissed) throw Dismissed(dismissedMessage);
}

// ---- the operations ----

std::optional<std::string> Connection::firstUnlocked(const Context& ctx, std::string_view service,
                                                     std::string_view account) {
  Pending unlocking = unlock();
  Pending found = search(collection_, service, account);
  // The service answers the calls of one connection in order, so the
  // search sees the collection unlocked unless that needed a prompt.
  if (!unlockCollection(ctx, std::move(unlocking))) found = search(collection_, service, account);
  const std::vector<std::string> paths = items(found.await(ctx));
  if (paths.empty()) return std::nullopt;
  return paths.front();
}

std::string Connection::readSecret(const Context& ctx, Pending get, const std::string& item) {
  std::optional<dbus::Message> reply;
  try {
    reply = get.await(ctx);
  } catch (const Locked&) {
    unlockCollection(ctx, unlock());
    reply = getSecret(item).await(ctx);
  }
  dbus::Reader r(*reply, "(oayays)", "read the secret");
  r.beginStruct();
  r.objectPath();  // the session
  r.bytes();       // parameters, none with "plain"
  return r.bytes();
}

std::string Connection::secret(const Context& ctx, std::string_view service, std::string_view account) {
  // Everything that does not wait for another answer goes out at once:
  // on a new connection, once the collection is known, the session and the
  // search; on a kept one the search and the secret of the item the last
  // read found.
  introduce(ctx);
  std::optional<Pending> session, guess;
  if (session_.empty()) session = openSession();
  Pending found = search(collection_, service, account);
  const bool sameEntry = last_.service == service && last_.account == account && !last_.item.empty();
  if (!session_.empty() && sameEntry) guess = getSecret(last_.item);

  if (session) {
    const dbus::Message m = session->await(ctx);
    dbus::Reader r(m, "vo", "open a session with the keyring");
    r.skip("v");
    session_ = r.objectPath();
  }
  std::optional<std::string> item;
  try {
    if (std::vector<std::string> paths = items(found.await(ctx)); !paths.empty()) item = std::move(paths.front());
  } catch (const Locked&) {
    // A service may refuse to search a locked collection, or show none of
    // its items: both are answered once it is unlocked.
  }
  if (!item) {
    guess.reset();
    item = firstUnlocked(ctx, service, account);
  }
  if (!item) {
    last_ = {};
    throw NotFound();
  }
  Pending get = guess && *item == last_.item ? std::move(*guess) : getSecret(*item);
  guess.reset();
  std::string value = readSecret(ctx, std::move(get), *item);
  last_ = {std::string(service), std::string(account), *item};
  return value;
}

void Connection::store(const Context& ctx, std::string_view service, std::string_view account,
                       std::string_view secret) {
  prepare(ctx, true);
  unlockCollection(ctx, unlock());
  const std::string label = "Password for '" + std::string(account) + "' on '" + std::string(service) + "'";
  dbus::Call c{.signature = "a{sv}(oayays)b"};
  dbus::Writer& w = c.body;
  const auto properties = w.beginArray(8);
  w.beginStruct();
  w.string("org.freedesktop.Secret.Item.Label");
  w.variant("s");
  w.string(label);
  w.beginStruct();
  w.string("org.freedesktop.Secret.Item.Attributes");
  w.variant("a{ss}");
  const auto attributes = w.beginArray(8);
  for (auto [name, value] : {std::pair{"service", service}, std::pair{"username", account}}) {
    w.beginStruct();
    w.string(name);
    w.string(value);
  }
  w.endArray(attributes);
  w.endArray(properties);
  w.beginStruct();
  w.objectPath(session_);
  w.bytes("");  // parameters
  w.bytes(secret);
  w.string(kContentType);
  w.boolean(true);  // replace an item with the same attributes
  const dbus::Message m =
      send("store the secret", collection_, kCollectionIface, "CreateItem", std::move(c)).await(ctx);
  dbus::Reader r(m, "oo", "store the secret");
  r.objectPath();
  prompt(ctx, r.objectPath(), m.header.sender, "the keyring prompt to store the secret was dismissed");
  last_ = {};  // the search of the next read finds the item
}

void Connection::erase(const Context& ctx, std::string_view service, std::string_view account) {
  prepare(ctx, false);
  last_ = {};
  const std::optional<std::string> item = firstUnlocked(ctx, service, account);
  if (!item) throw NotFound();
  const dbus::Message m = send("delete the secret", *item, kItemIface, "Delete").await(ctx);
  prompt(ctx, dbus::Reader(m, "o", "delete the secret").objectPath(), m.header.sender,
         "the keyring prompt to delete the secret was dismissed");
}

}  // namespace platform::secret_service
