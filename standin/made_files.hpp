#pragma once
// The files the stand-in makes for its clients (the certificate authority,
// the ready file), written whole and removed again when it ends.

#include <string>
#include <vector>

namespace standin {

// Writes `text` to `path` whole: into a new file beside it (mode 0644),
// renamed over `path`, so that a reader sees the old file, no file, or all
// of the new one. Throws platform::Error ("create FILE: ..." or "write
// FILE: ...", naming `path`).
void writeWhole(const std::string& path, const std::string& text);

// Removes `path`; no file there is fine. Throws platform::Error
// ("remove FILE: ...") for any other failure.
void removeIfThere(const std::string& path);

// Files to remove when the stand-in ends, unless they are to be kept.
class MadeFiles {
 public:
  enum class AtEnd { Remove, Keep };
  explicit MadeFiles(AtEnd atEnd) : atEnd_(atEnd) {}
  ~MadeFiles();
  MadeFiles(const MadeFiles&) = delete;
  MadeFiles& operator=(const MadeFiles&) = delete;

  void add(std::string path) { paths_.push_back(std::move(path)); }

 private:
  AtEnd atEnd_;
  std::vector<std::string> paths_;
};

}  // namespace standin
