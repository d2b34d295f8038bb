#include "platform/io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace platform::io {

Error systemError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  // Messages begin in lower case; strerror's texts are capitalised words.
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += reason;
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

std::string readAllFd(int fd, std::string_view name) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw systemError("read", name, errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Closes the descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

void FdWriter::write(std::string_view data) { writeAll(fd_, data, name_); }

std::string FdReader::readAll() { return readAllFd(fd_, name_); }

std::string readFile(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) throw systemError("open", path, errno);
  return readAllFd(f.fd, path);
}

void writeFile(const std::string& path, std::string_view data) {
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (f.fd < 0) throw systemError("open", path, errno);
  writeAll(f.fd, data, path);
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) throw systemError("close", path, errno);
}

}  // namespace platform::io
