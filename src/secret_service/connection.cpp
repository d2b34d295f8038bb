// The calls of one connection to the Secret Service, and the operations
// made of them: read, write, prepare a write, delete.

#include "secret_service/connection.hpp"

#include <algorithm>

namespace secret_service {

namespace {

constexpr const char* kLoginCollection = "/org/freedesktop/secrets/collection/login";
constexpr const char* kContentType = "text/plain; charset=utf8";

void writeAttributes(dbus::Writer& w, std::string_view service, std::string_view account) {
  const auto attributes = w.beginArray(8);
  for (auto [name, value] : {std::pair{"service", service}, std::pair{"username", account}}) {
    w.beginStruct();
    w.string(name);
    w.string(value);
  }
  w.endArray(attributes);
}

void writeSecret(dbus::Writer& w, const std::string& session, std::string_view secret) {
  w.beginStruct();
  w.objectPath(session);
  w.bytes("");  // parameters, none with "plain"
  w.bytes(secret);
  w.string(kContentType);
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

dbus::Message Connection::Pending::await(const platform::Context& ctx) {
  dbus::Connection& bus = *std::exchange(bus_, nullptr);
  const std::string what(what_);
  try {
    return bus.await(ctx, serial_);
  } catch (const dbus::CallFailed& e) {
    if (e.Name == "org.freedesktop.DBus.Error.ServiceUnknown" || e.Name == "org.freedesktop.DBus.Error.NameHasNoOwner")
      throw Absent("no Secret Service on the D-Bus session bus (nothing provides org.freedesktop.secrets)");
    // The bus's answer for a peer that left before it replied.
    if (e.Name == "org.freedesktop.DBus.Error.NoReply") throw Gone(what + ": " + e.what());
    if (e.Name == "org.freedesktop.Secret.Error.IsLocked") throw Locked(what + ": it is locked");
    throw platform::Error(what + ": " + e.what());
  } catch (const platform::Cancelled&) {
    throw;
  } catch (const dbus::ConnectFailed&) {
    throw;
  } catch (const platform::Error& e) {
    throw platform::Error(what + ": " + e.what());
  }
}

Connection::Pending Connection::send(std::string_view what, const std::string& destination, const std::string& path,
                                     const char* iface, const char* member, dbus::Call call) {
  call.destination = destination;
  call.path = path;
  call.interface = iface;
  call.member = member;
  return Pending(bus_, bus_.send(call), what);
}

Connection::Pending Connection::call(std::string_view what, const std::string& path, const char* iface,
                                     const char* member, dbus::Call c) {
  return send(what, kBusName, path, iface, member, std::move(c));
}

Connection::Pending Connection::searchItems(std::string_view service, std::string_view account) {
  // Across every collection, as libsecret looks an entry up, so that one
  // stored by another client in whatever collection is found.
  dbus::Call c{.signature = "a{ss}"};
  writeAttributes(c.body, service, account);
  return call("search the keyring", kServicePath, kServiceIface, "SearchItems", std::move(c));
}

Connection::Pending Connection::openSession() {
  dbus::Call c{.signature = "sv"};
  c.body.string("plain");
  c.body.variant("s");
  c.body.string("");
  return call("open a session with the keyring", kServicePath, kServiceIface, "OpenSession", std::move(c));
}

Connection::Pending Connection::getSecret(const std::string& item) {
  dbus::Call c{.signature = "o"};
  c.body.objectPath(session_);
  return call("read the secret", item, kItemIface, "GetSecret", std::move(c));
}

Connection::Pending Connection::lockedProperty(const std::string& collection) {
  dbus::Call c{.signature = "ss"};
  c.body.string(kCollectionIface);
  c.body.string("Locked");
  return call("ask whether the collection is locked", collection, kPropertiesIface, "Get", std::move(c));
}

std::optional<Connection::Item> Connection::preferredItem(const Found& found) {
  if (!found.unlocked.empty()) return Item{found.unlocked.front(), false};
  if (!found.locked.empty()) return Item{found.locked.front(), true};
  return std::nullopt;
}

Connection::Found Connection::awaitFound(const platform::Context& ctx, Pending searching) {
  const dbus::Message m = searching.await(ctx);
  dbus::Reader r(m, "aoao", "search the keyring");
  Found found;
  found.unlocked = r.objectPaths();
  found.locked = r.objectPaths();
  return found;
}

Connection::Found Connection::search(const platform::Context& ctx, std::string_view service, std::string_view account) {
  std::vector<Pending> locks = askLocks(ctx);
  Pending searching = searchItems(service, account);
  unlockBeforeSearch(ctx, std::move(locks));
  return awaitFound(ctx, std::move(searching));
}

void Connection::awaitSession(const platform::Context& ctx, std::optional<Pending>& opening) {
  if (!opening) return;
  const dbus::Message m = opening->await(ctx);
  opening.reset();
  dbus::Reader r(m, "vo", "open a session with the keyring");
  r.skip("v");
  session_ = r.objectPath();
}

const std::vector<std::string>& Connection::collections(const platform::Context& ctx) {
  if (!collections_.empty()) return collections_;
  // The first call of a new connection goes alone. gnome-keyring registers
  // a caller from an idle callback when its first call comes in, and a
  // session asked for before that has run finds no caller and aborts the
  // daemon (its "assertion 'client' failed"); sent with the first calls,
  // OpenSession did that about once in fifty new connections.
  dbus::Call c{.signature = "ss"};
  c.body.string(kServiceIface);
  c.body.string("Collections");
  const dbus::Message listed =
      call("list the keyring's collections", kServicePath, kPropertiesIface, "Get", std::move(c)).await(ctx);
  dbus::Reader r(listed, "v", "list the keyring's collections");
  r.variant("ao");
  collections_ = r.objectPaths();
  return collections_;
}

const std::string& Connection::collection(const platform::Context& ctx) {
  if (!collection_.empty()) return collection_;
  const std::vector<std::string>& paths = collections(ctx);
  if (std::find(paths.begin(), paths.end(), kLoginCollection) != paths.end()) return collection_ = kLoginCollection;
  dbus::Call alias{.signature = "s"};
  alias.body.string("default");
  const dbus::Message m =
      call("find the default collection", kServicePath, kServiceIface, "ReadAlias", std::move(alias)).await(ctx);
  std::string path = dbus::Reader(m, "o", "find the default collection").objectPath();
  if (path == "/") throw Unreachable("the Secret Service has no default collection");
  return collection_ = std::move(path);
}

Connection::Target Connection::writable(const platform::Context& ctx, std::string_view service,
                                        std::string_view account, Found found) {
  std::optional<Item> item = preferredItem(found);
  if (!item) item = preferredItem(unhide(ctx, service, account));
  if (!item) return {collection(ctx), false};
  if (item->locked) unlockItems(ctx, {item->path});
  return {item->path, true};
}

// ---- the operations ----

std::string Connection::secret(const platform::Context& ctx, std::string_view service, std::string_view account) {
  // Everything that does not wait for another answer goes out at once. On
  // a kept connection that is the secret of the item the last read found,
  // then the search: an answer to the first shows its collection open, so
  // that the search is answered at once. Otherwise (and when that answer
  // is a failure) the collections' locks go before the search.
  std::optional<Pending> guess;
  std::vector<Pending> locks;
  if (!session_.empty() && last_.service == service && last_.account == account && !last_.item.empty())
    guess = getSecret(last_.item);
  else
    locks = askLocks(ctx);
  Pending searching = searchItems(service, account);
  std::optional<Pending> opening;
  if (session_.empty()) opening = openSession();
  std::optional<dbus::Message> guessed;
  if (guess) {
    try {
      guessed = guess->await(ctx);
    } catch (const platform::Cancelled&) {
      throw;
    } catch (const platform::Error&) {
      locks = askLocks(ctx);  // locked or gone since the last read
    }
  }
  unlockBeforeSearch(ctx, std::move(locks));
  const Found found = awaitFound(ctx, std::move(searching));
  awaitSession(ctx, opening);

  std::optional<Item> item = preferredItem(found);
  if (!item) item = preferredItem(unhide(ctx, service, account));
  if (!item) {
    last_ = {};
    throw NotFound();
  }
  if (item->locked) unlockItems(ctx, {item->path});
  std::optional<dbus::Message> reply;
  try {
    if (guessed && !item->locked && item->path == last_.item)
      reply = std::move(guessed);
    else
      reply = getSecret(item->path).await(ctx);
  } catch (const Locked&) {
    // Locked again since the search: a permission given for one use only,
    // or a screen lock meanwhile.
    unlockItems(ctx, {item->path});
    reply = getSecret(item->path).await(ctx);
  }
  dbus::Reader r(*reply, "(oayays)", "read the secret");
  r.beginStruct();
  r.objectPath();  // the session
  r.bytes();       // parameters, none with "plain"
  std::string value = r.bytes();
  last_ = {std::string(service), std::string(account), item->path};
  return value;
}

void Connection::store(const platform::Context& ctx, std::string_view service, std::string_view account,
                       std::string_view secret) {
  last_ = {};  // the search of the next read finds the item
  std::vector<Pending> locks = askLocks(ctx);
  Pending searching = searchItems(service, account);
  std::optional<Pending> opening;
  if (session_.empty()) opening = openSession();
  unlockBeforeSearch(ctx, std::move(locks));
  Found found = awaitFound(ctx, std::move(searching));
  awaitSession(ctx, opening);

  const Target target = writable(ctx, service, account, std::move(found));
  if (target.item) {
    // Over the item found, its label and attributes kept: a store that
    // replaces an item through CreateItem is, to KeePassXC 2.7.4, an access
    // to confirm every time, where SetSecret is not.
    auto setSecret = [&] {
      dbus::Call c{.signature = "(oayays)"};
      writeSecret(c.body, session_, secret);
      return call("store the secret", target.path, kItemIface, "SetSecret", std::move(c));
    };
    try {
      setSecret().await(ctx);
    } catch (const Locked&) {
      unlockItems(ctx, {target.path});
      setSecret().await(ctx);
    }
    return;
  }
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
  writeAttributes(w, service, account);
  w.endArray(properties);
  writeSecret(w, session_, secret);
  w.boolean(true);  // replace an item with the same attributes
  const dbus::Message m =
      call("store the secret", target.path, kCollectionIface, "CreateItem", std::move(c)).await(ctx);
  dbus::Reader r(m, "oo", "store the secret");
  r.objectPath();
  prompt(ctx, r.objectPath(), m.header.sender, Dialog::Store);
}

void Connection::prepareStore(const platform::Context& ctx, std::string_view service, std::string_view account) {
  writable(ctx, service, account, search(ctx, service, account));
}

void Connection::erase(const platform::Context& ctx, std::string_view service, std::string_view account) {
  last_ = {};
  Found found = search(ctx, service, account);
  if (found.empty()) found = unhide(ctx, service, account);
  if (found.empty()) throw NotFound();
  if (!found.locked.empty()) unlockItems(ctx, found.locked);
  // Every match, wherever it is: a read looks in every collection, and one
  // left behind would be the session the next read finds.
  std::vector<Pending> deleting;
  for (const auto* paths : {&found.unlocked, &found.locked})
    for (const std::string& item : *paths) deleting.push_back(call("delete the secret", item, kItemIface, "Delete"));
  for (Pending& d : deleting) {
    const dbus::Message m = d.await(ctx);
    prompt(ctx, dbus::Reader(m, "o", "delete the secret").objectPath(), m.header.sender, Dialog::Delete);
  }
}

}  // namespace secret_service
