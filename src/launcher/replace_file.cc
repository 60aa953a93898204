// Replacing a file through a temporary file and a rename.
#include "launcher/replace_file.h"

#include <system_error>

#include "common/files.h"

namespace launcher {

namespace {

// Goes through u8string so the text is UTF-8 whatever the platform's narrow encoding; its char8_t
// units are copied one by one into a plain string.
std::string PathText(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace

common::Status replaceFileVia(const std::filesystem::path& tmp, const std::filesystem::path& dest,
                              std::string_view data) {
  std::error_code ec;
  if (auto wrote = common::WriteFile(tmp, data); !wrote) {
    // A failed write can leave a partial file; the removal's own result is dropped so the caller
    // gets the write error.
    std::filesystem::remove(tmp, ec);
    return wrote;
  }
  std::filesystem::rename(tmp, dest, ec);
  if (ec) {
    // The message is built before the cleanup, because remove overwrites ec.
    common::Error e("rename " + PathText(tmp) + " " + PathText(dest) + ": " + ec.message());
    std::filesystem::remove(tmp, ec);
    return common::Fail(std::move(e));
  }
  return common::Ok();
}

common::Status replaceDataFile(const std::filesystem::path& dest, std::string_view data) {
  std::filesystem::path folder = dest.parent_path();
  if (folder.empty()) folder = ".";
  // Kept in dest's folder because a rename cannot cross file systems.
  return replaceFileVia(folder / (".tmp-" + common::RandomDecimal()), dest, data);
}

}  // namespace launcher
