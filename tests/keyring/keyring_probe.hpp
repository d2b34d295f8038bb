#pragma once
// Looks at the private test keyring from the outside: through secret-tool,
// dbus-send and sd-bus calls of its own, independent of the code under test.

#include <map>
#include <string>

namespace keyring_probe {

// The value of an environment variable, "" when it is not set.
std::string fromEnv(const char* name);

// Standard output of `sh -c command`.
std::string shell(const std::string& command);

// The session entry as secret-tool reads it ("" when there is none).
std::string storedText();

// Stores `text` as the session entry with secret-tool.
void storeWithSecretTool(const std::string& text);

// How many items carry both attributes, in any collection, locked or not
// (asked without unlocking anything).
int itemCount(const std::string& service, const std::string& account);

struct Entry {
  std::string collection;  // object path
  std::string label;
  // "name=value" pairs sorted by name, space-separated, without the
  // service's own "xdg:" ones (gnome-keyring adds xdg:schema to an item it
  // reads back from its file).
  std::string attributes;
};

// The first item with both attributes; throws when there is none.
Entry entry(const std::string& service, const std::string& account);

// Records the method calls made to the Secret Service while it lives, as
// dbus-monitor prints them.
class Monitor {
 public:
  Monitor();  // returns once dbus-monitor listens
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
  std::string stop();  // everything recorded

 private:
  int pid_ = -1;
  std::string file_;
};

// Locks the login collection, as a screen lock or a keyring timeout would.
void lockLogin();

// Ends the keyring daemon and returns once its bus name is gone.
void stopKeyring();
// Starts the keyring daemon again (the login collection unlocked, as
// private-keyring.sh starts it) and returns once it owns its bus name.
void startKeyring();

// Whether the session's Secret Service is KeePassXC
// (private-keyring.sh --provider keepassxc).
bool keepassxc();
// Locks KeePassXC's database through KeePassXC's own D-Bus interface, which
// asks nothing.
void lockDatabase();
// Ends KeePassXC at once, as a crash would, and returns once its bus name
// is gone.
void killKeePassXC();

// The unique bus names that called `member` of `interface` in the Secret
// Service, each with its number of calls, from what a Monitor recorded.
std::map<std::string, int> callers(const std::string& calls, const std::string& interface, const std::string& member);

}  // namespace keyring_probe
