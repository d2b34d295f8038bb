// The lock between processes: when it is taken, when it is waited for, and
// when it is not used at all because another user could hold or swap it.

#include "platform/file_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "support/errors.hpp"
#include "support/lock_holder.hpp"
#include "support/temp_dir.hpp"

using platform::FileLock;
using testing_support::errorOf;
using testing_support::LockHolder;
using testing_support::TempDir;
using namespace std::chrono;

namespace {

constexpr milliseconds kLong = minutes(10);  // beyond the test's own time-out

// Whether another process could take the lock on `path` now.
bool freeFor(const std::string& path) {
  return errorOf([&] { FileLock::acquire({}, path, milliseconds(0)); }) == "(no error)";
}

}  // namespace

TEST(FileLock, IsHeldUntilReleasedAndCreatedOwnerOnly) {
  TempDir dir;
  const std::string path = dir / "lock";
  {
    std::optional<FileLock> lock = FileLock::acquire({}, path, kLong);
    ASSERT_TRUE(lock.has_value());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second open file description of this process is another holder to flock.
    EXPECT_EQ(errorOf([&] { FileLock::acquire({}, path, milliseconds(30)); }),
              "lock " + path + ": still held by another process after 30ms");
  }
  EXPECT_TRUE(freeFor(path));
}

TEST(FileLock, AWaitForAnotherProcessEndsAfterTheLimitOrAtOnceOnCancellation) {
  TempDir dir;
  const std::string path = dir / "lock";
  LockHolder other(path);
  EXPECT_EQ(errorOf([&] { FileLock::acquire({}, path, milliseconds(200)); }),
            "lock " + path + ": still held by another process after 200ms");
  EXPECT_EQ(errorOf([&] { FileLock::acquire({}, path, seconds(2)); }),
            "lock " + path + ": still held by another process after 2s");

  // Without the wake-up this would wait out the limit, past the test's time-out.
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  EXPECT_EQ(errorOf([&] { FileLock::acquire(platform::Context(stop.get_token()), path, kLong); }), "context canceled");
  canceller.join();
}

namespace {

// A place for the lock that another user could hold or swap.
struct Unusable {
  std::string name;
  std::function<std::string(const TempDir&)> prepare;  // gives the lock's path
};

// Each place gives no lock, at once and silently. Where a regular file (or
// a link to one) is in the lock's place, another process holds that
// file's lock, so a lock taken there would wait out kLong rather than come
// back at once; at the other places it would come back and be seen.
void expectNoLockAt(const std::vector<Unusable>& places) {
  for (const auto& place : places) {
    SCOPED_TRACE(place.name);
    TempDir dir;
    const std::string path = place.prepare(dir);
    std::optional<LockHolder> other;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) other.emplace(path);
    std::optional<FileLock> lock;
    EXPECT_EQ(errorOf([&] { lock = FileLock::acquire({}, path, kLong); }), "(no error)");
    EXPECT_FALSE(lock.has_value());
  }
}

}  // namespace

TEST(FileLock, PlacesAnotherUserCouldHoldOrSwapAreNoLock) {
  expectNoLockAt({
      {"directory writable by others (a shared sticky one)",
       [](const TempDir& d) {
         ::chmod(d.path().c_str(), 01777);
         return d / "lock";
       }},
      {"directory writable by the group",
       [](const TempDir& d) {
         ::chmod(d.path().c_str(), 0770);
         return d / "lock";
       }},
      {"a symbolic link in the lock's place",
       [](const TempDir& d) {
         std::ofstream(d / "target") << "";
         EXPECT_EQ(::symlink((d / "target").c_str(), (d / "lock").c_str()), 0);
         return d / "lock";
       }},
      {"a directory in the lock's place",
       [](const TempDir& d) {
         ::mkdir((d / "lock").c_str(), 0700);
         return d / "lock";
       }},
      {"a FIFO in the lock's place",
       [](const TempDir& d) {
         ::mkfifo((d / "lock").c_str(), 0600);
         return d / "lock";
       }},
  });
}

TEST(FileLock, FilesAndDirectoriesOfAnotherUserAreNoLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  expectNoLockAt({
      {"a file of another user",
       [](const TempDir& d) {
         std::ofstream(d / "lock") << "";
         EXPECT_EQ(::chown((d / "lock").c_str(), 65534, 65534), 0);
         return d / "lock";
       }},
      {"a directory of another user",
       [](const TempDir& d) {
         EXPECT_EQ(::chown(d.path().c_str(), 65534, 65534), 0);
         return d / "lock";
       }},
  });
}

TEST(FileLock, NoLockWhereTheFileCannotBeMadeAndNothingIsCreated) {
  TempDir dir;
  for (const std::string& path : {dir / "missing/lock", dir / "dangling"}) {
    SCOPED_TRACE(path);
    if (path.ends_with("dangling")) {
      ASSERT_EQ(::symlink((dir / "nowhere").c_str(), path.c_str()), 0);
    }
    std::optional<FileLock> lock = FileLock::acquire({}, path, kLong);
    EXPECT_FALSE(lock.has_value());
  }
  // The dangling link was not followed to create its target.
  EXPECT_NE(::access((dir / "nowhere").c_str(), F_OK), 0);
}
