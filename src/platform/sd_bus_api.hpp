#pragma once
// sd-bus (libsystemd), loaded on first use, as libcurl is (curl_api.hpp):
// linking it would make every start of the program pay for loading
// libsystemd and the half-dozen libraries behind it, although only the
// signed-in commands talk to the session bus. Every function type comes
// from <systemd/sd-bus.h>, so a prototype cannot drift from the library's.

#include <systemd/sd-bus.h>

namespace platform::sdbus {

struct Api {
  decltype(&::sd_bus_new) new_bus;
  decltype(&::sd_bus_set_address) set_address;
  decltype(&::sd_bus_set_bus_client) set_bus_client;
  decltype(&::sd_bus_start) start;
  decltype(&::sd_bus_flush_close_unref) flush_close_unref;
  decltype(&::sd_bus_get_fd) get_fd;
  decltype(&::sd_bus_get_events) get_events;
  decltype(&::sd_bus_get_timeout) get_timeout;
  decltype(&::sd_bus_process) process;
  decltype(&::sd_bus_call_method) call_method;
  decltype(&::sd_bus_call_async) call_async;
  decltype(&::sd_bus_match_signal) match_signal;
  decltype(&::sd_bus_slot_unref) slot_unref;
  decltype(&::sd_bus_message_new_method_call) message_new_method_call;
  decltype(&::sd_bus_message_ref) message_ref;
  decltype(&::sd_bus_message_unref) message_unref;
  decltype(&::sd_bus_message_is_method_error) message_is_method_error;
  decltype(&::sd_bus_message_get_error) message_get_error;
  decltype(&::sd_bus_message_get_sender) message_get_sender;
  decltype(&::sd_bus_message_append) message_append;
  decltype(&::sd_bus_message_append_array) message_append_array;
  decltype(&::sd_bus_message_open_container) message_open_container;
  decltype(&::sd_bus_message_close_container) message_close_container;
  decltype(&::sd_bus_message_read) message_read;
  decltype(&::sd_bus_message_read_array) message_read_array;
  decltype(&::sd_bus_message_skip) message_skip;
  decltype(&::sd_bus_message_enter_container) message_enter_container;
  decltype(&::sd_bus_message_exit_container) message_exit_container;
  decltype(&::sd_bus_error_free) error_free;
  decltype(&::sd_bus_error_copy) error_copy;
  decltype(&::sd_bus_error_is_set) error_is_set;
  decltype(&::sd_bus_error_has_name) error_has_name;
};

// The loaded library, initialised once; throws Error when it cannot be
// loaded.
const Api& api();

}  // namespace platform::sdbus
