/*
 * Opens a shared library with dlopen and looks its functions up by symbol name, turning a failure
 * of either step into a platform::Error that names the library.
 */
#include "http/library.hpp"

#include <dlfcn.h>

namespace http {

Library::Library(const char* soname, std::string name) : name_(std::move(name)) {
  handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    throw platform::Error("load " + name_ + ": " + (why ? why : "unknown error"));
  }
}

void* Library::find(const char* symbol) const {
  void* sym = dlsym(handle_, symbol);
  if (sym == nullptr) throw platform::Error("load " + name_ + ": missing " + symbol);
  return sym;
}

}  // namespace http
