#pragma once
// Inside secret_service: one bus connection to the Secret Service and what
// it has learnt on the way, kept while the connection lives: the session
// opened for secrets, the collection's path, and the item that the last
// read found. The item only lets the next read ask for its secret in the
// same round trip as the search; the search still decides which item is
// read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.hpp"
#include "platform/dbus.hpp"

namespace platform::secret_service {

// The user dismissed the desktop's prompt: an answer, never asked again.
class Dismissed : public Error {
 public:
  using Error::Error;
};

class Connection {
 public:
  // Connects to the bus at `address`; nothing is asked of the service yet.
  Connection(const Context& ctx, const std::string& address) : bus_(ctx, address) {}

  std::string secret(const Context& ctx, std::string_view service, std::string_view account);  // NotFound
  void store(const Context& ctx, std::string_view service, std::string_view account, std::string_view secret);
  void erase(const Context& ctx, std::string_view service, std::string_view account);  // NotFound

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
    // The method return; the service's error as Error("WHAT: message").
    dbus::Message await(const Context& ctx);

   private:
    dbus::Connection* bus_;
    std::uint32_t serial_;
    std::string_view what_;
  };

  Pending send(std::string_view what, const std::string& path, const char* iface, const char* member,
               dbus::Call call = {});
  Pending openSession();
  Pending search(const std::string& collection, std::string_view service, std::string_view account);
  Pending getSecret(const std::string& item);
  Pending unlock();

  // Finds the collection when it is not known yet: on a new connection,
  // the first call, sent alone.
  void introduce(const Context& ctx);
  // Learns the collection from the service's list of them (`listed`).
  void findCollection(const Context& ctx, Pending listed);
  // The collection, then the session, when not known yet.
  void prepare(const Context& ctx, bool needSession);
  // The first matching item once the collection is unlocked (a service may
  // hide the items of a locked one); the search goes out beside the unlock
  // and is sent again only when the unlock needed a prompt.
  std::optional<std::string> firstUnlocked(const Context& ctx, std::string_view service, std::string_view account);
  // The secret that `get` asks for, the collection unlocked and the secret
  // asked again when the service says it is locked.
  std::string readSecret(const Context& ctx, Pending get, const std::string& item);
  // Unlocks the collection; true when that needed no prompt.
  bool unlockCollection(const Context& ctx, Pending unlocking);
  // Shows the prompt at `path` ("/": none needed) of the service `owner`
  // and waits for its answer; Dismissed(`dismissedMessage`) if dismissed.
  void prompt(const Context& ctx, const std::string& path, const std::string& owner, const char* dismissedMessage);

  dbus::Connection bus_;
  std::string session_;     // object path; "" until opened
  std::string collection_;  // object path; "" until found
  struct Found {
    std::string service, account, item;
  } last_;  // what the last read found
};

}  // namespace platform::secret_service
