// The fault matrix's fixture: an installed launcher (the application object
// over a recording host, see tests/launcher) whose release is published with
// quillfen-tool and served by the fault server, plus the checks every row
// ends with: the game folder holds only files of the old or the new release
// (never a half-written one, never a temporary file), the state file is
// whole and never claims a content that the file on disk does not have, and
// the running launcher is untouched; and, once the fault is gone, the next
// run completes with the folder equal to the release.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "launcher_fixture.h"
#include "testsupport/temp_dir.h"
#include "update/run.h"

namespace matrix {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// The regular files below `dir` with their bytes ("/"-separated paths, the
// data folder left out), following folder links. Names of temporary files
// are included, so that a check can find them.
Files Tree(const fs::path& dir);

// Temporary files (".qln-*", ".tmp-*") below `dir`, data folder included.
std::vector<std::string> Leftovers(const fs::path& dir);

// A release of `n` files of `size` bytes each below `folder` that do not
// compress, from `seed`.
Files Spread(const std::string& folder, int n, size_t size, uint32_t seed);

class MatrixTest : public launcher_test::InstalledAppTest {
 protected:
  void SetUp() override;

  // Publishes `files` as version `version` (with the launcher file, if
  // any) and serves the release at /game/.
  void Release(const Files& files, const std::string& version,
               const fs::path& launcher = {});
  // The server path of the object that holds `content` (".gz" when the
  // publisher compressed it).
  std::string ObjectPath(const std::string& content) const;

  // One ordinary run of the engine with the launcher's settings (game folder,
  // release address and key, free space), as quillfen-tool update makes it.
  update::RunResult Engine(bool full = false);

  // The folder, the state file and the launcher after a failed row: every
  // file is the old or the new release's, nothing temporary is left, the
  // state file parses and tells the truth, the launcher is as it was.
  void ExpectIntact(const Files& before, const Files& release, bool parts_allowed = false);
  // The state file's records: each one whose size and time match the file
  // on disk names that file's hash (patched records aside).
  void ExpectStateTruthful();
  // The next run completes and leaves exactly `release` (the launcher's
  // file and `extra` aside). With `parts_allowed`, ".qln-*.part" files that
  // a killed process could not delete may stay; they are returned.
  std::vector<std::string> ExpectNextRunCompletes(const Files& release,
                                                  const std::vector<std::string>& extra = {},
                                                  bool parts_allowed = false);

  // The files of the install folder that are not the release's: the
  // launcher itself.
  Files Installed() const;

  testsupport::TempDir release_;
  std::string launcher_bytes_;
};

}  // namespace matrix
