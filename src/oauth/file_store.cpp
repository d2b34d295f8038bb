#include "oauth/file_store.hpp"

#include <cstdio>
#include <optional>

#include "oauth/wrap.hpp"
#include "platform/private_file.hpp"
#include "platform/text.hpp"

namespace oauth {

namespace pf = platform::private_file;
namespace text = platform::text;

namespace {

// `s` as one word of a shell command line: as it is when it holds only
// characters no shell treats specially, else in single quotes.
std::string shellWord(const std::string& s) {
  const bool plain = !s.empty() && s.find_first_not_of(
                                       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                       "0123456789_-./+,:@%=") == std::string::npos;
  if (plain) return s;
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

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
      return file + " is readable or writable by group or others (mode " + octal(r.mode) + "); run chmod 600 " +
             shellWord(r.path);
  }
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
    path = home + path.substr(1);
  }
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

void FileStore::Delete(const platform::Context&) {
  const std::string& f = file();
  wrapErrors("delete OAuth session: ", [&] { pf::remove(f); });
}

Credentials FileStore::Load(const platform::Context& ctx) {
  const std::string& f = file();
  const std::optional<std::string> text = wrapErrors("read OAuth session: ", [&]() -> std::optional<std::string> {
    try {
      return pf::read(ctx, f);
    } catch (const pf::NotFound&) {
      return std::nullopt;
    } catch (const pf::Refused& r) {
      throw platform::Error(refusal(r));
    }
  });
  if (!text) throw NotSignedIn();
  try {
    return decodeCredentials(*text);
  } catch (const platform::Error& e) {
    throw InvalidSession(e.message());
  }
}

void FileStore::Save(const platform::Context&, const Credentials& c) {
  const std::string& f = file();
  const std::string text = encodeCredentials(c);
  wrapErrors("save OAuth session: ", [&] { pf::replace(f, text); });
}

void FileStore::PrepareSave(const platform::Context&) {
  const std::string& f = file();
  wrapErrors("save OAuth session: ", [&] { pf::prepare(f); });
}

}  // namespace oauth
