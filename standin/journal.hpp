#pragma once
// The journal: every request the stand-in's servers received, kept in
// memory in the order they arrived, for tests that check what a script
// sent. It is read and cleared over HTTP (front_door.hpp); its format is
// in the man page:
//
//   {"requests": [{"seq": 1, "time": "2026-03-01T12:00:00.125Z",
//                  "server": "service", "method": "POST",
//                  "path": "/workflow/run", "query": "",
//                  "headers": {"authorization": "Bearer t", ...},
//                  "body": "{\"goal\":\"...\"}", "fault": 0}, ...]}
//
// `path` and `query` are as sent (not decoded); header names are in lower
// case, a repeated header's values joined by ", "; a body that is not
// UTF-8 is given as `body_base64` instead of `body`; `fault` (the index of
// the scenario's fault that answered) only when one did.

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

class Journal {
 public:
  // Keeps `req`, which `server` ("service" or "oauth") received whole.
  void record(std::string_view server, const httplib::Request& req, std::optional<std::size_t> fault);

  // {"requests": [...]}, oldest first.
  std::string json() const;

  // Forgets every request kept so far; `seq` goes on counting.
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;  // each one's JSON text
  std::uint64_t seq_ = 0;
};

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or code
// points beyond U+10FFFF).
bool isUTF8(std::string_view s);

}  // namespace standin
