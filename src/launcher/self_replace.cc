// See self_replace.h.
#include "launcher/self_replace.h"

#include <system_error>

#include "common/files.h"
#include "launcher/config.h"

namespace launcher {

namespace fs = std::filesystem;

namespace internal {

SelfReplacementSeams& selfReplacementSeamsForTest() {
  static SelfReplacementSeams seams;
  return seams;
}

void selfReplacementPoint(std::string_view point) {
  if (selfReplacementSeamsForTest().point) selfReplacementSeamsForTest().point(point);
}

}  // namespace internal

namespace {

// A copy of the running launcher under `old`. Not a hard link: where the
// running program's file cannot be deleted or replaced (Windows), a link to
// it could not be moved out of the way again in the other order below. A
// copy cut short leaves the running launcher untouched; start-up deletes it.
common::Status Keep(const fs::path& running, const fs::path& old) {
  std::error_code ec;
  fs::copy_file(running, old, ec);
  if (!ec) return common::Ok();
  std::error_code ignored;
  if (ec != std::errc::file_exists) fs::remove(old, ignored);
  return common::Fail(
      common::Error("keep " + running.string() + " as " + old.string() + ": " + ec.message()));
}

bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

SelfReplacementNames SelfReplacementPaths(const fs::path& dir, const std::string& exe_setting) {
  const std::string stem = ExeStem(exe_setting);
  return {dir / exe_setting, dir / (stem + ".new.exe"), dir / (stem + ".old.exe")};
}

common::Status SwapInNewLauncher(const fs::path& running, const SelfReplacementNames& names) {
  std::error_code ec;
  fs::remove(names.old, ec);
  if (auto st = Keep(running, names.old); !st) {
    fs::remove(names.fresh, ec);
    return st;
  }
  internal::selfReplacementPoint("old kept");
  // One rename: the own name holds the old launcher or the new one.
  common::Status in_place =
      internal::selfReplacementSeamsForTest().refuse_rename_onto_running
          ? common::Fail(common::Error("rename " + names.fresh.string() + " " +
                                       names.target.string() + ": in use (test)"))
          : common::Rename(names.fresh, names.target);
  if (in_place) {
    internal::selfReplacementPoint("new in place");
    return common::Ok();
  }
  // The system keeps the running program's name: move it aside first.
  fs::remove(names.old, ec);
  if (auto st = common::Rename(running, names.old); !st) {
    fs::remove(names.fresh, ec);
    return st;
  }
  internal::selfReplacementPoint("old moved aside");
  if (auto st = common::Rename(names.fresh, names.target); !st) {
    (void)common::Rename(names.old, running);
    fs::remove(names.fresh, ec);
    return st;
  }
  internal::selfReplacementPoint("new in place");
  return common::Ok();
}

void TakeOutNewLauncher(const fs::path& running, const SelfReplacementNames& names) {
  std::error_code ec;
  // One rename puts the working launcher back over the new one.
  if (!common::Rename(names.old, running)) {
    // The new file is held (an antivirus): move it away first.
    (void)common::Rename(names.target, names.fresh);
    (void)common::Rename(names.old, running);
  }
  if (running != names.target) fs::remove(names.target, ec);
  fs::remove(names.fresh, ec);
}

void TidySelfReplacement(const fs::path& dir, const std::string& exe_setting) {
  const SelfReplacementNames names = SelfReplacementPaths(dir, exe_setting);
  std::error_code ec;
  if (!Exists(names.target)) {
    // Cut off between moving the running launcher aside and renaming the
    // new one into place. The old one is known to run; a new one comes
    // with the next update.
    if (!Exists(names.old) || !common::Rename(names.old, names.target)) {
      (void)common::Rename(names.fresh, names.target);
    }
  }
  fs::remove(names.old, ec);
  if (Exists(names.target)) fs::remove(names.fresh, ec);
}

}  // namespace launcher
