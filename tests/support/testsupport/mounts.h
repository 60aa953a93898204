// Mounts and privileges that the fault tests set up: a private mount
// namespace for the whole test program, small tmpfs file systems (a disk
// that fills up), read-only bind mounts (a read-only folder or file even for
// the administrator), and a thread that gives up the administrator's right
// to ignore permission bits, so that modes really apply to the code under
// test. The Linux calls stay here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace testsupport {

// Moves the calling process into a mount namespace of its own, whose mounts
// nobody else sees and which the system's mounts do not reach. Must be
// called before the program starts any thread (from main). Returns false
// with `why` set when the machine does not allow it (no administrator
// rights, a sandbox that forbids namespaces).
bool EnterPrivateMountNamespace(std::string* why);
// Whether EnterPrivateMountNamespace succeeded in this process; the reason
// when it did not.
bool PrivateMounts();
const std::string& PrivateMountsUnavailable();

// A mount that is undone when the object ends (lazily, so that open files
// do not keep it).
class ScopedMount {
 public:
  // A tmpfs of `bytes` (rounded up to whole pages) at the existing folder
  // `at`.
  static ScopedMount Tmpfs(const std::filesystem::path& at, int64_t bytes);
  // `path` (a folder or a file) bound onto itself read-only.
  static ScopedMount ReadOnly(const std::filesystem::path& path);

  ScopedMount() = default;
  ScopedMount(ScopedMount&& other) noexcept;
  ScopedMount& operator=(ScopedMount&& other) noexcept;
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  ~ScopedMount();

  bool ok() const { return !at_.empty(); }
  // Why the mount failed, when !ok().
  const std::string& error() const { return error_; }
  // Gives a tmpfs a new size; its files stay. False with error() set on
  // failure.
  bool Resize(int64_t bytes);
  // Undoes the mount now (files on a tmpfs are gone).
  void Unmount();

 private:
  std::filesystem::path at_;
  std::string error_;
};

// While it lives, the calling thread (and every thread it starts meanwhile)
// keeps the administrator's identity but no longer passes permission checks
// that the file's mode refuses: CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH and
// CAP_FOWNER are dropped from its effective set and restored afterwards.
// Threads started earlier (servers) keep their rights.
class ScopedPermissionChecks {
 public:
  ScopedPermissionChecks();
  ~ScopedPermissionChecks();
  ScopedPermissionChecks(const ScopedPermissionChecks&) = delete;
  ScopedPermissionChecks& operator=(const ScopedPermissionChecks&) = delete;
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

 private:
  bool ok_ = false;
  std::string error_;
  uint32_t saved_[2] = {0, 0};  // the effective set before
};

}  // namespace testsupport
