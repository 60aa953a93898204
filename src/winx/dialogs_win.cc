// Windows backend of dialogs.h: MessageBoxW without an owner window, always
// brought to the foreground, and ShellExecuteW "open".
//
// Threads: any thread; Message blocks its caller until the box is closed.
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "winx/dialogs.h"
#include "winx/internal.h"

namespace winx {

int Message(const std::string& title, const std::string& text, int style) {
  return MessageBoxW(nullptr, internal::ToUtf16(text).c_str(), internal::ToUtf16(title).c_str(),
                     static_cast<UINT>(style) | MB_SETFOREGROUND);
}

void Open(const std::string& target) {
  // A folder opens in Explorer, a web address in the default browser.
  ShellExecuteW(nullptr, L"open", internal::ToUtf16(target).c_str(), nullptr, nullptr,
                SW_SHOWNORMAL);
}

}  // namespace winx
