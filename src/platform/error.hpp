#pragma once
// The one error hierarchy of the program. A command's first failure is thrown
// and travels unchanged to the entry point, which prints "error: MSG" once.

#include <stdexcept>
#include <string>

namespace platform {

// A failure with a message and nothing else to tell.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The run was cancelled (a signal arrived) while an operation was under way.
class Cancelled : public Error {
 public:
  Cancelled() : Error("context canceled") {}
};

}  // namespace platform
