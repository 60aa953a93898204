// Where the update engine's files lie in a game folder; see paths.h.
#include "update/paths.h"

#include <string>
#include <type_traits>

namespace update {

std::filesystem::path DataDir(const std::filesystem::path& dir) { return dir / ".quillfen"; }

namespace {

// UTF-8 text as the native path string: unchanged where paths are narrow,
// converted where they are wide.
template <class S>
S NativeFromUtf8(std::string_view u) {
  if constexpr (std::is_same_v<S, std::string>) {
    return S(u);
  } else {
    return std::filesystem::path(
               std::u8string_view(reinterpret_cast<const char8_t*>(u.data()), u.size()))
        .native();
  }
}

}  // namespace

std::filesystem::path JoinRelease(const std::filesystem::path& dir, std::string_view rel) {
  // Release paths are vetted by SafePath before they get here; leading
  // separators are dropped anyway so that a path can never replace `dir`.
  while (!rel.empty() && (rel.front() == '/' || rel.front() == '\\')) rel.remove_prefix(1);
  using String = std::filesystem::path::string_type;
  constexpr auto kSep = std::filesystem::path::preferred_separator;
  // One string and one parse: this runs for every file of every check.
  String s;
  s.reserve(dir.native().size() + 1 + rel.size());
  s = dir.native();
  if (!s.empty() && s.back() != kSep && s.back() != '/') s += kSep;
  const size_t start = s.size();
  s += NativeFromUtf8<String>(rel);
  if constexpr (kSep != '/') {
    for (size_t i = start; i < s.size(); ++i) {
      if (s[i] == '/') s[i] = kSep;
    }
  }
  return std::filesystem::path(std::move(s));
}

}  // namespace update
