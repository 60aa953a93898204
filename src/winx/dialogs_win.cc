// Windows backend of dialogs.h: MessageBoxW without an owner window, always
// brought to the foreground (its text written to standard error when no box
// can be shown), and ShellExecuteW "open".
//
// Threads: any thread; Message blocks its caller until the box is closed.
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "winx/dialogs.h"
#include "winx/internal.h"

namespace winx {

int Message(const std::string& title, const std::string& text, int style) {
  const int answer =
      MessageBoxW(nullptr, internal::ToUtf16(text).c_str(), internal::ToUtf16(title).c_str(),
                  static_cast<UINT>(style) | MB_SETFOREGROUND);
  if (answer <= 0) {
    // No box could be shown (0, or -1 when its dialog could not be made, as
    // without a desktop to show it on): the message still goes out, to the
    // standard error the program was given and to the debugger, and the
    // answer is the default one: No for a question, else OK.
    const std::string line = title + ": " + text + "\n";
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err != nullptr && err != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }
    OutputDebugStringW(internal::ToUtf16(line).c_str());
    return (static_cast<UINT>(style) & MB_TYPEMASK) == MB_YESNO ? IDNO : IDOK;
  }
  return answer;
}

void Open(const std::string& target) {
  // A folder opens in Explorer, a web address in the default browser.
  ShellExecuteW(nullptr, L"open", internal::ToUtf16(target).c_str(), nullptr, nullptr,
                SW_SHOWNORMAL);
}

}  // namespace winx
