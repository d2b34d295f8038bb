/*
 * Buffers the raw bytes of a bus connection and cuts them first into authentication lines, then
 * into messages. append() adds at the back of one buffer, while next() takes from the front
 * through take() by moving an offset. What is half done survives between calls: a decoded header
 * waits for its body, and a count of unwanted bytes makes append() drop them before they are
 * stored.
 */
#include "dbus/incoming.hpp"

#include <algorithm>

#include "dbus/wire_text.hpp"
#include "platform/text.hpp"

namespace dbus {

void Incoming::append(std::string_view bytes) {
  const std::size_t dropped = std::min(skip_, bytes.size());
  skip_ -= dropped;
  bytes.remove_prefix(dropped);
  if (bytes.empty()) return;
  if (off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
  } else if (off_ >= buf_.size() / 2) {
    // Erasing waits until half the buffer is consumed, so a move never copies more than was
    // already taken: with 100 bytes and off_ at 60, 40 move.
    buf_.erase(0, off_);
    off_ = 0;
  }
  buf_.append(bytes);
}

bool Incoming::authLine() {
  const std::string_view data = std::string_view(buf_).substr(off_);
  const std::size_t eol = data.find("\r\n");
  // A line of kMaxAuthLine bytes may wait for its "\n" after the "\r".
  if ((eol == std::string_view::npos && data.size() > kMaxAuthLine + 1) ||
      (eol != std::string_view::npos && eol > kMaxAuthLine))
    throw ConnectFailed("the bus's answer to the authentication is too long");
  if (eol == std::string_view::npos) return false;
  const std::string_view line = data.substr(0, eol);
  off_ += eol + 2;
  // The server's empty challenge, answered already; the client has
  // nothing to give a second one.
  if (line == "DATA" && !challenged_) {
    challenged_ = true;
    return true;
  }
  if (!line.starts_with("OK "))
    throw ConnectFailed("the bus refused the authentication (" + platform::text::quote(excerpt(line)) + ")");
  authenticated_ = true;
  return true;
}

std::optional<Message> Incoming::next() {
  if (failure_) std::rethrow_exception(failure_);
  try {
    return take();
  } catch (...) {
    failure_ = std::current_exception();
    throw;
  }
}

std::optional<Message> Incoming::take() {
  while (!authenticated_)
    if (!authLine()) return std::nullopt;
  const std::string_view data = std::string_view(buf_).substr(off_);
  if (!header_) {
    const std::size_t header = headerSize(data);
    if (header == 0 || data.size() < header) return std::nullopt;
    const std::size_t size = messageSize(data);
    Message m = decodeHeader(data);
    if (!wantBody_(m.header)) {
      m.whole = false;
      const std::size_t here = std::min(size, data.size());
      off_ += here;
      // Of a 1000-byte message with 300 bytes here, 700 are left to skip. A nonzero skip_ means
      // the buffer is used up, so the next bytes appended are the ones to drop.
      skip_ = size - here;
      return m;
    }
    // off_ stays at the message's first byte until the body is in, which is why the body is later
    // found at headerSize_.
    header_ = std::move(m);
    headerSize_ = header;
    size_ = size;
  }
  if (data.size() < size_) return std::nullopt;
  Message m = std::move(*header_);
  header_.reset();
  decodeBody(m, data.substr(headerSize_, size_ - headerSize_));
  off_ += size_;
  return m;
}

}  // namespace dbus
