// See testsupport/mounts.h.
#include "testsupport/mounts.h"

#include <errno.h>
#include <linux/capability.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <utility>

namespace testsupport {
namespace {

// Gate for both kinds of ScopedMount: nothing is mounted until EnterPrivateMountNamespace has set
// it.
bool g_private = false;
std::string g_why = "EnterPrivateMountNamespace was not called";

std::string Errno(const char* what) { return std::string(what) + ": " + strerror(errno); }

// Version 3 of the interface spreads the capabilities over two 32-bit words, hence the array of
// two. Pid 0 means the calling thread.
bool GetCaps(__user_cap_data_struct data[2]) {
  __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capget, &h, data) == 0;
}
bool SetCaps(__user_cap_data_struct data[2]) {
  __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capset, &h, data) == 0;
}
// Capability 33 would be bit 1 of word 1. Only the effective set changes; the permitted set stays,
// which lets the capability be raised again later.
void Clear(__user_cap_data_struct data[2], int cap) {
  data[cap / 32].effective &= ~(1u << (cap % 32));
}

}  // namespace

// unshare moves only the calling thread, and threads it starts later inherit the namespace, so
// call this before starting others. The recursive MS_PRIVATE is needed because mounts under a
// shared root would still propagate to the original namespace.
bool EnterPrivateMountNamespace(std::string* why) {
  if (unshare(CLONE_NEWNS) != 0) {
    g_why = Errno("unshare(CLONE_NEWNS)");
  } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    g_why = Errno("mount --make-rprivate /");
  } else {
    g_private = true;
    g_why.clear();
  }
  if (why != nullptr) *why = g_why;
  return g_private;
}

bool PrivateMounts() { return g_private; }
const std::string& PrivateMountsUnavailable() { return g_why; }

ScopedMount ScopedMount::Tmpfs(const std::filesystem::path& at, int64_t bytes) {
  ScopedMount m;
  if (!g_private) {
    m.error_ = "no private mount namespace: " + g_why;
    return m;
  }
  std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    m.error_ = Errno(("mount tmpfs " + at.string()).c_str());
    return m;
  }
  m.at_ = at;
  return m;
}

ScopedMount ScopedMount::ReadOnly(const std::filesystem::path& path) {
  ScopedMount m;
  if (!g_private) {
    m.error_ = "no private mount namespace: " + g_why;
    return m;
  }
  // A bind mount ignores MS_RDONLY when it is created, so read-only takes a second, remounting
  // call.
  if (mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    m.error_ = Errno(("mount --bind " + path.string()).c_str());
    return m;
  }
  // Set before the remount so that Unmount can undo the bind if that step fails.
  m.at_ = path;
  if (mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    m.error_ = Errno(("mount -o remount,bind,ro " + path.string()).c_str());
    m.Unmount();
  }
  return m;
}

// Emptying the source's path leaves one owner, so the mount is undone only once.
ScopedMount::ScopedMount(ScopedMount&& other) noexcept
    : at_(std::exchange(other.at_, {})), error_(std::move(other.error_)) {}

ScopedMount& ScopedMount::operator=(ScopedMount&& other) noexcept {
  if (this != &other) {
    Unmount();
    at_ = std::exchange(other.at_, {});
    error_ = std::move(other.error_);
  }
  return *this;
}

ScopedMount::~ScopedMount() { Unmount(); }

bool ScopedMount::Resize(int64_t bytes) {
  std::string options = "size=" + std::to_string(bytes);
  // A remount replaces the mount flags, so nosuid and nodev are repeated to keep them.
  if (mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV,
            options.c_str()) != 0) {
    error_ = Errno(("mount -o remount," + options + " " + at_.string()).c_str());
    return false;
  }
  return true;
}

void ScopedMount::Unmount() {
  if (at_.empty()) return;
  // MNT_DETACH takes the mount out of the tree even while files on it are open.
  umount2(at_.c_str(), MNT_DETACH);
  at_.clear();
}

// Drops the capabilities that let root bypass file permission and ownership checks, for the
// calling thread only. Destroy the object on the same thread.
ScopedPermissionChecks::ScopedPermissionChecks() {
  __user_cap_data_struct caps[2] = {};
  if (!GetCaps(caps)) {
    error_ = Errno("capget");
    return;
  }
  saved_[0] = caps[0].effective;
  saved_[1] = caps[1].effective;
  Clear(caps, CAP_DAC_OVERRIDE);
  Clear(caps, CAP_DAC_READ_SEARCH);
  Clear(caps, CAP_FOWNER);
  if (!SetCaps(caps)) {
    error_ = Errno("capset");
    return;
  }
  ok_ = true;
}

ScopedPermissionChecks::~ScopedPermissionChecks() {
  // Without ok_ nothing was dropped, so there is nothing to restore.
  if (!ok_) return;
  __user_cap_data_struct caps[2] = {};
  if (!GetCaps(caps)) return;
  caps[0].effective = saved_[0];
  caps[1].effective = saved_[1];
  (void)SetCaps(caps);
}

}  // namespace testsupport
