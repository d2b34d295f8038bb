#pragma once
// Inside secret_service: one bus connection to the Secret Service and what
// it has learnt on the way, kept while the connection lives: the service's
// collections, the session opened for secrets, the collection new items go
// to, and the item that the last read found. The item only lets the next
// read ask for its secret in the same round trip as the search; the search
// still decides which item is read. All of it is forgotten when the
// service leaves the bus.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbus/connection.hpp"
#include "platform/context.hpp"
#include "secret_service/secret_service.hpp"

namespace secret_service {

inline constexpr const char* kBusName = "org.freedesktop.secrets";
inline constexpr const char* kServicePath = "/org/freedesktop/secrets";
inline constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";
inline constexpr const char* kCollectionIface = "org.freedesktop.Secret.Collection";
inline constexpr const char* kItemIface = "org.freedesktop.Secret.Item";
inline constexpr const char* kPromptIface = "org.freedesktop.Secret.Prompt";
inline constexpr const char* kPropertiesIface = "org.freedesktop.DBus.Properties";

// A dialog ended without the user's consent: dismissed, unanswered within
// the limit, or left behind by a service that went away. An answer, never
// asked again.
class PromptFailed : public platform::Error {
 public:
  using platform::Error::Error;
};

// The service is not, or no longer, on the bus: a failure of the call,
// which a new connection may not share.
class Gone : public platform::Error {
 public:
  using platform::Error::Error;
};

// Nothing on the bus provides the Secret Service: Gone from the start.
class Absent : public Gone {
 public:
  using Gone::Gone;
};

// The service's answer that what a call needs is locked.
class Locked : public platform::Error {
 public:
  using platform::Error::Error;
};

class Connection {
 public:
  // Connects to the bus at `address`; nothing is asked of the service yet.
  Connection(const platform::Context& ctx, const std::string& address, Options options)
      : bus_(ctx, address), options_(std::move(options)) {}

  std::string secret(const platform::Context& ctx, std::string_view service, std::string_view account);  // NotFound
  void store(const platform::Context& ctx, std::string_view service, std::string_view account, std::string_view secret);
  void prepareStore(const platform::Context& ctx, std::string_view service, std::string_view account);
  void erase(const platform::Context& ctx, std::string_view service, std::string_view account);  // NotFound

 private:
  // A call on its way; awaited once, or forgotten (its reply dropped) when
  // it goes unawaited.
  class Pending {
   public:
    Pending(dbus::Connection& bus, std::uint32_t serial, std::string_view what)
        : bus_(&bus), serial_(serial), what_(what) {}
    Pending(Pending&& o) noexcept : bus_(std::exchange(o.bus_, nullptr)), serial_(o.serial_), what_(o.what_) {}
    Pending& operator=(Pending&& o) noexcept;
    ~Pending() {
      if (bus_) bus_->forget(serial_);
    }
    // The method return; the service's error as Error("WHAT: message"),
    // Gone when the service is not (or no longer) on the bus.
    dbus::Message await(const platform::Context& ctx);

   private:
    dbus::Connection* bus_;
    std::uint32_t serial_;
    std::string_view what_;
  };

  // What a search found, in the service's order.
  struct Found {
    std::vector<std::string> unlocked, locked;
    bool empty() const { return unlocked.empty() && locked.empty(); }
  };
  struct Item {
    std::string path;
    bool locked = false;
  };
  // Where a store writes: an item's secret, or a new item in a collection.
  struct Target {
    std::string path;
    bool item = false;
  };
  // The item a read or a write takes of those found: the first unlocked
  // one, else the first locked.
  static std::optional<Item> preferredItem(const Found& found);

  // ---- calls (connection.cpp) ----
  Pending send(std::string_view what, const std::string& destination, const std::string& path, const char* iface,
               const char* member, dbus::Call call = {});
  Pending call(std::string_view what, const std::string& path, const char* iface, const char* member,
               dbus::Call call = {});
  Pending searchItems(std::string_view service, std::string_view account);
  Pending openSession();
  Pending getSecret(const std::string& item);
  Pending lockedProperty(const std::string& collection);
  Found awaitFound(const platform::Context& ctx, Pending searching);
  Found search(const platform::Context& ctx, std::string_view service, std::string_view account);
  void awaitSession(const platform::Context& ctx, std::optional<Pending>& opening);
  // The service's collections, listed once per connection; on a new
  // connection that is the first call, awaited before any other goes out.
  const std::vector<std::string>& collections(const platform::Context& ctx);
  // The collection new items go to, found once per connection.
  const std::string& collection(const platform::Context& ctx);
  // What a store writes: the first matching item, else the collection,
  // each unlocked.
  Target writable(const platform::Context& ctx, std::string_view service, std::string_view account, Found found);

  // ---- locks and dialogs (prompt.cpp) ----
  // Asks whether each collection is locked, to send before a search.
  std::vector<Pending> askLocks(const platform::Context& ctx);
  // Unlocks the collection new items go to when `locks` say that every
  // collection is locked, for a search sent after them.
  void unlockBeforeSearch(const platform::Context& ctx, std::vector<Pending> locks);
  bool isLocked(const platform::Context& ctx, const std::string& collection);
  // The items (or the collection that hides them) unlocked when nothing
  // unlocked was found: a locked collection may show none of its items.
  Found unhide(const platform::Context& ctx, std::string_view service, std::string_view account);
  // Unlocks `items`; the dialog is the unlock dialog when a collection of
  // theirs is locked, else the access dialog.
  void unlockItems(const platform::Context& ctx, const std::vector<std::string>& items);
  void unlockCollection(const platform::Context& ctx, const std::string& collection);
  // Shows the prompt at `path` ("/": none needed) of the service's
  // connection `owner` and waits for its answer; PromptFailed unless the
  // user went through with it.
  void prompt(const platform::Context& ctx, const std::string& path, const std::string& owner, Dialog dialog);
  void dismiss(const platform::Context& ctx, const std::string& path, const std::string& owner);
  // After the service left: nothing learnt of it holds for its successor.
  void forgetService();

  dbus::Connection bus_;
  Options options_;
  std::vector<std::string> collections_;  // object paths; none until listed
  std::string collection_;                // object path; "" until found
  std::string session_;                   // object path; "" until opened
  struct Last {
    std::string service, account, item;
  } last_;  // what the last read found
};

}  // namespace secret_service
