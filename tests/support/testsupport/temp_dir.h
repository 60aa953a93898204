// TempDir: a fresh, private folder for one test (or one server), removed
// with everything in it when the object is destroyed. It lives under
// $TMPDIR (or /tmp) and is named "quillfen-test-XXXXXX".
//
// Also small file helpers that tests need all the time (write a file with
// its parent folders, read one back). They abort the test with a fatal
// failure on error, since a test cannot go on without its fixture files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testsupport {

class TempDir {
 public:
  // Creates the folder; a failure to create it is a fatal test error
  // (reported through GoogleTest, the path is then empty).
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / relative.
  std::filesystem::path operator/(const std::filesystem::path& relative) const {
    return path_ / relative;
  }
  // Writes `data` to path()/relative, creating parent folders. Returns the
  // full path.
  std::filesystem::path Write(const std::filesystem::path& relative, std::string_view data) const;

 private:
  std::filesystem::path path_;
};

// Writes `data` to `path` (parents created, file truncated); a failure is a
// GoogleTest failure and returns false.
bool WriteFileForTest(const std::filesystem::path& path, std::string_view data);
// The whole file, or "" with a GoogleTest failure when it cannot be read.
std::string ReadFileForTest(const std::filesystem::path& path);

}  // namespace testsupport
