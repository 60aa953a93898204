// Desktop dialogs of the platform: message boxes and opening a file, folder
// or web address in its default program. Part of the GUI library
// (quillfen_winx_gui). Backends: dialogs_gtk.cc (Linux) and dialogs_win.cc
// (Windows).
//
// Both functions are free, keep no state, may be called from any thread and
// report no error to the user.
#pragma once

#include <string>

namespace winx {

// Message-box styles the callers pass.
constexpr int kStyleError = 16;      // error icon, OK
constexpr int kStyleInfo = 64;       // information icon, OK
constexpr int kStyleWarnYesNo = 52;  // warning icon, Yes and No
constexpr int kIDOK = 1;
constexpr int kIDYES = 6;
constexpr int kIDNO = 7;

// Shows a message box and returns the number of the button pressed. With no
// display, the text goes to stderr and the default answer (OK, or No for a
// question) is returned.
int Message(const std::string& title, const std::string& text, int style);

// Opens a file, folder or web address in its default program. Result ignored.
void Open(const std::string& target);

}  // namespace winx
