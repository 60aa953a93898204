// The release list: the publisher's signed description of one release. Parse
// is the only way a Manifest enters the system; it verifies the detached
// signature over the exact JSON bytes before decoding anything, then decodes
// and validates. This package performs no input or output of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace manifest {

// One file of the game folder. JSON keys: "p", "s", "h", "z", "c", "m".
struct File {
  std::string Path;    // "/"-separated, relative to the game folder
  int64_t Size = 0;    // installed (uncompressed) size
  std::string SHA256;  // lowercase hex of the installed content
  bool Gzip = false;   // object stored gzip-compressed (name ends in ".gz")
  int64_t Packed = 0;  // compressed size when Gzip
  std::string Mode;    // "" or "keep"
};

// The launcher executable published with a release. JSON keys are words.
struct Launcher {
  std::string Version;
  int64_t Size = 0;
  std::string SHA256;
  bool Gzip = false;
  int64_t Packed = 0;
};

struct Manifest {
  int64_t Format = 0;
  std::string Version;
  std::string Created;
  std::string Notes;
  std::string Game;
  std::vector<std::string> Dirs;
  std::optional<Launcher> launcher;  // "launcher"; absent or null means none
  std::vector<File> Files;
  // Rollback and freeze protection, both optional and signed with the rest
  // ("serial", "expires"; left out when 0 or empty). A launcher refuses a
  // list whose serial is below the highest it has accepted for its folder,
  // and a list past its expiry (update/freshness.h). Launchers that predate
  // them skip them as unknown keys.
  int64_t Serial = 0;   // 0: none; else counts up with each publish
  std::string Expires;  // "" or an RFC 3339 UTC time "2027-01-20T15:53:16Z"

  // Nothing on success, or the first error found.
  common::Status Validate() const;
};

// Verifies `sig_file` (hex text of a 64-byte signature, white space around
// ignored) over `json` with the 32-byte `public_key`, then decodes and
// validates. Returns the Manifest, or the error of the first step that fails;
// a decoding error is "the release list cannot be read: " + the decoder's
// text, with the decoder's error kept as the cause. Text in the document
// must be valid UTF-8 (invalid bytes are a decoding error, not replaced).
common::Result<Manifest> Parse(std::string_view json, std::string_view sig_file,
                               std::string_view public_key);
// Parse of bytes the caller hands over: they are freed as soon as they
// are decoded, before the validation, so that a large list and its bytes
// are not held at once longer than they must be. `json` is left empty.
common::Result<Manifest> ParseOwned(std::string&& json, std::string_view sig_file,
                                    std::string_view public_key);

// Encodes a Manifest as the publisher's tool writes it: compact JSON, keys
// in the order of the records above, the optional keys ("notes", "dirs",
// "launcher", "z", "c", "m", "gzip", "packed") left out when empty, false or
// 0. Parse reads it back. Text that is not valid UTF-8 cannot be written in
// JSON; such bytes are written as U+FFFD, as Go's encoder does, so callers
// that must keep names exact should refuse them first.
std::string Encode(const Manifest& m);

// The rule for safe relative "/"-separated paths.
bool SafePath(std::string_view path);

// The published name of the object with this SHA-256: "objects/ab/ab…"
// (+ ".gz" when stored compressed), '/'-separated, relative to the release
// folder or the file server's base address.
std::string ObjectName(std::string_view sha256, bool gzip);

// The kind of Parse's "the release signature does not match" error, so that
// a fetch can tell a list and signature of two different publishes apart
// from other failures.
inline constexpr common::ErrorKind kSignatureMismatch{"manifest: signature does not match"};

// Seconds since 1970-01-01 UTC of an "expires" text: "YYYY-MM-DDTHH:MM:SSZ"
// (a fraction of a second and a numeric offset such as "+02:00" are also
// read); nullopt when it is not such a time.
std::optional<int64_t> ParseExpires(std::string_view text);
// The "expires" text of a time in seconds since 1970-01-01 UTC.
std::string FormatExpires(int64_t unix_seconds);

}  // namespace manifest
