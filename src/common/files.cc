// The parts of common/files.h that are the same on every platform, written
// once on top of each backend's TempFile and ReplaceFile.
#include "common/files.h"

namespace common {

Status WriteFileAtomic(const std::filesystem::path& dest, std::string_view data, Sync sync,
                       Access access) {
  std::filesystem::path folder = dest.parent_path();
  if (folder.empty()) folder = ".";
  auto tmp = TempFile::Create(folder, ".tmp-", "", access);
  if (!tmp) return Fail(tmp.error());
  if (auto st = tmp->Write(data); !st) return st;
  if (auto st = tmp->Close(sync); !st) return st;
  return tmp->Commit(dest);
}

}  // namespace common
