// quillfen-tool update: one headless update (or repair with --repair) of a
// game folder with the launcher's engine, for operators, scripts and tests;
// and quillfen-tool limit-rate, which shows or sets the folder's kept
// download speed limit that a run (the tool's or the launcher's) follows
// while it goes on.
// It prints the launcher's state texts as it goes, a live progress line on
// a terminal (plain lines at most about once a second otherwise), and ends
// with the launcher's final text on standard output and an exit code that
// says how the run ended.
//
// Threads: the main thread runs the update. SIGINT and SIGTERM are blocked
// in every thread and taken by one signal thread, which asks the run to stop
// through its stop token; a second signal ends the process at once. Progress
// callbacks come from the engine's worker and reporter threads and share
// one mutex with the state lines.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/strings.h"
#include "net/proxy.h"
#include "tools/commands.h"
#include "tools/platform.h"
#include "tools/signals.h"
#include "tools/tool_cli.h"
#include "tools/tool_keys.h"
#include "tools/tool_progress.h"
#include "update/progress.h"
#include "update/rate_limit.h"
#include "update/run.h"
#include "update/speed_setting.h"
#include "winx/disk.h"

namespace tool {
namespace {

enum UpdateExit {
  kExitOffline = 3,    // the release list could not be fetched or verified
  kExitCancelled = 4,  // stopped by SIGINT or SIGTERM
  kExitNoSpace = 5,    // not enough free space for the update
};

const CommandSpec kUpdate = {
    "update",
    "usage: quillfen-tool update DIR --files URL --key KEY [--repair] [--dry-run]\n"
    "                            [--limit-rate RATE] [--verbose]\n"
    "\n"
    "Brings the game folder DIR to the release published at URL (the http:// or\n"
    "https:// address of the release folder holding manifest.sig and\n"
    "manifest.json.gz), verified with the release key KEY (64 hexadecimal digits,\n"
    "or a file holding them). --repair hashes every file instead of trusting the\n"
    "state file. --dry-run checks and prints the plan (every file to download\n"
    "with its size, every file to remove, the total) and changes nothing.\n"
    "--limit-rate caps the download speed of all transfers together, in bytes\n"
    "per second with an optional K, M or G (1024, 1024^2, 1024^3): 5M; at least\n"
    "128K. Without it the run takes the folder's kept limit (the launcher's\n"
    "Download speed, .quillfen/settings.json), none when there is none. While\n"
    "the run goes on it follows that setting: when it is set again (quillfen-tool\n"
    "limit-rate DIR RATE|off, or the launcher's menu), the new limit applies to\n"
    "the transfers under way within a second, in place of --limit-rate.\n"
    "The last line on stdout is the launcher's final text; when the\n"
    "run fails, the cause is printed on stderr before it. --verbose is accepted\n"
    "and changes nothing.\n"
    "\n"
    "exit codes: 0 ready, 1 the update failed, 2 bad command line,\n"
    "            3 the update server cannot be reached, 4 cancelled,\n"
    "            5 not enough free space\n",
    {{"files"}, {"key"}, {"repair", false}, {"dry-run", false}, {"limit-rate"}, {"verbose", false}},
    1,
    1,
    {"DIR"}};

const CommandSpec kLimitRate = {
    "limit-rate",
    "usage: quillfen-tool limit-rate DIR [RATE|off]\n"
    "\n"
    "Shows (without RATE) or sets the download speed limit kept for the game\n"
    "folder DIR, the same setting as the launcher's Download speed menu item\n"
    "(.quillfen/settings.json in DIR). RATE is bytes per second with an optional\n"
    "K, M or G (1024, 1024^2, 1024^3), such as 5M, at least 128K; off lifts the\n"
    "limit. A run under way in DIR, of quillfen-tool update or of the launcher,\n"
    "takes the new limit within a second, also when it was started with its own\n"
    "--limit-rate; later runs start with it.\n"
    "\n"
    "exit codes: 0 done, 1 the folder or its setting cannot be used,\n"
    "            2 bad command line\n",
    {},
    1,
    2,
    {"DIR", "RATE"}};

// Why `url` cannot be the address of a release folder, or "" when it can:
// an absolute http or https address with a host, a port from 1 to 65535
// when one is written, and no query, fragment, white space or control
// character (the engine appends the file names to it).
std::string FilesUrlProblem(const std::string& url) {
  for (unsigned char c : url) {
    if (c <= ' ' || c == 0x7f) return "the address has white space or a control character in it";
  }
  net::UrlParts parts;
  if (!net::SplitUrl(url, &parts)) {
    return "not an address (expected http:// or https:// followed by the file server and the "
           "release folder)";
  }
  if (parts.scheme != "http" && parts.scheme != "https") {
    return "the launcher fetches releases over http:// or https:// only, not " + parts.scheme +
           "://";
  }
  const size_t authority = url.find("://") + 3;
  std::string_view rest = std::string_view(url).substr(authority);
  std::string_view hostport = rest.substr(0, rest.find_first_of("/?#"));
  if (hostport.find('@') != std::string_view::npos) {
    hostport.remove_prefix(hostport.rfind('@') + 1);
  }
  if (hostport.empty() || hostport.front() == ':') return "the address names no server";
  const bool written = !hostport.ends_with(']') && hostport.find(':') != std::string_view::npos;
  if (written) {
    const std::string& p = parts.port;
    const bool digits =
        !p.empty() && p.size() <= 5 && p.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoi(p) < 1 || std::stoi(p) > 65535) {
      return "the port must be a number from 1 to 65535";
    }
  }
  if (url.find_first_of("?#") != std::string::npos) {
    return "the release folder's address takes no query or fragment (?, #)";
  }
  return "";
}

std::string Bytes(int64_t n) {
  const double v = static_cast<double>(n);
  if (n >= 1000000000) return common::Printf("%.2f GB", v / 1e9);
  if (n >= 1000000) return common::Printf("%.1f MB", v / 1e6);
  if (n >= 1000) return common::Printf("%.1f kB", v / 1e3);
  return common::Printf("%lld B", static_cast<long long>(n));
}

std::string Duration(double seconds) {
  long long s = static_cast<long long>(seconds + 0.5);
  if (s >= 3600) return common::Printf("%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  return common::Printf("%lld:%02lld", s / 60, s % 60);
}

// The progress line: "download 34%: 12/40 files, 1.2 MB of 2.5 MB,
// 1.2 MB/s, 0:05 left", fitted into `room` columns (the time left and the
// speed go first when room is short).
std::string ProgressText(const update::Progress& p, size_t room) {
  const std::string files = common::Printf("%lld/%lld", static_cast<long long>(p.FilesDone),
                                           static_cast<long long>(p.FilesTotal));
  std::vector<ProgressField> fields;
  fields.push_back({files + " files", files, 2});
  if (p.Phase == "check") {
    return FitProgressLine("check" + Percent(p.FilesDone, p.FilesTotal), fields, room);
  }
  const std::string done = Bytes(p.BytesDone), total = Bytes(p.BytesTotal);
  fields.push_back({done + " of " + total, ShortAmounts(done, total), 3});
  if (p.Speed > 0) fields.push_back({Bytes(static_cast<int64_t>(p.Speed)) + "/s", "", 0});
  if (p.ETASeconds > 0) {
    const std::string left = Duration(p.ETASeconds);
    fields.push_back({left + " left", left, 1});
  }
  const bool by_bytes = p.BytesTotal > 0;
  return FitProgressLine("download" + Percent(by_bytes ? p.BytesDone : p.FilesDone,
                                              by_bytes ? p.BytesTotal : p.FilesTotal),
                         fields, room);
}

// State lines and progress on standard error: a line rewritten in place on
// a terminal, fitted to its width, otherwise plain lines at most about once
// a second.
class Display {
 public:
  Display() : tty_(StderrIsTerminal()) {
    if (tty_) PrepareTerminal();
  }

  void State(std::string_view message) {
    std::lock_guard lock(mu_);
    ClearLocked();
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
  }

  void Progress(const update::Progress& p) {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    const bool final = p.FilesDone == p.FilesTotal && p.Phase == "download";
    if (!tty_ && !final && now - last_ < std::chrono::seconds(1)) return;
    std::string line = ProgressText(p, tty_ ? LiveRoom(TerminalColumns()) : SIZE_MAX);
    if (!tty_ && line == last_line_) return;
    last_ = now;
    last_line_ = line;
    if (tty_) {
      std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
      open_line_ = true;
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::fflush(stderr);
  }

  void Finish() {
    std::lock_guard lock(mu_);
    ClearLocked();
  }

  // For the end of the process by a second signal: clears the line unless
  // a writer holds it for longer than a moment. The display stays locked
  // until the process has ended, so that no progress line the run still
  // reports is drawn after the clearing.
  void Abandon() {
    std::unique_lock lock(mu_, std::defer_lock);
    for (int i = 0; i < 20 && !lock.try_lock(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ClearLocked();
    if (lock.owns_lock()) (void)lock.release();
  }

 private:
  void ClearLocked() {
    if (open_line_) {
      std::fputs("\r\x1b[K", stderr);
      std::fflush(stderr);
      open_line_ = false;
    }
  }

  const bool tty_;
  std::mutex mu_;
  bool open_line_ = false;
  std::chrono::steady_clock::time_point last_{};
  std::string last_line_;
};

// Bytes per second of a --limit-rate value: digits with an optional
// fraction and an optional K, M or G (binary multiples, as curl reads them);
// nullopt when it is not one, is 0, or is below the limiter's floor.
std::optional<int64_t> ParseRate(const std::string& text) {
  std::string digits = text;
  double scale = 1;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'k': case 'K': scale = 1024; break;
      case 'm': case 'M': scale = 1024.0 * 1024; break;
      case 'g': case 'G': scale = 1024.0 * 1024 * 1024; break;
      default: break;
    }
    if (scale != 1) digits.pop_back();
  }
  if (digits.empty() || digits.size() > 15 ||
      digits.find_first_not_of("0123456789.") != std::string::npos ||
      digits.find('.') != digits.rfind('.') || digits.front() == '.' || digits.back() == '.') {
    return std::nullopt;
  }
  const double v = std::stod(digits) * scale;
  if (v < static_cast<double>(update::RateLimiter::kMinRate) || v > 1e15) return std::nullopt;
  return static_cast<int64_t>(v);
}

// A limit as the options write it, with its bytes: "5M (5242880 bytes per
// second)"; "no limit" for 0.
std::string RateText(int64_t rate) {
  if (rate <= 0) return "no limit";
  std::string shown = std::to_string(rate);
  for (auto [unit, scale] : {std::pair{'G', int64_t{1} << 30}, std::pair{'M', int64_t{1} << 20},
                             std::pair{'K', int64_t{1} << 10}}) {
    if (rate % scale == 0) {
      shown = std::to_string(rate / scale) + unit;
      break;
    }
  }
  return shown + " (" + std::to_string(rate) + " bytes per second)";
}

// The kept limit as a run applies it (a value below the floor counts as the
// floor).
int64_t KeptRate(const std::string& dir) {
  const int64_t v = update::LoadSpeedLimit(dir);
  return v > 0 ? std::max(v, update::RateLimiter::kMinRate) : 0;
}

// The plan of a dry run on stdout: one line per file to download (the bytes
// it transfers, then its path), one per file to remove, and the total.
void PrintPlan(const update::Plan& plan) {
  for (const manifest::File& f : plan.Download) {
    const int64_t bytes = f.Gzip && f.Packed >= 0 ? f.Packed : f.Size;
    std::printf("download %12lld  %s\n", static_cast<long long>(bytes), Shown(f.Path).c_str());
  }
  std::vector<std::string> removals = plan.Remove;
  std::sort(removals.begin(), removals.end());
  for (const std::string& path : removals) {
    std::printf("remove   %12s  %s\n", "", Shown(path).c_str());
  }
  std::printf("total: %s, %s to transfer\n", update::PlanSummary(plan).c_str(),
              Count(std::max<int64_t>(0, plan.BytesTotal), "byte", "bytes").c_str());
}

}  // namespace

int Update(const Args& args) {
  auto parsed = ParseArgs(kUpdate, args);
  if (!parsed) return UsageError(kUpdate, parsed.error());
  if (parsed->help) return PrintHelp(kUpdate);
  const ParsedArgs& p = *parsed;
  const std::string dir = p.positional[0];
  std::optional<std::string> files = p.Get("files");
  if (!files || files->empty()) return UsageError(kUpdate, "--files URL is required");
  if (std::string problem = FilesUrlProblem(*files); !problem.empty()) {
    return UsageError(kUpdate, "--files " + Shown(*files) + ": " + problem);
  }
  std::optional<std::string> key_arg = p.Get("key");
  if (!key_arg) return UsageError(kUpdate, "--key KEY is required");
  auto key = ReadPublicKeyArg(*key_arg);
  if (!key) return KeyError(kUpdate, "key", *key_arg, key.error());
  const bool repair = p.Has("repair");
  const bool dry_run = p.Has("dry-run");
  // One limiter for the run, set from --limit-rate or the kept setting and
  // following the setting's changes (below).
  std::optional<int64_t> own_rate;
  if (std::optional<std::string> v = p.Get("limit-rate")) {
    own_rate = ParseRate(*v);
    if (!own_rate) {
      return UsageError(kUpdate, "--limit-rate " + Shown(*v) +
                                     ": give bytes per second with an optional K, M or G, such "
                                     "as 5M, at least 128K");
    }
  }
  auto limiter = std::make_shared<update::RateLimiter>();

  std::error_code ec;
  std::string problem;
  if (std::filesystem::exists(dir, ec) && !std::filesystem::is_directory(dir, ec)) {
    problem = std::filesystem::is_regular_file(dir, ec) ? "it is a file" : "it is not a folder";
  } else if (dry_run) {
    // A dry run creates nothing; a missing folder plans every file.
  } else if (std::filesystem::create_directories(dir, ec); ec) {
    problem = ec.message();
  } else if (std::string why = FolderNotWritable(dir); !why.empty()) {
    problem = "it cannot be written to (" + why + ")";
  }
  if (!problem.empty()) {
    std::fprintf(stderr, "quillfen-tool: cannot use %s as the game folder: %s\n", dir.c_str(),
                 problem.c_str());
    return kExitFailure;
  }

  Display display;
  update::RunOptions options;
  options.dir = dir;
  options.files = *files;
  options.public_key = *key;
  options.full = repair;
  options.dry_run = dry_run;
  options.limiter = limiter;
  // The launcher's own free-space lookup (the folder exists by now).
  options.free_space = [](const std::filesystem::path& folder) {
    return winx::FreeSpace(folder.string());
  };
  update::RunCallbacks callbacks;
  bool final_state = false;
  callbacks.state = [&](std::string_view state, std::string_view message) {
    // The final message goes to standard output below.
    final_state = state == "ready" || state == "offline" || state == "error";
    if (!final_state) display.State(message);
  };
  callbacks.progress = [&](const update::Progress& p) {
    // The plan's cost, once, before the downloads start.
    if (!p.Detail.empty()) display.State(p.Detail);
    display.Progress(p);
  };

  std::stop_source stop;
  update::RunResult result;
  {
    SignalWatcher signals([&stop](int) { stop.request_stop(); },
                          [&display](int) { display.Abandon(); });
    update::SpeedSettingWatcher speed_setting(dir, limiter, own_rate);
    // No hooks: the tool neither tests for the game nor replaces a launcher.
    result = update::Run(stop.get_token(), options, update::RunHooks{}, callbacks);
  }
  display.Finish();
  // The run's release list and state stay in memory until the process ends,
  // which is next: freeing many thousand entries one by one would only make
  // the player wait. The pointer lives in a static, so the memory is still
  // reachable at the end and no leak checker counts it.
  static auto* const kept = new std::shared_ptr<update::RunMemory>();
  *kept = std::move(result.memory);
  // The cause behind the launcher's short text, as the launcher keeps it
  // for its log. A stop asked for by a signal needs none.
  if (!result.error.text().empty() && !result.error.is_cancelled()) {
    std::fprintf(stderr, "quillfen-tool: %s\n", result.error.text().c_str());
  }
  if (result.outcome == update::RunOutcome::kPlanned) PrintPlan(result.plan);
  std::fprintf(stdout, "%s\n", result.message.c_str());
  std::fflush(stdout);

  switch (result.outcome) {
    case update::RunOutcome::kReady:
    case update::RunOutcome::kReplaced:
    case update::RunOutcome::kPlanned:
      return kExitOk;
    case update::RunOutcome::kOffline:
      return kExitOffline;
    case update::RunOutcome::kStopped:
    case update::RunOutcome::kCheckStopped:
    case update::RunOutcome::kPaused:
      return kExitCancelled;
    case update::RunOutcome::kNoSpace:
      return kExitNoSpace;
    case update::RunOutcome::kGameRunning:
    case update::RunOutcome::kSelfFailed:
    case update::RunOutcome::kFailed:
    case update::RunOutcome::kBusy:
      return kExitFailure;
  }
  return kExitFailure;
}

int LimitRate(const Args& args) {
  auto parsed = ParseArgs(kLimitRate, args);
  if (!parsed) return UsageError(kLimitRate, parsed.error());
  if (parsed->help) return PrintHelp(kLimitRate);
  const std::string dir = parsed->positional[0];
  std::optional<int64_t> rate;
  if (parsed->positional.size() > 1) {
    const std::string& v = parsed->positional[1];
    rate = v == "off" ? std::optional<int64_t>(0) : ParseRate(v);
    if (!rate) {
      return UsageError(kLimitRate, "RATE " + Shown(v) +
                                        ": give bytes per second with an optional K, M or G, "
                                        "such as 5M, at least 128K, or off");
    }
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    std::fprintf(stderr, "quillfen-tool: cannot use %s as the game folder: %s\n", dir.c_str(),
                 std::filesystem::exists(dir, ec) ? "it is not a folder" : "there is no such folder");
    return kExitFailure;
  }
  if (rate) {
    if (common::Status st = update::SaveSpeedLimit(dir, *rate); !st) {
      std::fprintf(stderr, "quillfen-tool: the speed limit was not kept: %s\n",
                   st.error().text().c_str());
      return kExitFailure;
    }
  }
  std::printf("%s: download speed limit %s\n", Shown(dir).c_str(),
              RateText(KeptRate(dir)).c_str());
  return kExitOk;
}

}  // namespace tool
