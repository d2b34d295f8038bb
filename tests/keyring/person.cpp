#include "keyring/person.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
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

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Geometry&) const = default;
};

// Where the window is on the screen; nothing once it is gone.
std::optional<Geometry> geometry(const std::string& window) {
  std::istringstream lines(shell("xdotool getwindowgeometry --shell " + window + " 2>/dev/null"));
  Geometry g;
  int seen = 0;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq);
    int* field = name == "X"        ? &g.x
                 : name == "Y"      ? &g.y
                 : name == "WIDTH"  ? &g.width
                 : name == "HEIGHT" ? &g.height
                                    : nullptr;
    if (field == nullptr) continue;
    *field = std::stoi(line.substr(eq + 1));
    ++seen;
  }
  if (seen != 4) return std::nullopt;
  return g;
}

std::uint32_t bigEndian(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes.at(at + i));
  return v;
}

// The pixels of the screen in a square around (x, y), as Xvfb keeps them in
// its frame-buffer file (private-keyring.sh: TW_XVFB_SCREEN): an XWD image,
// a big-endian header and a colour map before the rows.
std::string screenAround(int x, int y) {
  constexpr int kReach = 10;
  std::ifstream file(fromEnv("TW_XVFB_SCREEN"), std::ios::binary);
  std::string header(100, '\0');
  if (!file.read(header.data(), static_cast<std::streamsize>(header.size()))) return {};
  const std::uint32_t headerSize = bigEndian(header, 0), width = bigEndian(header, 16), height = bigEndian(header, 20);
  const std::uint32_t bytesPerPixel = bigEndian(header, 44) / 8, bytesPerLine = bigEndian(header, 48);
  const std::uint32_t colours = bigEndian(header, 76);
  std::string out;
  for (int row = std::max(0, y - kReach); row <= y + kReach && row < static_cast<int>(height); ++row) {
    const int left = std::max(0, x - kReach), right = std::min(static_cast<int>(width) - 1, x + kReach);
    if (right < left) break;
    std::string pixels(static_cast<std::size_t>(right - left + 1) * bytesPerPixel, '\0');
    file.seekg(headerSize + colours * 12 + static_cast<std::uint64_t>(row) * bytesPerLine + left * bytesPerPixel);
    if (!file.read(pixels.data(), static_cast<std::streamsize>(pixels.size()))) return {};
    out += pixels;
  }
  return out;
}

// The window the pointer is over, in xdotool's decimal form.
std::string windowUnderPointer() {
  std::istringstream lines(shell("xdotool getmouselocation --shell 2>/dev/null"));
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("WINDOW=")) return line.substr(7);
  return {};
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

void Person::answer(const std::string& window, std::string kind) {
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
  if (a == Answer::AllowOnce && !untickRemember(window)) {
    // Dismissed, and told apart in what stop() returns: allowed, it would
    // be remembered, and the test would see a different program.
    kind = "access with Remember stuck";
    keys = "xdotool key Escape";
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

bool Person::untickRemember(const std::string& window) {
  // The box sits at a fixed place from the dialog's lower right corner (its
  // buttons keep to the right as the client's path widens the dialog). A
  // dialog just come up may still be taking its size, or be unpainted, or
  // lie under KeePassXC's main window (there is no window manager to keep
  // it above, and the main window covers the box's place); a click then
  // lands beside the box, or on the main window, and leaves the answer
  // remembered without a sign. So the dialog is raised, and the click waits
  // for the dialog to be the window under the pointer and for it and the
  // box to hold still, and goes again until the box is seen to change; a
  // click does not go twice onto a box that took the first.
  for (int attempt = 0; attempt < 10 && !stop_; ++attempt) {
    bool settled = false;
    int x = 0, y = 0;
    std::string before;
    for (int look = 0; look < 50 && !settled && !stop_; ++look) {
      const std::optional<Geometry> g = geometry(window);
      if (!g) return false;
      x = g->x + g->width - 396;
      y = g->y + g->height - 27;
      // The pointer goes there first: it is drawn into the picture, and
      // the box may light up under it.
      shell("{ xdotool windowraise " + window + " && xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) +
            "; } 2>/dev/null");
      std::this_thread::sleep_for(200ms);
      before = screenAround(x, y);
      std::this_thread::sleep_for(200ms);
      settled =
          geometry(window) == g && windowUnderPointer() == window && !before.empty() && screenAround(x, y) == before;
    }
    if (!settled) continue;
    shell("xdotool click 1 2>/dev/null");
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_for(50ms);
      if (screenAround(x, y) != before) return true;
    }
  }
  // What the person saw, for the test's log: the count alone says only
  // that the box never changed.
  std::cerr << "person: the Remember box of dialog " << window << " did not change; the pointer is over window "
            << windowUnderPointer() << "\n";
  return false;
}

std::map<std::string, int> Person::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  return answered_;
}

}  // namespace keyring_probe
