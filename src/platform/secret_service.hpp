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
// Every call is a fresh connection that is closed again before it returns:
// nothing is cached, so several processes see each other's changes at once.
// The collection is unlocked before every access; when that needs the
// desktop's unlock prompt, the call waits, without a time limit, until the
// user answers it or the context is cancelled. `bus` is the session bus's
// D-Bus address (user_runtime::sessionBus finds it).
//
// Failures are Error with a message that says what went wrong in plain
// words, for example "connect to D-Bus session bus: no such file or
// directory", "no Secret Service on the D-Bus session bus", "the
// collection is locked and its unlock prompt was dismissed"; a cancelled
// wait is Cancelled.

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

// The secret of the first matching item, byte for byte. Throws NotFound.
std::string get(const Context& ctx, const std::string& bus, std::string_view service, std::string_view account);

// Creates the item or replaces the secret (and label) of an existing one.
void set(const Context& ctx, const std::string& bus, std::string_view service, std::string_view account,
         std::string_view secret);

// Deletes the first matching item. Throws NotFound when there is none.
void remove(const Context& ctx, const std::string& bus, std::string_view service, std::string_view account);

}  // namespace platform::secret_service
