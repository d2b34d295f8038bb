#pragma once
// A file that only its owner may read or write, kept as SSH keeps a private
// key: read only when it is safely the user's own, replaced whole and at
// once, made with mode 0600.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/context.hpp"
#include "platform/error.hpp"

namespace platform::private_file {

// read's error when there is no file at the path, or no directory above it.
class NotFound : public Error {
 public:
  explicit NotFound(const std::string& path) : Error("open " + path + ": no such file or directory") {}
};

// read's error for a file that exists but is not safely the user's own.
// The caller words the fix; what() is a plain description.
class Refused : public Error {
 public:
  enum class Reason {
    SymbolicLink,  // not followed
    NotRegular,    // a directory, FIFO, socket or device
    OtherOwner,    // owner: its owner's uid
    OpenToOthers,  // mode: readable or writable by group or others
  };
  Refused(std::string path, Reason reason, uid_t owner, mode_t mode);

  std::string path;
  Reason reason;
  uid_t owner;
  mode_t mode;  // the permission bits (07777)
};

// The whole file at `path`. The file itself is opened without following a
// symbolic link, and checked on the opened descriptor, so nothing can be
// swapped in between a check and the open. Refused when it is a symbolic
// link, not a regular file, not owned by the effective user, or readable
// or writable by group or others (execute bits do not matter); NotFound
// when neither it nor a directory above it exists; Error("open PATH:
// REASON") otherwise (a directory above it that is a file: "not a
// directory"). Throws Cancelled when `ctx` ends while it reads.
std::string read(const Context& ctx, const std::string& path);

// Makes the missing directories above `path` (mode 0700) and checks that a
// file can be made beside it, by making one and removing it again; the
// file at `path` is not touched. Errors: "make directory DIR: REASON",
// "create a file in DIR: REASON".
void prepare(const std::string& path);

// Replaces the file at `path` with `data`, whole: written to a new file
// beside it (made with O_EXCL, mode 0600 whatever the umask), synced to
// disk, renamed over `path` (a symbolic link there is replaced, never
// followed), and the directory synced. A failure leaves `path` as it was
// and the new file removed. Makes missing directories as prepare does.
// Errors name `path`: "write PATH: no space left on device", "replace
// PATH: is a directory".
void replace(const std::string& path, std::string_view data);

// Removes the directory entry `path` (a symbolic link itself, never what
// it names). Nothing there is no error; otherwise Error("remove PATH:
// REASON").
void remove(const std::string& path);

}  // namespace platform::private_file
