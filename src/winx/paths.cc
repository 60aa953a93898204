// The install-folder rules of both platforms. The POSIX cleaning is the one
// of text_rules.cc; the Windows cleaning splits off the volume (drive letter
// or \\server\share) and cleans the rest with the same rules.
#include "winx/paths.h"

#include <algorithm>

#include "common/strings.h"
#include "common/utf8.h"
#include "winx/internal.h"

namespace winx {
namespace {

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Each replacement is one byte for one byte, so the length stays the same and an offset found in
// one spelling holds in the other.
std::string WithSeparator(std::string_view path, char from, char to) {
  std::string out(path);
  std::replace(out.begin(), out.end(), from, to);
  return out;
}

// Length of the volume at the start of a Windows path written with '\':
// 2 for "C:", the length of "\\server\share" for a UNC path, else 0. Device
// paths (\\?\..., \\.\...) and the names "." and ".." as server or share
// give no volume.
size_t WindowsVolumeLength(std::string_view p) {
  // A drive always gives 2 and a share at least 5 ("\\a\b"), so callers tell the two apart by
  // comparing the length with 2. "C:games" gives 2 as well; whether a separator follows is left to
  // them.
  if (p.size() >= 2 && IsAsciiLetter(p[0]) && p[1] == ':') return 2;
  if (p.size() < 3 || p[0] != '\\' || p[1] != '\\') return 0;
  const size_t server_end = p.find('\\', 2);
  if (server_end == std::string_view::npos || server_end == 2) return 0;
  const std::string_view server = p.substr(2, server_end - 2);
  if (server == "." || server == "?" || server == "..") return 0;
  // In "\\nas\games\x" the server ends at 5 and the share at 11, which is the volume length. With
  // nothing after the share name, the volume is the whole text.
  size_t share_end = p.find('\\', server_end + 1);
  if (share_end == std::string_view::npos) share_end = p.size();
  const std::string_view share = p.substr(server_end + 1, share_end - server_end - 1);
  if (share.empty() || share == "." || share == "..") return 0;
  return share_end;
}

std::string CleanWindows(std::string_view path) {
  const std::string p = WithSeparator(path, '/', '\\');
  const size_t vol_len = WindowsVolumeLength(p);
  const std::string volume = p.substr(0, vol_len);
  // CleanPath knows only '/', so the rest is turned to '/' for it and back afterwards. The volume
  // stays out of it, so that ".." cannot climb past it: "C:\..\a" has the rest "/../a", which
  // cleans to "/a" and gives "C:\a".
  const std::string rest = WithSeparator(std::string_view(p).substr(vol_len), '\\', '/');
  const bool rooted = !rest.empty() && rest[0] == '/';
  const std::string cleaned = WithSeparator(internal::CleanPath(rest), '/', '\\');
  // An empty rest cleans to "." and a lone separator to the root, so "\\nas\games" and
  // "\\nas\games\" both come out as the bare volume.
  if (vol_len > 2) {  // a share: its root is written without a separator
    if (cleaned == "\\" || cleaned == ".") return volume;
    return volume + cleaned;
  }
  // Without a separator after the letter the path is relative to that drive's current folder, so
  // "C:" becomes "C:." and is not mistaken for the root "C:\".
  if (!rooted && cleaned == "." && !volume.empty()) return volume + ".";
  return volume + cleaned;
}

// A cleaned, lower-cased Windows path with every element taken as Windows
// resolves it: cut at a ':' (an alternate stream), trailing dots and spaces
// removed, elements that end up empty dropped.
std::string ResolvedWindows(const std::string& cleaned_lower) {
  // The volume is set aside first, or the colon of "c:" would be cut as a stream suffix.
  // "c:\windows.\games" comes out as "c:\windows\games".
  const size_t vol_len = WindowsVolumeLength(cleaned_lower);
  std::string out = cleaned_lower.substr(0, vol_len);
  std::string_view rest = std::string_view(cleaned_lower).substr(vol_len);
  const bool rooted = !rest.empty() && rest[0] == '\\';
  std::vector<std::string_view> kept;
  size_t i = 0;
  // The bound includes rest.size() so that an empty rest or one ending in a separator stays in
  // range; the last element sets i to size + 1, which ends the loop.
  while (i <= rest.size()) {
    size_t j = rest.find('\\', i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view elem = rest.substr(i, j - i);
    i = j + 1;
    // The cut comes before the trimming because it can expose new trailing dots: "windows.:x"
    // becomes "windows." and then "windows".
    if (size_t colon = elem.find(':'); colon != std::string_view::npos) {
      elem = elem.substr(0, colon);
    }
    while (!elem.empty() && (elem.back() == '.' || elem.back() == ' ')) elem.remove_suffix(1);
    if (!elem.empty()) kept.push_back(elem);
  }
  // A drive root keeps its separator and a share root has none, the same forms that CleanWindows
  // writes.
  if (rooted && (vol_len <= 2 || !kept.empty())) out += '\\';
  for (size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) out += '\\';
    out += kept[k];
  }
  return out;
}

// `a` equals `b` or lies below it; both already cleaned and in the same
// letter case.
bool InsideCleaned(std::string_view a, std::string_view b, char sep) {
  if (a == b) return true;
  // Such a folder contains only itself here, and the test keeps back() off empty text.
  if (b.empty() || b == ".") return false;
  // Only a root ends in a separator after cleaning, so the next byte of `a` already begins an
  // element and is not checked.
  if (b.back() == sep) return a.size() > b.size() && a.starts_with(b);
  // The byte after the prefix must be a separator, or "/optical" would count as inside "/opt".
  return a.size() > b.size() && a.starts_with(b) && a[b.size()] == sep;
}

// Unicode white space as Go's unicode.IsSpace defines it.
bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

bool PathRules::IsAbsolute(std::string_view path) const {
  if (!windows) return !path.empty() && path[0] == '/';
  const std::string p = WithSeparator(path, '/', '\\');
  const size_t vol_len = WindowsVolumeLength(p);
  // "C:games" depends on the drive's current folder, so the letter alone is not enough.
  if (vol_len == 2) return p.size() >= 3 && p[2] == '\\';
  return vol_len > 2;
}

std::string PathRules::Clean(std::string_view path) const {
  return windows ? CleanWindows(path) : internal::CleanPath(path);
}

// Cleaning runs over the joined text, so a ".." in one part can remove an element of an earlier
// one, and a later part that starts with a separator does not restart the path: "/a" and "/b" give
// "/a/b".
std::string PathRules::Join(std::initializer_list<std::string_view> parts) const {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += separator();
    joined += part;
  }
  // Clean would turn empty text into ".", so it is returned before that.
  if (joined.empty()) return joined;
  return Clean(joined);
}

bool PathRules::Same(std::string_view a, std::string_view b) const {
  if (!windows) return Clean(a) == Clean(b);
  return common::Lower(Clean(a)) == common::Lower(Clean(b));
}

bool PathRules::Inside(std::string_view path, std::string_view folder) const {
  if (!windows) return InsideCleaned(Clean(path), Clean(folder), '/');
  return InsideCleaned(common::Lower(Clean(path)), common::Lower(Clean(folder)), '\\');
}

bool PathRules::IsRoot(std::string_view path) const {
  const std::string c = Clean(path);
  if (!windows) return c == "/";
  const size_t vol_len = WindowsVolumeLength(c);
  // The third byte must be checked because "C:" cleans to "C:.", which is also three bytes long.
  if (vol_len == 2) return c.size() == 3 && c[2] == '\\';
  return vol_len > 2 && vol_len == c.size();
}

bool PathRules::IsSystemFolder(std::string_view path,
                               std::span<const std::string> windows_dirs) const {
  const std::string cleaned = Clean(path);
  if (!windows) {
    if (cleaned == "/") return true;
    if (cleaned.empty() || cleaned[0] != '/') return false;
    // For "/usr/bin" the separator is found at 4, giving the 3 bytes "usr". For "/usr" the search
    // gives npos, and substr cuts the huge count at the end of the text.
    const std::string_view first =
        std::string_view(cleaned).substr(1, cleaned.find('/', 1) - 1);
    static constexpr std::string_view kTrees[] = {"usr", "etc",  "bin", "sbin", "boot", "dev",
                                                  "proc", "sys", "run", "var",  "opt"};
    // A prefix test, so that "/lib32" and "/lib64" count along with "/lib".
    if (first.starts_with("lib")) return true;
    return std::find(std::begin(kTrees), std::end(kTrees), first) != std::end(kTrees);
  }
  const std::string resolved = ResolvedWindows(common::Lower(cleaned));
  for (const std::string& value : windows_dirs) {
    if (value.empty()) continue;
    // The variable's value takes the same steps as the folder, since InsideCleaned compares bytes.
    const std::string dir = ResolvedWindows(common::Lower(Clean(value)));
    if (InsideCleaned(resolved, dir, '\\')) return true;
  }
  // Both forms are measured: "C:\..." is six bytes when cleaned, but its dots fall away on
  // resolving and leave the root "c:\".
  return cleaned.size() <= 3 || resolved.size() <= 3;
}

std::string_view TrimFolderText(std::string_view text) {
  while (!text.empty()) {
    auto [r, len] = common::DecodeRune(text, 0);
    if (len == 0 || !IsUnicodeSpace(r)) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    // Steps back over UTF-8 continuation bytes, at most to the fourth byte from the end, to find
    // where the last character starts. The ideographic space is E3 80 80, so start moves back two
    // bytes and all three are removed together.
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto [r, len] = common::DecodeRune(text, start);
    // The decoded character must reach exactly to the end; on a malformed tail the trimming stops.
    if (len == 0 || start + len != text.size() || !IsUnicodeSpace(r)) break;
    text.remove_suffix(len);
  }
  return text;
}

std::string WindowsLocalAppData(std::string_view local_app_data, std::string_view user_profile) {
  // A given value is returned as it is, uncleaned; only the fallback passes through Join.
  if (!local_app_data.empty()) return std::string(local_app_data);
  return PathRules::Windows().Join({user_profile, "AppData", "Local"});
}

std::string DefaultInstallDir(const PathRules& rules, std::string_view local_app_data,
                              std::string_view name) {
  return rules.Join({local_app_data, "Programs", name});
}

common::Result<std::string> ChosenFolder(const PathRules& rules, std::string_view typed,
                                         std::string_view default_dir,
                                         std::span<const std::string> windows_dirs) {
  const std::string_view text = TrimFolderText(typed);
  // The test runs before Clean, while empty text can still be told from ".".
  if (text.empty() || !rules.IsAbsolute(text)) {
    return common::Fail("Choose a full folder path, for example " + std::string(default_dir));
  }
  std::string chosen = rules.Clean(text);
  if (rules.IsSystemFolder(chosen, windows_dirs)) {
    return common::Fail(std::string("That folder belongs to ") +
                        (rules.windows ? "Windows" : "the system") +
                        ". Choose a folder of your own, for example " + std::string(default_dir));
  }
  return chosen;
}

bool OnlyOurs(std::span<const std::string> names) {
  return std::all_of(names.begin(), names.end(), [](const std::string& n) {
    return common::EqualFoldAscii(n, kDataFolderName);
  });
}

std::string InstallFolder(const PathRules& rules, std::string_view chosen,
                          const std::optional<std::vector<std::string>>& listing, bool has_marker,
                          std::string_view name) {
  // The marker keeps a repeated installation in its own folder instead of nesting a second one
  // below it. Without a marker, "D:\Games" holding "saves" becomes "D:\Games\" plus `name`; a
  // missing listing leaves the chosen folder unchanged.
  if (listing && !OnlyOurs(*listing) && !has_marker) return rules.Join({chosen, name});
  return std::string(chosen);
}

common::Status KeepClearOfViewData(const PathRules& rules, std::string_view install_dir,
                                   std::string_view view_data_dir, std::string_view default_dir) {
  if (view_data_dir.empty()) return common::Ok();
  // Inside looks one way only, so it is asked both ways; equal folders already meet the first
  // test.
  if (rules.Inside(install_dir, view_data_dir) || rules.Inside(view_data_dir, install_dir)) {
    return common::Fail(
        "The launcher keeps its own data in that folder. Choose a folder of your own, for "
        "example " +
        std::string(default_dir));
  }
  return common::Ok();
}

}  // namespace winx
