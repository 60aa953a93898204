// HashFile: SHA-256 of a whole file, read through the file API
// (common/files.h). Apart from the rest of the package so that the package
// builds where the file API has no backend yet.
#include <memory>

#include "common/files.h"
#include "crypto/crypto.h"

namespace crypto {

common::Result<std::string> HashFile(const std::filesystem::path& path) {
  auto file = common::File::OpenRead(path, {.regular_only = true, .sequential = true});
  if (!file) return common::Fail(file.error());
  // One large buffer per thread: the check's workers hash file after file,
  // and allocating a mebibyte per file would cost more than small files do.
  constexpr size_t kBuffer = size_t{1} << 20;
  thread_local std::unique_ptr<char[]> buf(new char[kBuffer]);
  Sha256 h;
  for (;;) {
    auto n = file->Read(buf.get(), kBuffer);
    if (!n) return common::Fail(n.error());
    if (*n == 0) break;
    h.Update(buf.get(), *n);
  }
  return h.HexFinal();
}

}  // namespace crypto
