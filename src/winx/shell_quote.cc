// Quoting for PowerShell, Desktop Entry files, cmd.exe and sh. Pure text.
#include "winx/shell_quote.h"

#include "common/quote.h"
#include "common/strings.h"
#include "common/utf8.h"
#include "winx/internal.h"
#include "winx/paths.h"

namespace winx {
namespace {

// The characters PowerShell ends a single-quoted string at.
bool IsPowerShellQuote(char32_t r) {
  // A quote missing from this list would end the literal early, and PowerShell would read the rest
  // of the value as script.
  return r == '\'' || r == 0x2018 || r == 0x2019 || r == 0x201A || r == 0x201B;
}

// Characters that the Desktop Entry rules reserve: an argument holding one
// must be quoted.
bool IsReserved(char c) {
  // The percent sign is not listed because ExecArgument doubles it with or without quotes.
  switch (c) {
    case ' ': case '\t': case '\n': case '\r': case '"': case '\'': case '\\':
    case '>': case '<': case '~': case '|': case '&': case ';': case '$':
    case '*': case '?': case '#': case '(': case ')': case '`':
      return true;
    default:
      return false;
  }
}

// One argument of an Exec line, before the whole line is escaped as a value.
std::string ExecArgument(std::string_view arg) {
  // An empty argument needs its quotes, or it would vanish between the spaces of the line.
  bool quote = arg.empty();
  for (char c : arg) quote = quote || IsReserved(c);
  std::string out;
  if (quote) out += '"';
  for (char c : arg) {
    // Outside quotes none of these four can occur, as each is reserved and forces quoting. Thus
    // a$b becomes "a\$b".
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
    // A single % starts a field code in an Exec line, so 50% is written 50%%.
    if (c == '%') out += '%';
  }
  if (quote) out += '"';
  return out;
}

}  // namespace

std::string PowerShellLiteral(std::string_view text) {
  std::string out = "'";
  for (size_t i = 0; i < text.size();) {
    auto [r, len] = common::DecodeRune(text, i);
    if (len == 0) len = 1;  // an invalid byte is passed on as it is
    std::string_view one = text.substr(i, len);
    out += one;
    // Repeats the character's own bytes, so a typographic quote is doubled by itself and not by an
    // ASCII one.
    if (IsPowerShellQuote(r)) out += one;
    i += len;
  }
  out += '\'';
  return out;
}

std::vector<std::string> PowerShellArgs(std::string_view script, bool sta) {
  std::vector<std::string> args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass"};
  if (sta) args.emplace_back("-STA");
  // PowerShell takes everything behind -Command as script text, so the other switches must come
  // before it.
  args.emplace_back("-Command");
  args.emplace_back(script);
  return args;
}

common::Result<std::string> PowerShellCommandLine(std::string_view program,
                                                  std::string_view script, bool sta) {
  if (script.find('\0') != std::string_view::npos) {
    return common::Fail("a PowerShell script cannot hold a NUL character");
  }
  std::string line = internal::WindowsCommandLine(program, PowerShellArgs(script, sta));
  // Its length in UTF-16 code units: one per character, two beyond U+FFFF.
  size_t units = 0;
  for (size_t i = 0; i < line.size();) {
    auto [r, len] = common::DecodeRune(line, i);
    if (len == 0) len = 1;  // an invalid byte becomes one U+FFFD
    // The limit counts UTF-16 units, not bytes: a euro sign is 3 bytes but 1 unit, an emoji 4
    // bytes and 2 units.
    units += r > 0xFFFF ? 2 : 1;
    i += len;
  }
  // A line of exactly 32766 units still passes; 32767 is refused.
  if (units > kMaxWindowsCommandLine) {
    return common::Fail("the PowerShell command is " + std::to_string(units) +
                        " characters long, more than Windows takes (" +
                        std::to_string(kMaxWindowsCommandLine) + ")");
  }
  return line;
}

std::string ShortcutScript(std::string_view link_path, std::string_view target,
                           std::string_view arguments, std::string_view working_folder,
                           std::string_view icon_file, std::string_view description) {
  // Each value enters the script as a literal. The icon's ",0" is appended before quoting so that
  // it lies inside the string, as in 'D:\Bob''s\q.exe,0'. The file is written only by the final
  // Save().
  return "$s=(New-Object -ComObject WScript.Shell).CreateShortcut(" + PowerShellLiteral(link_path) +
         ");$s.TargetPath=" + PowerShellLiteral(target) +
         ";$s.Arguments=" + PowerShellLiteral(arguments) +
         ";$s.WorkingDirectory=" + PowerShellLiteral(working_folder) +
         ";$s.IconLocation=" + PowerShellLiteral(std::string(icon_file) + ",0") +
         ";$s.Description=" + PowerShellLiteral(description) + ";$s.Save()";
}

std::string BrowseFolderScript(std::string_view description, std::string_view start_folder) {
  // The encoding is set first because it must hold when the path is printed. The topmost form owns
  // the dialog and so keeps it in front of other windows. Cancelling prints nothing, which a
  // caller sees as empty text.
  return "[Console]::OutputEncoding=(New-Object System.Text.UTF8Encoding $false);"
         "Add-Type -AssemblyName System.Windows.Forms;"
         "$d=New-Object System.Windows.Forms.FolderBrowserDialog;"
         "$d.Description=" +
         PowerShellLiteral(description) +
         ";$d.ShowNewFolderButton=$true;"
         "$d.SelectedPath=" +
         PowerShellLiteral(start_folder) +
         ";$f=New-Object System.Windows.Forms.Form;$f.TopMost=$true;"
         "if($d.ShowDialog($f) -eq 'OK'){$d.SelectedPath}";
}

std::string PowerShellOutput(std::string_view raw) {
  // The mark can only stand at the very start, so it goes before the trim, which also takes the
  // line break printed after the path.
  if (raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
  return std::string(common::TrimSpace(raw));
}

common::Result<std::string> DesktopValue(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    auto [r, len] = common::DecodeRune(text, i);
    if (len == 0) return common::Fail("desktop entry value " + common::Quote(text) + " is not UTF-8");
    // Readers may drop plain spaces at the ends of a value, so only the first and last character
    // need \s: " a b" becomes "\sa b". A lone space is both ends at once and gives one \s.
    const bool edge = i == 0 || i + len == text.size();
    switch (r) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case ' ': out += edge ? "\\s" : " "; break;
      default:
        // Tab, line feed and carriage return were handled by the cases above, so just the control
        // characters without an escape get here.
        if (r < 0x20 || r == 0x7F) {
          return common::Fail("desktop entry value " + common::Quote(text) +
                              " holds a control character");
        }
        out += text.substr(i, len);
    }
    i += len;
  }
  return out;
}

// Works in two layers that must keep this order: ExecArgument quotes each argument, then
// DesktopValue escapes the finished line, doubling the backslashes that the quoting added.
common::Result<std::string> DesktopExec(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return common::Fail("desktop entry has no program");
  std::vector<std::string> run = argv;
  if (argv[0].find('%') != std::string::npos) {
    // The shell takes the word after its script as $0, so argv[0] lands there and the remaining
    // arguments in $@. With exec the program replaces the shell instead of running below it.
    run = {"/bin/sh", "-c", "exec \"$0\" \"$@\""};
    run.insert(run.end(), argv.begin(), argv.end());
  }
  std::string line;
  for (const std::string& arg : run) {
    if (!line.empty()) line += ' ';
    line += ExecArgument(arg);
  }
  return DesktopValue(line);
}

// Every value passes through DesktopValue, so a line feed in a title turns into \n and cannot
// start a key of its own. The Exec text comes back already escaped and must not be escaped again.
// The first error is returned and no partial text is built.
common::Result<std::string> DesktopEntry(const DesktopShortcut& shortcut) {
  auto name = DesktopValue(shortcut.name);
  if (!name) return std::unexpected(name.error());
  auto exec = DesktopExec({shortcut.program});
  if (!exec) return std::unexpected(exec.error());
  auto path = DesktopValue(shortcut.working_folder);
  if (!path) return std::unexpected(path.error());
  auto icon = DesktopValue(shortcut.icon_file);
  if (!icon) return std::unexpected(icon.error());
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.4\n"
         "Name=" + *name + "\n"
         "Exec=" + *exec + "\n"
         "Path=" + *path + "\n"
         "Icon=" + *icon + "\n"
         "Terminal=false\n"
         "Categories=Game;\n";
}

std::string DesktopFileName(std::string_view title) {
  std::string out(title);
  for (char& c : out) {
    // A slash would make the title name a subfolder: "A/B" becomes "A-B.desktop". Bytes of
    // multi-byte UTF-8 characters never equal '/', so they stay whole.
    if (c == '/') c = '-';
  }
  return out + ".desktop";
}

common::Result<WindowsRemoval> WindowsRemovalCommand(std::string_view cmd_path,
                                                     std::string_view folder) {
  const PathRules rules = PathRules::Windows();
  // A relative folder would be resolved against the temporary folder in which the command runs,
  // and a root would mean a whole drive or share.
  if (!rules.IsAbsolute(folder) || rules.IsRoot(folder)) {
    return common::Fail("refusing to remove " + common::Quote(folder) +
                        ": not a full path below a root");
  }
  // The explicit length 4 keeps the NUL in the set; without it the literal would end before that
  // character.
  if (folder.find_first_of(std::string_view("\"\r\n\0", 4)) != std::string_view::npos) {
    return common::Fail("refusing to remove " + common::Quote(folder) +
                        ": it holds a character that cmd reads as syntax");
  }
  WindowsRemoval out;
  out.variable = std::string(kRemoveFolderVariable);
  out.folder = rules.Clean(folder);
  // Three pings about a second apart make the wait of roughly two seconds. The single & runs rmdir
  // whatever ping returns, and the quotes around the variable hold a folder with spaces or &
  // together.
  out.command_line = internal::QuoteWindowsArg(cmd_path) +
                     " /d /v:off /c ping -n 3 127.0.0.1 >nul & rmdir /s /q \"%" + out.variable +
                     "%\"";
  return out;
}

common::Result<std::vector<std::string>> PosixRemovalCommand(std::string_view folder) {
  const PathRules rules = PathRules::Posix();
  if (!rules.IsAbsolute(folder) || rules.IsRoot(folder)) {
    return common::Fail("refusing to remove " + common::Quote(folder) +
                        ": not a full path below the root");
  }
  // The word "sh" fills $0, so the folder becomes $1, quoted in the script against splitting and
  // wildcards. The first element is the program itself, which StartRemoval takes off before
  // passing the rest as arguments.
  return std::vector<std::string>{"/bin/sh", "-c", "sleep 2; rm -rf -- \"$1\"", "sh",
                                  rules.Clean(folder)};
}

}  // namespace winx
