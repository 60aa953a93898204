// Start-up helpers shared by every mode; see startup.h.
#include "launcher/startup.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "common/strings.h"
#include "winx/dialogs.h"

namespace launcher {

void fatal(const std::string& title, const std::string& text) {
  winx::Message(title, text, winx::kStyleError);
  std::fflush(nullptr);
  // Background tasks may still run; end without running destructors that
  // would wait for them.
  std::_Exit(1);
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

namespace {

// Lexical cleaning: separators unified, "." and ".." folded, repeated and
// trailing separators dropped.
std::string Clean(const std::string& p) {
  std::string s = p;
  // Where the native separator is not '/', it is one as well.
  if constexpr (std::filesystem::path::preferred_separator != '/') {
    for (char& c : s) {
      if (c == static_cast<char>(std::filesystem::path::preferred_separator)) c = '/';
    }
  }
  bool rooted = !s.empty() && s[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string e = s.substr(i, j - i);
    if (e.empty() || e == ".") {
    } else if (e == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
    } else {
      parts.push_back(e);
    }
    i = j + 1;
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out.push_back('.');
  return out;
}

}  // namespace

bool samePath(const std::string& a, const std::string& b) {
  return common::Lower(Clean(a)) == common::Lower(Clean(b));
}

}  // namespace launcher
