// The install-folder rules of both platforms, checked as text: Windows rules
// with Windows-style strings and the environment values a Windows machine
// has, POSIX rules with Linux paths.
#include "winx/paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace winx {
namespace {

// Takes a folder from the text a user types to the place where the game goes, with one PathRules
// object for each platform. ChosenFolder returns a cleaned path or the message that refuses it;
// InstallFolder then uses that path as it stands or adds the game's name; KeepClearOfViewData
// judges the result, so it comes last. The comparisons of path text are tested first: letter case
// counts on POSIX and not on Windows.
const PathRules kWin = PathRules::Windows();
const PathRules kPosix = PathRules::Posix();

// SystemRoot, ProgramFiles, ProgramFiles(x86), ProgramData as Windows sets them.
const std::vector<std::string> kWindowsDirs = {R"(C:\WINDOWS)", R"(C:\Program Files)",
                                               R"(C:\Program Files (x86))", R"(C:\ProgramData)"};
// Must stay above the two messages: constants of one file are initialised from top to bottom, and
// both messages copy this text. It is also the result that the DefaultDir test expects.
const std::string kDefault = R"(C:\Users\Ann\AppData\Local\Programs\Quillfen)";
const std::string kFullPath = "Choose a full folder path, for example " + kDefault;
const std::string kWindowsOwn =
    "That folder belongs to Windows. Choose a folder of your own, for example " + kDefault;

TEST(WindowsPaths, AbsoluteAndClean) {
  struct Case {
    const char* in;
    bool absolute;
    const char* clean;
  } cases[] = {
      {R"(C:\Games\Quillfen)", true, R"(C:\Games\Quillfen)"},
      {"c:/Games//Quillfen/", true, R"(c:\Games\Quillfen)"},
      {R"(D:\Games\.\x\..\Quillfen\)", true, R"(D:\Games\Quillfen)"},
      {R"(C:\)", true, R"(C:\)"},
      {"C:/", true, R"(C:\)"},
      {R"(C:\..\..\.)", true, R"(C:\)"},
      {"D:Games", false, "D:Games"},  // relative to the drive's current folder
      {"D:", false, "D:."},
      {R"(\Games)", false, R"(\Games)"},  // rooted, but on which drive?
      {R"(Games\Quillfen)", false, R"(Games\Quillfen)"},
      {R"(..\Games)", false, R"(..\Games)"},
      {"", false, "."},
      {R"(1:\Games)", false, R"(1:\Games)"},
      {R"(\\nas\games\Quillfen\)", true, R"(\\nas\games\Quillfen)"},
      {"//nas/games/x", true, R"(\\nas\games\x)"},
      {R"(\\nas\games\)", true, R"(\\nas\games)"},  // a share root has no final separator
      {R"(\\nas\games\..\..\x)", true, R"(\\nas\games\x)"},  // ".." stops at the share
      {R"(\\nas)", false, R"(\nas)"},                        // a server without a share
      {R"(\\nas\)", false, R"(\nas)"},
      {R"(\\?\C:\Windows)", false, R"(\?\C:\Windows)"},  // device paths are not accepted
      {R"(\\.\C:\Games)", false, R"(\C:\Games)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(kWin.IsAbsolute(c.in), c.absolute);
    EXPECT_EQ(kWin.Clean(c.in), c.clean);
    // A second pass must change nothing, or one folder could have two cleaned forms: "D:" becomes
    // "D:." and stays so.
    EXPECT_EQ(kWin.Clean(kWin.Clean(c.in)), kWin.Clean(c.in));  // cleaning is stable
  }
}

TEST(WindowsPaths, JoinSameInsideRoot) {
  EXPECT_EQ(kWin.Join({R"(C:\Users\Ann\)", "AppData", "Local"}), R"(C:\Users\Ann\AppData\Local)");
  EXPECT_EQ(kWin.Join({"", "AppData", "Local"}), R"(AppData\Local)");
  EXPECT_EQ(kWin.Join({R"(D:\)", "Quillfen"}), R"(D:\Quillfen)");
  EXPECT_EQ(kWin.Join({"", ""}), "");

  struct Case {
    const char *a, *b;
    bool same, a_inside_b;
  } cases[] = {
      {R"(C:\Games\Q)", "c:/games/q/", true, true},
      {R"(C:\Games\Q)", R"(C:\Games\X\..\Q)", true, true},
      {R"(C:\Games\Ä\Q)", R"(c:\games\ä\q)", true, true},  // beyond ASCII too
      {R"(\\NAS\Games\)", R"(\\nas\games)", true, true},
      {R"(C:\Games\Q)", R"(D:\Games\Q)", false, false},
      {R"(C:\Games\Q\bin)", R"(C:\GAMES\q)", false, true},
      {R"(C:\Games\Quill)", R"(C:\Games\Q)", false, false},  // a name that only begins alike
      {R"(C:\Games)", R"(C:\)", false, true},
      {R"(\\nas\games\x)", R"(\\nas\games)", false, true},
      {R"(\\nas\gamesx)", R"(\\nas\games)", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_EQ(kWin.Same(c.a, c.b), c.same);
    EXPECT_EQ(kWin.Inside(c.a, c.b), c.a_inside_b);
  }

  // IsRoot judges the cleaned path, so C:\Games\.. counts, and a share root counts like a drive
  // root.
  for (const char* root : {R"(C:\)", "c:/", R"(C:\Games\..)", R"(\\nas\games\)"}) {
    EXPECT_TRUE(kWin.IsRoot(root)) << root;
  }
  for (const char* not_root : {R"(C:\Games)", "C:", R"(\\nas\games\x)", R"(\Games)", ""}) {
    EXPECT_FALSE(kWin.IsRoot(not_root)) << not_root;
  }
}

// A path that is not absolute gets kFullPath; a root, or a folder of kWindowsDirs and what lies
// below it, gets kWindowsOwn. An accepted path comes back cleaned. D:\Games\..\Windows passes as
// D:\Windows, since the listed Windows folder is on C:.
TEST(WindowsPaths, ChosenFolder) {
  struct Case {
    const char* what;
    // The row with Unicode spaces needs its text in pieces: in one ordinary literal, the D of
    // D:\Games would be read as another hex digit of \x80.
    std::string typed;
    std::string want;  // the chosen folder, or the message
  } cases[] = {
      {"spaces around are removed", "  D:\\Games\\Quillfen  ", R"(D:\Games\Quillfen)"},
      {"tabs, line breaks and Unicode spaces too", "\t\n\xC2\xA0\xE3\x80\x80" R"(D:\Games)" "\r\n",
       R"(D:\Games)"},
      {"slashes are cleaned", "d:/Games//Quillfen/", R"(d:\Games\Quillfen)"},
      {"no root", R"(Games\Quillfen)", kFullPath},
      {"drive without root", "D:Games", kFullPath},
      {"no drive", R"(\Games)", kFullPath},
      {"empty", "", kFullPath},
      {"only spaces", "   ", kFullPath},
      {"device path", R"(\\?\C:\Games)", kFullPath},
      {"drive root C", R"(C:\)", kWindowsOwn},
      {"drive root D", R"(D:\)", kWindowsOwn},
      {"drive root with a slash", "E:/", kWindowsOwn},
      {"a path that cleans to a root", R"(D:\Games\..)", kWindowsOwn},
      {"below SystemRoot", R"(C:\Windows\Games)", kWindowsOwn},
      {"SystemRoot itself, any case", R"(c:\windows)", kWindowsOwn},
      {"below Program Files", R"(C:\Program Files\Quillfen)", kWindowsOwn},
      {"below Program Files (x86)", R"(C:\Program Files (x86)\Quillfen)", kWindowsOwn},
      {"ProgramData", R"(C:\ProgramData)", kWindowsOwn},
      {"ProgramData2 is not ProgramData", R"(C:\ProgramData2)", R"(C:\ProgramData2)"},
      {"Windows2 is not Windows", R"(C:\Windows2\Games)", R"(C:\Windows2\Games)"},
      {"a Windows folder on another drive", R"(D:\Games\..\Windows)", R"(D:\Windows)"},
      {"a share", R"(\\nas\games\Quillfen)", R"(\\nas\games\Quillfen)"},
      // Windows drops trailing dots and spaces and reads ':' as a stream:
      // these name system folders although the text differs.
      {"trailing dot", R"(C:\Windows.\Games)", kWindowsOwn},
      {"trailing dots and spaces", R"(C:\Program Files . .\Quillfen)", kWindowsOwn},
      {"stream suffix", R"(C:\Windows::$INDEX_ALLOCATION\Games)", kWindowsOwn},
      {"dots only after the root", R"(C:\...)", kWindowsOwn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ChosenFolder(kWin, c.typed, kDefault, kWindowsDirs);
    EXPECT_EQ(got ? *got : got.error().text(), c.want);
  }
}

// The root rule holds without variables, and each value that is not empty adds a folder with all
// below it. Values need the same cleaning and case folding as paths: c:/windows must cover
// C:\WINDOWS\Games. With the (x86) value empty, C:\Program Files does not cover C:\Program Files
// (x86)\Q, because names are compared whole.
TEST(WindowsPaths, SystemFolderVariables) {
  struct Case {
    const char* what;
    std::vector<std::string> dirs;
    const char* path;
    bool system;
  } cases[] = {
      {"value with a final separator", {R"(C:\Windows\)"}, R"(C:\Windows\Games)", true},
      {"value with slashes", {"c:/windows"}, R"(C:\WINDOWS\Games)", true},
      {"value written with a dot", {R"(C:\Windows\.)"}, R"(C:\Windows)", true},
      {"empty values are skipped", {"", "", "", ""}, R"(C:\Games)", false},
      {"no variables: only the root rule", {}, R"(C:\Windows)", false},
      {"no variables: a root still counts", {}, R"(C:\)", true},
      {"a 32-bit system has no (x86) folder",
       {R"(C:\Windows)", R"(C:\Program Files)", "", R"(C:\ProgramData)"},
       R"(C:\Program Files (x86)\Q)",
       false},
      {"a variable naming a drive root", {R"(D:\)"}, R"(D:\Games)", true},
      {"a share as a variable", {R"(\\srv\apps)"}, R"(\\SRV\Apps\Q)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(kWin.IsSystemFolder(c.path, c.dirs), c.system);
  }
}

// The system trees are fixed here instead of coming from environment values. Each is refused with
// what lies below it, after cleaning: /home/ann/../../usr/games is /usr/games. /home itself is
// allowed.
TEST(PosixPaths, ChosenFolder) {
  const std::string def = "/home/ann/.local/share/Programs/Quillfen";
  const std::string full = "Choose a full folder path, for example " + def;
  const std::string system =
      "That folder belongs to the system. Choose a folder of your own, for example " + def;
  struct Case {
    std::string typed, want;
  } cases[] = {
      {"/home/ann/Games", "/home/ann/Games"},
      {"  /home/ann//Games/ ", "/home/ann/Games"},
      {"/srv/games", "/srv/games"},
      {"/tmp/q", "/tmp/q"},
      {"/home", "/home"},
      {"/usrlocal/q", "/usrlocal/q"},  // only the trees themselves
      {"/optional", "/optional"},
      {"/Usr/q", "/Usr/q"},  // letter case counts here
      {"games", full},
      {"~/Games", full},  // no shell here to expand the tilde
      {"", full},
      {"/", system},
      {"//", system},
      {"/home/ann/../../usr/games", system},
      {"/usr", system},
      {"/usr/local/games", system},
      {"/etc/q", system},
      {"/bin", system},
      {"/sbin/q", system},
      {"/lib", system},
      {"/lib64/q", system},
      {"/libexec", system},
      {"/boot/q", system},
      {"/dev/shm/q", system},
      {"/proc/self", system},
      {"/sys/q", system},
      {"/run/user/1000/q", system},
      {"/var/games", system},
      {"/opt/Quillfen", system},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto got = ChosenFolder(kPosix, c.typed, def, kWindowsDirs);  // Windows values ignored
    EXPECT_EQ(got ? *got : got.error().text(), c.want);
  }
  // POSIX compares bytes: letter case makes another folder.
  EXPECT_TRUE(kPosix.Same("/a/b", "/a//b/"));
  EXPECT_FALSE(kPosix.Same("/a/B", "/a/b"));
  EXPECT_TRUE(kPosix.Inside("/a/b/c", "/a/b"));
  EXPECT_FALSE(kPosix.Inside("/a/bc", "/a/b"));
  EXPECT_TRUE(kPosix.Inside("/a", "/"));
  EXPECT_TRUE(kPosix.IsRoot("//."));
  EXPECT_FALSE(kPosix.IsRoot("/a"));
}

// The first argument wins when it is not empty; otherwise AppData\Local is added to the profile
// folder. DefaultInstallDir then adds Programs and the name.
TEST(InstallFolders, DefaultDir) {
  EXPECT_EQ(WindowsLocalAppData(R"(C:\Users\Ann\AppData\Local)", R"(C:\Users\Other)"),
            R"(C:\Users\Ann\AppData\Local)");
  EXPECT_EQ(WindowsLocalAppData("", R"(C:\Users\Ann)"), R"(C:\Users\Ann\AppData\Local)");
  EXPECT_EQ(DefaultInstallDir(kWin, WindowsLocalAppData("", R"(C:\Users\Ann\)"), "Quillfen"),
            kDefault);
  EXPECT_EQ(DefaultInstallDir(kPosix, "/home/ann/.local/share", "Quillfen"),
            "/home/ann/.local/share/Programs/Quillfen");
}

// A folder with other files gets a subfolder, which keeps the game apart from them; .quillfen does
// not count as such a file, in either letter case. A nullopt listing is treated like an empty one.
TEST(InstallFolders, SubfolderRule) {
  using Listing = std::optional<std::vector<std::string>>;
  struct Case {
    const char* what;
    Listing listing;
    // Marks an earlier installation and overrides the listing: Quillfen.exe and Data would
    // otherwise lead to D:\Games\Quillfen, a second copy inside the first.
    bool marker;
    const char* want;
  } cases[] = {
      {"missing or unreadable", std::nullopt, false, R"(D:\Games)"},
      {"empty", Listing(std::vector<std::string>{}), false, R"(D:\Games)"},
      {"only the data folder", Listing(std::vector<std::string>{".quillfen"}), false, R"(D:\Games)"},
      {"the data folder in another case", Listing(std::vector<std::string>{".Quillfen"}), false, R"(D:\Games)"},
      {"other files", Listing(std::vector<std::string>{"notes.txt"}), false, R"(D:\Games\Quillfen)"},
      {"other files beside the data folder", Listing(std::vector<std::string>{".quillfen", "Saves"}), false,
       R"(D:\Games\Quillfen)"},
      {"an earlier installation", Listing(std::vector<std::string>{".quillfen", "Quillfen.exe", "Data"}), true,
       R"(D:\Games)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(InstallFolder(kWin, R"(D:\Games)", c.listing, c.marker, "Quillfen"), c.want);
  }
  EXPECT_EQ(InstallFolder(kPosix, "/home/ann", Listing(std::vector<std::string>{"Documents"}), false, "Quillfen"),
            "/home/ann/Quillfen");
}

// Neither folder may contain the other. C:\Users is refused because the view's data lies below it,
// webview2\Game because it lies below the view's data, and both get the same message. WebView
// passes, as whole names are compared.
TEST(InstallFolders, KeepClearOfViewData) {
  const std::string view = R"(C:\Users\Ann\AppData\Local\Quillfen\WebView2)";
  const std::string refused =
      "The launcher keeps its own data in that folder. Choose a folder of your own, for example " +
      kDefault;
  struct Case {
    const char* install;
    bool ok;
  } cases[] = {
      {R"(C:\Users\Ann\AppData\Local\Programs\Quillfen)", true},
      {R"(C:\Users\Ann\AppData\Local\Quillfen\Game)", true},  // beside the view's folder
      {R"(C:\Users\Ann\AppData\Local\Quillfen\WebView)", true},
      {R"(C:\Users\Ann\AppData\Local\Quillfen\WebView2)", false},
      {R"(c:\users\ann\appdata\local\quillfen\webview2\Game)", false},
      {R"(C:\Users\Ann\AppData\Local\Quillfen)", false},
      {R"(C:\Users)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.install);
    auto st = KeepClearOfViewData(kWin, c.install, view, kDefault);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!st) {
      EXPECT_EQ(st.error().text(), refused);
    }
  }
  // An empty view folder means there is nothing to keep clear of, so even C:\Users passes.
  EXPECT_TRUE(KeepClearOfViewData(kWin, R"(C:\Users)", "", kDefault));

  // Choosing the per-user data folder itself passes every check of the chosen
  // folder, but the subfolder rule then lands on the folder of the view's data.
  const std::string data_home = "/home/ann/.local/share";
  auto chosen = ChosenFolder(kPosix, data_home, "/x", {});
  ASSERT_TRUE(chosen);
  // applications and Trash count as other files, so the name is added and the result is the parent
  // of WebView2. That is why the check below takes the folder returned here.
  const std::string install = InstallFolder(
      kPosix, *chosen, std::vector<std::string>{"applications", "Trash"}, false, "Quillfen");
  EXPECT_EQ(install, "/home/ann/.local/share/Quillfen");
  EXPECT_FALSE(KeepClearOfViewData(kPosix, install, data_home + "/Quillfen/WebView2", "/x"));
  EXPECT_TRUE(KeepClearOfViewData(kPosix, "/home/ann/.local/share/quillfen",
                                  data_home + "/Quillfen/WebView2", "/x"));  // case counts
}

}  // namespace
}  // namespace winx
