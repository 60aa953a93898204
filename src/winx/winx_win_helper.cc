// A small Windows program the winx tests start in other processes:
//   winx_win_helper args OUT        writes its arguments (as the system's
//                                   CommandLineToArgvW reads them), its
//                                   working folder and what its standard
//                                   handles are to OUT, one per line
//   winx_win_helper hold NAME SECS OUT
//                                   takes the single-instance lock NAME,
//                                   writes "held" or "taken" to OUT, and
//                                   keeps the lock SECS seconds
//   winx_win_helper wait STOPFILE   runs until STOPFILE exists (60 s at most)
//   winx_win_helper message OUT     shows a warning box with Yes and No and
//                                   writes the answer's number to OUT
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "winx/dialogs.h"
#include "winx/instance.h"
#include "winx/internal.h"

namespace {

std::string HandleKind(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
  switch (GetFileType(h)) {
    case FILE_TYPE_CHAR: return "char";
    case FILE_TYPE_PIPE: return "pipe";
    case FILE_TYPE_DISK: return "disk";
    default: return "other";
  }
}

bool WriteText(const wchar_t* out, const std::string& text) {
  HANDLE f = CreateFileW(out, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD done = 0;
  WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
  CloseHandle(f);
  return true;
}

int Args(const wchar_t* out) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::string text;
  for (int i = 3; i < argc; ++i) text += "arg " + winx::internal::FromUtf16(argv[i]) + "\n";
  LocalFree(argv);
  wchar_t dir[MAX_PATH];
  DWORD n = GetCurrentDirectoryW(MAX_PATH, dir);
  text += "cwd " + winx::internal::FromUtf16(std::wstring(dir, n)) + "\n";
  text += "stdin " + HandleKind(STD_INPUT_HANDLE) + "\n";
  text += "stdout " + HandleKind(STD_OUTPUT_HANDLE) + "\n";
  text += "stderr " + HandleKind(STD_ERROR_HANDLE) + "\n";
  return WriteText(out, text) ? 0 : 3;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const std::wstring mode = argv[1];
  if (mode == L"args" && argc >= 3) return Args(argv[2]);
  if (mode == L"hold" && argc >= 5) {
    auto [first, lock] = winx::SingleInstance(winx::internal::FromUtf16(argv[2]));
    if (!WriteText(argv[4], first ? "held" : "taken")) return 3;
    Sleep(static_cast<DWORD>(_wtoi(argv[3])) * 1000);
    return 0;
  }
  if (mode == L"wait" && argc >= 3) {
    for (int i = 0; i < 600; ++i) {
      if (GetFileAttributesW(argv[2]) != INVALID_FILE_ATTRIBUTES) return 0;
      Sleep(100);
    }
    return 1;
  }
  if (mode == L"message" && argc >= 3) {
    const int answer = winx::Message("Quillfen test", "A question?", winx::kStyleWarnYesNo);
    return WriteText(argv[2], std::to_string(answer)) ? 0 : 3;
  }
  return 2;
}
