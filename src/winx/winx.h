// Platform services the launcher needs of the operating system, apart from
// the web view and ordinary file access: message boxes, opening things in
// their default program, free space, the processes running from a folder,
// starting a detached process, the single-instance lock, bringing a running
// launcher forward, the per-user uninstall entry, compatibility flags, the
// lookup of an earlier installation, and the shape of the launcher window.
//
// Every function is free, keeps no state of its own (apart from the lock
// handle the caller keeps), may be called from any thread (the window
// functions from the window thread), and reports no error to the user.
// Backends: winx_posix.cc (Linux) and winx_win.cc (Windows).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace winx {

// Message-box styles the callers pass.
constexpr int kStyleError = 16;    // error icon, OK
constexpr int kStyleInfo = 64;     // information icon, OK
constexpr int kStyleWarnYesNo = 52;  // warning icon, Yes and No
constexpr int kIDOK = 1;
constexpr int kIDYES = 6;
constexpr int kIDNO = 7;

// Shows a message box and returns the number of the button pressed. With no
// display, the text goes to stderr and the default answer (OK, or No for a
// question) is returned.
int Message(const std::string& title, const std::string& text, int style);

// Opens a file, folder or web address in its default program. Result ignored.
void Open(const std::string& target);

// Bytes available to the current user on the drive of `path`, which need not
// exist yet (the nearest existing parent is asked). "no such drive" when no
// parent exists.
common::Result<uint64_t> FreeSpace(const std::string& path);

// File names of the executables of other processes whose image lies in
// `folder` or below it (compared without regard to case), in the order the
// system lists them. The calling process is never listed.
std::vector<std::string> RunningFrom(const std::string& folder);

// Starts `program` with `args` in `workdir`, in a new process group, with the
// null device for its standard streams and no inherited descriptors; never
// waited for. Returns the error of starting.
common::Status Start(const std::string& program, const std::vector<std::string>& args,
                     const std::string& workdir);

// The single-instance lock, held until the handle (or the process) ends.
class Lock {
 public:
  virtual ~Lock() = default;
};
// {true, handle} when this process is the first with `name`; {false, null}
// when another process holds it. A failure to create the lock counts as the
// first instance (with a null handle).
std::pair<bool, std::unique_ptr<Lock>> SingleInstance(const std::string& name);

// Asks the window titled `title` to come to the front. Returns whether such a
// window was found.
bool BringToFront(const std::string& title);

// Lets the lock holder answer BringToFront: `present` is called (on a
// background thread) whenever another process asks for the window titled
// `title`. Only the launcher window registers.
void ServeBringToFront(const std::string& title, std::function<void()> present);

// The per-user uninstall entry under the product id.
common::Status RegisterUninstall(const std::string& id, const std::string& display_name,
                                 const std::string& display_version, const std::string& publisher,
                                 const std::string& install_dir, const std::string& exe_path,
                                 uint32_t estimated_size_kb);
// Deletes the whole uninstall entry of `id`; failures ignored.
void UnregisterUninstall(const std::string& id);
// The InstallLocation of the uninstall entry of `id`, or empty text.
std::string InstalledDir(const std::string& id);

// The compatibility-layer words of a program (the Layers value).
common::Status AddCompatFlag(const std::string& program, const std::string& word);
void RemoveCompatFlag(const std::string& program, const std::string& word);
// The stored text of a program's Layers value, or empty (for tests and tools).
std::string CompatFlags(const std::string& program);

// ---- Window chrome (the web view host's native window) ----------------------

struct rect {
  int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
};
struct WindowPlacement {
  int32_t x = 0, y = 0, width = 0, height = 0;
};
// The arithmetic of FitWindow: base size w x h at 96 DPI, the window's DPI,
// the frame size (fw, fh) around an empty client area and the monitor's work
// area. Signed 32-bit arithmetic, divisions cut toward zero.
WindowPlacement FitPlacement(int32_t w, int32_t h, int32_t dpi, int32_t fw, int32_t fh,
                             const rect& work);

// `window` is the host's native window handle.
void Frameless(void* window);
void FitWindow(void* window, int32_t w, int32_t h);
void StartDrag(void* window);

}  // namespace winx
