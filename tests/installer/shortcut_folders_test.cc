// The Linux shortcut backend (winx/shortcuts.h): where the Start-menu and
// desktop folders are found, and writing one Desktop Entry file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testsupport/env.h"
#include "testsupport/temp_dir.h"
#include "winx/shortcuts.h"

namespace {

namespace fs = std::filesystem;

// The rows share one temporary folder and run in order. The test makes no desktop or applications
// folder, so both functions must name a path whether or not it exists.
TEST(ShortcutFolders, DesktopAndStartMenuFollowTheXdgSettings) {
  testsupport::TempDir root;
  const std::string home = (root / "home").string();
  struct Case {
    std::string name;
    std::string user_dirs;  // empty: no user-dirs.dirs
    bool xdg_homes;         // XDG_CONFIG_HOME and XDG_DATA_HOME set
    std::string desktop;
    std::string start_menu;
  } cases[] = {
      {"nothing set: the usual folders below the home", "", false, home + "/Desktop",
       home + "/.local/share/applications"},
      {"XDG homes set", "", true, home + "/Desktop", (root / "data/applications").string()},
      {"a translated desktop below $HOME",
       "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
       "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch/\"\n",
       true, home + "/Schreibtisch", (root / "data/applications").string()},
      {"an absolute desktop, escaped quote, last line wins",
       "XDG_DESKTOP_DIR=\"$HOME/first\"\n  XDG_DESKTOP_DIR = \"/srv/Ann \\\"D\\\"\"\n", true,
       "/srv/Ann \"D\"", (root / "data/applications").string()},
      {"the desktop turned off (set to the home folder)", "XDG_DESKTOP_DIR=\"$HOME\"\n", true, "",
       (root / "data/applications").string()},
      {"a relative value or no closing quote is ignored",
       "XDG_DESKTOP_DIR=\"Desktop\"\nXDG_DESKTOP_DIR=\"$HOME/open\n", true, home + "/Desktop",
       (root / "data/applications").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedEnv env;
    env.Set("HOME", home);
    // Mirrors the lookup under test: user-dirs.dirs is written where XDG_CONFIG_HOME points, or to
    // .config below HOME when that is unset.
    const fs::path config = c.xdg_homes ? root / "config" : root / "home/.config";
    if (c.xdg_homes) {
      env.Set("XDG_CONFIG_HOME", (root / "config").string())
          .Set("XDG_DATA_HOME", (root / "data").string());
    } else {
      // Values inherited from the tester's own session would lead the lookup out of the temporary
      // home.
      env.Unset("XDG_CONFIG_HOME").Unset("XDG_DATA_HOME");
    }
    // A file from an earlier row would otherwise decide the result of a row without one. If the
    // file or its folder is missing, remove just returns false.
    fs::remove(config / "user-dirs.dirs");
    if (!c.user_dirs.empty()) testsupport::WriteFileForTest(config / "user-dirs.dirs", c.user_dirs);
    // For example, "$HOME/Schreibtisch/" must come back as home + "/Schreibtisch", without the
    // final slash, while a bare "$HOME" gives an empty string, not the home path.
    EXPECT_EQ(winx::Desktop(), c.desktop);
    EXPECT_EQ(winx::StartMenuPrograms(), c.start_menu);
  }
}

TEST(ShortcutFolders, ShortcutMakesItsFolderAndReplacesAnOldFile) {
  testsupport::TempDir root;
  // The slash in the title must become a hyphen here, or the path would gain another folder level.
  // The folders new/apps do not exist yet.
  const fs::path link = root / "new/apps/" / winx::ShortcutFileName("Quillfen / Tarnwick");
  EXPECT_EQ(link.filename(), "Quillfen - Tarnwick.desktop");
  ASSERT_TRUE(winx::Shortcut(link.string(), "/opt/q/Quillfen", "", "/opt/q", "/opt/q/icon.png",
                             "Quillfen / Tarnwick"));
  std::string first = testsupport::ReadFileForTest(link);
  // The displayed name keeps its slash, unlike the file name. The leading newline ties the match
  // to the start of a line.
  EXPECT_NE(first.find("\nName=Quillfen / Tarnwick\n"), std::string::npos) << first;
  EXPECT_NE(fs::status(link).permissions() & fs::perms::owner_exec, fs::perms::none)
      << "file managers start only launchers that may be run";
  // Same link path, different program: the fourth argument is the working folder, which must now
  // appear as Path=/opt/r.
  ASSERT_TRUE(winx::Shortcut(link.string(), "/opt/r/Quillfen", "", "/opt/r", "/opt/r/icon.png",
                             "Quillfen / Tarnwick"));
  EXPECT_NE(testsupport::ReadFileForTest(link).find("\nPath=/opt/r\n"), std::string::npos);
  // Only the entry itself is left in the folder: no temporary files.
  int entries = 0;
  // The iterator skips only the dot and dot-dot entries, so a leftover hidden file would be
  // counted too.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(link.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);

  // Linux shortcuts start the program without arguments; a folder in the
  // link's place is not replaced.
  EXPECT_FALSE(winx::Shortcut((root / "x.desktop").string(), "/opt/q/Quillfen", "--first-run",
                              "/opt/q", "", "Q"));
  // The inner folder keeps dir.desktop from being empty, so a plain remove or rename could not
  // clear it away; the last check shows the content survived.
  fs::create_directories(root / "dir.desktop/inside");
  EXPECT_FALSE(winx::Shortcut((root / "dir.desktop").string(), "/opt/q/Quillfen", "", "/opt/q",
                              "", "Q"));
  EXPECT_TRUE(fs::exists(root / "dir.desktop/inside"));
}

}  // namespace
