#pragma once
// The session in a file of the user's choosing (TIDEWHARF_SESSION_FILE),
// for machines without a secret store: a server reached over SSH, a CI
// runner, a container.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "oauth/credentials.hpp"
#include "platform/private_file.hpp"

namespace oauth {

// The file holds exactly the text of the secret store's entry
// (encodeCredentials), unencrypted: a session moves between the two by
// copying the text. It is protected as SSH protects a private key: made
// with mode 0600 and replaced whole and at once; read only when it is a
// regular file (a symbolic link is not followed) of the effective user
// that group and others can neither read nor write, and no larger than
// kLimit. Errors:
//   Load: "not signed in; run tidewharf auth login" (no file, or no
//         directory above it), "invalid stored OAuth session: %s",
//         "read OAuth session: %s", where %s names the file and the fix for
//         a refused one ("session file F is readable or writable by group
//         or others (mode 0644); run chmod 600 F")
//   Save, PrepareSave: "save OAuth session: %s" (an expiry that cannot be
//         written is thrown as encodeCredentials throws it)
//   Delete: "delete OAuth session: %s", with Load's refusals and
//         "invalid stored OAuth session: %s" as %s; no file is no error
// A setting that names no file is every operation's error, unwrapped.
class FileStore : public Store {
 public:
  // The most a session file may hold: a session is a few hundred bytes,
  // and a setting that names some large file must not have it read whole.
  // Sign-in and renewal reserve this much room before a code or a token
  // is spent.
  static constexpr std::size_t kLimit = 64 * 1024;

  // `setting`: the value of TIDEWHARF_SESSION_FILE (not blank), taken as
  // it is except that a leading "~/" stands for `home` + "/". A path that
  // is then not absolute (the working directory of an assistant host is
  // anyone's guess), a "~/" without a home, or one that ends in "/", "."
  // or "..", names no file.
  FileStore(const std::string& setting, const std::string& home);

  // The absolute path of the file; "" when the setting names none.
  const std::string& path() const { return path_; }

  // Removes the file only when Load would take it for a session: a
  // symbolic link in its place goes by itself; anything else Load refuses
  // (a FIFO, a device, a file of another user or open to others, one
  // larger than kLimit, one that holds no session record) is left, with
  // Load's message.
  void Delete(const platform::Context& ctx) override;
  Credentials Load(const platform::Context& ctx) override;
  // Writes into the room the last PrepareSave reserved, or without one
  // when there was none.
  void Save(const platform::Context& ctx, const Credentials& c) override;
  // Makes the missing directories above the file (mode 0700) and reserves
  // kLimit bytes for the next Save beside it, in a file that has no name
  // until then; the session file is not touched. A full disk fails here,
  // before anything is spent ("save OAuth session: write F: no space left
  // on device").
  void PrepareSave(const platform::Context& ctx) override;
  std::string UnencryptedFile() const override { return path_; }

 private:
  // path_, or Error(problem_) when the setting names no file.
  const std::string& file() const;

  std::string path_;
  std::string problem_;
  std::optional<platform::private_file::Reservation> reserved_;
};

}  // namespace oauth
