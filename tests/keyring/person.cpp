#include "keyring/person.hpp"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <vector>

#include "keyring/keyring_probe.hpp"

namespace keyring_probe {

namespace {

using namespace std::chrono_literals;

// The dialogs shown now, by window id.
std::vector<std::string> visibleDialogs() {
  std::istringstream ids(shell("xdotool search --onlyvisible --name 'Access Request|Unlock Database' 2>/dev/null"));
  std::vector<std::string> out;
  for (std::string id; ids >> id;) out.push_back(id);
  return out;
}

bool visible(const std::string& window) {
  for (const std::string& id : visibleDialogs())
    if (id == window) return true;
  return false;
}

}  // namespace

Person::Person(std::vector<Answer> access, Answer unlock)
    : access_(std::move(access)), unlock_(unlock), thread_([this] { run(); }) {}

Person::~Person() { stop(); }

void Person::run() {
  while (!stop_) {
    for (const std::string& window : visibleDialogs()) {
      const std::string name = shell("xdotool getwindowname " + window + " 2>/dev/null");
      if (name.find("Access Request") != std::string::npos) answer(window, "access");
      if (name.find("Unlock Database") != std::string::npos) answer(window, "unlock");
    }
    std::this_thread::sleep_for(50ms);
  }
}

void Person::answer(const std::string& window, const std::string& kind) {
  Answer a = unlock_;
  if (kind == "access") {
    std::lock_guard lock(mu_);
    const std::size_t asked = static_cast<std::size_t>(answered_["access"]);
    a = access_.at(std::min(asked, access_.size() - 1));
  }
  std::string keys = "xdotool key Escape";
  if (a != Answer::Deny) keys = "xdotool key Return";  // the default button: Allow Selected, or Unlock
  if (a == Answer::Allow && kind == "unlock")
    keys =
        "xdotool key ctrl+a BackSpace && xdotool type '" + fromEnv("TW_KEEPASSXC_PASSWORD") + "' && xdotool key Return";
  if (a == Answer::AllowOnce) {
    // A click, which does not depend on where the keyboard's focus is: the
    // box sits at a fixed place from the dialog's lower right corner (its
    // buttons keep to the right as the client's path widens the dialog).
    std::istringstream geometry(shell("xdotool getwindowgeometry --shell " + window + " 2>/dev/null"));
    int width = 0, height = 0;
    for (std::string line; std::getline(geometry, line);) {
      if (line.starts_with("WIDTH=")) width = std::stoi(line.substr(6));
      if (line.starts_with("HEIGHT=")) height = std::stoi(line.substr(7));
    }
    shell("xdotool mousemove --window " + window + " " + std::to_string(width - 396) + " " +
          std::to_string(height - 27) + " click 1 2>/dev/null");
  }
  // A window that has just come up may not take keys yet: they go again
  // (the password typed anew) until the dialog closes; the click is not
  // repeated, since a second one would tick the box again.
  for (int attempt = 0; attempt < 20 && !stop_; ++attempt) {
    shell("{ xdotool windowfocus --sync " + window + " && " + keys + "; } 2>/dev/null");
    for (int i = 0; i < 30 && visible(window); ++i) std::this_thread::sleep_for(50ms);
    if (!visible(window)) {
      std::lock_guard lock(mu_);
      ++answered_[kind];
      return;
    }
  }
}

std::map<std::string, int> Person::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  return answered_;
}

}  // namespace keyring_probe
