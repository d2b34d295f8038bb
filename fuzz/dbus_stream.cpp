// What a client reads on its bus connection (the server's authentication
// lines, then messages), on any bytes: read whole and read in pieces of
// sizes the input chooses, the same messages come out, then the same
// error or none; nothing else is thrown and nothing is read outside the
// input; a message that comes out whole reads whole by its signature.
//
// Input: one byte of options, eight bytes of piece sizes, then the
// stream. Option bit 0 puts a server's usual answer to the
// authentication in front of the stream, so that most inputs reach the
// messages.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbus/incoming.hpp"
#include "fuzz/dbus_body.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

// Which bodies are wanted: decided by the header alone, as a connection
// decides, and the same for both readings.
bool wanted(const dbus::Header& h) { return h.serial % 3 != 0; }

std::string describe(const dbus::Message& m) {
  std::string out = std::to_string(static_cast<int>(m.header.type)) + " " + std::to_string(m.header.serial) + " " +
                    m.header.path + " " + m.header.member + " " + m.header.signature + " " +
                    (m.whole ? "whole " : "header ") + std::to_string(m.body.size());
  if (m.whole) fuzz::checkBodyReadsWhole(m);
  return out;
}

// The messages of `stream`, appended in pieces of the given sizes (none:
// all at once), and the error that ended them, if any.
std::vector<std::string> readAll(std::string_view stream, const std::vector<std::size_t>& sizes) {
  dbus::Incoming in(wanted);
  std::vector<std::string> out;
  try {
    std::size_t i = 0;
    while (!stream.empty()) {
      const std::size_t n = sizes.empty() ? stream.size() : std::min(sizes[i++ % sizes.size()], stream.size());
      in.append(stream.substr(0, n));
      stream.remove_prefix(n);
      while (std::optional<dbus::Message> m = in.next()) out.push_back(describe(*m));
    }
  } catch (const platform::Error& e) {
    out.push_back("error: " + e.message());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return 0;
  std::string stream;
  if (data[0] & 1) stream = "DATA\r\nOK 0123456789abcdef0123456789abcdef\r\n";
  std::vector<std::size_t> sizes;
  for (std::size_t i = 1; i < 9; ++i) sizes.push_back(data[i] % 32 + 1 + (data[i] & 0x80 ? 16 * 1024 : 0));
  stream.append(reinterpret_cast<const char*>(data) + 9, size - 9);

  const std::vector<std::string> whole = readAll(stream, {}), pieces = readAll(stream, sizes);
  if (whole != pieces) {
    std::string detail;
    for (const auto* side : {&whole, &pieces}) {
      detail += "--\n";
      for (const std::string& s : *side) detail += s + "\n";
    }
    fuzz::fail("read whole and read in pieces, a stream gives the same", detail);
  }
  return 0;
}
