/*
 * Creates a uniquely named directory under /tmp on construction and deletes the whole tree on
 * destruction.
 */
#pragma once
// A private temporary directory, removed with everything in it.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace testing_support {

class TempDir {
 public:
  TempDir() : path_(make()) {}
  ~TempDir() {
    // With ec, a failed removal is ignored instead of throwing from a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the same directory, perhaps while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  static std::string make() {
    std::string tmpl = "/tmp/tidewharf-test-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return tmpl;
  }
  std::string path_;
};

}  // namespace testing_support
