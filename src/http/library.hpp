#pragma once
// A shared library loaded at run time (dlopen) and kept for the rest of the
// process: for libraries that only some commands need, so that the others
// do not pay for loading them at every start.

#include <string>

#include "platform/error.hpp"

namespace http {

class Library {
 public:
  // Loads `soname`; throws Error("load NAME: reason"), NAME being `name`.
  Library(const char* soname, std::string name);

  // Points `fn` at the function `symbol`; throws Error("load NAME: missing
  // SYMBOL") when the library has none.
  template <typename F>
  void bind(F& fn, const char* symbol) const {
    fn = reinterpret_cast<F>(find(symbol));
  }

 private:
  void* find(const char* symbol) const;

  void* handle_;
  std::string name_;
};

}  // namespace http
