// Quoting for PowerShell, Desktop Entry files and the removal commands.
// PowerShell and cmd do not exist here, so their texts are checked as text
// (the PowerShell scripts read back by a reader of PowerShell's quoting,
// their command lines by the C runtime's rules and, on Windows, by the
// system's own CommandLineToArgvW);
// the Desktop Entry files and the POSIX removal command are also run for
// real, in folders whose names hold every character a shell or a desktop
// could misread.
#include "winx/shell_quote.h"

#include <gtest/gtest.h>
#include <unistd.h>
#if defined(_WIN32)
#include <windows.h>
// After windows.h.
#include <shellapi.h>
#endif

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/process.h"
#include "testsupport/temp_dir.h"
#include "winx/internal.h"

namespace winx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The curly single quotes PowerShell also ends a literal at.
constexpr const char* kLeft = "\u2018";      // ‘
constexpr const char* kRight = "\u2019";     // ’
constexpr const char* kLow = "\u201A";       // ‚
constexpr const char* kReversed = "\u201B";  // ‛

// Every printable ASCII character but '/', plus a tab, a line break, the
// curly quotes and letters beyond ASCII.
const std::string kEveryCharacter = std::string(R"x( !"#$%&'()*+,-.:;<=>?@[\]^_`{|}~)x") +
                                    "\t\n" + kLeft + kRight + kLow + kReversed + "Ünï";

TEST(PowerShellQuoting, Literals) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {R"(D:\Bob's Games)", R"('D:\Bob''s Games')"},
      {"''", "''''''"},
      {std::string("a") + kLeft + "b", std::string("'a") + kLeft + kLeft + "b'"},
      {std::string("a") + kRight + "b", std::string("'a") + kRight + kRight + "b'"},
      {std::string("a") + kLow + "b", std::string("'a") + kLow + kLow + "b'"},
      {std::string("a") + kReversed + "b", std::string("'a") + kReversed + kReversed + "b'"},
      {std::string("'") + kLeft + kRight + kLow + kReversed,
       std::string("'''") + kLeft + kLeft + kRight + kRight + kLow + kLow + kReversed + kReversed +
           "'"},
      // Nothing else is special inside single quotes, the curly double
      // quotes included.
      {R"x($env:TEMP `n "x" $(calc) @{a=1}; & | > #)x",
       R"x('$env:TEMP `n "x" $(calc) @{a=1}; & | > #')x"},
      {"\u201C\u201D \u00FC", "'\u201C\u201D \u00FC'"},
      {"bad \xFF byte", "'bad \xFF byte'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PowerShellLiteral(c.in), c.want);
  }
}

TEST(PowerShellQuoting, Scripts) {
  const std::string dir = R"(D:\Bob's Games\Quillfen)";
  const std::string exe = dir + R"(\Quillfen.exe)";
  EXPECT_EQ(
      ShortcutScript(R"(C:\Users\Ann\Desktop\Quillfen - Tarnwick.lnk)", exe, "", dir, exe,
                     "Quillfen - Tarnwick"),
      "$s=(New-Object -ComObject WScript.Shell).CreateShortcut("
      R"('C:\Users\Ann\Desktop\Quillfen - Tarnwick.lnk');)"
      R"($s.TargetPath='D:\Bob''s Games\Quillfen\Quillfen.exe';$s.Arguments='';)"
      R"($s.WorkingDirectory='D:\Bob''s Games\Quillfen';)"
      R"($s.IconLocation='D:\Bob''s Games\Quillfen\Quillfen.exe,0';)"
      R"($s.Description='Quillfen - Tarnwick';$s.Save())");

  EXPECT_EQ(BrowseFolderScript("Choose where to install Quillfen - Tarnwick", R"(D:\Bob's Games)"),
            "[Console]::OutputEncoding=(New-Object System.Text.UTF8Encoding $false);"
            "Add-Type -AssemblyName System.Windows.Forms;"
            "$d=New-Object System.Windows.Forms.FolderBrowserDialog;"
            "$d.Description='Choose where to install Quillfen - Tarnwick';"
            "$d.ShowNewFolderButton=$true;"
            R"($d.SelectedPath='D:\Bob''s Games';)"
            "$f=New-Object System.Windows.Forms.Form;$f.TopMost=$true;"
            "if($d.ShowDialog($f) -eq 'OK'){$d.SelectedPath}");

  // The script travels as one argument of the command line.
  const std::string script = ShortcutScript("a.lnk", "b", "", "c", "d", "e");
  EXPECT_EQ(PowerShellArgs(script, false),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                      "Bypass", "-Command", script}));
  EXPECT_EQ(PowerShellArgs("x", true),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                      "Bypass", "-STA", "-Command", "x"}));
  EXPECT_EQ(internal::WindowsCommandLine("powershell.exe", PowerShellArgs("$a='b c'", true)),
            R"(powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -STA )"
            R"(-Command "$a='b c'")");

  // The picker's answer: UTF-8, perhaps behind a byte-order mark, with a
  // line break after it.
  EXPECT_EQ(PowerShellOutput("\xEF\xBB\xBF" "D:\\Spiele\\M\u00FCller\r\n"), "D:\\Spiele\\M\u00FCller");
  EXPECT_EQ(PowerShellOutput(" \r\n"), "");
  EXPECT_EQ(PowerShellOutput(""), "");
}

// ---- What PowerShell and Windows read back -----------------------------------

// A reader of the scripts as PowerShell tokenizes their single-quoted
// strings: a string starts at any of the five single quotes, two of them in
// a row stand for one, and one followed by anything else ends it. The
// script comes back as its code with each string replaced by '_', and the
// strings' values. Anything left open is nullopt.
struct ReadScript {
  std::string code;
  std::vector<std::string> strings;
};

size_t QuoteAt(std::string_view s, size_t i) {
  if (s[i] == '\'') return 1;
  for (const char* q : {kLeft, kRight, kLow, kReversed}) {
    if (s.substr(i).starts_with(q)) return 3;
  }
  return 0;
}

std::optional<ReadScript> ReadPowerShell(std::string_view s) {
  ReadScript out;
  for (size_t i = 0; i < s.size();) {
    size_t q = QuoteAt(s, i);
    if (q == 0) {
      out.code += s[i++];
      continue;
    }
    i += q;
    std::string value;
    for (;;) {
      if (i >= s.size()) return std::nullopt;
      size_t end = QuoteAt(s, i);
      if (end == 0) {
        value += s[i++];
        continue;
      }
      size_t again = i + end < s.size() ? QuoteAt(s, i + end) : 0;
      if (again == 0) {
        i += end;
        break;
      }
      value.append(s.substr(i, end));  // a doubled quote stands for the first
      i += end + again;
    }
    out.code += "'_'";
    out.strings.push_back(value);
  }
  return out;
}

// The arguments of a command line by the rules of the Windows C runtime
// (and CommandLineToArgvW): space and tab separate outside double quotes;
// 2n backslashes before a quote are n backslashes and the quote opens or
// closes; 2n+1 are n and a literal quote; other backslashes are literal.
std::vector<std::string> ReadCommandLine(std::string_view line) {
  std::vector<std::string> args;
  size_t i = 0;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) return args;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') ++slashes, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg += '"';
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    args.push_back(arg);
  }
}

#if defined(_WIN32)
// The same, by the system itself.
std::vector<std::string> SystemCommandLine(const std::string& line) {
  auto wide = [](const std::string& s) {
    std::wstring w(s.size() + 1, L'\0');
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(),
                                static_cast<int>(w.size()));
    w.resize(static_cast<size_t>(n));
    return w;
  };
  auto narrow = [](const wchar_t* w) {
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    s.resize(s.size() - 1);
    return s;
  };
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(wide(line).c_str(), &argc);
  std::vector<std::string> out;
  for (int i = 0; argv != nullptr && i < argc; ++i) out.push_back(narrow(argv[i]));
  LocalFree(argv);
  return out;
}
#endif

// A folder name of `n` characters beyond ASCII and with spaces.
std::string LongFolder(size_t n) {
  std::string out = R"(C:\Spiele)";
  while (out.size() < n) out += R"(\Sehr langer Ordner für Tarnwick)";
  return out;
}

// Every value, however hostile, reaches PowerShell as the value of its own
// single-quoted string, the script's code stays the code of the plain
// script, and the whole script travels as one argument that the system
// reads back unchanged.
TEST(PowerShellQuoting, ValuesNeverBecomeCode) {
  const std::string program = R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)";
  const std::vector<std::string> values = {
      R"(D:\Games)",
      R"(D:\Bob's Games)",
      R"(D:\Bob''s "Games" \"x\")",
      R"(C:\Program Files\Tarnwick $env:USERNAME $(Remove-Item C:\) ${x})",
      "C:\\Games\\`$(calc)` `n `'",
      R"(C:\x'; Remove-Item -Recurse C:\; ')",
      std::string(R"(D:\Spiele\)") + kLeft + "Tarn" + kRight + "wick" + kLow + kReversed + "';",
      "C:\\Users\\J\u00FCrgen\\\u5854\u6069\u5A01\u514B \U0001F3AE",
      R"(C:\My Games\)",
      R"(C:\Games\\)",
      "D:\\two\nlines\tand a tab",
      "-Command exit 1; #",
      LongFolder(4000),  // far beyond MAX_PATH, six times in the shortcut script
  };
  const std::string plain_shortcut = ReadPowerShell(ShortcutScript("a", "b", "c", "d", "e", "f"))->code;
  const std::string plain_picker = ReadPowerShell(BrowseFolderScript("a", "b"))->code;
  for (const std::string& v : values) {
    SCOPED_TRACE(v.size() > 200 ? v.substr(0, 200) + "..." : v);
    const std::string exe = v + R"(\Quillfen.exe)";
    struct Script {
      std::string text, plain_code;
      std::vector<std::string> strings;
      bool sta;
    } scripts[] = {
        {ShortcutScript(v + R"(\Tarnwick.lnk)", exe, v, v, exe, v), plain_shortcut,
         {v + R"(\Tarnwick.lnk)", exe, v, v, exe + ",0", v}, false},
        {BrowseFolderScript(v, v), plain_picker, {v, v, "OK"}, true},
    };
    for (const Script& s : scripts) {
      auto read = ReadPowerShell(s.text);
      ASSERT_TRUE(read.has_value()) << s.text;
      EXPECT_EQ(read->code, s.plain_code);
      EXPECT_EQ(read->strings, s.strings);

      auto line = PowerShellCommandLine(program, s.text, s.sta);
      ASSERT_TRUE(line.has_value()) << line.error().text();
      std::vector<std::string> want = {program, "-NoProfile", "-NonInteractive",
                                       "-ExecutionPolicy", "Bypass"};
      if (s.sta) want.push_back("-STA");
      want.push_back("-Command");
      want.push_back(s.text);
      EXPECT_EQ(ReadCommandLine(*line), want);
#if defined(_WIN32)
      EXPECT_EQ(SystemCommandLine(*line), want);
#endif
    }
  }
}

// A line longer than Windows starts a program with, or a script with a NUL
// in it, is refused with the reason instead of being cut short; the limit
// counts UTF-16 units (two for a character beyond U+FFFF).
TEST(PowerShellQuoting, CommandLinesWindowsCannotTakeAreRefused) {
  const std::string program = "powershell.exe";
  // "powershell.exe -NoProfile ... -Command " and the script (no quoting
  // needed without spaces).
  const size_t head = internal::WindowsCommandLine(program, PowerShellArgs("", false)).size() - 2;
  const size_t room = kMaxWindowsCommandLine - head;
  struct Row {
    std::string name, script;
    bool ok;
  } rows[] = {
      {"exactly at the limit", std::string(room, 'x'), true},
      {"one over", std::string(room + 1, 'x'), false},
      {"at the limit in units, beyond U+FFFF",
       std::string(room - 2, 'x') + "\U0001F3AE", true},
      {"one over in units, beyond U+FFFF", std::string(room - 1, 'x') + "\U0001F3AE", false},
      {"three shortcut paths of 12000 bytes",
       ShortcutScript("a.lnk", LongFolder(12000), "", LongFolder(12000), LongFolder(12000), ""),
       false},
      {"a NUL", std::string("$s='a\0b'", 8), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto line = PowerShellCommandLine(program, r.script, false);
    EXPECT_EQ(line.has_value(), r.ok);
    if (!line) {
      const std::string& text = line.error().text();
      EXPECT_TRUE(text.find("more than Windows takes (32766)") != std::string::npos ||
                  text == "a PowerShell script cannot hold a NUL character")
          << text;
    }
  }
}

// ---- Desktop Entry files ---------------------------------------------------

// A reader of Desktop Entry values and Exec lines written from the Desktop
// Entry rules, strict where the rules leave something undefined: it
// refuses what a conforming writer never produces.
std::optional<std::string> ReadValue(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\') {
      out += v[i];
      continue;
    }
    if (++i == v.size()) return std::nullopt;
    switch (v[i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: return std::nullopt;
    }
  }
  return out;
}

std::optional<std::vector<std::string>> ReadExec(std::string_view value) {
  auto line = ReadValue(value);
  if (!line) return std::nullopt;
  const std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::vector<std::string> argv;
  size_t i = 0;
  const std::string& s = *line;
  while (i < s.size()) {
    std::string arg;
    if (s[i] == '"') {
      for (++i;; ++i) {
        if (i == s.size()) return std::nullopt;  // not closed
        if (s[i] == '"') break;
        if (s[i] == '\\') {
          if (++i == s.size() || std::string_view("\"`$\\").find(s[i]) == std::string::npos) {
            return std::nullopt;
          }
        }
        arg += s[i];
      }
      ++i;
      if (i < s.size() && s[i] != ' ') return std::nullopt;
    } else {
      for (; i < s.size() && s[i] != ' '; ++i) {
        if (reserved.find(s[i]) != std::string::npos) return std::nullopt;  // must be quoted
        arg += s[i];
      }
    }
    // Field codes: only %% (a literal %) may appear; the shortcut uses none.
    std::string expanded;
    for (size_t k = 0; k < arg.size(); ++k) {
      if (arg[k] == '%') {
        if (k + 1 == arg.size() || arg[k + 1] != '%') return std::nullopt;
        ++k;
      }
      expanded += arg[k];
    }
    argv.push_back(expanded);
    if (i < s.size()) ++i;  // the space between arguments
  }
  return argv;
}

TEST(DesktopEntries, ValuesAndExecLines) {
  struct Value {
    std::string in;
    std::optional<std::string> want;  // nullopt: refused
  } values[] = {
      {"Quillfen - Tarnwick", "Quillfen - Tarnwick"},
      {" both ends ", R"(\sboth ends\s)"},
      {R"(a\b)", R"(a\\b)"},
      {"line\nbreak\ttab\rreturn", R"(line\nbreak\ttab\rreturn)"},
      {"100% $HOME \"q\"", "100% $HOME \"q\""},  // only Exec gives these a meaning
      {"Ünï", "Ünï"},
      {"bell\a", std::nullopt},
      {"del\x7F", std::nullopt},
      {"bad \xC3", std::nullopt},
  };
  for (const auto& c : values) {
    SCOPED_TRACE(c.in);
    auto got = DesktopValue(c.in);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want);
  }

  const std::string sh = R"x(/bin/sh -c "exec \\"\\$0\\" \\"\\$@\\"" )x";
  struct Exec {
    std::vector<std::string> argv;
    std::optional<std::string> want;
  } execs[] = {
      {{"/opt/q/Quillfen"}, "/opt/q/Quillfen"},
      {{"/home/ann/My Games/Quillfen"}, R"x("/home/ann/My Games/Quillfen")x"},
      {{R"(/g/Bob's/Q)"}, R"x("/g/Bob's/Q")x"},
      {{R"(/g/a"b/Q)"}, R"x("/g/a\\"b/Q")x"},
      {{"/g/$HOME/Q"}, R"x("/g/\\$HOME/Q")x"},
      {{"/g/`id`/Q"}, R"x("/g/\\`id\\`/Q")x"},
      {{R"(/g/a\b/Q)"}, R"x("/g/a\\\\b/Q")x"},  // a literal backslash is four
      {{"/g/a\nb/Q"}, R"x("/g/a\nb/Q")x"},
      {{"/g/Q", "--flag", "", "a b", "50%"}, R"x(/g/Q --flag "" "a b" 50%%)x"},
      {{"/g/100%/Q"}, sh + "/g/100%%/Q"},
      {{"/g/100% sure/Q"}, sh + R"x("/g/100%% sure/Q")x"},
      {{"/g/\x01/Q"}, std::nullopt},
      {{""}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : execs) {
    SCOPED_TRACE(c.argv.empty() ? "(none)" : c.argv[0]);
    auto got = DesktopExec(c.argv);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want);
  }

  // Every Exec line reads back, by the rules, as the program it was made for.
  const std::vector<std::string> names = {
      "My Games", R"(Bob's "Best" Games)", "$HOME and $(touch x) and ${x}", "100% %f %u %%",
      "back`quote`s", R"(back\slash\\es\)", kEveryCharacter, "line\nbreak", "Ünïcödé Spiele",
      std::string(kLeft) + kRight + kLow + kReversed};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string program = "/home/ann/" + name + "/Quillfen";
    auto exec = DesktopExec({program, name});
    ASSERT_TRUE(exec) << exec.error().text();
    auto argv = ReadExec(*exec);
    ASSERT_TRUE(argv) << *exec;
    std::vector<std::string> want = {program, name};
    if (name.find('%') != std::string::npos) {
      want.insert(want.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\""});
    }
    EXPECT_EQ(*argv, want) << *exec;
  }
  EXPECT_EQ(DesktopFileName("Quillfen - Tarnwick"), "Quillfen - Tarnwick.desktop");
  EXPECT_EQ(DesktopFileName("A/B"), "A-B.desktop");
}

// ---- Real runs of the Linux stand-ins --------------------------------------
// They run the Linux programs that read Desktop Entries (desktop-file-validate,
// gio) and /bin/sh on Linux paths, so Linux only; the Windows build checks
// the same texts through the tables above.
#if !defined(_WIN32)

// The value of `key` in a .desktop text, read back.
std::optional<std::string> KeyOf(const std::string& entry, const std::string& key) {
  const std::string prefix = "\n" + key + "=";
  size_t at = entry.find(prefix);
  if (at == std::string::npos) return std::nullopt;
  at += prefix.size();
  return std::string(entry.substr(at, entry.find('\n', at) - at));
}

// A folder whose name holds `name`, with a program "Quillfen" in it that
// writes its own path and its working folder into `marker`.
struct Installed {
  fs::path folder, program;
};
Installed MakeInstalled(const fs::path& root, const std::string& name, const fs::path& marker) {
  const fs::path folder = root / name;
  const fs::path program = folder / "Quillfen";
  testsupport::WriteFileForTest(
      program, "#!/bin/sh\nprintf '%s\\n%s' \"$0\" \"$PWD\" > '" + marker.string() + "'\n");
  fs::permissions(program, fs::perms::owner_all);
  return {folder, program};
}

bool WaitForFile(const fs::path& p, std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(p)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(50ms);  // let the writer finish its line
  return true;
}

// Each shortcut is validated by desktop-file-validate, then started twice:
// by the argv that the Desktop Entry rules read from it (in its Path), and
// by GLib's own launcher (gio launch). Both must run the program in that
// folder, with that folder as working folder, and nothing else.
TEST(DesktopEntries, StartTheRightProgram) {
  testsupport::TempDir tmp;
  const fs::path root = tmp / "home";
  const std::vector<std::string> names = {"My Games",
                                          R"(Bob's "Best" Games)",
                                          "$HOME and $(touch pwned) and `touch pwned2`",
                                          "100% %f %U %%",
                                          R"(back\slash\\es\)",
                                          kEveryCharacter,
                                          "line\nbreak",
                                          "Ünïcödé Spiele"};
  int n = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const fs::path marker = tmp / ("marker-" + std::to_string(++n));
    const Installed inst = MakeInstalled(root, name, marker);
    auto entry = DesktopEntry({"Quillfen - Tarnwick", inst.program.string(), inst.folder.string(),
                               (inst.folder / ".quillfen" / "icon.png").string()});
    ASSERT_TRUE(entry) << entry.error().text();
    const fs::path file = tmp / ("shortcut-" + std::to_string(n) + ".desktop");
    testsupport::WriteFileForTest(file, *entry);
    const std::string want = inst.program.string() + "\n" + inst.folder.string();

    auto valid = testsupport::RunCommand({"desktop-file-validate", file.string()});
    EXPECT_EQ(valid.exit_code, 0) << valid.error << valid.out << valid.err << *entry;
    EXPECT_EQ(KeyOf(*entry, "Icon").and_then(ReadValue),
              (inst.folder / ".quillfen" / "icon.png").string());

    auto argv = KeyOf(*entry, "Exec").and_then(ReadExec);
    auto path = KeyOf(*entry, "Path").and_then(ReadValue);
    ASSERT_TRUE(argv && path) << *entry;
    testsupport::CommandOptions in_path;
    in_path.cwd = *path;
    auto run = testsupport::RunCommand(*argv, in_path);
    EXPECT_EQ(run.exit_code, 0) << run.error << run.err;
    EXPECT_EQ(testsupport::ReadFileForTest(marker), want);
    fs::remove(marker);

    testsupport::CommandOptions elsewhere;
    elsewhere.cwd = tmp.path();
    auto launch = testsupport::RunCommand({"gio", "launch", file.string()}, elsewhere);
    EXPECT_EQ(launch.exit_code, 0) << launch.error << launch.err;
    ASSERT_TRUE(WaitForFile(marker)) << "gio launch did not start " << inst.program;
    EXPECT_EQ(testsupport::ReadFileForTest(marker), want);
    EXPECT_FALSE(fs::exists(inst.folder / "pwned"));
  }
  for (const char* planted : {"pwned", "pwned2"}) {
    EXPECT_FALSE(fs::exists(tmp / planted));
    EXPECT_FALSE(fs::exists(root / planted));
  }
}

#endif  // !_WIN32

// ---- Removal commands ------------------------------------------------------

TEST(RemovalCommands, WindowsPassesTheFolderAsAVariable) {
  const std::string folder = R"(D:\Games\100% Fun & Games ^ (Best)!\)";
  auto cmd = WindowsRemovalCommand(R"(C:\Windows\System32\cmd.exe)", folder);
  ASSERT_TRUE(cmd) << cmd.error().text();
  EXPECT_EQ(cmd->command_line,
            R"(C:\Windows\System32\cmd.exe /d /v:off /c ping -n 3 127.0.0.1 >nul & )"
            R"(rmdir /s /q "%QUILLFEN_REMOVE_FOLDER%")");
  EXPECT_EQ(cmd->variable, "QUILLFEN_REMOVE_FOLDER");
  EXPECT_EQ(cmd->folder, R"(D:\Games\100% Fun & Games ^ (Best)!)");
  EXPECT_EQ(cmd->command_line.find("Games"), std::string::npos);

  auto spaced = WindowsRemovalCommand(R"(E:\Win dows\System32\cmd.exe)", R"(D:\Games)");
  ASSERT_TRUE(spaced);
  EXPECT_TRUE(spaced->command_line.starts_with(R"("E:\Win dows\System32\cmd.exe" /d /v:off /c )"))
      << spaced->command_line;

  const std::vector<std::string> refusals = {
      R"(C:\)", "D:/", R"(\\nas\games\)", R"(Games\Quillfen)", "D:Games", "",
      R"(D:\a"b)", "D:\\a\nb", "D:\\a\rb", std::string("D:\\a\0b", 6)};
  for (const std::string& refused : refusals) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(WindowsRemovalCommand(R"(C:\Windows\System32\cmd.exe)", refused));
  }
}

TEST(RemovalCommands, PosixPassesTheFolderAsAnArgument) {
  auto argv = PosixRemovalCommand("/home/ann//Games/Quillfen/");
  ASSERT_TRUE(argv);
  EXPECT_EQ(*argv, (std::vector<std::string>{"/bin/sh", "-c", "sleep 2; rm -rf -- \"$1\"", "sh",
                                             "/home/ann/Games/Quillfen"}));
  for (const char* refused : {"/", "//", "/..", "", "Games", "./Games"}) {
    EXPECT_FALSE(PosixRemovalCommand(refused)) << refused;
  }

#if !defined(_WIN32)
  // For real: a folder whose name would run commands if it were spliced into
  // the text goes, with what it holds; its neighbours stay. (Linux only, as
  // the runs above.)
  testsupport::TempDir tmp;
  // The commands in the name would act in the working folder, games/.
  const std::string name = "Q $(touch pwned); rm -rf keep; `touch pwned2` \"'" + kEveryCharacter;
  const fs::path folder = tmp / "games" / name;
  testsupport::WriteFileForTest(folder / ".quillfen" / "install.json", "{}");
  testsupport::WriteFileForTest(folder / "Quillfen", "launcher");
  testsupport::WriteFileForTest(tmp / "games" / "keep" / "save.dat", "mine");
  testsupport::WriteFileForTest(tmp / "games" / "Q" / "other.dat", "mine");  // a prefix of the name
  auto cmd = PosixRemovalCommand(folder.string());
  ASSERT_TRUE(cmd);
  testsupport::CommandOptions options;
  options.cwd = tmp / "games";
  const auto start = std::chrono::steady_clock::now();
  auto run = testsupport::RunCommand(*cmd, options);
  EXPECT_EQ(run.exit_code, 0) << run.error << run.err;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);  // waits before removing
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(tmp / "games" / "keep" / "save.dat"));
  EXPECT_TRUE(fs::exists(tmp / "games" / "Q" / "other.dat"));
  EXPECT_FALSE(fs::exists(tmp / "games" / "pwned"));
  EXPECT_FALSE(fs::exists(tmp / "games" / "pwned2"));
#endif  // !_WIN32
}

}  // namespace
}  // namespace winx
