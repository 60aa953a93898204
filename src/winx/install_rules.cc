// The install record and the installer's figures.
#include "winx/install_rules.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "common/strings.h"

namespace winx {
namespace {

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar, and
// back (eras of 400 years, March-based years so that the leap day is last).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  // Division cuts toward zero, so a negative year is first moved down by 399 to land in the era
  // that contains it, which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Days before the month, counted from March: March gives 0, April 31, May 61. 1970-01-01 becomes
  // year 1969, era 4, yoe 369, doy 306, doe 135080, and the return value is 0.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day;
};

Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Taking out the leap days first keeps the last day of a leap year in its own year: doe 146096
  // becomes 145999, which gives 399 and not 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year before, so they get one year back.
  return {yoe + era * 400 + (month <= 2), month, day};
}

// Rounds down where plain division would cut toward zero: second -1 falls on day -1, leaving 86399
// seconds, or 23:59:59. b must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Starts with a comma, so another member must already be written; the key goes out unescaped.
void AppendMember(std::string& out, const char* key, bool value) {
  out += ",\"";
  out += key;
  out += "\":";
  out += value ? "true" : "false";
}

}  // namespace

// The two "Made" flags are written only when true; DecodeInstallInfo leaves a field at its initial
// value when its member is absent.
std::string EncodeInstallInfo(const InstallInfo& info) {
  std::string out = "{\"installed\":";
  common::AppendJSONString(out, info.Installed);
  AppendMember(out, "desktopShortcut", info.Desktop);
  if (info.DesktopDone) AppendMember(out, "desktopShortcutMade", true);
  if (info.StartMenuDone) AppendMember(out, "startMenuShortcutMade", true);
  out += '}';
  return out;
}

common::Result<InstallInfo> DecodeInstallInfo(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return common::Fail("install record is not valid JSON");
  if (!doc.is_object()) return common::Fail("install record is not a JSON object");
  InstallInfo info;
  auto text_member = [&](const char* key, std::string& field) -> common::Status {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return common::Ok();
    if (!it->is_string()) {
      return common::Fail(std::string("install record: \"") + key + "\" is not text");
    }
    field = it->get<std::string>();
    return common::Ok();
  };
  auto flag_member = [&](const char* key, bool& field) -> common::Status {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return common::Ok();
    if (!it->is_boolean()) {
      return common::Fail(std::string("install record: \"") + key + "\" is not true or false");
    }
    field = it->get<bool>();
    return common::Ok();
  };
  // All four members are read, in this order, before the loop starts; the first failure in the
  // list is the one returned.
  for (auto status : {text_member("installed", info.Installed),
                      flag_member("desktopShortcut", info.Desktop),
                      flag_member("desktopShortcutMade", info.DesktopDone),
                      flag_member("startMenuShortcutMade", info.StartMenuDone)}) {
    if (!status) return std::unexpected(status.error());
  }
  return info;
}

// Seconds of the offset are dropped from both the clock time and the suffix, so the text still
// names the same instant. 0 with offset -5400 gives 1969-12-31T22:30:00-01:30.
std::string FormatRFC3339(int64_t unix_seconds, int32_t offset_seconds) {
  const int32_t offset_minutes = offset_seconds / 60;  // cut toward zero
  const int64_t local = unix_seconds + int64_t{offset_minutes} * 60;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  const Civil date = CivilFromDays(days);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d",
                static_cast<long long>(date.year), date.month, date.day,
                static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                static_cast<int>(secs % 60));
  std::string out = buf;
  if (offset_minutes == 0) return out + "Z";
  // The sign is printed separately, since -30 / 60 is 0 and would lose it.
  const int32_t magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_minutes < 0 ? '-' : '+', magnitude / 60,
                magnitude % 60);
  return out + buf;
}

// Reads the local clock fields as if they were UTC and subtracts t, so local must be the same
// moment as t. For t 0 and 01:00 on 1970-01-01 the result is 3600.
int32_t OffsetOfLocalTime(std::time_t t, const std::tm& local) {
  const int64_t as_utc = DaysFromCivil(int64_t{local.tm_year} + 1900, local.tm_mon + 1,
                                       local.tm_mday) * 86400 +
                         int64_t{local.tm_hour} * 3600 + local.tm_min * 60 + local.tm_sec;
  return static_cast<int32_t>(as_utc - static_cast<int64_t>(t));
}

uint32_t EstimatedSizeKB(double need_gb) {
  const double kb = 1000000.0 * need_gb * 0.87;
  if (!(kb > 0)) return 0;  // also not-a-number
  // Converting a double beyond the range of uint32_t is undefined, so large sizes stop at the
  // maximum.
  if (kb >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(kb);
}

// Exactly enough space counts as enough. With 42500000000 bytes free and 50 needed, the text says
// 42.5 GB and 50 GB.
std::optional<std::string> SpaceShortfall(uint64_t free_bytes, double need_gb) {
  if (!(need_gb * 1000000000.0 > static_cast<double>(free_bytes))) return std::nullopt;
  return common::Printf("The drive has %.1f GB free; the game needs about %.0f GB.",
                        static_cast<double>(free_bytes) / 1000000000.0, need_gb);
}

}  // namespace winx
