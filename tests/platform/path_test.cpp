/*
 * Checks that splitPath cuts a path at its last slash, with a table of paths and expected parts.
 */
#include "platform/path.hpp"

#include <gtest/gtest.h>

#include <string>

// Without a slash the directory is "."; a trailing slash leaves an empty name.
TEST(Path, SplitsIntoTheDirectoryAndTheNameInIt) {
  struct Case {
    std::string path, dir, name;
  } cases[] = {
      {"/run/user/1000/tidewharf-oauth.lock", "/run/user/1000", "tidewharf-oauth.lock"},
      {"/session.json", "/", "session.json"},
      {"session.json", ".", "session.json"},
      {"a/b", "a", "b"},
      {"/home/u/.config/", "/home/u/.config", ""},
      {"", ".", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const platform::PathParts parts = platform::splitPath(c.path);
    EXPECT_EQ(parts.dir, c.dir);
    EXPECT_EQ(parts.name, c.name);
  }
}
