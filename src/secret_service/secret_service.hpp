#pragma once
// One secret, addressed by a service name and an account name, in the
// desktop's secret store: the freedesktop.org Secret Service on the D-Bus
// session bus (gnome-keyring, KeePassXC, ...). The entry, a password for
// an account on a service, is the item whose attributes include "service"
// and "username" with these values (the pair). An item that another client
// stored with the pair, whatever it added beside it (secret-tool adds
// "xdg:schema"), is the one read, written and deleted here, and one written
// here is found by a lookup of the pair alone (`secret-tool lookup service
// SERVICE username ACCOUNT`). A client whose lookups ask for more than the
// pair, such as libsecret's with a schema that matches its name, does not
// find an item created here.
//  - found as libsecret finds it: the first item, in any collection, whose
//    attributes include the pair, an unlocked item before a locked one;
//  - written over where it is found, its label and attributes kept; else
//    created in the "login" collection when the service lists one, else
//    in the collection behind the "default" alias, with the pair as its
//    only attributes and the label "Password for 'ACCOUNT' on 'SERVICE'";
//  - the secret exchanged in the clear over a "plain" session (the bus is
//    private to the user), content type "text/plain; charset=utf8".
//
// Nothing of a secret is cached: every get searches anew and reads the
// secret of the first match, so several processes see each other's changes
// at once. What a Keyring keeps between operations is the way there: its
// bus connection, the service's session and collections, and the path of
// the item the last read found (asked for beside the search, which still
// decides what is read).
//
// Locks. A service may lock a whole collection (gnome-keyring until the
// login password is given; KeePassXC while its database is locked), or one
// item for one client while its collection is open (KeePassXC's "confirm
// access", on by default, until the user allows this program). Whatever is
// locked is unlocked before it is read or written, which may show one of
// the desktop's dialogs; the operation then waits for a person to answer,
// for at most Options::promptLimit. A locked collection may hide its items
// from a search (KeePassXC's locked database), so the collection new items
// go to is unlocked before the search when every collection is locked, and
// after it when the search finds nothing.
//
// Failures are Error with a message that says what went wrong in plain
// words, for example "connect to D-Bus session bus: no such file or
// directory", "no Secret Service on the D-Bus session bus", "the
// collection is locked and its unlock prompt was dismissed"; a cancelled
// wait is Cancelled.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context.hpp"
#include "platform/error.hpp"

namespace secret_service {

// No item with the service and account attributes exists.
class NotFound : public platform::Error {
 public:
  NotFound() : platform::Error("secret not found in keyring") {}
};

// The store cannot be reached at all: there is no session bus (or it
// cannot be connected to), nothing on it provides the Secret Service, or
// the service has no collection to keep a new secret in. Unlike a locked
// collection or a dismissed dialog, nothing a person does at the desktop
// mends it; a program may offer a store of another kind instead.
class Unreachable : public platform::Error {
 public:
  using platform::Error::Error;
};

// A dialog of the service that an operation waits for a person to answer.
enum class Dialog {
  Unlock,  // unlock a locked collection (the keyring's password)
  Access,  // let this program use an item of an open collection
  Store,   // confirm storing the secret
  Delete,  // confirm deleting the secret
};

// Told Dialog when an operation begins to wait for a person to answer it,
// and nullopt when that wait ends, however it ends. Never throws.
using DialogWatch = std::function<void(std::optional<Dialog>)>;

// How long a dialog may go unanswered: long enough to find the window and
// type a long password, short enough that a run nobody attends (a script,
// an assistant's host) ends with a clear error instead of hanging; sudo
// gives up on its password prompt after the same time.
inline constexpr std::chrono::seconds kPromptLimit{300};

struct Options {
  DialogWatch dialogs{};  // may be empty
  std::chrono::milliseconds promptLimit = kPromptLimit;
};

class Connection;

// The Secret Service of one session bus, over one connection that is made
// by the first operation and kept for the next ones. When an operation on
// the kept connection fails (the bus or the keyring daemon went away and
// came back, the session is gone), it is tried once more on a new
// connection, whose failure is then the operation's. Not found and a
// prompt that was dismissed, went unanswered or lost its service are
// answers, not failures: they are not tried again. A cancellation drops
// the connection, so that nothing queued under it goes out later. For one
// thread at a time.
class Keyring {
 public:
  // `bus` gives the session bus's D-Bus address; it is asked each time a
  // connection is made, and what it throws is the operation's failure.
  explicit Keyring(std::function<std::string()> bus, Options options = {});
  ~Keyring();
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  // The secret of the first matching item, byte for byte. Throws NotFound.
  std::string get(const platform::Context& ctx, std::string_view service, std::string_view account);

  // Replaces the secret of the first matching item (its label and
  // attributes kept), or creates the item when there is none.
  void set(const platform::Context& ctx, std::string_view service, std::string_view account, std::string_view secret);

  // Unlocks what set() would write, the item or else the collection, and
  // changes nothing: once it returns, a set() needs no dialog (unless the
  // user locks the keyring meanwhile). Throws what set() would throw
  // before writing.
  void prepareSet(const platform::Context& ctx, std::string_view service, std::string_view account);

  // Deletes every matching item, in any collection. Throws NotFound when
  // there is none.
  void remove(const platform::Context& ctx, std::string_view service, std::string_view account);

 private:
  // Runs `op` on the kept connection, made first when there is none. When
  // a kept one fails, op runs once more on a new connection; answers
  // (NotFound, PromptFailed) and a cancellation are not tried again.
  template <typename Op>
  auto withOneRetry(const platform::Context& ctx, Op op);

  std::function<std::string()> bus_;
  Options options_;
  std::unique_ptr<Connection> connection_;  // null until the first operation, and after a failed one
};

}  // namespace secret_service
