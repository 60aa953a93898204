// Windows backend of common/files.h. A File's handle is its HANDLE (never
// inheritable, so a started process inherits none). Paths are UTF-16 at
// the system's boundary (std::filesystem::path holds them so); error texts
// are UTF-8 and name the path as given.
//
// Open files let others read, write, rename and delete (FILE_SHARE_READ,
// _WRITE and _DELETE), which is what the POSIX backend gets for free: a
// reader never stops the rename that replaces the file it reads.
//
// The reasons of error texts are those of the POSIX backend where a Win32
// error has an errno twin ("No such file or directory", "File exists",
// "Permission denied", ...), so that a failure reads the same on both
// platforms; other errors carry the system's own message.
#include <windows.h>
#include <sddl.h>
// windows.h names its own ReplaceFile (a macro for ReplaceFileW); the one
// defined here is common::ReplaceFile of files.h.
#undef ReplaceFile

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>
#include <utility>

#include "common/files.h"

namespace common {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Largest single ReadFile or WriteFile: their counts are 32-bit.
constexpr DWORD kMaxIo = DWORD{1} << 30;
// 100-nanosecond intervals between 1601-01-01 and 1970-01-01 UTC.
constexpr int64_t kEpochDelta = 116444736000000000LL;

// Error values that are not errno numbers: the Win32 error is kept with
// this offset, so that one int carries both kinds to the text functions.
constexpr int kWin32Base = 1 << 20;

HANDLE AsHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// The errno twin of a Win32 error, or kWin32Base + the error when there is
// none.
int ErrorCode(DWORD win) {
  switch (win) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    default:
      return kWin32Base + static_cast<int>(win);
  }
}

int LastError() { return ErrorCode(::GetLastError()); }

// UTF-8 of a UTF-16 text; invalid units become U+FFFD.
std::string Utf8(std::wstring_view w) {
  if (w.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

std::string PathText(const std::filesystem::path& p) { return Utf8(p.native()); }

// The system's message for a Win32 error, without the final full stop and
// line end.
std::string SystemMessage(DWORD win) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, win, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buf), 0,
      nullptr);
  std::string text;
  if (n != 0 && buf != nullptr) text = Utf8(std::wstring_view(buf, n));
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                           text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "system error " + std::to_string(win);
  return text;
}

// Writes all of `data`; 0 or the error code of the failure.
int WriteAll(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), kMaxIo));
    DWORD done = 0;
    if (!::WriteFile(h, data.data(), chunk, &done, nullptr)) return LastError();
    data.remove_prefix(done);
  }
  return 0;
}

int64_t NsOf(const FILETIME& ft) {
  const int64_t ticks =
      static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  return (ticks - kEpochDelta) * 100;
}

// A security descriptor that lets only the current user in, for
// Access::kOwnerOnly: protected (nothing inherited from the folder), full
// access for the user's own SID and no one else; null when the system
// cannot make one (the file then gets the folder's inherited permissions).
// Freed with LocalFree.
PSECURITY_DESCRIPTOR OwnerOnlyDescriptor() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  const bool ok = size > 0 && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  ::CloseHandle(token);
  if (!ok) return nullptr;
  wchar_t* sid = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) {
    return nullptr;
  }
  const std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
  ::LocalFree(sid);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr)) {
    return nullptr;
  }
  return sd;
}

// CreateFileW of a new file (CREATE_NEW) with the permissions of `access`.
HANDLE CreateNewHandle(const std::filesystem::path& path, DWORD desired, Access access) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = FALSE;
  PSECURITY_DESCRIPTOR sd = access == Access::kOwnerOnly ? OwnerOnlyDescriptor() : nullptr;
  sa.lpSecurityDescriptor = sd;
  HANDLE h = ::CreateFileW(path.c_str(), desired, kShareAll, &sa, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD err = ::GetLastError();
  if (sd != nullptr) ::LocalFree(sd);
  ::SetLastError(err);
  return h;
}

}  // namespace

// ---- Error texts ----------------------------------------------------------------

std::string ErrnoText(int err) {
  if (err >= kWin32Base) return SystemMessage(static_cast<DWORD>(err - kWin32Base));
  return std::strerror(err);
}

Error PathError(std::string_view op, const std::filesystem::path& path, int err) {
  std::string text(op);
  text += ' ';
  text += PathText(path);
  text += ": ";
  text += ErrnoText(err);
  return Error(std::move(text));
}

Error PathError(std::string_view op, const std::filesystem::path& path, const std::error_code& ec) {
  std::string text(op);
  text += ' ';
  text += PathText(path);
  text += ": ";
  text += ec.message();
  return Error(std::move(text));
}

Error RenameError(const std::filesystem::path& from, const std::filesystem::path& to, int err) {
  return Error("rename " + PathText(from) + " " + PathText(to) + ": " + ErrnoText(err));
}

// ---- Whole files ------------------------------------------------------------

Result<std::string> ReadFile(const std::filesystem::path& path) {
  auto f = File::OpenRead(path, {.sequential = true});
  if (!f) return Fail(f.error());
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = f->Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

Status WriteFile(const std::filesystem::path& path, std::string_view data) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(PathError("open", path, LastError()));
  if (int err = WriteAll(h, data); err != 0) {
    ::CloseHandle(h);
    return Fail(PathError("write", path, err));
  }
  if (!::CloseHandle(h)) return Fail(PathError("close", path, LastError()));
  return Ok();
}

Result<FileInfo> Stat(const std::filesystem::path& path) {
  // Opened for its attributes only (which a folder allows with backup
  // semantics); the open follows symbolic links.
  HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(PathError("stat", path, LastError()));
  BY_HANDLE_FILE_INFORMATION bh;
  const bool ok = ::GetFileInformationByHandle(h, &bh);
  const int err = ok ? 0 : LastError();
  const DWORD type = ::GetFileType(h);
  ::CloseHandle(h);
  if (!ok) return Fail(PathError("stat", path, err));
  FileInfo info;
  info.size = static_cast<int64_t>((static_cast<uint64_t>(bh.nFileSizeHigh) << 32) |
                                   bh.nFileSizeLow);
  info.mtime_ns = NsOf(bh.ftLastWriteTime);
  info.regular = (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && type == FILE_TYPE_DISK;
  if (!info.regular) info.size = 0;
  return info;
}

// ---- StatWalker -----------------------------------------------------------------
// Each file is looked at by its whole path, as Stat does: Windows has no
// lookup relative to an open folder that would spare the path's walk.

StatWalker::StatWalker(std::filesystem::path root) : root_(std::move(root)) {}

StatWalker::~StatWalker() = default;

bool StatWalker::Look(std::string_view rel, FileInfo& out) {
  std::filesystem::path p = root_;
  p /= std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(rel.data()), rel.size()));
  p.make_preferred();
  auto info = Stat(p);
  if (!info) return false;
  out = *info;
  return true;
}

// ---- File -------------------------------------------------------------------------

File::File(std::filesystem::path path, std::intptr_t handle)
    : path_(std::move(path)), handle_(handle) {}

File::~File() {
  if (handle_ != -1) ::CloseHandle(AsHandle(handle_));
}

File::File(File&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)),
      info_(other.info_) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) ::CloseHandle(AsHandle(handle_));
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, -1);
    info_ = other.info_;
  }
  return *this;
}

bool File::is_open() const { return handle_ != -1; }

Result<File> File::OpenRead(const std::filesystem::path& path, ReadOptions options) {
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  // The link itself is opened, so that it can be told from a file.
  if (options.no_follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  if (options.sequential) flags |= FILE_FLAG_SEQUENTIAL_SCAN;
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, flags,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD win = ::GetLastError();
    // A folder cannot be opened as a file; say so as POSIX would.
    if (win == ERROR_ACCESS_DENIED) {
      const DWORD attrs = ::GetFileAttributesW(path.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        if (options.regular_only) {
          return Fail(Error("read " + PathText(path) + ": not a regular file"));
        }
        return Fail(PathError("open", path, EISDIR));
      }
    }
    return Fail(PathError("open", path, ErrorCode(win)));
  }
  File f(path, reinterpret_cast<std::intptr_t>(h));
  {
    BY_HANDLE_FILE_INFORMATION bh;
    if (!::GetFileInformationByHandle(h, &bh)) {
      return Fail(PathError("open", path, LastError()));
    }
    const bool regular =
        (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && ::GetFileType(h) == FILE_TYPE_DISK;
    f.info_.regular = regular;
    f.info_.size = regular ? static_cast<int64_t>(
                                 (static_cast<uint64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow)
                           : 0;
    f.info_.mtime_ns = NsOf(bh.ftLastWriteTime);
    if (options.no_follow && (bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return Fail(Error("open " + PathText(path) + ": is a symbolic link"));
    }
    if (options.regular_only &&
        ((bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || ::GetFileType(h) != FILE_TYPE_DISK)) {
      return Fail(Error("read " + PathText(path) + ": not a regular file"));
    }
  }
  return f;
}

Result<File> File::CreateNew(const std::filesystem::path& path, Access access) {
  HANDLE h = CreateNewHandle(path, GENERIC_WRITE, access);
  if (h == INVALID_HANDLE_VALUE) {
    const int err = LastError();
    Error e = PathError("create", path, err);
    if (err == EEXIST) return Fail(Error::As(kFileExists, std::move(e)));
    return Fail(std::move(e));
  }
  return File(path, reinterpret_cast<std::intptr_t>(h));
}

Result<File> File::OpenAppend(const std::filesystem::path& path, Access access) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = FALSE;
  PSECURITY_DESCRIPTOR sd = access == Access::kOwnerOnly ? OwnerOnlyDescriptor() : nullptr;
  sa.lpSecurityDescriptor = sd;
  // The link itself is opened, never what it points to, and then refused.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, &sa, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  const DWORD created_err = ::GetLastError();
  if (sd != nullptr) ::LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE) {
    ::SetLastError(created_err);
    return Fail(PathError("open", path, LastError()));
  }
  BY_HANDLE_FILE_INFORMATION bh{};
  if (!::GetFileInformationByHandle(h, &bh)) {
    const int err = LastError();
    ::CloseHandle(h);
    return Fail(PathError("open", path, err));
  }
  if ((bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    ::CloseHandle(h);
    return Fail(PathError("open", path, ELOOP));
  }
  // Every write goes to the end: the position starts there, and only a
  // truncation moves it back to the start.
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(h, zero, nullptr, FILE_END)) {
    const int err = LastError();
    ::CloseHandle(h);
    return Fail(PathError("seek", path, err));
  }
  return File(path, reinterpret_cast<std::intptr_t>(h));
}

Result<size_t> File::Read(void* buf, size_t n) {
  DWORD got = 0;
  if (!::ReadFile(AsHandle(handle_), buf, static_cast<DWORD>(std::min<size_t>(n, kMaxIo)), &got,
                  nullptr)) {
    const DWORD win = ::GetLastError();
    if (win == ERROR_HANDLE_EOF || win == ERROR_BROKEN_PIPE) return size_t{0};
    return Fail(PathError("read", path_, ErrorCode(win)));
  }
  return static_cast<size_t>(got);
}

Result<size_t> File::ReadAt(int64_t offset, void* buf, size_t n) {
  // A positioned ReadFile moves the file pointer of a synchronous handle;
  // it is put back, since ReadAt leaves the position where it was.
  HANDLE h = AsHandle(handle_);
  LARGE_INTEGER zero{}, pos{};
  if (!::SetFilePointerEx(h, zero, &pos, FILE_CURRENT)) {
    return Fail(PathError("read", path_, LastError()));
  }
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xffffffffu);
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD got = 0;
  const bool ok =
      ::ReadFile(h, buf, static_cast<DWORD>(std::min<size_t>(n, kMaxIo)), &got, &ov) != 0;
  const DWORD win = ok ? 0 : ::GetLastError();
  ::SetFilePointerEx(h, pos, nullptr, FILE_BEGIN);
  if (!ok) {
    if (win == ERROR_HANDLE_EOF) return size_t{0};
    return Fail(PathError("read", path_, ErrorCode(win)));
  }
  return static_cast<size_t>(got);
}

Status File::Write(std::string_view data) {
  if (int err = WriteAll(AsHandle(handle_), data); err != 0) {
    return Fail(PathError("write", path_, err));
  }
  return Ok();
}

Status File::Rewind() {
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(AsHandle(handle_), zero, nullptr, FILE_BEGIN)) {
    return Fail(PathError("seek", path_, LastError()));
  }
  return Ok();
}

// Empties the file and leaves the position at its start, where the next
// write goes (as a file opened for appending writes at its end).
Status File::Truncate() {
  HANDLE h = AsHandle(handle_);
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !::SetEndOfFile(h)) {
    return Fail(PathError("truncate", path_, LastError()));
  }
  return Ok();
}

// Windows runs a file by its name, not by a permission bit.
Status File::MakeExecutable() { return Ok(); }

Status File::Sync() {
  if (!::FlushFileBuffers(AsHandle(handle_))) return Fail(PathError("sync", path_, LastError()));
  return Ok();
}

Status File::Close() {
  if (handle_ == -1) return Ok();
  HANDLE h = AsHandle(std::exchange(handle_, -1));
  if (!::CloseHandle(h)) return Fail(PathError("close", path_, LastError()));
  return Ok();
}

// ---- TempFile -----------------------------------------------------------------

std::string RandomDecimal() {
  // Unpredictability is not needed, only names that do not collide; the
  // creating open uses CREATE_NEW and a collision simply draws again.
  thread_local std::mt19937_64 gen{std::random_device{}() ^
                                   (static_cast<uint64_t>(::GetCurrentProcessId()) << 32) ^
                                   static_cast<uint64_t>(::GetTickCount64())};
  return std::to_string(gen() % 10000000000ULL);
}

TempFile::TempFile(std::filesystem::path path, File file)
    : path_(std::move(path)), file_(std::move(file)) {}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), file_(std::move(other.file_)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    Discard();
    path_ = std::exchange(other.path_, {});
    file_ = std::move(other.file_);
  }
  return *this;
}

// Windows has no unnamed files that can be given a name later: every
// temporary file is named.
Result<TempFile> TempFile::CreateUnnamed(const std::filesystem::path& dir, std::string_view prefix,
                                         std::string_view suffix, Access access) {
  return Create(dir, prefix, suffix, access);
}

TempFile::~TempFile() { Discard(); }

void TempFile::Discard() {
  (void)file_.Close();
  if (!path_.empty()) ::DeleteFileW(path_.c_str());
  path_.clear();
}

Result<TempFile> TempFile::Create(const std::filesystem::path& dir, std::string_view prefix,
                                  std::string_view suffix, Access access) {
  for (int tries = 0; tries < 10000; ++tries) {
    std::string name(prefix);
    name += RandomDecimal();
    name += suffix;
    std::filesystem::path p = dir / name;
    HANDLE h = CreateNewHandle(p, GENERIC_READ | GENERIC_WRITE, access);
    if (h != INVALID_HANDLE_VALUE) {
      return TempFile(p, File(p, reinterpret_cast<std::intptr_t>(h)));
    }
    const int err = LastError();
    if (err != EEXIST) return Fail(PathError("open", p, err));
  }
  return Fail(Error("cannot create a temporary file in " + PathText(dir)));
}

Status TempFile::Close(Sync sync) {
  if (sync == Sync::kToDisk && file_.is_open()) {
    if (auto st = file_.Sync(); !st) return st;
  }
  return file_.Close();
}

Status TempFile::Commit(const std::filesystem::path& dest) {
  if (auto st = file_.Close(); !st) return st;
  if (auto st = ReplaceFile(path_, dest); !st) return st;
  path_.clear();
  return Ok();
}

// ---- Renames and removal --------------------------------------------------

Status Rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return Fail(RenameError(from, to, LastError()));
  }
  return Ok();
}

RenameCall& ReplaceFileRenameForTest() {
  static RenameCall call = nullptr;
  return call;
}

namespace {

int SystemRename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : LastError();
}

}  // namespace

Status ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Windows refuses to rename onto a read-only file: its attribute is
  // cleared and the rename tried once more.
  RenameCall rename = ReplaceFileRenameForTest() ? ReplaceFileRenameForTest() : SystemRename;
  int err = rename(from, to);
  if (err == 0) return Ok();
  const DWORD attrs = ::GetFileAttributesW(to.c_str());
  // Another program that has the old file open for a moment (a reader of
  // the same settings file, a virus scanner, an indexer) makes the rename
  // fail with a sharing or access error until it lets go: tried again for
  // a short while, unless the file is read-only (below) or a folder.
  if (err == EACCES && !ReplaceFileRenameForTest() &&
      (attrs == INVALID_FILE_ATTRIBUTES ||
       (attrs & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) == 0)) {
    for (int i = 0; i < 50 && err == EACCES; ++i) {
      ::Sleep(10);
      err = rename(from, to);
    }
    if (err == 0) return Ok();
  }
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
      (attrs & FILE_ATTRIBUTE_READONLY) != 0) {
    ::SetFileAttributesW(to.c_str(), attrs & ~DWORD{FILE_ATTRIBUTE_READONLY});
    const int again = rename(from, to);
    if (again == 0) return Ok();
    return Fail(RenameError(from, to, again));
  }
  return Fail(RenameError(from, to, err));
}

Status RemoveFile(const std::filesystem::path& path) {
  // DeleteFileW never deletes a folder, even an empty one.
  if (::DeleteFileW(path.c_str())) return Ok();
  DWORD win = ::GetLastError();
  if (win == ERROR_FILE_NOT_FOUND || win == ERROR_PATH_NOT_FOUND) return Ok();
  // A read-only file goes like any other, as a POSIX unlink would let it.
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (win == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES &&
      (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 && (attrs & FILE_ATTRIBUTE_READONLY) != 0) {
    ::SetFileAttributesW(path.c_str(), attrs & ~DWORD{FILE_ATTRIBUTE_READONLY});
    if (::DeleteFileW(path.c_str())) return Ok();
    win = ::GetLastError();
  }
  if (win == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES &&
      (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Fail(PathError("remove", path, EISDIR));
  }
  return Fail(PathError("remove", path, ErrorCode(win)));
}

// ---- The running program ------------------------------------------------------

unsigned UsableProcessors() {
  DWORD_PTR process = 0, system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    return static_cast<unsigned>(__builtin_popcountll(static_cast<unsigned long long>(process)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

Result<std::filesystem::path> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(ErrnoText(LastError()));
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    if (buf.size() >= 32768) return Fail(std::string("the program's path is too long"));
    buf.resize(buf.size() * 2);
  }
  // Links resolved: the final path of the file the process runs from.
  HANDLE h = ::CreateFileW(buf.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::filesystem::path(buf);
  std::wstring final(32768, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(h, final.data(), static_cast<DWORD>(final.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  ::CloseHandle(h);
  if (n == 0 || n >= final.size()) return std::filesystem::path(buf);
  final.resize(n);
  // "\\?\C:\..." and "\\?\UNC\server\share\..." in their ordinary forms.
  if (final.starts_with(L"\\\\?\\UNC\\")) {
    final = L"\\\\" + final.substr(8);
  } else if (final.starts_with(L"\\\\?\\")) {
    final = final.substr(4);
  }
  return std::filesystem::path(final);
}

// ---- FileLock ---------------------------------------------------------------
// LockFileEx on a handle of the lock file: held by that handle, so a second
// open in the same process is another holder, and the system releases it
// when the handle closes or the process ends.

Result<FileLock> FileLock::TryLock(const std::filesystem::path& path) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(PathError("open", path, LastError()));
  OVERLAPPED ov{};
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    const DWORD win = ::GetLastError();
    ::SetLastError(win);
    const int err = LastError();
    ::CloseHandle(h);
    Error e = PathError("lock", path, err);
    if (win == ERROR_LOCK_VIOLATION || win == ERROR_IO_PENDING) {
      // Said as POSIX says it, so the message is the same on both systems.
      return Fail(Error(PathError("lock", path, EAGAIN).text(), kLockHeld));
    }
    return Fail(e);
  }
  return FileLock(reinterpret_cast<std::intptr_t>(h));
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) ::CloseHandle(AsHandle(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (handle_ != -1) ::CloseHandle(AsHandle(handle_));
}

}  // namespace common
