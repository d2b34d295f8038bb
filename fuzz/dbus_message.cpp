// The D-Bus message decoder on any bytes (what arrives from the session
// bus): it measures and decodes a message or throws Error, never anything
// else and never reads outside the input; the body of what it decodes
// reads whole, value by value, as its signature says; and a header it
// decoded is encoded again as one that decodes to the same.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dbus/message.hpp"
#include "fuzz/dbus_body.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

bool sameHeader(const dbus::Header& a, const dbus::Header& b) {
  return a.type == b.type && a.flags == b.flags && a.serial == b.serial && a.path == b.path &&
         a.interface == b.interface && a.member == b.member && a.errorName == b.errorName &&
         a.replySerial == b.replySerial && a.destination == b.destination && a.sender == b.sender &&
         a.signature == b.signature;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  dbus::Message m;
  try {
    const std::size_t n = dbus::messageSize(in);
    if (n == 0 || n > in.size()) return 0;
    m = dbus::decode(in.substr(0, n));
  } catch (const platform::Error&) {
    return 0;
  }

  fuzz::checkBodyReadsWhole(m);

  std::string again;
  try {
    again = dbus::encode(m.header, m.body);
  } catch (const platform::Error&) {
    return 0;  // a text holding a NUL, which a string on the wire cannot
  }
  dbus::Message back;
  try {
    fuzz::check(dbus::messageSize(again) == again.size(), "an encoded message measures its own size", again);
    back = dbus::decode(again);
  } catch (const platform::Error& e) {
    fuzz::fail("an encoded message decodes", e.what());
  }
  fuzz::check(sameHeader(back.header, m.header) && back.body == m.body, "encode and decode keep the header", again);
  return 0;
}
