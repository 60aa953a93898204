// The path rule (manifest::SafePath) and the hash rule (manifest::validSHA),
// both written for speed (eight or sixteen bytes at a time), against plain
// readings of the rules written here: a path is safe when it is not empty,
// holds no backslash, colon or NUL, does not start with "/", is unchanged
// by lexical cleaning, and has no element that is empty, ".", ".." or ends
// in a dot or a space; a hash is 64 characters of 0-9 and a-f. SafePath
// vets the paths of the state file before anything is deleted, so the two
// readings must agree on every text.
#include <string>
#include <vector>

#include "manifest/decode.h"
#include "manifest/manifest.h"
#include "support.h"

namespace {

// Lexical cleaning of a '/'-separated path that does not start with "/".
std::string Clean(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    std::string_view e = p.substr(i, end - i);
    if (e.empty() || e == ".") {
      // dropped
    } else if (e == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else {
        out.push_back(e);
      }
    } else {
      out.push_back(e);
    }
    i = end + 1;
  }
  std::string s;
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) s += '/';
    s += out[k];
  }
  return s.empty() ? "." : s;
}

bool Safe(std::string_view p) {
  if (p.empty() || p.front() == '/') return false;
  for (char c : p) {
    if (c == '\\' || c == ':' || c == '\0') return false;
  }
  if (Clean(p) != p) return false;
  size_t i = 0;
  while (i <= p.size()) {
    size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    std::string_view e = p.substr(i, end - i);
    if (e.empty() || e == "." || e == ".." || e.back() == '.' || e.back() == ' ') return false;
    i = end + 1;
  }
  return true;
}

bool Hash(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s = fuzz::Text(data, size);
  fuzz::Check(manifest::SafePath(s) == Safe(s),
              Safe(s) ? "SafePath refuses a safe path" : "SafePath accepts an unsafe path", s);
  fuzz::Check(manifest::internal::validSHA(s) == Hash(s),
              Hash(s) ? "validSHA refuses a hash" : "validSHA accepts a malformed hash", s);
  return 0;
}
