#pragma once
// What a failing call says.

#include <functional>
#include <string>

namespace testing_support {

// The message of the exception that `f` throws, or "(no error)" when it
// returns normally.
inline std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace testing_support
