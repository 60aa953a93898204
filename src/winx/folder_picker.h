// The system's folder picker, for the installer's Browse button. Part of the
// GUI library (quillfen_winx_gui). Backends: folder_picker_gtk.cc (Linux: a
// GTK folder chooser) and folder_picker_win.cc (Windows: the Windows Forms
// folder dialog through PowerShell).
#pragma once

#include <string>

namespace winx {

// Shows a folder picker titled (Windows: described) by `description` over
// `owner` (the web view host's native window, or null), opening at
// `start_folder` (Linux: at its nearest existing folder when it does not
// exist yet) and offering to make a new folder. Returns the folder the user
// confirmed, or empty text when the picker was cancelled or could not be
// shown. Blocks the calling thread, which must be the window thread when
// `owner` is given, until the picker closes.
std::string BrowseFolder(void* owner, const std::string& description,
                         const std::string& start_folder);

}  // namespace winx
