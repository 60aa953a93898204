// Windows backend of shortcuts.h: .lnk files made by the shell's scripting
// object through PowerShell, and the known folders of the current user.
//
// Threads: every function runs to completion on the calling thread; a
// shortcut waits for its PowerShell process.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "winx/internal.h"
#include "winx/shell_quote.h"
#include "winx/shortcuts.h"

namespace winx {
namespace {

std::string KnownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path)) && path != nullptr) {
    out = internal::FromUtf16(path);
  }
  CoTaskMemFree(path);
  return out;
}

}  // namespace

std::string ShortcutFileName(std::string_view title) { return std::string(title) + ".lnk"; }

common::Status Shortcut(const std::string& link_path, const std::string& target,
                        const std::string& arguments, const std::string& working_folder,
                        const std::string& icon_file, const std::string& description) {
  const std::filesystem::path folder =
      std::filesystem::path(internal::ToUtf16(link_path)).parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    return common::Fail("mkdir " + internal::FromUtf16(folder.wstring()) + ": " + ec.message());
  }
  auto ran = internal::PowerShell(
      ShortcutScript(link_path, target, arguments, working_folder, icon_file, description), false);
  if (!ran) return common::Fail(ran.error());
  return common::Ok();
}

std::string Desktop() { return KnownFolder(FOLDERID_Desktop); }

std::string StartMenuPrograms() { return KnownFolder(FOLDERID_Programs); }

}  // namespace winx
