#pragma once
// The session in a file of the user's choosing (TIDEWHARF_SESSION_FILE),
// for machines without a secret store: a server reached over SSH, a CI
// runner, a container.

#include <string>
#include <string_view>

#include "oauth/credentials.hpp"

namespace oauth {

// The file holds exactly the text of the secret store's entry
// (encodeCredentials), unencrypted: a session moves between the two by
// copying the text. It is protected as SSH protects a private key: made
// with mode 0600 and replaced whole and at once; read only when it is a
// regular file (a symbolic link is not followed) of the effective user
// that group and others can neither read nor write. Errors:
//   Load: "not signed in; run tidewharf auth login" (no file, or no
//         directory above it), "invalid stored OAuth session: %s",
//         "read OAuth session: %s", where %s names the file and the fix for
//         a refused one ("session file F is readable or writable by group
//         or others (mode 0644); run chmod 600 F")
//   Save, PrepareSave: "save OAuth session: %s" (an expiry that cannot be
//         written is thrown as encodeCredentials throws it)
//   Delete: "delete OAuth session: %s"; no file is no error
// A setting that names no file is every operation's error, unwrapped.
class FileStore : public Store {
 public:
  // `setting`: the value of TIDEWHARF_SESSION_FILE (not blank), taken as
  // it is except that a leading "~/" stands for `home` + "/". A path that
  // is then not absolute (the working directory of an assistant host is
  // anyone's guess), a "~/" without a home, or one that ends in "/", "."
  // or "..", names no file.
  FileStore(const std::string& setting, const std::string& home);

  // The absolute path of the file; "" when the setting names none.
  const std::string& path() const { return path_; }

  void Delete(const platform::Context& ctx) override;
  Credentials Load(const platform::Context& ctx) override;
  void Save(const platform::Context& ctx, const Credentials& c) override;
  // Makes the missing directories above the file (mode 0700) and checks
  // that a file can be made there; the session file is not touched.
  void PrepareSave(const platform::Context& ctx) override;
  std::string UnencryptedFile() const override { return path_; }

 private:
  // path_, or Error(problem_) when the setting names no file.
  const std::string& file() const;

  std::string path_;
  std::string problem_;
};

}  // namespace oauth
