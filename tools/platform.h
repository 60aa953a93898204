// What quillfen-tool needs of the platform beyond the file API and winx:
// the terminal of standard error, the lock that keeps two publishes out of
// one release folder, what a key file's permissions allow, the UTC calendar
// time, and the serve command's listener. Backends: platform_posix.cc and
// platform_win.cc.
//
// Threads: free functions without state of their own; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "common/error.h"

namespace tool {

// Whether standard error is a terminal (a console on Windows).
bool StderrIsTerminal();
// The width of the terminal of standard error in columns; 0 when unknown.
size_t TerminalWidth();

// Enables the terminal's handling of the escape sequence that clears the
// rest of a line (Windows consoles need to be asked); a no-op elsewhere.
void PrepareTerminal();

// The lock of one release folder while a publish writes to it, released
// when the object ends (or the process does). Nothing is written into the
// folder for it.
class FolderLock {
 public:
  virtual ~FolderLock() = default;
};
// The lock of `dir`: null when another publish holds it, or an error when
// the folder cannot be locked at all.
common::Result<std::unique_ptr<FolderLock>> LockFolder(const std::filesystem::path& dir);

// A key file as the key commands see it.
struct KeyFileInfo {
  bool regular = false;
  int64_t size = 0;
  unsigned mode = 0600;  // permission bits where the system has them
  bool others_may_read = false;
};
// Error: the system's text.
common::Result<KeyFileInfo> StatKeyFile(const std::filesystem::path& path);

// Overwrites `n` bytes at `p` with zeros in a way the compiler keeps.
void WipeMemory(void* p, size_t n);

// Why the existing folder `dir` cannot be written to, or empty text when it
// can.
std::string FolderNotWritable(const std::filesystem::path& dir);

// The calendar time of `t` in UTC.
std::tm UtcTime(std::time_t t);

// ---- The serve command's listener --------------------------------------------

// The socket options of the server's listener: a new server may take a
// port whose last connections are still closing, but never one that
// another socket listens on (the HTTP library's default would let two
// servers share a port and the players). `sock` is the socket's handle.
void ListenerOptions(std::uintptr_t sock);
// Binds and listens as the server will, and says why that fails ("" when
// it works). The HTTP library reports only that it could not listen.
std::string ListenProblem(const std::string& host, int port);

}  // namespace tool
