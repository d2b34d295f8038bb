/*
 * Inspects and drives the Secret Service on the session bus, independently of any client being
 * tested. Searches and property reads go through sd-bus on a connection opened for each call,
 * while storing, locking and control of the daemons go through shell commands or signals. Starting
 * or ending a service is followed by polling until the bus shows its name owned or free. Monitor
 * has dbus-monitor write the method calls sent to the service into a temporary file, and callers()
 * counts the senders in such text.
 */
#include "keyring/keyring_probe.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace keyring_probe {

std::string fromEnv(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and an empty one look the same to the caller.
  return v ? v : "";
}

namespace {

constexpr const char* kBusName = "org.freedesktop.secrets";

// sd-bus calls return a negative errno on failure; zero and positive results both pass.
void ok(int r, const char* what) {
  if (r < 0) throw std::runtime_error(std::string("keyring probe: ") + what + " failed");
}

struct Bus {
  sd_bus* bus = nullptr;
  Bus() { ok(sd_bus_open_user(&bus), "connect"); }
  ~Bus() { sd_bus_flush_close_unref(bus); }
};

// Owns one reply message. Declared after the Bus where both are used, so it is released before the
// connection closes.
struct Reply {
  sd_bus_message* m = nullptr;
  ~Reply() { sd_bus_message_unref(m); }
};

std::string stringProperty(Bus& b, const std::string& path, const char* name) {
  char* value = nullptr;
  ok(sd_bus_get_property_string(b.bus, kBusName, path.c_str(), "org.freedesktop.Secret.Item", name, nullptr, &value),
     name);
  // Copied because sd-bus hands over a malloc'd string that the caller must free.
  std::string s = value;
  free(value);
  return s;
}

}  // namespace

// Returns what the command wrote to stdout. Its exit status is dropped, which is why callers
// append "&& echo stored" or the like and compare the output. The deleter, pclose, also waits for
// the command to end.
std::string shell(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(command.c_str(), "r"), pclose);
  if (!p) throw std::runtime_error("popen failed");
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p.get())) > 0;) out.append(buf, n);
  return out;
}

std::string storedText() { return shell("secret-tool lookup service tidewharf-cli username oauth-session"); }

void storeWithSecretTool(const std::string& text) {
  // The text is placed between single quotes, so it must not contain one itself.
  const std::string done = shell("printf %s '" + text +
                                 "' | secret-tool store --label=\"Password for 'oauth-session' on 'tidewharf-cli'\" "
                                 "service tidewharf-cli username oauth-session && echo stored");
  if (done != "stored\n") throw std::runtime_error("keyring probe: secret-tool could not store " + text);
}

int itemCount(const std::string& service, const std::string& account) {
  Bus b;
  Reply found;
  ok(sd_bus_call_method(b.bus, kBusName, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
                        nullptr, &found.m, "a{ss}", 2, "service", service.c_str(), "username", account.c_str()),
     "SearchItems");
  int count = 0;
  // SearchItems answers with two arrays of object paths, unlocked items and then locked ones. Both
  // count: two unlocked and one locked give 3.
  for (int list = 0; list < 2; ++list) {
    ok(sd_bus_message_enter_container(found.m, 'a', "o"), "read the items");
    for (const char* item = nullptr; sd_bus_message_read(found.m, "o", &item) > 0;) ++count;
    ok(sd_bus_message_exit_container(found.m), "read the items");
  }
  return count;
}

Entry entry(const std::string& service, const std::string& account) {
  Bus b;
  Reply found;
  ok(sd_bus_call_method(b.bus, kBusName, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
                        nullptr, &found.m, "a{ss}", 2, "service", service.c_str(), "username", account.c_str()),
     "SearchItems");
  const char* item = nullptr;
  ok(sd_bus_message_enter_container(found.m, 'a', "o"), "read unlocked items");
  // Reads just the first array, so a locked item is not found here, and of several unlocked ones
  // the first is taken.
  if (sd_bus_message_read(found.m, "o", &item) <= 0) throw std::runtime_error("keyring probe: no unlocked item");
  Entry e;
  std::string path = item;
  // The collection is the item's parent path: /org/freedesktop/secrets/collection/login/7 gives
  // /org/freedesktop/secrets/collection/login.
  e.collection = path.substr(0, path.rfind('/'));
  e.label = stringProperty(b, path, "Label");

  Reply attrs;
  ok(sd_bus_get_property(b.bus, kBusName, path.c_str(), "org.freedesktop.Secret.Item", "Attributes", nullptr, &attrs.m,
                         "a{ss}"),
     "Attributes");
  // Sorted by name so that the joined text, such as "service=a username=b", does not depend on the
  // order in which the service sends the attributes.
  std::map<std::string, std::string> sorted;
  ok(sd_bus_message_enter_container(attrs.m, 'a', "{ss}"), "read attributes");
  const char *k = nullptr, *v = nullptr;
  while (sd_bus_message_read(attrs.m, "{ss}", &k, &v) > 0) sorted[k] = v;
  for (const auto& [name, value] : sorted)
    if (!name.starts_with("xdg:")) e.attributes += (e.attributes.empty() ? "" : " ") + name + "=" + value;

  return e;
}

Monitor::Monitor() {
  // A writable array, since mkdtemp replaces the X's in place.
  char dir[] = "/tmp/tidewharf-monitor-XXXXXX";
  if (!mkdtemp(dir)) throw std::runtime_error("keyring probe: mkdtemp");
  file_ = std::string(dir) + "/calls.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 is the child's stdout, so the monitor's output lands in the file.
  posix_spawn_file_actions_addopen(&actions, 1, file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args = {"dbus-monitor", "--session",
                                   "type='method_call',destination='org.freedesktop.secrets'"};
  // These pointers refer to the strings in args, which must stay unchanged until the spawn; a null
  // pointer ends the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "dbus-monitor", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("keyring probe: cannot start dbus-monitor");
  pid_ = pid;
  // It has become a monitor once the bus told it that it lost its name.
  for (int i = 0; i < 500; ++i) {
    // Read afresh from the start every 10 ms, for at least five seconds in all. Returning before
    // the monitor is ready could lose the calls a test makes next.
    std::ifstream in(file_);
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find("member=NameLost") != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("keyring probe: dbus-monitor did not start");
}

Monitor::~Monitor() {
  stop();
  std::filesystem::remove_all(file_.substr(0, file_.rfind('/')));
}

std::string Monitor::stop() {
  // Once stopped, pid_ is -1, so a later call, such as the destructor's, signals no process and
  // just reads the file again.
  if (pid_ > 0) {
    // Calls reach the monitor asynchronously: give the last one a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(pid_, SIGTERM);
    // Reaps the child, and makes sure it has finished writing before the file is read.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::ifstream in(file_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void lockLogin() {
  std::string out = shell(
      "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
      "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login >/dev/null && "
      "echo locked");
  if (out != "locked\n") throw std::runtime_error("keyring probe: could not lock the login collection");
}

namespace {

bool keyringRunning() {
  return shell(
             "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
             "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets")
             .find("boolean true") != std::string::npos;
}

// Polls until the name's ownership matches `running`, and throws after 500 tries, each a 10 ms
// sleep plus the time dbus-send takes.
void waitFor(bool running) {
  for (int i = 0; i < 500; ++i) {
    if (keyringRunning() == running) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error(std::string("keyring probe: the keyring did not ") + (running ? "start" : "stop"));
}

}  // namespace

void stopKeyring() {
  // The bus itself knows which process owns the name; awk takes the number from its reply, so
  // "uint32 4242" becomes 4242.
  const std::string pid = shell(
      "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets | awk '/uint32/ {print $2}'");
  if (pid.empty() || ::kill(std::stoi(pid), SIGTERM) != 0)
    throw std::runtime_error("keyring probe: cannot end the keyring");
  // SIGTERM only asks the daemon to end. Without this wait, a startKeyring() right after could see
  // the old owner and return too early.
  waitFor(false);
}

void startKeyring() {
  // The password arrives on stdin, and printf %s adds no newline to it. The command's output is
  // not looked at: waitFor() tells whether the daemon came up.
  shell("printf %s tidewharf-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null");
  waitFor(true);
}

bool keepassxc() { return fromEnv("TW_KEYRING_PROVIDER") == "keepassxc"; }

void lockDatabase() {
  std::string out = shell(
      "dbus-send --session --print-reply --dest=org.keepassxc.KeePassXC.MainWindow /keepassxc "
      "org.keepassxc.KeePassXC.MainWindow.lockAllDatabases >/dev/null && echo locked");
  if (out != "locked\n") throw std::runtime_error("keyring probe: could not lock KeePassXC's database");
}

void killKeePassXC() {
  const std::string pid = fromEnv("TW_KEEPASSXC_PID");
  // SIGKILL leaves the process no chance to answer or dismiss its open prompts; the bus frees the
  // name when the connection drops.
  if (pid.empty() || ::kill(std::stoi(pid), SIGKILL) != 0)
    throw std::runtime_error("keyring probe: cannot end KeePassXC");
  waitFor(false);
}

// Maps each sender's unique bus name to the number of its calls to the given method, so the map's
// size is the number of distinct connections that made one.
std::map<std::string, int> callers(const std::string& calls, const std::string& interface, const std::string& member) {
  std::map<std::string, int> out;
  std::istringstream lines(calls);
  for (std::string line; std::getline(lines, line);) {
    // Matching through the end of the line keeps a member whose name merely begins with the one
    // asked for from counting.
    if (!line.starts_with("method call ") || !line.ends_with("; interface=" + interface + "; member=" + member))
      continue;
    const std::size_t at = line.find(" sender=");
    if (at == std::string::npos) continue;
    // " sender=" is 8 characters long, so the name runs from at + 8 to the next space: "
    // sender=:1.7 ->" yields ":1.7".
    ++out[line.substr(at + 8, line.find(' ', at + 8) - at - 8)];
  }
  return out;
}

}  // namespace keyring_probe
