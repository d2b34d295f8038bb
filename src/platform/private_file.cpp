#include "platform/private_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd.hpp"
#include "platform/io.hpp"

namespace platform::private_file {

namespace {

constexpr mode_t kOpenToOthers = S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH;

// The directory that holds `path`, and the name in it.
struct Place {
  std::string dir;
  std::string name;
};

Place placeOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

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
  void release() { path_.clear(); }

 private:
  std::string path_;
};

// A new file beside `place.name` (".NAME.XXXXXX", made with O_EXCL), mode
// 0600 whatever the umask; its path goes into `made`.
Fd createBeside(const Place& place, std::string& made) {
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
  }
  return path;
}

}  // namespace

Refused::Refused(std::string p, Reason r, uid_t o, mode_t m)
    : Error(describe(p, r, o)), path(std::move(p)), reason(r), owner(o), mode(m & 07777) {}

std::string read(const Context& ctx, const std::string& path) {
  // O_NONBLOCK: a FIFO put in the file's place must not hold the open.
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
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
  io::FdReader reader(f.get(), path);
  return io::readAll(ctx, reader);
}

void prepare(const std::string& path) {
  const Place place = placeOf(path);
  makeDirectories(place.dir);
  std::string probe;
  Fd f = createBeside(place, probe);
  ::unlink(probe.c_str());
}

void replace(const std::string& path, std::string_view data) {
  const Place place = placeOf(path);
  makeDirectories(place.dir);
  std::string made;
  Fd f = createBeside(place, made);
  Removal removal(made);
  io::FdWriter(f.get(), path).write(data);
  if (::fsync(f.get()) != 0) throw io::systemError("write", path, errno);
  if (::close(f.release()) != 0) throw io::systemError("write", path, errno);
  if (::rename(made.c_str(), path.c_str()) != 0) throw io::systemError("replace", path, errno);
  removal.release();
  syncDirectory(place.dir);
}

void remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return;
    throw io::systemError("remove", path, errno);
  }
  syncDirectory(placeOf(path).dir);
}

}  // namespace platform::private_file
