/*
 * Keeps the session in one file and turns the reasons for refusing that file into advice for the
 * user. The constructor settles the path once and never throws for a bad setting; it stores the
 * problem, which file() raises at the start of each operation. PrepareSave() leaves a reservation
 * that the next Save() uses up, and Save() also works without one.
 */
#include "oauth/file_store.hpp"

#include <cstdio>
#include <optional>
#include <utility>

#include "oauth/wrap.hpp"
#include "platform/private_file.hpp"
#include "platform/text.hpp"

namespace oauth {

namespace pf = platform::private_file;
namespace text = platform::text;

namespace {

// Pads to four digits, so mode 0644 prints as "0644", the form chmod users know.
std::string octal(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode));
  return buf;
}

// What is wrong with the file, and what the user can do about it.
std::string refusal(const pf::Refused& r) {
  const std::string file = "session file " + r.path;
  switch (r.reason) {
    case pf::Refused::Reason::SymbolicLink:
      return file + " is a symbolic link, which is not followed; point TIDEWHARF_SESSION_FILE at the file itself";
    case pf::Refused::Reason::NotRegular:
      return file + " is not a regular file; point TIDEWHARF_SESSION_FILE at a file";
    case pf::Refused::Reason::OtherOwner:
      return file + " belongs to another user (uid " + std::to_string(r.owner) +
             "); remove it and run tidewharf auth login";
    case pf::Refused::Reason::OpenToOthers:
      // The path is quoted as a shell word so that the suggested command can be pasted even when
      // it contains blanks.
      return file + " is readable or writable by group or others (mode " + octal(r.mode) + "); run chmod 600 " +
             text::shellWord(r.path);
    case pf::Refused::Reason::TooLarge:
      return file + " is larger than a session can be (" + std::to_string(FileStore::kLimit / 1024) +
             " KiB); point TIDEWHARF_SESSION_FILE at your session file";
  }
  // Reached by a reason that has no case above.
  return r.message();
}

}  // namespace

FileStore::FileStore(const std::string& setting, const std::string& home) {
  std::string path = setting;
  if (path.starts_with("~/")) {
    if (text::isBlank(home)) {
      problem_ = "TIDEWHARF_SESSION_FILE begins with ~/ but HOME is not set";
      return;
    }
    // Dropping only the tilde keeps the slash: "~/s.json" with home "/home/u" becomes
    // "/home/u/s.json". A relative home is still caught by the absolute path check below.
    path = home + path.substr(1);
  }
  // The last component: "/tmp/" gives empty text and "/tmp/.." gives "..", both refused. Without a
  // slash, rfind() returns npos, and npos + 1 wraps to 0, so the whole text is taken.
  const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
  if (!path.starts_with('/'))
    problem_ = "TIDEWHARF_SESSION_FILE must be an absolute path or begin with ~/, not " + text::quote(setting);
  else if (name.empty() || name == "." || name == "..")
    problem_ = "TIDEWHARF_SESSION_FILE must name a file, not a directory: " + text::quote(setting);
  else
    path_ = std::move(path);
}

const std::string& FileStore::file() const {
  if (path_.empty()) throw platform::Error(problem_);
  return path_;
}

void FileStore::Delete(const platform::Context& ctx) {
  // Called outside wrapErrors(), so a bad setting is reported without the operation's prefix.
  const std::string& f = file();
  // Only what Load would take for the session goes: the setting may name
  // a device, a FIFO or a file of the user's that is no session.
  wrapErrors("delete OAuth session: ", [&] {
    try {
      pf::removeChecked(ctx, f, kLimit, [](std::string_view text) {
        try {
          // Decoded only as a test, with the record discarded; an exception here stops the
          // removal.
          decodeCredentials(text);
        } catch (const platform::Error& e) {
          throw InvalidSession(e.message());
        }
      });
    } catch (const pf::Refused& r) {
      throw platform::Error(refusal(r));
    }
  });
}

Credentials FileStore::Load(const platform::Context& ctx) {
  const std::string& f = file();
  const std::optional<std::string> text = wrapErrors("read OAuth session: ", [&]() -> std::optional<std::string> {
    try {
      return pf::read(ctx, f, kLimit);
    } catch (const pf::NotFound&) {
      // A missing file becomes nullopt, which loadStored() reports as not signed in.
      return std::nullopt;
    } catch (const pf::Refused& r) {
      throw platform::Error(refusal(r));
    }
  });
  return loadStored(text);
}

void FileStore::Save(const platform::Context&, const Credentials& c) {
  const std::string& f = file();
  const std::string text = encodeCredentials(c);
  // Taken out after encoding succeeds and before writing, so a reservation serves one attempt: if
  // commit() throws, the next Save() goes through replace().
  std::optional<pf::Reservation> room = std::exchange(reserved_, std::nullopt);
  wrapErrors("save OAuth session: ", [&] {
    if (room)
      room->commit(text);
    else
      pf::replace(f, text);
  });
}

void FileStore::PrepareSave(const platform::Context&) {
  const std::string& f = file();
  // The old reservation is released first, so two are never held together and a failed attempt
  // leaves none.
  reserved_.reset();
  wrapErrors("save OAuth session: ", [&] { reserved_.emplace(f, kLimit); });
}

}  // namespace oauth
