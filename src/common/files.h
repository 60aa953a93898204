// All file work of the packages goes through this header, so that no core
// file calls the platform: whole-file reads and writes, file times as
// nanoseconds since 1970 UTC, open files (File), temporary files that are
// deleted unless they are renamed into place (TempFile), the one atomic
// write (WriteFileAtomic), renames and the replace-with-retry rule, file
// removal, and the path of the running executable. files_posix.cc is the
// POSIX backend and files_win.cc the Windows one; files.cc holds what is
// written once on top of them (WriteFileAtomic).
//
// Error texts have the shape "op PATH: reason" (PathError), with "rename
// FROM TO: reason" for renames (RenameError), so that every package words a
// file failure the same way.
//
// Threads: the free functions may be called from any thread. A File or a
// TempFile belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/error.h"

// A file that included windows.h first has ReplaceFile as a macro for the
// system's ReplaceFileW; here the name is common::ReplaceFile.
#ifdef ReplaceFile
#undef ReplaceFile
#endif

namespace common {

// ---- Whole files ------------------------------------------------------------

// The whole content of a file, or the system's error text.
Result<std::string> ReadFile(const std::filesystem::path& path);
// Writes `data` to `path` (created or truncated). Not atomic.
Status WriteFile(const std::filesystem::path& path, std::string_view data);

// Size and last-modification time (ns since 1970-01-01 UTC) of a regular
// file, following symbolic links.
struct FileInfo {
  int64_t size = 0;
  int64_t mtime_ns = 0;
  bool regular = false;
};
Result<FileInfo> Stat(const std::filesystem::path& path);

// Looks at many files below one folder, each named by a '/'-separated path
// relative to it, with the answer Stat gives for the joined path (symbolic
// links followed, a folder link included), but without its error text.
// Where the system allows, the folder of the last file looked at stays
// open and the next file of the same folder is looked up relative to it,
// so a walk along paths in order (as release lists and the state file keep
// them) costs one system call per file and no walk of its whole path; a
// folder that cannot be opened answers for each of its files without
// asking the system again. Paths are those SafePath accepts (relative, no
// "." or ".." elements, no empty ones). A walker belongs to one thread at a
// time; several may walk the same folder at once.
class StatWalker {
 public:
  explicit StatWalker(std::filesystem::path root);
  ~StatWalker();
  StatWalker(const StatWalker&) = delete;
  StatWalker& operator=(const StatWalker&) = delete;

  // The file's size, time and type; false when it cannot be looked at (it
  // is missing, a folder on its way is, or access is refused).
  bool Look(std::string_view rel, FileInfo& out);

 private:
  std::filesystem::path root_;
  std::intptr_t root_handle_ = -1;  // -1: not opened yet; -2: cannot be opened
  std::intptr_t dir_handle_ = -1;   // the open folder dir_, or -2 when it cannot be opened
  std::string dir_;                 // that folder, relative to root_ ("" for root_ itself)
  std::string name_;                // the file name of the current look, with its NUL
};

// ---- Open files -----------------------------------------------------------------

// Who may read a file this package creates.
enum class Access {
  kEveryone,   // the ordinary permissions of a program's files (0644)
  kOwnerOnly,  // the owner alone (0600): keys and private records
};

// Whether a write waits until the data is on the disk before it goes on.
enum class Sync {
  kNone,    // the system writes the data when it likes
  kToDisk,  // flushed to the disk first, so a crash cannot leave an empty file
};

// The error kind of File::CreateNew when the path exists already.
inline constexpr ErrorKind kFileExists{"files: already exists"};

// How File::OpenRead opens a file.
struct ReadOptions {
  bool no_follow = false;     // a symbolic link in the last place is refused
  bool regular_only = false;  // anything but a regular file is refused at once
                              // (a FIFO in a file's place never blocks the open)
  bool sequential = false;    // the whole file will be read once, front to back;
                              // a large file (kLargeFileBytes and more) is then
                              // read ahead further than usual
};

// From this size on a file read front to back is worth a hint to the system
// to read ahead further; below it the hint is one system call for nothing.
inline constexpr int64_t kLargeFileBytes = int64_t{1} << 20;

// An open file, closed when the object ends. Errors name the file's path.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens an existing file for reading. Errors: "open PATH: reason"; with
  // regular_only, "read PATH: not a regular file".
  static Result<File> OpenRead(const std::filesystem::path& path, ReadOptions options = {});
  // Creates a file that must not exist yet (nor a symbolic link in its
  // place), open for writing. Errors: "create PATH: reason", of the kind
  // kFileExists when the path exists.
  static Result<File> CreateNew(const std::filesystem::path& path, Access access);
  // Opens a file for writing at its end, creating it when missing (never
  // through a symbolic link): a download that continues where an earlier
  // one stopped. Errors: "open PATH: reason".
  static Result<File> OpenAppend(const std::filesystem::path& path, Access access);

  // Reads up to `n` bytes; 0 at the end of the file. Error "read PATH: reason".
  Result<size_t> Read(void* buf, size_t n);
  // Reads up to `n` bytes at `offset` without moving the file position.
  Result<size_t> ReadAt(int64_t offset, void* buf, size_t n);
  // Writes all of `data`. Error "write PATH: reason".
  Status Write(std::string_view data);
  // Moves to the start of the file. Error "seek PATH: reason".
  Status Rewind();
  // Cuts the file to nothing; the position stays. Error "truncate PATH:
  // reason".
  Status Truncate();
  // Lets the file be run as a program where files carry that permission
  // (owner, group and others may read and run it); nothing elsewhere.
  Status MakeExecutable();
  // Flushes the file's data to the disk. Error "sync PATH: reason".
  Status Sync();
  // Closes the file; closing a closed file does nothing. Error "close PATH:
  // reason" (the file is closed all the same).
  Status Close();

  bool is_open() const;
  const std::filesystem::path& path() const { return path_; }
  // The size and time of a file opened with regular_only (or sequential),
  // as the open file gave them; zero for other opens.
  const FileInfo& info() const { return info_; }

 private:
  friend class TempFile;
  File(std::filesystem::path path, std::intptr_t handle);

  std::filesystem::path path_;
  std::intptr_t handle_ = -1;  // the backend's handle; -1 when closed
  FileInfo info_;
};

// A new file with a name of its own, open for writing: deleted when the
// object ends unless Commit has renamed it into place. The name is `prefix`
// + a random decimal + `suffix` in `dir`, on the same file system as the
// files it replaces, so the rename is atomic.
class TempFile {
 public:
  // Errors: "open PATH: reason", or "cannot create a temporary file in DIR"
  // when every name tried was taken.
  static Result<TempFile> Create(const std::filesystem::path& dir, std::string_view prefix,
                                 std::string_view suffix, Access access = Access::kEveryone);
  // The same, except that where the system can, the file has no name at
  // all until Commit gives it its final one (Linux: an O_TMPFILE file that
  // Commit links into place). While it is written it takes no entry in
  // `dir`, so writers of many files in one folder do not queue for the
  // folder, and a process killed meanwhile leaves nothing behind. Where the
  // system or the file system has no unnamed files, it is Create's file.
  // Close then only flushes (when asked): the file stays open until Commit
  // or the end of the object.
  static Result<TempFile> CreateUnnamed(const std::filesystem::path& dir, std::string_view prefix,
                                        std::string_view suffix,
                                        Access access = Access::kEveryone);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  File& file() { return file_; }
  // The temporary name; empty for an unnamed file (and once committed).
  const std::filesystem::path& path() const { return path_; }
  Status Write(std::string_view data) { return file_.Write(data); }

  // Closes the file, after flushing it to the disk when `sync` says so.
  Status Close(Sync sync);
  // Closes the file if it is still open (without a flush) and puts it in
  // the place of `dest` with ReplaceFile. On success the temporary name is
  // gone and the object owns nothing; on failure the file is deleted when
  // the object ends. An unnamed file is linked at `dest` when nothing is
  // there; otherwise it gets a name of Create's form first, which is then
  // renamed over `dest` with ReplaceFile.
  Status Commit(const std::filesystem::path& dest);

 private:
  TempFile(std::filesystem::path path, File file);
  // Closes and deletes the file unless it was committed.
  void Discard();

  std::filesystem::path path_;  // empty once committed, and while unnamed
  File file_;
  // An unnamed file: where it goes and the parts of a name for it.
  bool unnamed_ = false;
  std::filesystem::path dir_;
  std::string prefix_, suffix_;
};

// Writes `data` to `dest` all or nothing: through a new ".tmp-*" file in
// the same folder (flushed to the disk first when `sync` is kToDisk) that
// is renamed over `dest` with ReplaceFile. On any failure `dest` is left as
// it was and the temporary file is deleted. Errors are TempFile's, File's
// and ReplaceFile's.
Status WriteFileAtomic(const std::filesystem::path& dest, std::string_view data, Sync sync,
                       Access access = Access::kEveryone);

// ---- Renames and removal --------------------------------------------------

// Renames `from` to `to`, replacing a file at `to`. Error "rename FROM TO:
// reason".
Status Rename(const std::filesystem::path& from, const std::filesystem::path& to);
// Rename, and when it fails because `to` is a read-only file, makes `to`
// writable and tries once more: a read-only game file is replaced like any
// other. Error "rename FROM TO: reason" of the last attempt.
Status ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to);
// Deletes the file at `path`, never a folder (not even an empty one). A
// path that does not exist counts as deleted. Error "remove PATH: reason".
Status RemoveFile(const std::filesystem::path& path);

// ---- Locks between processes ---------------------------------------------------

// The error kind of FileLock::TryLock when another holder has the lock.
inline constexpr ErrorKind kLockHeld{"files: locked by another holder"};

// An exclusive lock on a lock file (created when missing), held until the
// object ends or the process does, however it ends: the system releases it
// with the process. Other holders are other processes and other FileLock
// objects of the same process.
class FileLock {
 public:
  // Takes the lock without waiting. Errors: "open PATH: reason", and "lock
  // PATH: reason" of the kind kLockHeld while someone else holds it.
  static Result<FileLock> TryLock(const std::filesystem::path& path);

  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;  // the backend's handle; -1 when not held
};
// Test seam: the system rename that ReplaceFile calls, returning 0 or the
// system's error number. Tests put in one that refuses as Windows does (a
// read-only destination cannot be replaced) to reach ReplaceFile's retry,
// and one that always refuses to see it give up; null (the default) is the
// system's own. Set only while no other thread replaces files. While it is
// set, TempFile::Commit of an unnamed file goes through it too (a
// temporary name first, then ReplaceFile), as if something were at `dest`.
using RenameCall = int (*)(const std::filesystem::path& from, const std::filesystem::path& to);
RenameCall& ReplaceFileRenameForTest();

// ---- The running program ------------------------------------------------------

// The path of the running executable with every symbolic link resolved, or
// the system's error text.
Result<std::filesystem::path> ExecutablePath();

// How many processors this process may run on (its affinity, which a
// player or a tool such as taskset may have narrowed), at least 1.
unsigned UsableProcessors();

// ---- Names and error texts -----------------------------------------------------

// A random decimal number for the names of temporary files.
std::string RandomDecimal();

// The text of an errno value.
std::string ErrnoText(int err);
// "op path: reason", the shape of file-system error texts, from an errno
// value or from a std::error_code of the file-system library.
Error PathError(std::string_view op, const std::filesystem::path& path, int err);
Error PathError(std::string_view op, const std::filesystem::path& path, const std::error_code& ec);
// "rename from to: reason", the text of a failed rename.
Error RenameError(const std::filesystem::path& from, const std::filesystem::path& to, int err);

}  // namespace common
