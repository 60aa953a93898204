// HashFile and HashOpenFile: SHA-256 of a file, read through the file API
// (common/files.h). Apart from the rest of the package so that the package
// builds where the file API has no backend yet.
#include <algorithm>
#include <memory>

#include "common/files.h"
#include "crypto/crypto.h"

namespace crypto {
namespace {

// One large buffer per thread: the check's workers hash file after file,
// and allocating a mebibyte per file would cost more than small files do.
constexpr size_t kHashBuffer = size_t{1} << 20;

char* HashBuffer() {
  thread_local std::unique_ptr<char[]> buf(new char[kHashBuffer]);
  return buf.get();
}

}  // namespace

common::Result<std::string> HashOpenFile(common::File& file, int64_t size) {
  char* buf = HashBuffer();
  Sha256 h;
  for (int64_t left = size; left > 0;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, kHashBuffer));
    auto n = file.Read(buf, want);
    if (!n) return common::Fail(n.error());
    if (*n == 0) {
      return common::Fail("read " + file.path().string() + ": the file is shorter than " +
                          std::to_string(size) + " bytes");
    }
    h.Update(buf, *n);
    left -= static_cast<int64_t>(*n);
  }
  return h.HexFinal();
}

common::Result<std::string> HashFile(const std::filesystem::path& path) {
  auto file = common::File::OpenRead(path, {.regular_only = true, .sequential = true});
  if (!file) return common::Fail(file.error());
  char* buf = HashBuffer();
  Sha256 h;
  for (;;) {
    auto n = file->Read(buf, kHashBuffer);
    if (!n) return common::Fail(n.error());
    if (*n == 0) break;
    h.Update(buf, *n);
  }
  return h.HexFinal();
}

}  // namespace crypto
