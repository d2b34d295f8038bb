// The session kept in a file: the setting, the checks a file must pass
// before it is read, and saves that replace it whole or not at all.

#include "oauth/file_store.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "oauth/keyring_store.hpp"
#include "oauth/manager.hpp"
#include "support/errors.hpp"
#include "support/memory_store.hpp"
#include "support/temp_dir.hpp"

using testing_support::errorOf;
using testing_support::TempDir;
using namespace std::chrono;

namespace {

// Byte for byte what encodeCredentials gives for these values; the save and round-trip tests
// compare against it, so reordering the members or adding a blank would break them. The expiry
// lies far ahead, so the record does not lapse with the calendar.
const std::string kSession =
    R"({"access_token":"access-1","refresh_token":"refresh-1","token_type":"Bearer","expires_at":)"
    R"("2999-01-01T00:00:00Z","domain":"https://auth.example","client_id":"c","audience":"https://api/"})";

// Creation alone would not give `mode`: a new file's mode is cut by the umask, and a file that
// exists keeps the mode it has. The chmod, made after the temporary stream has flushed and closed
// the file, sets it exactly.
void put(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// What lies at `path`, without following a link or opening a FIFO: the
// kind, the mode and a regular file's text.
std::string snapshot(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "nothing";
  // Only a regular file may reach contents(): opening a FIFO for reading would block until a
  // writer came.
  std::string kind = S_ISREG(st.st_mode) ? "file " + contents(path) : S_ISLNK(st.st_mode) ? "link" : "other";
  // The mask drops the type bits and keeps setuid, setgid and sticky. The number is decimal, so
  // 0600 reads "mode 384", which is enough to compare two snapshots.
  return kind + " mode " + std::to_string(st.st_mode & 07777);
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Hidden names are included, so a temporary file left behind by a save shows up as an extra
// element.
std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

// Sets the umask for one test.
struct Umask {
  // umask can be read only by setting it, so the call that installs `m` also yields the value to
  // put back. The mask belongs to the whole process: without the restore, later tests would run
  // under it.
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

}  // namespace

// A bad setting does not make the constructor throw: the store is built with an empty path and
// reports the problem when it is used. A HOME of one blank counts as not set, while blanks around
// the setting itself are not trimmed, so " /spaced " is refused.
TEST(FileStore, TheSettingIsAnAbsolutePathOrOneUnderHome) {
  struct Case {
    std::string setting, home, path, problem;
  } cases[] = {
      {"/var/lib/tw/session.json", "", "/var/lib/tw/session.json", ""},
      {"~/.config/tidewharf/session.json", "/home/ann", "/home/ann/.config/tidewharf/session.json", ""},
      {" /spaced ", "", "", R"(TIDEWHARF_SESSION_FILE must be an absolute path or begin with ~/, not " /spaced ")"},
      {"session.json", "/home/ann", "",
       R"(TIDEWHARF_SESSION_FILE must be an absolute path or begin with ~/, not "session.json")"},
      {"~ann/session.json", "/home/ann", "",
       R"(TIDEWHARF_SESSION_FILE must be an absolute path or begin with ~/, not "~ann/session.json")"},
      {"~/session.json", " ", "", "TIDEWHARF_SESSION_FILE begins with ~/ but HOME is not set"},
      {"/home/ann/", "", "", R"(TIDEWHARF_SESSION_FILE must name a file, not a directory: "/home/ann/")"},
      {"/home/ann/..", "", "", R"(TIDEWHARF_SESSION_FILE must name a file, not a directory: "/home/ann/..")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    oauth::FileStore store(c.setting, c.home);
    EXPECT_EQ(store.path(), c.path);
    EXPECT_EQ(store.UnencryptedFile(), c.path);
    // Rows with a usable path stop here; running the operations on them would touch real places
    // such as /var/lib/tw.
    if (c.problem.empty()) continue;
    // Every operation says it, unwrapped: it is the setting that is wrong.
    EXPECT_EQ(errorOf([&] { store.Load({}); }), c.problem);
    EXPECT_EQ(errorOf([&] { store.Save({}, oauth::Credentials{}); }), c.problem);
    EXPECT_EQ(errorOf([&] { store.PrepareSave({}); }), c.problem);
    EXPECT_EQ(errorOf([&] { store.Delete({}); }), c.problem);
  }
}

TEST(FileStore, SavesTheStoredTextWithMode0600AndReplacesTheOldFileWhole) {
  TempDir dir;
  const std::string path = dir / "config/tidewharf/session.json";
  oauth::FileStore store(path, "");
  // A mask of 0 takes nothing away from a requested mode, so a file or directory created with the
  // usual 0666 or 0777 would show up in the checks below.
  Umask permissive(0);  // what the program makes must not depend on it

  oauth::Credentials c = oauth::decodeCredentials(kSession);
  store.Save({}, c);
  EXPECT_EQ(contents(path), kSession);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir / "config"), 0700u);
  EXPECT_EQ(modeOf(dir / "config/tidewharf"), 0700u);

  // An older file, too open to be read, is replaced by a private one.
  ::chmod(path.c_str(), 0644);
  c.AccessToken = "access-2";
  store.Save({}, c);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(namesIn(dir / "config/tidewharf"), std::set<std::string>{"session.json"});
  // Load refuses a file at 0644, so this also needs the private mode that the second save brought
  // back.
  EXPECT_EQ(oauth::encodeCredentials(store.Load({})), oauth::encodeCredentials(c));

  // A symbolic link in the file's place is replaced, not written through.
  put(dir / "elsewhere", "theirs");
  std::filesystem::remove(path);
  std::filesystem::create_symlink(dir / "elsewhere", path);
  store.Save({}, c);
  EXPECT_EQ(contents(dir / "elsewhere"), "theirs");
  // modeOf looks at the entry itself: a link still in place would report its own mode, 0777 on
  // Linux.
  EXPECT_EQ(modeOf(path), 0600u);
}

// A missing file, or a missing directory above it, means nobody is signed in. A file that exists
// but cannot be decoded, an empty one included, is a different error; "{}" decodes to a record of
// default values.
TEST(FileStore, TextsWrittenElsewhereAreReadByTheRecordRules) {
  TempDir dir;
  oauth::FileStore store(dir / "session.json", "");
  EXPECT_EQ(errorOf([&] { store.Load({}); }), "not signed in; run tidewharf auth login");
  EXPECT_EQ(errorOf([&] { oauth::FileStore(dir / "no/such/dir/session.json", "").Load({}); }),
            "not signed in; run tidewharf auth login");
  put(dir / "session.json", kSession);  // as copied out of the secret store
  EXPECT_EQ(oauth::encodeCredentials(store.Load({})), kSession);
  put(dir / "session.json", "{}");
  EXPECT_EQ(oauth::encodeCredentials(store.Load({})), oauth::encodeCredentials(oauth::Credentials{}));
  for (std::string text : {"", "not json", R"({"expires_at":"tomorrow"})"}) {
    put(dir / "session.json", text);
    EXPECT_EQ(errorOf([&] { store.Load({}); }).substr(0, 30), "invalid stored OAuth session: ") << text;
  }
}

TEST(FileStore, RefusesAFileThatIsNotSafelyTheUsersAndLeavesItAsItWas) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&, const std::string&)> prepare;
    std::string reason;  // after "read OAuth session: session file PATH "
  } cases[] = {
      {"readable by others", [](const auto&, const auto& f) { put(f, kSession, 0644); },
       "is readable or writable by group or others (mode 0644); run chmod 600 {file}"},
      {"writable by the group", [](const auto&, const auto& f) { put(f, kSession, 0620); },
       "is readable or writable by group or others (mode 0620); run chmod 600 {file}"},
      {"a symbolic link to a private file",
       [](const auto& d, const auto& f) {
         // The target is a private, valid session, so being reached through a link is the one
         // thing wrong with it.
         put(d / "real.json", kSession);
         ::symlink((d / "real.json").c_str(), f.c_str());
       },
       "is a symbolic link, which is not followed; point TIDEWHARF_SESSION_FILE at the file itself"},
      {"a directory", [](const auto&, const auto& f) { ::mkdir(f.c_str(), 0700); },
       "is not a regular file; point TIDEWHARF_SESSION_FILE at a file"},
      {"a FIFO", [](const auto&, const auto& f) { ::mkfifo(f.c_str(), 0600); },
       "is not a regular file; point TIDEWHARF_SESSION_FILE at a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir / "session.json";
    c.prepare(dir, file);
    const std::string before = snapshot(file) + snapshot(dir / "real.json");
    oauth::FileStore store(file, "");
    std::string want = "read OAuth session: session file " + file + " " + c.reason;
    if (auto at = want.find("{file}"); at != std::string::npos) want.replace(at, 6, file);
    // For the FIFO row this also shows that Load returns at all: no writer ever opens the other
    // end.
    EXPECT_EQ(errorOf([&] { store.Load({}); }), want);
    EXPECT_EQ(snapshot(file) + snapshot(dir / "real.json"), before);
  }

  // Execute bits are no reason, and the fix quotes what a shell would split.
  TempDir dir;
  // 0711 gives group and others execute but neither read nor write: 0711 & 0066 is 0.
  put(dir / "session.json", kSession, 0711);
  EXPECT_EQ(oauth::FileStore(dir / "session.json", "").Load({}).AccessToken, "access-1");
  // One read bit for others, in 0604, is enough to refuse. The blank in the name makes the
  // suggested command quote the path, while the path in the message stays bare.
  put(dir / "my session", kSession, 0604);
  EXPECT_EQ(errorOf([&] { oauth::FileStore(dir / "my session", "").Load({}); }),
            "read OAuth session: session file " + (dir / "my session") +
                " is readable or writable by group or others (mode 0604); run chmod 600 '" + (dir / "my session") +
                "'");
}

TEST(FileStore, RefusesAFileOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  TempDir dir;
  const std::string file = dir / "session.json";
  put(file, kSession);
  // The mode stays 0600, so ownership is what is left to object to. Root can read the file anyway,
  // so the refusal has to come from comparing owners and not from a failed open.
  ASSERT_EQ(::chown(file.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  EXPECT_EQ(errorOf([&] { oauth::FileStore(file, "").Load({}); }),
            "read OAuth session: session file " + file + " belongs to another user (uid " +
                std::to_string(nobody->pw_uid) + "); remove it and run tidewharf auth login");
  EXPECT_EQ(contents(file), kSession);
}

TEST(FileStore, AFailedSaveLeavesTheOldSessionAndNoOtherFile) {
  TempDir dir;
  const std::string file = dir / "session.json";
  put(file, kSession);
  oauth::FileStore store(file, "");
  oauth::Credentials renewed = oauth::decodeCredentials(kSession);
  renewed.AccessToken = "access-2";

  // The disk fills up while the new file is written: here, a limit on the
  // size of the files this process writes.
  {
    // Writing past the limit raises SIGXFSZ, which by default kills the process. Ignored, it lets
    // the write fail with EFBIG instead, the error the store has to report.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old);
    rlimit before{}, small{};
    ::getrlimit(RLIMIT_FSIZE, &before);
    // The copy keeps the hard limit as it was; with just the soft one lowered, an unprivileged
    // process can raise it again afterwards.
    small = before;
    small.rlim_cur = 64;
    ::setrlimit(RLIMIT_FSIZE, &small);
    // The message is kept and checked after both settings are restored, because the limit holds
    // for every file this process writes, a test report included.
    const std::string error = errorOf([&] { store.Save({}, renewed); });
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_EQ(error, "save OAuth session: write " + file + ": file too large");
  }
  EXPECT_EQ(contents(file), kSession);
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"session.json"});

  // Its place is taken by a directory that is not empty: the rename fails.
  oauth::FileStore blocked(dir / "taken", "");
  // A file cannot be renamed over a directory, so this save gets as far as replacing before it
  // fails, and its new file must still be gone afterwards.
  std::filesystem::create_directories(dir / "taken/inside");
  EXPECT_EQ(errorOf([&] { blocked.Save({}, renewed); }),
            "save OAuth session: replace " + (dir / "taken") + ": is a directory");
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"session.json", "taken"}));
}

TEST(FileStore, PrepareSaveMakesTheDirectoriesAndTouchesNoFile) {
  TempDir dir;
  oauth::FileStore store(dir / "a/b/session.json", "");
  store.PrepareSave({});
  EXPECT_EQ(modeOf(dir / "a/b"), 0700u);
  // The store is still alive here, so whatever it holds ready for the save has no name in the
  // directory.
  EXPECT_TRUE(namesIn(dir / "a/b").empty());

  // A file where a directory must be: even root cannot save there.
  put(dir / "plain", "");
  // The step that fails depends on the depth: for plain/sub/session.json the directory plain/sub
  // has to be made first, while for plain/session.json the parent exists and creating a file in it
  // fails.
  EXPECT_EQ(errorOf([&] { oauth::FileStore(dir / "plain/sub/session.json", "").PrepareSave({}); }),
            "save OAuth session: make directory " + (dir / "plain/sub") + ": not a directory");
  EXPECT_EQ(errorOf([&] { oauth::FileStore(dir / "plain/session.json", "").PrepareSave({}); }),
            "save OAuth session: create a file in " + (dir / "plain") + ": not a directory");
  // A path that runs through a file is an error of its own, unlike a missing directory, which Load
  // takes as not being signed in.
  EXPECT_EQ(errorOf([&] { oauth::FileStore(dir / "plain/session.json", "").Load({}); }),
            "read OAuth session: open " + (dir / "plain/session.json") + ": not a directory");
}

TEST(FileStore, DeleteRemovesTheFileAndNothingElse) {
  TempDir dir;
  const std::string file = dir / "session.json";
  oauth::FileStore store(file, "");
  // Nothing to delete counts as success; "(no error)" is what errorOf returns when the call does
  // not throw.
  EXPECT_EQ(errorOf([&] { store.Delete({}); }), "(no error)");
  put(file, kSession);
  put(file + ".lock", "");
  store.Delete({});
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"session.json.lock"});
  // A link in its place goes, what it names stays.
  put(dir / "real.json", kSession);
  std::filesystem::create_symlink(dir / "real.json", file);
  store.Delete({});
  EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"real.json", "session.json.lock"}));
  std::filesystem::create_directories(file + "/inside");
  EXPECT_EQ(errorOf([&] { store.Delete({}); }), "delete OAuth session: remove " + file + ": is a directory");
}

TEST(FileStore, TheSettingChoosesTheStoreAndPutsTheRenewalLockBesideTheFile) {
  TempDir runtime;
  std::map<std::string, std::string, std::less<>> env = {{"XDG_RUNTIME_DIR", runtime.path()}, {"HOME", "/home/ann"}};
  // Captures env by reference, so the edits below reach the next Manager::New. An absent variable
  // reads as "", the same as an empty one.
  auto lookup = [&](std::string_view name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  oauth::Manager keyring = oauth::Manager::New(lookup, {}, "");
  EXPECT_NE(dynamic_cast<oauth::KeyringStore*>(keyring.Store.get()), nullptr);
  EXPECT_EQ(keyring.LockPath, runtime / "tidewharf-oauth.lock");
  env["TIDEWHARF_SESSION_FILE"] = "  ";
  EXPECT_NE(dynamic_cast<oauth::KeyringStore*>(oauth::Manager::New(lookup, {}, "").Store.get()), nullptr);

  env["TIDEWHARF_SESSION_FILE"] = "~/.config/tidewharf/session.json";
  oauth::Manager file = oauth::Manager::New(lookup, {}, "");
  auto* store = dynamic_cast<oauth::FileStore*>(file.Store.get());
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->path(), "/home/ann/.config/tidewharf/session.json");
  // XDG_RUNTIME_DIR is still set, so the file setting takes precedence: managers given the same
  // session file also agree on the lock.
  EXPECT_EQ(file.LockPath, "/home/ann/.config/tidewharf/session.json.lock");
  env["TIDEWHARF_SESSION_FILE"] = "session.json";
  // A relative setting leaves the store without a path, and the lock without one too, instead of a
  // bare ".lock" in the working directory.
  EXPECT_EQ(oauth::Manager::New(lookup, {}, "").LockPath, "");
}

// What stands at the path is checked before it is removed, so a setting that points at the wrong
// file ends in an error and the file stays. A symbolic link is treated differently from Load: the
// test above shows Delete removing the link itself.
TEST(FileStore, DeleteRemovesOnlyWhatLoadWouldTakeForASession) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> prepare;
    std::string reason;  // after "delete OAuth session: "; {file} is the path
  } cases[] = {
      {"a FIFO", [](const auto& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
       "session file {file} is not a regular file; point TIDEWHARF_SESSION_FILE at a file"},
      {"a file of the user's that is no session", [](const auto& f) { put(f, "my notes\n"); },
       "invalid stored OAuth session: "},
      {"a session open to others", [](const auto& f) { put(f, kSession, 0640); },
       "session file {file} is readable or writable by group or others (mode 0640); run chmod 600 {file}"},
      {"a session larger than a session can be",
       [](const auto& f) {
         put(f, kSession);
         ASSERT_EQ(::truncate(f.c_str(), off_t{1} << 30), 0);  // sparse: a GiB that costs nothing
       },
       "session file {file} is larger than a session can be (64 KiB); point TIDEWHARF_SESSION_FILE at your session "
       "file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir / "session.json";
    c.prepare(file);
    // The entry as it is, without reading a large file's bytes.
    const auto entry = [&] {
      struct stat st {};
      if (::lstat(file.c_str(), &st) != 0) return std::string("nothing");
      // Inode, mode, size and part of the modification time stand in for the bytes, as one row's
      // file is a GiB long.
      return std::to_string(st.st_ino) + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
             std::to_string(st.st_mtim.tv_nsec);
    };
    const std::string before = entry();
    std::string want = "delete OAuth session: " + c.reason;
    // Loops because the mode message holds the path twice. It ends only if the path put in does
    // not itself contain "{file}".
    for (std::size_t at; (at = want.find("{file}")) != std::string::npos;) want.replace(at, 6, file);
    const std::string error = errorOf([&] { oauth::FileStore(file, "").Delete({}); });
    EXPECT_EQ(error.substr(0, want.size()), want);
    EXPECT_EQ(entry(), before);
  }
}

TEST(FileStore, DeleteLeavesADeviceNode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a device node";
  TempDir dir;
  const std::string file = dir / "session.json";
  // Reading such a device never reaches an end, so the type has to be found out before the content
  // is looked at.
  ASSERT_EQ(::mknod(file.c_str(), S_IFCHR | 0600, ::makedev(1, 5)), 0);  // as /dev/zero
  EXPECT_EQ(
      errorOf([&] { oauth::FileStore(file, "").Delete({}); }),
      "delete OAuth session: session file " + file + " is not a regular file; point TIDEWHARF_SESSION_FILE at a file");
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST(FileStore, AFileLargerThan64KiBIsRefusedWithoutBeingRead) {
  TempDir dir;
  const std::string file = dir / "session.json";
  // The largest a session may be: the record padded with blanks.
  put(file, kSession + std::string(oauth::FileStore::kLimit - kSession.size(), ' '));
  oauth::FileStore store(file, "");
  // JSON allows blanks after the value, so a padded file of exactly kLimit bytes still decodes.
  EXPECT_EQ(store.Load({}).AccessToken, "access-1");
  const std::string refused = "read OAuth session: session file " + file +
                              " is larger than a session can be (64 KiB); point TIDEWHARF_SESSION_FILE at your "
                              "session file";
  // The padding brings the file to kLimit + 1 bytes, one more than is accepted.
  put(file, kSession + std::string(oauth::FileStore::kLimit - kSession.size() + 1, ' '));
  EXPECT_EQ(errorOf([&] { store.Load({}); }), refused);
  // A file far too large to be held in memory is refused by its size.
  ASSERT_EQ(::truncate(file.c_str(), off_t{1} << 36), 0);
  EXPECT_EQ(errorOf([&] { store.Load({}); }), refused);
}

// PrepareSave sets room aside that the store owns: a Save may follow it, or the store may end with
// the room unused. In neither case may the directory list anything but the session.
TEST(FileStore, TheRoomReservedForASaveLeavesNoFileBehind) {
  TempDir dir;
  const std::string file = dir / "session.json";
  oauth::Credentials renewed = oauth::decodeCredentials(kSession);
  renewed.AccessToken = "access-2";
  {
    oauth::FileStore store(file, "");
    store.PrepareSave({});
    EXPECT_TRUE(namesIn(dir.path()).empty());
    store.Save({}, renewed);
    EXPECT_EQ(oauth::decodeCredentials(contents(file)).AccessToken, "access-2");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"session.json"});
    // A reservation given up, as when the exchange fails, goes with the store.
    store.PrepareSave({});
    // Asking twice must not leave the first reservation behind under a name; the closing brace
    // then destroys the store with the room unused.
    store.PrepareSave({});
  }
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"session.json"});
  EXPECT_EQ(oauth::decodeCredentials(contents(file)).AccessToken, "access-2");
}
