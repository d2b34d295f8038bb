/*
 * Fills a table of sd-bus function pointers by looking each symbol up by name at run time, then
 * hands the same table to every caller. The first call to api() does the loading and later calls
 * only return the reference.
 */
#include "platform/sd_bus_api.hpp"

#include <string>

#include "platform/error.hpp"
#include "platform/library.hpp"

namespace platform::sdbus {

namespace {

Api load() {
  const Library lib("libsystemd.so.0", "libsystemd");
  // Value-initialised, so a field added to Api without a matching bind line here stays null, and
  // calling through it is undefined behaviour.
  Api a{};
  lib.bind(a.new_bus, "sd_bus_new");
  lib.bind(a.set_address, "sd_bus_set_address");
  lib.bind(a.set_bus_client, "sd_bus_set_bus_client");
  lib.bind(a.start, "sd_bus_start");
  lib.bind(a.flush_close_unref, "sd_bus_flush_close_unref");
  lib.bind(a.get_fd, "sd_bus_get_fd");
  lib.bind(a.get_events, "sd_bus_get_events");
  lib.bind(a.get_timeout, "sd_bus_get_timeout");
  lib.bind(a.process, "sd_bus_process");
  lib.bind(a.call_method, "sd_bus_call_method");
  lib.bind(a.call_async, "sd_bus_call_async");
  lib.bind(a.match_signal, "sd_bus_match_signal");
  lib.bind(a.slot_unref, "sd_bus_slot_unref");
  lib.bind(a.message_new_method_call, "sd_bus_message_new_method_call");
  lib.bind(a.message_ref, "sd_bus_message_ref");
  lib.bind(a.message_unref, "sd_bus_message_unref");
  lib.bind(a.message_is_method_error, "sd_bus_message_is_method_error");
  lib.bind(a.message_get_error, "sd_bus_message_get_error");
  lib.bind(a.message_get_sender, "sd_bus_message_get_sender");
  lib.bind(a.message_append, "sd_bus_message_append");
  lib.bind(a.message_append_array, "sd_bus_message_append_array");
  lib.bind(a.message_open_container, "sd_bus_message_open_container");
  lib.bind(a.message_close_container, "sd_bus_message_close_container");
  lib.bind(a.message_read, "sd_bus_message_read");
  lib.bind(a.message_read_array, "sd_bus_message_read_array");
  lib.bind(a.message_skip, "sd_bus_message_skip");
  lib.bind(a.message_enter_container, "sd_bus_message_enter_container");
  lib.bind(a.message_exit_container, "sd_bus_message_exit_container");
  lib.bind(a.error_free, "sd_bus_error_free");
  lib.bind(a.error_copy, "sd_bus_error_copy");
  lib.bind(a.error_is_set, "sd_bus_error_is_set");
  lib.bind(a.error_has_name, "sd_bus_error_has_name");
  // The pointers are used after lib is destroyed here, so they depend on the library staying
  // mapped.
  return a;
}

}  // namespace

const Api& api() {
  // Initialisation of a local static is thread-safe, and if load() throws, the static stays
  // uninitialised, so the next call tries again.
  static const Api loaded = load();
  return loaded;
}

}  // namespace platform::sdbus
