/*
 * Reports a broken property on stderr and aborts, and hands out one temporary folder per process.
 * A failure prints its texts escaped, so binary input stays readable in a log. The folder is
 * created on the first request, and a static owner holds its path for later ones.
 */
#include "support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace fuzz {

namespace {

void PrintEscaped(const char* label, std::string_view s) {
  std::fprintf(stderr, "  %s (%zu bytes): \"", label, s.size());
  // Unsigned, so that bytes from 0x80 up print as two hex digits.
  for (unsigned char c : s.substr(0, 2048)) {
    if (c == '"' || c == '\\') {
      std::fprintf(stderr, "\\%c", c);
    } else if (c >= 0x20 && c < 0x7f) {
      std::fputc(c, stderr);
    } else {
      std::fprintf(stderr, "\\x%02x", c);
    }
  }
  std::fprintf(stderr, s.size() > 2048 ? "\"...\n" : "\"\n");
}

struct Scratch {
  std::filesystem::path path;
  ~Scratch() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

void Fail(std::string_view what, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "property failed: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!a.empty()) PrintEscaped("first", a);
  if (!b.empty()) PrintEscaped("second", b);
  std::abort();
}

const std::filesystem::path& ScratchDir() {
  static Scratch scratch = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") +
                          "/quillfen-fuzz-XXXXXX";
    // mkdtemp fills in the X's in place, so pattern then holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    return Scratch{pattern};
  }();
  return scratch.path;
}

}  // namespace fuzz
