#pragma once
// A person at the virtual display of the test's KeePassXC
// (private-keyring.sh --display), answering its dialogs with xdotool as
// they come up: the access dialog ("Access Request") and the unlock dialog
// ("Unlock Database", where the database's password is typed).

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace keyring_probe {

enum class Answer {
  Allow,      // access: Allow Selected, "Remember" ticked (as it comes); unlock: the password, then Unlock
  AllowOnce,  // access: "Remember" unticked (a click on it, seen to take), then Allow Selected: this once only
  Deny,       // Escape: the dialog is dismissed
};

class Person {
 public:
  // Starts watching the display. The access dialogs get `access` in turn,
  // its last answer again once they run out; the unlock dialogs `unlock`.
  explicit Person(std::vector<Answer> access = {Answer::Allow}, Answer unlock = Answer::Allow);
  ~Person();
  Person(const Person&) = delete;
  Person& operator=(const Person&) = delete;

  // Stops watching; the dialogs answered, by kind ("access", "unlock").
  std::map<std::string, int> stop();

 private:
  void run();
  void answer(const std::string& window, std::string kind);
  // Unticks the access dialog's "Remember", and sees that it took.
  bool untickRemember(const std::string& window);

  std::vector<Answer> access_;
  Answer unlock_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<std::string, int> answered_;
  std::thread thread_;
};

}  // namespace keyring_probe
