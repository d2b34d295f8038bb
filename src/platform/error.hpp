#pragma once
// The one error hierarchy of the program. A command's first failure is thrown
// and travels unchanged to the entry point, which prints "error: MSG" once.

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

namespace platform {

// A failure with a message and nothing else to tell. The message is kept
// whole: text from a server may hold a NUL, which would end what() (a C
// string) early, so the places that show a message take message() (or
// messageOf below). Copies share the text and cannot throw.
class Error : public std::runtime_error {
 public:
  explicit Error(std::string message)
      : std::runtime_error(std::string()), message_(std::make_shared<const std::string>(std::move(message))) {}
  explicit Error(const char* message) : Error(std::string(message)) {}

  // The message up to its first NUL, if it holds one.
  const char* what() const noexcept override { return message_->c_str(); }
  // The whole message.
  const std::string& message() const noexcept { return *message_; }

 private:
  std::shared_ptr<const std::string> message_;
};

// The whole message of any exception: Error::message(), else what().
inline std::string messageOf(const std::exception& e) {
  if (const auto* error = dynamic_cast<const Error*>(&e)) return error->message();
  return e.what();
}

// The run was cancelled (a signal arrived) while an operation was under way.
class Cancelled : public Error {
 public:
  Cancelled() : Error("context canceled") {}
};

}  // namespace platform
