// Windows backend of tools/platform.h. The publish lock is a named mutex
// of the session, named from the release folder's full path in lower case,
// so that nothing is written into the folder; key files carry their
// permissions in access lists, which the key commands do not judge.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "common/files.h"
#include "tools/platform.h"

namespace tool {
namespace {

class MutexLock : public FolderLock {
 public:
  explicit MutexLock(HANDLE h) : h_(h) {}
  ~MutexLock() override {
    ReleaseMutex(h_);
    CloseHandle(h_);
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  HANDLE h_;
};

// A 64-bit FNV-1a hash of the folder's name, for the mutex name (which may
// hold no backslash and is limited in length).
uint64_t Hash(std::wstring_view text) {
  uint64_t h = 14695981039346656037ULL;
  for (wchar_t c : text) {
    h ^= static_cast<uint16_t>(c);
    h *= 1099511628211ULL;
  }
  return h;
}

}  // namespace

bool StderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

size_t TerminalWidth() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
    const int cols = info.srWindow.Right - info.srWindow.Left + 1;
    if (cols > 0) return static_cast<size_t>(cols);
  }
  return 0;
}

void PrepareTerminal() {
  HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

common::Result<std::unique_ptr<FolderLock>> LockFolder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(dir, ec);
  if (ec) return common::Fail(common::PathError("open", dir, ec));
  std::wstring name = full.lexically_normal().native();
  while (name.size() > 3 && (name.back() == L'\\' || name.back() == L'/')) name.pop_back();
  CharLowerBuffW(name.data(), static_cast<DWORD>(name.size()));
  wchar_t hex[17];
  std::swprintf(hex, 17, L"%016llx", static_cast<unsigned long long>(Hash(name)));
  const std::wstring mutex_name = L"Local\\quillfen-publish-" + std::wstring(hex);
  HANDLE h = CreateMutexW(nullptr, TRUE, mutex_name.c_str());
  if (h == nullptr) {
    return common::Fail(common::Error("cannot lock " + dir.string() + ": system error " +
                                      std::to_string(GetLastError())));
  }
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    // Ours only when it was free: a mutex another process holds is busy;
    // one that a finished holder abandoned is ours now.
    const DWORD waited = WaitForSingleObject(h, 0);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
      CloseHandle(h);
      return std::unique_ptr<FolderLock>();
    }
  }
  return std::unique_ptr<FolderLock>(std::make_unique<MutexLock>(h));
}

common::Result<KeyFileInfo> StatKeyFile(const std::filesystem::path& path) {
  auto st = common::Stat(path);
  if (!st) {
    // The reason alone, as the POSIX backend gives it.
    const std::string& text = st.error().text();
    const size_t cut = text.rfind(": ");
    return common::Fail(cut == std::string::npos ? text : text.substr(cut + 2));
  }
  KeyFileInfo info;
  info.regular = st->regular;
  info.size = st->size;
  return info;
}

void WipeMemory(void* p, size_t n) { SecureZeroMemory(p, n); }

std::string FolderNotWritable(const std::filesystem::path& dir) {
  // Access lists decide, so the folder is asked by writing into it.
  auto probe = common::TempFile::Create(dir, ".qln-probe-", "");
  if (probe) return "";
  const std::string& text = probe.error().text();
  const size_t cut = text.rfind(": ");
  return cut == std::string::npos ? text : text.substr(cut + 2);
}

std::tm UtcTime(std::time_t t) {
  std::tm tm{};
  gmtime_s(&tm, &t);
  return tm;
}

void ListenerOptions(std::uintptr_t sock) {
  // Windows lets a socket take a port that another listens on unless it
  // asks for the port alone.
  BOOL one = TRUE;
  ::setsockopt(static_cast<SOCKET>(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&one), sizeof one);
}

namespace {

std::string SocketText(int err) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(err), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0) {
    const int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr,
                                        nullptr);
    text.resize(static_cast<size_t>(len));
    WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), text.data(), len, nullptr, nullptr);
  }
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.' ||
                           text.back() == ' ')) {
    text.pop_back();
  }
  return text.empty() ? "socket error " + std::to_string(err) : text;
}

std::string BindProblem(int err) {
  switch (err) {
    case WSAEADDRINUSE:
      return "the port is in use by another program (" + SocketText(err) + ")";
    case WSAEADDRNOTAVAIL:
      return "the address is not one of this machine's (" + SocketText(err) + ")";
    case WSAEACCES:
      return "not allowed to use this port (" + SocketText(err) + ")";
    default:
      return SocketText(err);
  }
}

}  // namespace

std::string ListenProblem(const std::string& host, int port) {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return "the network is not available";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  std::string problem = "the address cannot be resolved";
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    WSACleanup();
    return problem + " (" + SocketText(rc) + ")";
  }
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    SOCKET sock = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (sock == INVALID_SOCKET) {
      problem = SocketText(WSAGetLastError());
      continue;
    }
    ListenerOptions(static_cast<std::uintptr_t>(sock));
    const bool ok = bind(sock, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0 &&
                    listen(sock, 5) == 0;
    const int err = WSAGetLastError();
    closesocket(sock);
    if (ok) {
      problem.clear();
      break;
    }
    problem = BindProblem(err);
  }
  freeaddrinfo(list);
  WSACleanup();
  return problem;
}

}  // namespace tool
