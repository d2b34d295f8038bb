#pragma once
// What the D-Bus fuzz targets check of every message that decoding
// accepted: its body reads whole, one complete type of its signature
// after another, without an error and without a byte left over.

#include <cstddef>
#include <string_view>

#include "dbus/message.hpp"
#include "dbus/wire_text.hpp"
#include "fuzz/fuzz_check.hpp"

namespace fuzz {

inline void checkBodyReadsWhole(const dbus::Message& m) {
  try {
    dbus::Reader r(m, m.header.signature, "fuzz");
    std::string_view sig = m.header.signature;
    while (!sig.empty()) {
      const std::size_t n = dbus::completeTypeLength(sig);
      check(n > 0, "a decoded signature is made of complete types", m.header.signature);
      r.skip(sig.substr(0, n));
      sig.remove_prefix(n);
    }
    check(r.atEnd(), "a decoded body holds what its signature says and no more", m.header.signature);
  } catch (const platform::Error& e) {
    fail("a decoded body reads whole by its signature", e.message());
  }
}

}  // namespace fuzz
