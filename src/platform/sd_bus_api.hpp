#pragma once
// sd-bus (libsystemd), loaded on first use, as libcurl is (curl_api.hpp):
// linking it would make every start of the program pay for loading
// libsystemd and the half-dozen libraries behind it, although only the
// signed-in commands talk to the session bus.

#include <systemd/sd-bus.h>

namespace platform::sdbus {

struct Api {
  int (*open_user)(sd_bus**);
  sd_bus* (*flush_close_unref)(sd_bus*);
  int (*get_fd)(sd_bus*);
  int (*get_events)(sd_bus*);
  int (*get_timeout)(sd_bus*, uint64_t*);
  int (*process)(sd_bus*, sd_bus_message**);
  int (*call)(sd_bus*, sd_bus_message*, uint64_t, sd_bus_error*, sd_bus_message**);
  int (*call_method)(sd_bus*, const char*, const char*, const char*, const char*, sd_bus_error*, sd_bus_message**,
                     const char*, ...);
  int (*get_property)(sd_bus*, const char*, const char*, const char*, const char*, sd_bus_error*, sd_bus_message**,
                      const char*);
  int (*match_signal)(sd_bus*, sd_bus_slot**, const char*, const char*, const char*, const char*,
                      sd_bus_message_handler_t, void*);
  sd_bus_slot* (*slot_unref)(sd_bus_slot*);
  int (*message_new_method_call)(sd_bus*, sd_bus_message**, const char*, const char*, const char*, const char*);
  sd_bus_message* (*message_unref)(sd_bus_message*);
  const char* (*message_get_sender)(sd_bus_message*);
  int (*message_append)(sd_bus_message*, const char*, ...);
  int (*message_append_array)(sd_bus_message*, char, const void*, size_t);
  int (*message_open_container)(sd_bus_message*, char, const char*);
  int (*message_close_container)(sd_bus_message*);
  int (*message_read)(sd_bus_message*, const char*, ...);
  int (*message_read_array)(sd_bus_message*, char, const void**, size_t*);
  int (*message_skip)(sd_bus_message*, const char*);
  int (*message_enter_container)(sd_bus_message*, char, const char*);
  int (*message_exit_container)(sd_bus_message*);
  void (*error_free)(sd_bus_error*);
  int (*error_is_set)(const sd_bus_error*);
  int (*error_has_name)(const sd_bus_error*, const char*);
};

// The loaded library, initialised once; throws Error when it cannot be
// loaded.
const Api& api();

}  // namespace platform::sdbus
