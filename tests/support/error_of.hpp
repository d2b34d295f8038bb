#pragma once

#include <exception>
#include <functional>
#include <string>

namespace testing_support {

// The message of what `f` throws, or "" when it throws nothing.
inline std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace testing_support
