// TempDir and the small file helpers of testsupport/temp_dir.h.
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

namespace testsupport {

#if defined(_WIN32)
// Gives a test its own temporary folder, fills and reads files in it, and removes it at the end.
// There is one constructor for Windows and one for other systems; both leave path_ empty and fail
// the test when no folder can be made, and the destructor relies on that.
TempDir::TempDir() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  std::random_device random;
  for (int tries = 0; !ec && tries < 100; ++tries) {
    // create_directory returns false without an error when the name is taken, so the loop draws
    // another; a real error in ec ends it.
    std::filesystem::path p = base / ("quillfen-test-" + std::to_string(random() % 1000000000));
    if (std::filesystem::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  ADD_FAILURE() << "cannot create a temporary folder in " << base << ": " << ec.message();
}
#else
TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  // mkdtemp overwrites the XXXXXX in place, so the pattern becomes the path of the new folder.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/quillfen-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot create a temporary folder " << pattern << ": " << strerror(errno);
    return;
  }
  path_ = pattern;
}
#endif

TempDir::~TempDir() {
  // Nothing was created, so nothing may be removed.
  if (path_.empty()) return;
  std::error_code ec;
  // Tests may leave read-only files or folders behind; make them removable.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    // Symlinks are left out because permissions() follows them and would change a target that may
    // lie outside this folder.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  // The iterator yields only what is inside path_, so the folder itself is handled here.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

// relative must not be absolute, as operator/ would then drop path_.
std::filesystem::path TempDir::Write(const std::filesystem::path& relative,
                                     std::string_view data) const {
  std::filesystem::path p = path_ / relative;
  WriteFileForTest(p, data);
  return p;
}

bool WriteFileForTest(const std::filesystem::path& path, std::string_view data) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  // Checked after close, so failures to open, write or flush all show here.
  if (!out) {
    ADD_FAILURE() << "cannot write " << path;
    return false;
  }
  return true;
}

std::string ReadFileForTest(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return "";
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace testsupport
