// quillfen-tool update: one headless update (or repair with --repair) of a
// game folder with the launcher's engine, for operators, scripts and tests.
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
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "common/strings.h"
#include "tools/commands.h"
#include "tools/tool_cli.h"
#include "tools/tool_keys.h"
#include "tools/signals.h"
#include "update/progress.h"
#include "update/run.h"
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
    "usage: quillfen-tool update DIR --files URL --key KEY [--repair] [--verbose]\n"
    "\n"
    "Brings the game folder DIR to the release published at URL (the release\n"
    "folder holding manifest.sig and manifest.json.gz), verified with the release\n"
    "key KEY (64 hexadecimal digits, or a file holding them). --repair hashes\n"
    "every file instead of trusting the state file. --verbose also prints the\n"
    "detailed error behind the final message.\n"
    "\n"
    "exit codes: 0 ready, 1 the update failed, 2 bad command line,\n"
    "            3 the update server cannot be reached, 4 cancelled,\n"
    "            5 not enough free space\n",
    {{"files"}, {"key"}, {"repair", false}, {"verbose", false}},
    1,
    1,
    {"DIR"}};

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

std::string ProgressLine(const update::Progress& p) {
  if (p.Phase == "check") {
    return common::Printf("check: %lld/%lld files", static_cast<long long>(p.FilesDone),
                          static_cast<long long>(p.FilesTotal));
  }
  std::string line = common::Printf("download: %lld/%lld files, %s of %s",
                                    static_cast<long long>(p.FilesDone),
                                    static_cast<long long>(p.FilesTotal),
                                    Bytes(p.BytesDone).c_str(), Bytes(p.BytesTotal).c_str());
  if (p.Speed > 0) line += ", " + Bytes(static_cast<int64_t>(p.Speed)) + "/s";
  if (p.ETASeconds > 0) line += ", " + Duration(p.ETASeconds) + " left";
  return line;
}

// State lines and progress on standard error: a line rewritten in place on
// a terminal, otherwise plain lines at most about once a second.
class Display {
 public:
  Display() : tty_(::isatty(STDERR_FILENO) == 1) {}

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
    std::string line = ProgressLine(p);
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

 private:
  void ClearLocked() {
    if (open_line_) {
      std::fputs("\r\x1b[K", stderr);
      open_line_ = false;
    }
  }

  const bool tty_;
  std::mutex mu_;
  bool open_line_ = false;
  std::chrono::steady_clock::time_point last_{};
  std::string last_line_;
};

}  // namespace

int Update(const Args& args) {
  auto parsed = ParseArgs(kUpdate, args);
  if (!parsed) return UsageError(kUpdate, parsed.error());
  if (parsed->help) return PrintHelp(kUpdate);
  const ParsedArgs& p = *parsed;
  const std::string dir = p.positional[0];
  std::optional<std::string> files = p.Get("files");
  if (!files || files->empty()) return UsageError(kUpdate, "--files URL is required");
  std::optional<std::string> key_arg = p.Get("key");
  if (!key_arg) return UsageError(kUpdate, "--key KEY is required");
  auto key = ReadPublicKeyArg(*key_arg);
  if (!key) return UsageError(kUpdate, key.error().text());
  const bool repair = p.Has("repair");
  const bool verbose = p.Has("verbose");

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir)) {
    std::fprintf(stderr, "quillfen-tool update: %s is not a folder that can be used\n",
                 dir.c_str());
    return kExitFailure;
  }

  Display display;
  update::RunOptions options;
  options.dir = dir;
  options.files = *files;
  options.public_key = *key;
  options.full = repair;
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
  callbacks.progress = [&](const update::Progress& p) { display.Progress(p); };

  std::stop_source stop;
  update::RunResult result;
  {
    SignalWatcher signals([&stop] { stop.request_stop(); });
    // No hooks: the tool neither tests for the game nor replaces a launcher.
    result = update::Run(stop.get_token(), options, update::RunHooks{}, callbacks);
  }
  display.Finish();
  if (verbose && !result.error.text().empty()) {
    std::fprintf(stderr, "detail: %s\n", result.error.text().c_str());
  }
  std::fprintf(stdout, "%s\n", result.message.c_str());
  std::fflush(stdout);

  switch (result.outcome) {
    case update::RunOutcome::kReady:
    case update::RunOutcome::kReplaced:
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
      return kExitFailure;
  }
  return kExitFailure;
}

}  // namespace tool
