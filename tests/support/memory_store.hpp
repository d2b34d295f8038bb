#pragma once
// The signed-in session's store in memory, for tests that must not touch
// a real keyring. Include it only in test programs that link the oauth unit.

#include <mutex>
#include <optional>
#include <string>

#include "oauth/credentials.hpp"

namespace testing_support {

// Keeps the stored text, as the keyring would; safe to share between threads.
class MemoryStore : public oauth::Store {
 public:
  void Delete(const platform::Context&) override {
    std::lock_guard lock(mu_);
    text_.reset();
  }
  oauth::Credentials Load(const platform::Context&) override {
    std::lock_guard lock(mu_);
    ++loads_;
    if (!text_) throw platform::Error("not signed in; run tidewharf auth login");
    return oauth::decodeCredentials(*text_);
  }
  void Save(const platform::Context&, const oauth::Credentials& c) override {
    std::lock_guard lock(mu_);
    ++saves_;
    if (!saveError_.empty()) throw platform::Error(saveError_);
    text_ = oauth::encodeCredentials(c);
  }

  void put(const oauth::Credentials& c) {
    std::lock_guard lock(mu_);
    text_ = oauth::encodeCredentials(c);
  }
  std::optional<std::string> text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  oauth::Credentials record() const { return oauth::decodeCredentials(text().value()); }
  void failSaves(std::string message) { saveError_ = std::move(message); }
  int saves() const { return saves_; }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> text_;
  std::string saveError_;
  int loads_ = 0, saves_ = 0;
};

}  // namespace testing_support
