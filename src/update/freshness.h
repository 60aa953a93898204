// Rollback and freeze protection. A signed release list stays valid for
// ever, so whoever answers for the file server (a hostile network, a stale
// mirror) could replay an older signed list, or keep serving the current one
// so that players never hear of the next. The publisher therefore signs two
// optional members into the list: "serial", which grows with every publish,
// and "expires", a time after which the list is no longer accepted.
//
// The highest serial accepted for an install folder is remembered in its
// own small file, ".quillfen/serial.json" ({"serial":N}), written all or
// nothing and flushed to the disk, apart from the state file so that a
// damaged state file cannot lower it. When that file is missing or cannot
// be read, the serial of the data folder's verified copy of the last
// accepted list ("manifest.json" with "manifest.sig") stands in, so damage
// to one of the two never lowers the remembered number. The number is only
// ever raised.
//
// Threads: used by the update run's task only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/error.h"
#include "manifest/manifest.h"

namespace update {

// The list's serial is below the highest accepted for the folder.
inline constexpr common::ErrorKind kRolledBack{"update: older release list"};
// The list's expiry time has passed.
inline constexpr common::ErrorKind kExpired{"update: expired release list"};

// The state texts of the two refusals (state "offline": the installed game
// stays playable and nothing on disk has changed).
inline constexpr char kRolledBackMessage[] =
    "The update server sent an older release than the one already accepted. The game was not "
    "changed.";
inline constexpr char kExpiredMessage[] =
    "The update server sent an expired release list. The game was not changed.";

// The highest serial accepted for the install folder `dir` (0 when none):
// the larger of the serial file's number and the serial of the data
// folder's copy of the list, when that verifies under `public_key`. The
// copy is read only when the serial file gives nothing.
int64_t RememberedSerial(const std::filesystem::path& dir, std::string_view public_key);

// Makes the serial file of `dir` hold the larger of `serial` and
// `remembered` (the value RememberedSerial gave); nothing when it already
// does, or when both are 0. Creates the data folder when needed.
common::Status RememberSerial(const std::filesystem::path& dir, int64_t serial,
                              int64_t remembered);

// Whether `m` may be accepted: an error of kind kRolledBack when its serial
// is below `remembered`, of kind kExpired when its expiry time is before
// `now` (seconds since 1970-01-01 UTC). A list without the members passes.
common::Status JudgeFreshness(const manifest::Manifest& m, int64_t remembered, int64_t now);

// Now, in seconds since 1970-01-01 UTC, from the system clock.
int64_t UnixNow();

}  // namespace update
