#include "platform/io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

namespace platform::io {

std::string errnoText(int err) {
  std::string reason = std::strerror(err);
  // strerror's texts are capitalised words.
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

Error systemError(std::string_view op, std::string_view path, int err) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += errnoText(err);
  return Error(msg);
}

namespace {

void writeAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw systemError("write", name, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void FdWriter::write(std::string_view data) { writeAll(fd_, data, name_); }

void FdReader::waitReadable(const Context& ctx) {
  const bool cancellable = ctx.token().stop_possible();
  if (cancellable && !wake_) {
    wake_.emplace();
    if (!wake_->valid()) {
      const int err = errno;
      wake_.reset();
      throw systemError("read", name_, err);
    }
  }
  for (;;) {
    ctx.check();
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_ ? wake_->get() : -1, POLLIN, 0}};
    std::optional<WakeOnCancel> wake;
    if (cancellable) wake.emplace(ctx, *wake_);
    int rc = ::poll(fds, cancellable ? 2 : 1, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw systemError("read", name_, errno);
    }
    ctx.check();
    // Hang-up and errors are for read() to report.
    if (fds[0].revents) return;
  }
}

std::size_t FdReader::read(const Context& ctx, char* buf, std::size_t n) {
  const bool cancellable = ctx.token().stop_possible();
  for (;;) {
    if (cancellable) waitReadable(ctx);
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!cancellable) waitReadable(ctx);
      continue;
    }
    throw systemError("read", name_, errno);
  }
}

std::size_t StringReader::read(const Context& ctx, char* buf, std::size_t n) {
  ctx.check();
  std::size_t count = std::min(n, text_.size() - pos_);
  std::memcpy(buf, text_.data() + pos_, count);
  pos_ += count;
  return count;
}

std::string readAll(const Context& ctx, Reader& in) {
  std::string out;
  char buf[65536];
  for (;;) {
    ctx.check();
    std::size_t n = in.read(ctx, buf, sizeof buf);
    if (n == 0) return out;
    out.append(buf, n);
  }
}

std::string readFile(const Context& ctx, const std::string& path) {
  // O_NONBLOCK: opening a FIFO must not wait for its writer.
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!f.valid()) throw systemError("open", path, errno);
  FdReader reader(f.get(), path);
  return readAll(ctx, reader);
}

void writeFile(const std::string& path, std::string_view data) {
  Fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!f.valid()) throw systemError("open", path, errno);
  writeAll(f.get(), data, path);
  if (::close(f.release()) != 0) throw systemError("close", path, errno);
}

}  // namespace platform::io
