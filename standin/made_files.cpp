#include "made_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error.hpp"
#include "platform/io.hpp"

namespace standin {

void writeWhole(const std::string& path, const std::string& text) {
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) throw platform::io::systemError("create", path, errno);
  // Messages name the file asked for; the new one beside it is gone again.
  auto failed = [&](const char* op, int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return platform::io::systemError(op, path, err);
  };
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw failed("write", errno);
    done += static_cast<std::size_t>(n);
  }
  // mkstemp makes the file 0600; what it holds is no secret.
  if (::fchmod(fd, 0644) != 0) throw failed("write", errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) throw failed("write", errno);
  ::close(fd);
}

void removeIfThere(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw platform::io::systemError("remove", path, errno);
}

MadeFiles::~MadeFiles() {
  if (atEnd_ == AtEnd::Keep) return;
  for (const std::string& path : paths_) ::unlink(path.c_str());
}

}  // namespace standin
