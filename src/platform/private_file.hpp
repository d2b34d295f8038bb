#pragma once
// A file that only its owner may read or write, kept as SSH keeps a private
// key: read only when it is safely the user's own, replaced whole and at
// once, made with mode 0600.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/fd.hpp"

namespace platform::private_file {

// read's error when there is no file at the path, or no directory above it.
class NotFound : public Error {
 public:
  explicit NotFound(const std::string& path) : Error("open " + path + ": no such file or directory") {}
};

// read's error for a file that exists but is not safely the user's own, or
// is larger than the caller takes. The caller words the fix; what() is a
// plain description.
class Refused : public Error {
 public:
  enum class Reason {
    SymbolicLink,  // not followed
    NotRegular,    // a directory, FIFO, socket or device
    OtherOwner,    // owner: its owner's uid
    OpenToOthers,  // mode: readable or writable by group or others
    TooLarge,      // more bytes than the caller's limit
  };
  Refused(std::string path, Reason reason, uid_t owner, mode_t mode);

  std::string path;
  Reason reason;
  uid_t owner;
  mode_t mode;  // the permission bits (07777)
};

// The whole file at `path`, at most `limit` bytes of it. The file itself is
// opened without following a symbolic link, and checked on the opened
// descriptor, so nothing can be swapped in between a check and the open.
// Refused when it is a symbolic link, not a regular file, not owned by the
// effective user, readable or writable by group or others (execute bits
// do not matter), or larger than `limit` (told by its size before anything
// is read, or by a byte beyond `limit` for a file that grows or tells no
// size); NotFound when neither it nor a directory above it exists;
// Error("open PATH: REASON") otherwise (a directory above it that is a
// file: "not a directory"). Throws Cancelled when `ctx` ends while it reads.
std::string read(const Context& ctx, const std::string& path, std::size_t limit);

// Room made in advance for a new version of the file at `path`, so that
// writing it later cannot fail for want of space: a new file with `size`
// bytes allocated to it, unnamed where the file system allows (so that a
// process killed meanwhile leaves nothing behind), else ".NAME.XXXXXX"
// beside it. Given up, and its room freed, when it goes uncommitted.
class Reservation {
 public:
  // Makes the missing directories above `path` (mode 0700), the new file
  // (mode 0600 whatever the umask) and its room; the file at `path` is not
  // touched. Errors: "make directory DIR: REASON", "create a file in DIR:
  // REASON", "write PATH: no space left on device".
  Reservation(std::string path, std::size_t size);
  ~Reservation();
  Reservation(Reservation&& other) noexcept;
  Reservation& operator=(Reservation&&) = delete;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

  const std::string& path() const { return path_; }

  // Replaces the file at path() with `data`, as replace does, written into
  // the room made for it (`data` may be larger: the rest is written as any
  // write is). Once only: afterwards the reservation holds nothing.
  void commit(std::string_view data);

 private:
  std::string path_;
  std::string made_;  // the new file's name; "" while it has none
  Fd file_;
};

// Replaces the file at `path` with `data`, whole: written to a new file
// beside it (mode 0600 whatever the umask, its room allocated first),
// synced to disk, renamed over `path` (a symbolic link there is replaced,
// never followed), and the directory synced. A failure leaves `path` as it
// was and no new file. Makes missing directories as Reservation does.
// Errors name `path`: "write PATH: no space left on device", "replace
// PATH: is a directory".
void replace(const std::string& path, std::string_view data);

// Removes the file at `path` when read would give its text (with the same
// refusals and errors) and `accept` takes that text (it throws otherwise).
// A symbolic link there is removed itself, never followed, and a directory
// is left ("remove PATH: is a directory"). The entry removed is the file
// that was read: one put in its place meanwhile is left, with an error.
// Nothing there is no error.
void removeChecked(const Context& ctx, const std::string& path, std::size_t limit,
                   const std::function<void(std::string_view text)>& accept);

}  // namespace platform::private_file
