// File-system conditions that tests set up and the engine's code must meet:
// exact modification times, permission bits, the immutable flag, FIFOs in a
// file's place, and whether the test runs as the administrator (who writes
// where permissions say no). The POSIX calls stay here, so the tests beside
// the code use none.
#pragma once

#include <cstdint>
#include <filesystem>

namespace testsupport {

// Sets the last-modification time of `file` to `ns` nanoseconds since
// 1970-01-01 UTC (the access time stays). A failure is a GoogleTest
// failure; returns whether it worked.
bool SetModTime(const std::filesystem::path& file, int64_t ns);

// The permission bits of `path` (as 0644), following symbolic links; a
// failure is a GoogleTest failure and gives 0.
unsigned ModeOf(const std::filesystem::path& path);
// Sets the permission bits of `path` (0444, 0555, ...). A failure is a
// GoogleTest failure; returns whether it worked.
bool SetMode(const std::filesystem::path& path, unsigned mode);

// Sets or clears the immutable flag, which stops even the administrator
// from creating, renaming or deleting entries. False when the file system
// does not support it (not a test failure: the caller skips).
bool SetImmutable(const std::filesystem::path& path, bool on);

// Makes a FIFO (named pipe) at `path`. A failure is a GoogleTest failure.
bool MakeFifo(const std::filesystem::path& path);

// Whether the test runs as the administrator (root).
bool RunningAsAdmin();

// The modification time `ns` as the file system keeps it: to the
// nanosecond on Linux, in steps of 100 ns on Windows.
int64_t FileTimeAsStored(int64_t ns);
// The smallest change of a modification time that the file system keeps:
// 1 ns on Linux, 100 ns on Windows.
int64_t FileTimeStep();

// Whether files carry an execute permission bit (not on Windows, where a
// program runs by its name).
bool FilesHaveExecuteBit();

}  // namespace testsupport
