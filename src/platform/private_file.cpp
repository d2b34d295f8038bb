#include "platform/private_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <utility>

#include "platform/fd.hpp"
#include "platform/io.hpp"
#include "platform/path.hpp"

namespace platform::private_file {

namespace {

constexpr mode_t kOpenToOthers = S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;

// mkdir -p with mode 0700 for what it makes.
void makeDirectories(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return;  // whatever it is, creating a file there says the rest
  for (std::size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    const std::string prefix = slash == std::string::npos ? dir : dir.substr(0, slash);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
      throw io::systemError("make directory", prefix, errno);
    if (slash == std::string::npos) return;
  }
}

// Removes the file it names when it goes, unless released.
class Removal {
 public:
  explicit Removal(std::string path) : path_(std::move(path)) {}
  ~Removal() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  Removal(const Removal&) = delete;
  Removal& operator=(const Removal&) = delete;
  const std::string& path() const { return path_; }
  void reset(std::string path) { path_ = std::move(path); }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

// A new file beside `place.name` (".NAME.XXXXXX", made with O_EXCL), mode
// 0600 whatever the umask; its path goes into `made`.
Fd createBeside(const PathParts& place, std::string& made) {
  made = place.dir + "/." + place.name + ".XXXXXX";
  Fd f(::mkostemp(made.data(), O_CLOEXEC));
  if (!f.valid()) throw io::systemError("create a file in", place.dir, errno);
  if (::fchmod(f.get(), 0600) != 0) {
    const int err = errno;
    ::unlink(made.c_str());
    throw io::systemError("create a file in", place.dir, err);
  }
  return f;
}

// So that a rename or removal outlives a crash. Best effort: the change is
// made by then, and some file systems cannot sync a directory.
void syncDirectory(const std::string& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.valid()) ::fsync(d.get());
}

std::string describe(const std::string& path, Refused::Reason reason, uid_t owner) {
  switch (reason) {
    case Refused::Reason::SymbolicLink: return path + " is a symbolic link";
    case Refused::Reason::NotRegular: return path + " is not a regular file";
    case Refused::Reason::OtherOwner: return path + " is owned by uid " + std::to_string(owner);
    case Refused::Reason::OpenToOthers: return path + " is readable or writable by group or others";
    case Refused::Reason::TooLarge: return path + " is too large";
  }
  return path;
}

// The file at `path`, opened for reading and checked as read() says,
// with what fstat told of it.
Fd openChecked(const std::string& path, std::size_t limit, struct stat& st) {
  // O_NONBLOCK: a FIFO put in the file's place must not hold the open.
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!f.valid()) {
    const int err = errno;
    if (err == ENOENT) throw NotFound(path);
    // ELOOP is also a loop of links above the file: only the file's own is a refusal.
    if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      throw Refused(path, Refused::Reason::SymbolicLink, st.st_uid, st.st_mode);
    throw io::systemError("open", path, err);
  }
  if (::fstat(f.get(), &st) != 0) throw io::systemError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) throw Refused(path, Refused::Reason::NotRegular, st.st_uid, st.st_mode);
  if (st.st_uid != ::geteuid()) throw Refused(path, Refused::Reason::OtherOwner, st.st_uid, st.st_mode);
  if ((st.st_mode & kOpenToOthers) != 0) throw Refused(path, Refused::Reason::OpenToOthers, st.st_uid, st.st_mode);
  if (static_cast<std::uintmax_t>(st.st_size) > limit)
    throw Refused(path, Refused::Reason::TooLarge, st.st_uid, st.st_mode);
  return f;
}

// Up to `limit` bytes of `f`; Refused (TooLarge) when there are more.
std::string readChecked(const Context& ctx, const Fd& f, const std::string& path, std::size_t limit,
                        const struct stat& st) {
  io::FdReader reader(f.get(), path);
  std::string text;
  char buf[16384];
  for (;;) {
    const std::size_t got = reader.read(ctx, buf, sizeof buf);
    if (got == 0) return text;
    if (got > limit - text.size()) throw Refused(path, Refused::Reason::TooLarge, st.st_uid, st.st_mode);
    text.append(buf, got);
  }
}

// Random letters for a new name, as mkstemp picks them.
std::string randomSuffix() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    const auto t = static_cast<unsigned long>(::time(nullptr)) ^ static_cast<unsigned long>(::getpid());
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(t >> (i * 5));
  }
  std::string out;
  for (unsigned char b : bytes) out += kLetters[b % (sizeof kLetters - 1)];
  return out;
}

// Gives the unnamed file `f` the name ".NAME.XXXXXX" beside `place`; "" when
// the system offers no way to (no /proc, and not privileged enough).
std::string nameBeside(const Fd& f, const PathParts& place) {
  const std::string self = "/proc/self/fd/" + std::to_string(f.get());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = place.dir + "/." + place.name + "." + randomSuffix();
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return name;
    if (errno == EEXIST) continue;
    if (errno != ENOENT) return "";
    if (::linkat(f.get(), "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return name;
    if (errno != EEXIST) return "";
  }
  return "";
}

// Writes all of `data` at the start of `f`.
void writeAt(const Fd& f, std::string_view data, const std::string& path) {
  for (off_t at = 0; !data.empty();) {
    const ssize_t n = ::pwrite(f.get(), data.data(), data.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw io::systemError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
}

// replace without a reservation, for an unnamed file that cannot be named.
void replaceByCopy(const PathParts& place, const std::string& path, std::string_view data) {
  std::string made;
  Fd f = createBeside(place, made);
  Removal removal(made);
  writeAt(f, data, path);
  if (::fsync(f.get()) != 0) throw io::systemError("write", path, errno);
  if (::close(f.release()) != 0) throw io::systemError("write", path, errno);
  if (::rename(made.c_str(), path.c_str()) != 0) throw io::systemError("replace", path, errno);
  removal.release();
  syncDirectory(place.dir);
}

}  // namespace

Refused::Refused(std::string p, Reason r, uid_t o, mode_t m)
    : Error(describe(p, r, o)), path(std::move(p)), reason(r), owner(o), mode(m & 07777) {}

std::string read(const Context& ctx, const std::string& path, std::size_t limit) {
  struct stat st {};
  const Fd f = openChecked(path, limit, st);
  return readChecked(ctx, f, path, limit, st);
}

Reservation::Reservation(std::string path, std::size_t size) : path_(std::move(path)) {
  const PathParts place = splitPath(path_);
  makeDirectories(place.dir);
  const int unnamed = ::open(place.dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  const int err = errno;
  file_ = Fd(unnamed);
  if (!file_.valid()) {
    // Kernels and file systems without unnamed files say so in one of three ways.
    if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL) throw io::systemError("create a file in", place.dir, err);
    file_ = createBeside(place, made_);
  } else if (::fchmod(file_.get(), 0600) != 0) {
    throw io::systemError("create a file in", place.dir, errno);
  }
  if (size == 0) return;
  if (const int failed = ::posix_fallocate(file_.get(), 0, static_cast<off_t>(size)); failed != 0) {
    if (!made_.empty()) ::unlink(made_.c_str());
    throw io::systemError("write", path_, failed);
  }
}

Reservation::Reservation(Reservation&& other) noexcept
    : path_(std::move(other.path_)), made_(std::move(other.made_)), file_(std::move(other.file_)) {
  other.made_.clear();
}

Reservation::~Reservation() {
  if (!made_.empty()) ::unlink(made_.c_str());
}

void Reservation::commit(std::string_view data) {
  const PathParts place = splitPath(path_);
  Fd f = std::move(file_);
  Removal removal(std::exchange(made_, std::string()));
  if (!f.valid()) throw Error("replace " + path_ + ": its reservation is spent");
  writeAt(f, data, path_);
  // The room beyond the data goes back.
  if (::ftruncate(f.get(), static_cast<off_t>(data.size())) != 0) throw io::systemError("write", path_, errno);
  if (::fsync(f.get()) != 0) throw io::systemError("write", path_, errno);
  if (removal.path().empty()) {
    std::string named = nameBeside(f, place);
    if (named.empty()) {
      f.reset();
      return replaceByCopy(place, path_, data);
    }
    removal.reset(std::move(named));
  }
  if (::close(f.release()) != 0) throw io::systemError("write", path_, errno);
  if (::rename(removal.path().c_str(), path_.c_str()) != 0) throw io::systemError("replace", path_, errno);
  removal.release();
  syncDirectory(place.dir);
}

void replace(const std::string& path, std::string_view data) { Reservation(path, data.size()).commit(data); }

void removeChecked(const Context& ctx, const std::string& path, std::size_t limit,
                   const std::function<void(std::string_view text)>& accept) {
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0) {
    if (errno == ENOENT) return;
    throw io::systemError("remove", path, errno);
  }
  // A link goes by itself, harming nothing it names; a directory cannot
  // be unlinked, and says so.
  if (!S_ISLNK(entry.st_mode) && !S_ISDIR(entry.st_mode)) {
    struct stat st {};
    Fd f;
    try {
      f = openChecked(path, limit, st);
    } catch (const NotFound&) {
      return;  // gone meanwhile
    }
    accept(readChecked(ctx, f, path, limit, st));
    if (::lstat(path.c_str(), &entry) != 0 || entry.st_dev != st.st_dev || entry.st_ino != st.st_ino)
      throw Error("remove " + path + ": another file took its place while it was read");
  }
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return;
    throw io::systemError("remove", path, errno);
  }
  syncDirectory(splitPath(path).dir);
}

}  // namespace platform::private_file
