// The installer's record and figures as pure functions: the install record
// "install.json" (its compact JSON text, member order fixed), the moment of
// installing as an RFC 3339 local time with its offset, the size estimate of
// the uninstall entry and the free-space message.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace winx {

// The install record: the file "install.json" in the data folder, whose
// presence makes a copy installed.
struct InstallInfo {
  std::string Installed;       // "installed": RFC 3339 local time with offset
  bool Desktop = false;        // "desktopShortcut": a desktop shortcut is wanted
  bool DesktopDone = false;    // "desktopShortcutMade": made or found once
  bool StartMenuDone = false;  // "startMenuShortcutMade": made or found once

  bool operator==(const InstallInfo&) const = default;
};

// The record as compact JSON in the order installed, desktopShortcut,
// desktopShortcutMade, startMenuShortcutMade; the two made flags only when
// true. No spaces, no line breaks, no final newline.
std::string EncodeInstallInfo(const InstallInfo& info);

// Reads a record: one JSON object; members it does not know are ignored, a
// missing (or null) member reads as empty text or false. Fails on text that
// is not a JSON object and on a known member of the wrong type.
common::Result<InstallInfo> DecodeInstallInfo(std::string_view text);

// `unix_seconds` (seconds since 1970-01-01 UTC) as the local time at
// `offset_seconds` east of UTC, in RFC 3339 with whole seconds:
// 2025-03-01T12:34:56+01:00, or a final Z when the offset is 0. An offset is
// written in whole minutes, cut toward zero (offsets of whole seconds exist
// only in old historical zones).
std::string FormatRFC3339(int64_t unix_seconds, int32_t offset_seconds);

// The offset east of UTC at `t`, given the local broken-down time of `t`
// (what localtime_r or localtime_s gives): the local fields read as if they
// were UTC, minus `t`.
int32_t OffsetOfLocalTime(std::time_t t, const std::tm& local);

// The size estimate of the uninstall entry in kilobytes: 1,000,000 x needGB
// x 0.87 in double precision, in that order, cut to a whole number
// (5220000 for 6). Not-a-number and negative values give 0 (no estimate is
// written); values beyond 32 bits give the largest 32-bit number.
uint32_t EstimatedSizeKB(double need_gb);

// The free-space check of an installation: nullopt when `free_bytes` is at
// least needGB x 10^9 (both as doubles), else the message
// "The drive has %.1f GB free; the game needs about %.0f GB.".
std::optional<std::string> SpaceShortfall(uint64_t free_bytes, double need_gb);

}  // namespace winx
