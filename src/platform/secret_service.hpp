#pragma once
// One secret, addressed by a service name and an account name, in the
// desktop's secret store: the freedesktop.org Secret Service on the D-Bus
// session bus (gnome-keyring, KeePassXC, ...). The entry has the form other
// Secret Service clients use for a "password for account on service", so an
// entry written by one of them is found here and the other way round:
//  - in the "login" collection when the service lists one, else in the
//    collection behind the "default" alias;
//  - item attributes "service" and "username";
//  - label "Password for 'ACCOUNT' on 'SERVICE'";
//  - the secret exchanged in the clear over a "plain" session (the bus is
//    private to the user), content type "text/plain; charset=utf8".
//
// Nothing of a secret is cached: every get searches the collection and
// reads the secret of the first match anew, so several processes see each
// other's changes at once. What a Keyring keeps between operations is the
// way there: its bus connection, the service's session and the collection's
// path. A locked collection is unlocked before its secret is read or
// written; when that needs the desktop's unlock prompt, the operation waits,
// without a time limit, until the user answers it or the context is
// cancelled.
//
// Failures are Error with a message that says what went wrong in plain
// words, for example "connect to D-Bus session bus: no such file or
// directory", "no Secret Service on the D-Bus session bus", "the
// collection is locked and its unlock prompt was dismissed"; a cancelled
// wait is Cancelled.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/context.hpp"
#include "platform/error.hpp"

namespace platform::secret_service {

// No item with the service and account attributes exists.
class NotFound : public Error {
 public:
  NotFound() : Error("secret not found in keyring") {}
};

class Connection;

// The Secret Service of one session bus, over one connection that is made
// by the first operation and kept for the next ones. When an operation on
// the kept connection fails (the bus or the keyring daemon went away and
// came back, the session is gone), it is tried once more on a new
// connection, whose failure is then the operation's. Not found, a
// dismissed prompt and a cancellation are answers, not failures: they are
// not tried again. For one thread at a time.
class Keyring {
 public:
  // `bus` gives the session bus's D-Bus address; it is asked each time a
  // connection is made, and what it throws is the operation's failure.
  explicit Keyring(std::function<std::string()> bus);
  ~Keyring();
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  // The secret of the first matching item, byte for byte. Throws NotFound.
  std::string get(const Context& ctx, std::string_view service, std::string_view account);

  // Creates the item or replaces the secret (and label) of an existing one.
  void set(const Context& ctx, std::string_view service, std::string_view account, std::string_view secret);

  // Deletes the first matching item. Throws NotFound when there is none.
  void remove(const Context& ctx, std::string_view service, std::string_view account);

 private:
  template <typename Op>
  auto run(const Context& ctx, Op op);

  std::function<std::string()> bus_;
  std::unique_ptr<Connection> connection_;  // null until the first operation, and after a failed one
};

// One operation on a connection of its own, closed before they return;
// `bus` is the session bus's D-Bus address.
std::string get(const Context& ctx, const std::string& bus, std::string_view service, std::string_view account);
void set(const Context& ctx, const std::string& bus, std::string_view service, std::string_view account,
         std::string_view secret);
void remove(const Context& ctx, const std::string& bus, std::string_view service, std::string_view account);

}  // namespace platform::secret_service
