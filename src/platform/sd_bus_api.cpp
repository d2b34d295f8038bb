#include "platform/sd_bus_api.hpp"

#include <dlfcn.h>

#include <string>

#include "platform/error.hpp"

namespace platform::sdbus {

namespace {

template <typename F>
void bind(void* lib, F& fn, const char* name) {
  void* sym = dlsym(lib, name);
  if (sym == nullptr) throw Error(std::string("load libsystemd: missing ") + name);
  fn = reinterpret_cast<F>(sym);
}

Api load() {
  // The library is kept loaded for the rest of the process.
  void* lib = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    throw Error(std::string("load libsystemd: ") + (why ? why : "unknown error"));
  }
  Api a{};
  bind(lib, a.open_user, "sd_bus_open_user");
  bind(lib, a.flush_close_unref, "sd_bus_flush_close_unref");
  bind(lib, a.get_fd, "sd_bus_get_fd");
  bind(lib, a.get_events, "sd_bus_get_events");
  bind(lib, a.get_timeout, "sd_bus_get_timeout");
  bind(lib, a.process, "sd_bus_process");
  bind(lib, a.call_method, "sd_bus_call_method");
  bind(lib, a.call_async, "sd_bus_call_async");
  bind(lib, a.match_signal, "sd_bus_match_signal");
  bind(lib, a.slot_unref, "sd_bus_slot_unref");
  bind(lib, a.message_new_method_call, "sd_bus_message_new_method_call");
  bind(lib, a.message_ref, "sd_bus_message_ref");
  bind(lib, a.message_unref, "sd_bus_message_unref");
  bind(lib, a.message_is_method_error, "sd_bus_message_is_method_error");
  bind(lib, a.message_get_error, "sd_bus_message_get_error");
  bind(lib, a.message_get_sender, "sd_bus_message_get_sender");
  bind(lib, a.message_append, "sd_bus_message_append");
  bind(lib, a.message_append_array, "sd_bus_message_append_array");
  bind(lib, a.message_open_container, "sd_bus_message_open_container");
  bind(lib, a.message_close_container, "sd_bus_message_close_container");
  bind(lib, a.message_read, "sd_bus_message_read");
  bind(lib, a.message_read_array, "sd_bus_message_read_array");
  bind(lib, a.message_skip, "sd_bus_message_skip");
  bind(lib, a.message_enter_container, "sd_bus_message_enter_container");
  bind(lib, a.message_exit_container, "sd_bus_message_exit_container");
  bind(lib, a.error_free, "sd_bus_error_free");
  bind(lib, a.error_copy, "sd_bus_error_copy");
  bind(lib, a.error_is_set, "sd_bus_error_is_set");
  bind(lib, a.error_has_name, "sd_bus_error_has_name");
  return a;
}

}  // namespace

const Api& api() {
  static const Api loaded = load();
  return loaded;
}

}  // namespace platform::sdbus
