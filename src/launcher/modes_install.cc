// The installer: install mode (`--install FOLDER [--no-desktop]`) and the
// page's INSTALL both call install; see modes.h. The folder rules are the
// pure functions of winx/paths.h and winx/install_rules.h; this file runs
// them in order against the real folder, disk and system.
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/files.h"
#include "launcher/folders.h"
#include "launcher/modes.h"
#include "launcher/shortcuts.h"
#include "launcher/startup.h"
#include "winx/disk.h"
#include "winx/install_rules.h"
#include "winx/paths.h"
#include "winx/process.h"
#include "winx/registry.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

constexpr char kInstallRecord[] = "install.json";
constexpr char kFirstRun[] = "--first-run";

fs::path PathOf(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string TextOf(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// The values of the variables whose folders belong to Windows, in their
// order; the POSIX rules ignore them.
std::vector<std::string> WindowsSystemDirs() {
  std::vector<std::string> out;
  for (const char* name : winx::kWindowsSystemVariables) {
    const char* v = std::getenv(name);
    out.emplace_back(v == nullptr ? "" : v);
  }
  return out;
}

// The names in `folder`, or nullopt when it is missing or cannot be listed.
std::optional<std::vector<std::string>> Listing(const std::string& folder) {
  std::error_code ec;
  fs::directory_iterator it(PathOf(folder), ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    names.push_back(TextOf(it->path().filename()));
  }
  if (ec) return std::nullopt;
  return names;
}

// Now as an RFC 3339 local time with its offset. localtime's buffer is
// shared by the process, hence the lock (nothing else here uses it).
std::string LocalNow() {
  static std::mutex mu;
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  {
    std::lock_guard lock(mu);
    const std::tm* p = std::localtime(&t);
    if (p == nullptr) return winx::FormatRFC3339(t, 0);
    local = *p;
  }
  return winx::FormatRFC3339(t, winx::OffsetOfLocalTime(t, local));
}

}  // namespace

common::Status copyFile(const std::string& source, const std::string& dest) {
  auto in = common::File::OpenRead(PathOf(source), {.sequential = true});
  if (!in) return common::Fail(in.error());
  const fs::path tmp = PathOf(dest + ".tmp");
  // The temporary file is made anew: a leftover of an earlier attempt goes.
  if (auto cleared = common::RemoveFile(tmp); !cleared) return cleared;
  auto out = common::File::CreateNew(tmp, common::Access::kEveryone);
  if (!out) return common::Fail(out.error());
  auto discard = [&](common::Error e) -> common::Status {
    (void)out->Close();
    (void)common::RemoveFile(tmp);
    return common::Fail(std::move(e));
  };
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto got = in->Read(buf.data(), buf.size());
    if (!got) return discard(got.error());
    if (*got == 0) break;
    if (auto wrote = out->Write(std::string_view(buf.data(), *got)); !wrote) {
      return discard(wrote.error());
    }
  }
  // Where files carry an execute bit, the installed launcher must have it.
  if (auto runnable = out->MakeExecutable(); !runnable) return discard(runnable.error());
  if (auto closed = out->Close(); !closed) {
    (void)common::RemoveFile(tmp);
    return closed;
  }
  // After a failed rename the temporary file stays beside the destination.
  return common::Rename(tmp, PathOf(dest));
}

common::Status install(App& app, const std::string& folder, bool desktop) {
  const config& cfg = app.cfg;
  const winx::PathRules rules = winx::PathRules::Native();
  const std::string default_dir = defaultDir(cfg);

  // 1-3. A full path, cleaned, of the user's own.
  auto chosen = winx::ChosenFolder(rules, folder, default_dir, WindowsSystemDirs());
  if (!chosen) return common::Fail(chosen.error());
  // 4. Space, when the drive can tell.
  if (auto free_bytes = winx::FreeSpace(*chosen)) {
    if (auto shortfall = winx::SpaceShortfall(*free_bytes, cfg.NeedGB)) {
      return common::Fail(*shortfall);
    }
  }
  // 5. The install folder: a subfolder when the chosen one holds other
  // things and no installation; it must keep clear of the view's data.
  const bool has_marker =
      fileExists(rules.Join({*chosen, winx::kDataFolderName, kInstallRecord}));
  const std::string target =
      winx::InstallFolder(rules, *chosen, Listing(*chosen), has_marker, cfg.Name);
  if (auto clear = winx::KeepClearOfViewData(rules, target, viewDataDir(cfg), default_dir);
      !clear) {
    return clear;
  }
  // 6. The data folder.
  const std::string data = rules.Join({target, winx::kDataFolderName});
  std::error_code ec;
  fs::create_directories(PathOf(data), ec);
  if (ec) {
    return common::Fail("Cannot create the folder: " +
                        common::PathError("mkdir", PathOf(data), ec).text());
  }
  // 7. The launcher, unless it already runs from there.
  const std::string installed_exe = rules.Join({target, cfg.Exe});
  if (!rules.Same(installed_exe, app.exe)) {
    if (auto copied = copyFile(app.exe, installed_exe); !copied) {
      return common::Fail("Cannot copy the launcher into the folder: " + copied.error().text());
    }
  }
  // 8-10. The install record, with the shortcuts made so far.
  winx::InstallInfo info;
  info.Installed = LocalNow();
  info.Desktop = desktop;
  makeShortcuts(info, installed_exe, target, cfg);
  if (auto wrote = common::WriteFileAtomic(PathOf(rules.Join({data, kInstallRecord})),
                                           winx::EncodeInstallInfo(info), common::Sync::kToDisk);
      !wrote) {
    return wrote;
  }
  // 11. The uninstall entry; a failure leaves it missing, nothing more.
  (void)winx::RegisterUninstall(cfg.ID, cfg.Title, std::string(LauncherVersion()), cfg.Publisher,
                                target, installed_exe, winx::EstimatedSizeKB(cfg.NeedGB));
  // 12. The installed copy, which waits for this process's lock.
  return winx::Start(installed_exe, {kFirstRun}, target);
}

}  // namespace launcher
