#pragma once
// The signed-in session's store in memory, for tests that must not touch
// a real keyring. Include it only in test programs that link the oauth unit.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "oauth/credentials.hpp"

namespace testing_support {

// A session as sign-in stores it, issued by `domain`, whose access token
// has `left` to live from `now`.
inline oauth::Credentials sampleSession(const std::string& domain, std::chrono::seconds left,
                                        std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) {
  oauth::Credentials c;
  c.AccessToken = "access-1";
  c.RefreshToken = "refresh-1";
  c.TokenType = "Bearer";
  c.Scope = "openid offline_access";
  c.ExpiresAt = oauth::localTime(now, left.count());
  c.Domain = domain;
  c.ClientID = "stored-client";
  c.Audience = "https://stored.example/";
  return c;
}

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
    if (!loadError_.empty()) throw platform::Error(loadError_);
    if (!text_) throw oauth::NotSignedIn();
    try {
      return oauth::decodeCredentials(*text_);
    } catch (const platform::Error& e) {
      throw oauth::InvalidSession(e.what());
    }
  }
  void Save(const platform::Context&, const oauth::Credentials& c) override {
    std::lock_guard lock(mu_);
    ++saves_;
    if (!saveError_.empty()) throw platform::Error(saveError_);
    text_ = oauth::encodeCredentials(c);
  }

  void PrepareSave(const platform::Context&) override {
    std::lock_guard lock(mu_);
    ++prepares_;
    if (!prepareError_.empty()) throw platform::Error(prepareError_);
  }

  void put(const oauth::Credentials& c) { putText(oauth::encodeCredentials(c)); }
  void putText(std::string text) {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
  }
  std::optional<std::string> text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  oauth::Credentials record() const { return oauth::decodeCredentials(text().value()); }
  // Every later Load or Save fails with `message`, as a store that cannot
  // be reached does.
  void failLoads(std::string message) {
    std::lock_guard lock(mu_);
    loadError_ = std::move(message);
  }
  void failSaves(std::string message) {
    std::lock_guard lock(mu_);
    saveError_ = std::move(message);
  }
  // Every later PrepareSave fails with `message`, as a file store whose
  // directory cannot be written does.
  void failPrepares(std::string message) {
    std::lock_guard lock(mu_);
    prepareError_ = std::move(message);
  }
  int prepares() const {
    std::lock_guard lock(mu_);
    return prepares_;
  }
  int loads() const {
    std::lock_guard lock(mu_);
    return loads_;
  }
  int saves() const {
    std::lock_guard lock(mu_);
    return saves_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> text_;
  std::string loadError_, saveError_, prepareError_;
  int loads_ = 0, saves_ = 0, prepares_ = 0;
};

}  // namespace testing_support
