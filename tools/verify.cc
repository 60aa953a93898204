// quillfen-tool verify: checks a release list and its signature the way the
// launcher does (same size limits, the same gzip reader, manifest::Parse), and
// on request every object the list names. The object check runs on a worker
// pool; everything else runs on the main thread.
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/quote.h"
#include "manifest/manifest.h"
#include "tools/commands.h"
#include "tools/tool_cli.h"
#include "tools/tool_io.h"
#include "tools/tool_keys.h"
#include "tools/tool_progress.h"
#include "tools/tool_release.h"

namespace tool {
namespace {

namespace fs = std::filesystem;
using common::Quote;

const CommandSpec kVerify = {
    "verify",
    "usage: quillfen-tool verify RELEASE_DIR --key KEY [--objects] [--jobs N]\n"
    "       quillfen-tool verify MANIFEST.json SIG --key KEY\n"
    "\n"
    "Checks a release list and its signature exactly as the launcher does and\n"
    "prints a one-line summary. RELEASE_DIR must hold manifest.json.gz and\n"
    "manifest.sig; MANIFEST.json may be plain or gzip-compressed JSON. On a\n"
    "failure the launcher's error text is printed and the exit code is 1.\n"
    "\n"
    "options:\n"
    "  --key KEY    the release key: 64 hexadecimal digits, or a file holding them\n"
    "  --objects    also check that every object exists and matches its entry\n"
    "               (release folder only)\n"
    "  --jobs N     parallel workers for --objects (default: the number of cores)\n",
    {{"key"}, {"objects", false}, {"jobs"}},
    1,
    2,
    {"RELEASE_DIR (or MANIFEST.json SIG)"},
};

// One object the list names, with the entries that use it.
struct Wanted {
  std::string name;  // relative to the release folder
  std::string sha256;
  // Compared with the byte count that hashing returns, and also the amount the progress line
  // advances by.
  int64_t size = 0;
  // Decides both the object's name and whether CheckObject hashes it through the gzip reader.
  bool gzip = false;
  std::string user;  // the first entry naming it, for messages
};

// Checks one object; returns the problem, or "" when it is intact.
std::string CheckObject(const fs::path& release, const Wanted& w) {
  fs::path path = release / w.name;
  std::error_code ec;
  // The link itself is examined, not its target, so a symbolic link under an object's name is
  // reported as not a regular file even if it leads to the right content. The open below is told
  // not to follow links either.
  const fs::file_status st = fs::symlink_status(path, ec);
  // A lookup that fails for another reason, such as a folder that may not be searched, is reported
  // as missing too.
  if (ec || !fs::exists(st)) return "missing";
  if (!fs::is_regular_file(st)) return "not a regular file";
  auto in = common::File::OpenRead(path, {.no_follow = true});
  if (!in) return in.error().text();
  auto d = w.gzip ? GunzipHashRest(*in) : HashRest(*in);
  if (!d) return (w.gzip ? "cannot be decompressed: " : "cannot be read: ") + d.error().text();
  // The size is compared before the hash because a wrong length would change the hash as well, and
  // the two byte counts tell the user more.
  if (d->size != w.size) {
    return "holds " + std::to_string(d->size) + " bytes, the list says " + std::to_string(w.size);
  }
  if (d->sha256 != w.sha256)
    return "its content does not match its name (SHA-256 " + d->sha256 + ")";
  return "";
}

// Works in three steps: collect each distinct object once, check them on the pool with one result
// slot per object, then report on the calling thread.
int CheckObjects(const fs::path& release, const manifest::Manifest& m, int jobs) {
  std::vector<Wanted> wanted;
  std::map<std::string, size_t> index;
  auto add = [&](const std::string& user, const std::string& sha, int64_t size, bool gzip) {
    // Duplicates are found by object name, not by hash alone. Two gzip entries with the same
    // content share one check, while a plain and a gzip entry with that content are two files and
    // both are checked.
    std::string name = ObjectName(sha, gzip);
    if (index.count(name)) return;
    index[name] = wanted.size();
    wanted.push_back(Wanted{name, sha, size, gzip, user});
  };
  for (const manifest::File& f : m.Files) add(Quote(f.Path), f.SHA256, f.Size, f.Gzip);
  // Added after the files, so an object shared with a game file is reported under that file's
  // path.
  if (m.launcher) {
    add("the launcher", m.launcher->SHA256, m.launcher->Size, m.launcher->Gzip);
  }
  int64_t total = 0;
  for (const Wanted& w : wanted) total += w.size;

  // Sized before the workers start and never resized while they run. Each call writes only its own
  // element, so the strings need no lock.
  std::vector<std::string> problems(wanted.size());
  {
    ProgressLine progress("checking", "objects", static_cast<int64_t>(wanted.size()), total);
    // Every object is checked; a problem is a result here, not a reason to stop.
    (void)RunParallel(wanted.size(), jobs, [&](size_t i) {
      problems[i] = CheckObject(release, wanted[i]);
      progress.files.fetch_add(1);
      // Adds the listed size even when the object is missing or short, so the bytes reach the
      // total computed above once every object is done.
      progress.bytes.fetch_add(wanted[i].size);
      return common::Ok();
    });
    progress.Finish();
  }
  size_t bad = 0;
  // Going through the slots in order prints the problems in list order, whichever worker finished
  // first.
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (problems[i].empty()) continue;
    ++bad;
    std::fprintf(stderr, "quillfen-tool: %s (for %s): %s\n", wanted[i].name.c_str(),
                 wanted[i].user.c_str(), problems[i].c_str());
  }
  if (bad > 0) {
    std::fprintf(stderr, "quillfen-tool: %zu of %s %s missing or damaged\n", bad,
                 Count(static_cast<long long>(wanted.size()), "object", "objects").c_str(),
                 bad == 1 ? "is" : "are");
    return kExitFailure;
  }
  if (wanted.size() == 1) {
    std::printf("the 1 object is present and intact\n");
  } else {
    std::printf("all %zu objects are present and intact\n", wanted.size());
  }
  return kExitOk;
}

}  // namespace

// Checks the command line before it reads the key or any release file, so a usage error comes
// first. The objects are looked at only after manifest::Parse has accepted the list, because their
// names come from it.
int Verify(const Args& args) {
  auto parsed = ParseArgs(kVerify, args);
  if (!parsed) return UsageError(kVerify, parsed.error());
  if (parsed->help) return PrintHelp(kVerify);
  const ParsedArgs& p = *parsed;
  std::optional<std::string> key_arg = p.Get("key");
  if (!key_arg) return UsageError(kVerify, "--key KEY is required");
  // The number of positionals alone picks the form: one is a release folder, two are a list file
  // and its signature.
  bool folder = p.positional.size() == 1;
  if (p.Has("objects") && !folder) {
    return UsageError(kVerify, "--objects needs a release folder, not a list file");
  }
  // Checked even without --objects, so a bad --jobs value is a usage error in either form.
  std::optional<int> jobs = ParseJobs(p);
  if (!jobs) return UsageError(kVerify, "--jobs takes a whole number from 1 to 1024");

  auto key = ReadPublicKeyArg(*key_arg);
  if (!key) return KeyError(kVerify, "key", *key_arg, key.error());
  auto files = folder ? ReadReleaseFolder(p.positional[0])
                      : ReadReleaseFiles(p.positional[0], p.positional[1]);
  if (!files) return Failure(files.error());
  auto m = manifest::Parse(files->json, files->sig, *key);
  if (!m) return Failure(m.error());

  int64_t bytes = 0;
  // Counts every entry, shared content included: two 100-byte files with one object add 200 here
  // but 100 to the total in CheckObjects.
  for (const manifest::File& f : m->Files) bytes += f.Size;
  std::printf("version %s: %s, %s\n", Shown(m->Version).c_str(),
              Count(static_cast<long long>(m->Files.size()), "file", "files").c_str(),
              Count(bytes, "byte", "bytes").c_str());
  // Standard output may be buffered when it is not a terminal. Flushing puts the summary out
  // before the object check writes its problems to standard error.
  std::fflush(stdout);
  if (p.Has("objects")) return CheckObjects(p.positional[0], *m, *jobs);
  return kExitOk;
}

}  // namespace tool
