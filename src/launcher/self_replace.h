// The launcher's replacement of its own executable, as steps on file names:
// the new launcher is downloaded to "<stem>.new.exe", the running one stays
// reachable as "<stem>.old.exe", and at every moment of the replacement (a
// kill or a power cut included) a whole launcher stands under its own name
// or the next start of a launcher in the folder puts one there.
//
// Where the system lets a file replace the running program's in one rename
// (Linux), the running launcher is first copied to "<stem>.old.exe" and the
// new one is then renamed over it: the own name never goes missing. Where the system refuses
// that rename (Windows holds a running program's name), the running launcher
// is moved aside first and the new one renamed into the freed name; a cut
// between those two renames leaves both under their temporary names, which
// TidySelfReplacement puts back in order.
//
// Threads: none of their own; called from the update run's thread and from
// start-up.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace launcher {

struct SelfReplacementNames {
  std::filesystem::path target;  // the launcher's own name: dir / the exe setting
  std::filesystem::path fresh;   // dir / "<stem>.new.exe"
  std::filesystem::path old;     // dir / "<stem>.old.exe"
};
SelfReplacementNames SelfReplacementPaths(const std::filesystem::path& dir,
                                          const std::string& exe_setting);

// Puts the complete, verified new launcher at `names.fresh` under
// `names.target`, keeping the running executable `running` as `names.old`.
// On failure the running launcher is under its own name again and the new
// file is deleted; the error names the step that failed.
common::Status SwapInNewLauncher(const std::filesystem::path& running,
                                 const SelfReplacementNames& names);

// After the new launcher could not be started: the working one back under
// `running` (over the new one), nothing left under the temporary names.
void TakeOutNewLauncher(const std::filesystem::path& running, const SelfReplacementNames& names);

// Start-up of an installed launcher (under its single-instance lock, so no
// replacement is under way): when nothing stands under the launcher's own
// name, the kept old launcher (or, without one, the new one) is renamed
// there; then what a replacement left under the temporary names is
// deleted. Errors are ignored.
void TidySelfReplacement(const std::filesystem::path& dir, const std::string& exe_setting);

namespace internal {

// Test seams. `point`, when set, is called at each step of the replacement
// with the step's name ("downloaded", "old kept", "new in place", "old moved
// aside", "started"); a test stops or kills the process there.
// `refuse_rename_onto_running` makes the rename of the new launcher over the
// running one fail as Windows does, so that Linux reaches the other order.
struct SelfReplacementSeams {
  std::function<void(std::string_view point)> point;
  bool refuse_rename_onto_running = false;
};
SelfReplacementSeams& selfReplacementSeamsForTest();
void selfReplacementPoint(std::string_view point);

}  // namespace internal
}  // namespace launcher
