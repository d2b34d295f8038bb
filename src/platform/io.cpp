#include "platform/io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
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

namespace {

// Waits until `fd` has one of `events` (a negative `fd`: nothing but the
// time), `timeout` has passed (false; -1: no limit) or `ctx` is cancelled
// (Cancelled). `wake` is made on the first wait that can be cancelled and
// kept for the next; `name` is for errors.
bool waitFor(const Context& ctx, int fd, short events, int timeout, std::optional<WakeFd>& wake,
             std::string_view name) {
  const bool cancellable = ctx.token().stop_possible();
  if (cancellable && !wake) {
    wake.emplace();
    if (!wake->valid()) {
      const int err = errno;
      wake.reset();
      throw systemError(events == POLLIN ? "read" : "write", name, err);
    }
  }
  for (;;) {
    ctx.check();
    pollfd fds[2] = {{fd, events, 0}, {wake ? wake->get() : -1, POLLIN, 0}};
    std::optional<WakeOnCancel> onCancel;
    if (cancellable) onCancel.emplace(ctx, *wake);
    int rc = ::poll(fds, cancellable ? 2 : 1, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw systemError(events == POLLIN ? "read" : "write", name, errno);
    }
    ctx.check();
    if (rc == 0) return false;
    // Hang-up and errors are for the read or write to report.
    if (fds[0].revents) return true;
  }
}

}  // namespace

std::size_t FdReader::read(const Context& ctx, char* buf, std::size_t n) {
  const bool cancellable = ctx.token().stop_possible();
  for (;;) {
    if (cancellable) waitFor(ctx, fd_, POLLIN, -1, wake_, name_);
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!cancellable) waitFor(ctx, fd_, POLLIN, -1, wake_, name_);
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

void writeFile(const Context& ctx, const std::string& path, std::string_view data) {
  std::optional<WakeFd> wake;
  // O_NONBLOCK: opening a FIFO must not wait for its reader where no
  // signal can end the wait.
  Fd f;
  for (;;) {
    ctx.check();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
    const int err = errno;
    f = Fd(fd);
    if (f.valid()) break;
    if (err == EINTR) continue;
    struct stat st {};
    // ENXIO is also a device without its hardware, or a socket.
    if (err != ENXIO || ::stat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) throw systemError("open", path, err);
    waitFor(ctx, -1, 0, static_cast<int>(kFifoRetry.count()), wake, path);
  }
  while (!data.empty()) {
    const ssize_t n = ::write(f.get(), data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      waitFor(ctx, f.get(), POLLOUT, -1, wake, path);
    } else if (errno != EINTR) {
      throw systemError("write", path, errno);
    }
  }
  if (::close(f.release()) != 0) throw systemError("close", path, errno);
}

}  // namespace platform::io
