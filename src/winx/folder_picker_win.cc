// Windows backend of folder_picker.h: the Windows Forms folder dialog,
// owned by an invisible top-most form, in a hidden single-threaded
// PowerShell that prints the chosen folder as UTF-8 (shell_quote.h).
//
// Threads: blocks the calling thread until the dialog closes.
#include <string>

#include "winx/folder_picker.h"
#include "winx/internal.h"
#include "winx/shell_quote.h"

namespace winx {

std::string BrowseFolder(void*, const std::string& description, const std::string& start_folder) {
  auto chosen = internal::PowerShell(BrowseFolderScript(description, start_folder), true);
  if (!chosen) return {};
  return *chosen;
}

}  // namespace winx
