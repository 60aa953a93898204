// quillfen-tool publish: makes a signed release of a game folder.
//
// The run has four steps, all on the main thread except where a worker pool
// is named:
//   1. walk the game folder (sorted, deterministic) and refuse everything the
//      launcher could not install: unsafe names, names that differ only in
//      letter case, symbolic links and special files;
//   2. hash every file (worker pool);
//   3. store one object per distinct content under objects/xx/ (worker
//      pool): an object already present is reused after a cheap check,
//      otherwise the file is compressed into a temporary file and kept as
//      ".gz" when that is smaller, else stored raw; every object reaches its
//      name by a rename of a complete, flushed file;
//   4. build, sign and check the release list exactly as the launcher will,
//      then write "manifest.json.gz" and after it "manifest.sig", each
//      atomically.
// Objects are written before the list that names them, and the signature
// last, so a launcher never sees a list whose objects are not there yet; the
// summary ends with that upload order and the cache rules for serving the
// folder from another host.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/limits.h"
#include "common/quote.h"
#include "common/strings.h"
#include "common/utf8.h"
#include "crypto/crypto.h"
#include "manifest/decode.h"
#include "manifest/manifest.h"
#include "tools/platform.h"
#include "tools/commands.h"
#include "tools/tool_cli.h"
#include "tools/tool_io.h"
#include "tools/tool_keys.h"
#include "tools/tool_progress.h"
#include "tools/tool_release.h"

namespace tool {
namespace {

namespace fs = std::filesystem;
using common::Fail;
using common::Quote;

const CommandSpec kPublish = {
    "publish",
    "usage: quillfen-tool publish GAME_DIR RELEASE_DIR --key KEYFILE --version V [options]\n"
    "\n"
    "Makes a signed release of GAME_DIR in RELEASE_DIR: content-addressed objects\n"
    "under RELEASE_DIR/objects/, the release list manifest.json.gz and its\n"
    "signature manifest.sig. Objects already in RELEASE_DIR are reused, so the\n"
    "next release writes only what changed. Serve RELEASE_DIR as the launcher's\n"
    "file folder.\n"
    "\n"
    "options:\n"
    "  --key KEYFILE           private key (keygen's file, or an openssl Ed25519 PEM)\n"
    "  --version V             the release's version text (required)\n"
    "  --launcher EXE          publish EXE as the launcher of this release\n"
    "  --launcher-version V    version of the launcher entry (default: --version)\n"
    "  --notes TEXT            release notes\n"
    "  --game NAME             game name in the list (default Tarnwick)\n"
    "  --keep PATH             install PATH only when missing, then leave it as the\n"
    "                          player has it (repeatable; a file of GAME_DIR)\n"
    "  --serial N              the list's serial number (default: one above the\n"
    "                          release folder's current one; launchers refuse a\n"
    "                          list older than one they have accepted)\n"
    "  --expires DURATION      launchers refuse the list after this time: a number\n"
    "                          and a unit, s m h d or w (default 30d; publish again\n"
    "                          before then), or \"never\"\n"
    "  --jobs N                parallel workers (default: the number of cores)\n",
    {{"key"},
     {"serial"},
     {"expires"},
     {"version"},
     {"launcher"},
     {"launcher-version"},
     {"notes"},
     {"game"},
     {"keep", true, true},
     {"jobs"}},
    2,
    2,
    {"GAME_DIR", "RELEASE_DIR"},
};

// One file of the release (or the launcher) on its way to an entry.
struct Item {
  std::string path;  // release path ('/'-separated); empty for the launcher
  fs::path source;
  int64_t size = 0;
  std::string sha256;
  size_t object = 0;  // index into the distinct objects
};

struct Walk {
  std::vector<std::string> dirs;
  std::vector<Item> files;
  std::vector<std::string> problems;
};

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t len = common::DecodeRune(s, i).second;
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Why SafePath refuses a path that a folder walk produced, for the message.
std::string UnsafeReason(std::string_view path) {
  if (path.find('\\') != std::string_view::npos) return "names may not contain a backslash";
  if (path.find(':') != std::string_view::npos) return "names may not contain a colon";
  if (path.find('\0') != std::string_view::npos) return "names may not contain a NUL byte";
  return "names may not end in a dot or a space, or be \".\" or \"..\"";
}

// Checks one release path; a problem is added when the launcher would refuse it.
bool CheckPath(const std::string& path, Walk& w) {
  if (!ValidUtf8(path)) {
    w.problems.push_back("cannot publish " + Quote(path) + ": the name is not valid UTF-8");
    return false;
  }
  if (!manifest::SafePath(path)) {
    w.problems.push_back("cannot publish " + Quote(path) + ": the launcher refuses this path (" +
                         UnsafeReason(path) + ")");
    return false;
  }
  return true;
}

void WalkFolder(const fs::path& dir, const std::string& rel, Walk& w) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    w.problems.push_back("cannot read the folder " + dir.string() + ": " + ec.message());
    return;
  }
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  if (ec) {
    w.problems.push_back("cannot read the folder " + dir.string() + ": " + ec.message());
    return;
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const fs::directory_entry& e : entries) {
    std::string name = e.path().filename().string();
    std::string path = rel.empty() ? name : rel + "/" + name;
    std::error_code stat_ec;
    const fs::file_status st = e.symlink_status(stat_ec);
    if (stat_ec) {
      w.problems.push_back(common::PathError("stat", e.path(), stat_ec).text());
      continue;
    }
    if (rel.empty() && common::Lower(name) == ".quillfen") {
      // Publishing an installed copy would ship one player's state and
      // settings and make every launcher overwrite its own with them.
      w.problems.push_back("cannot publish " + Quote(path) +
                           ": it is the launcher's data folder of an installed copy; publish "
                           "the game's own files");
      continue;
    }
    if (fs::is_symlink(st)) {
      w.problems.push_back("cannot publish " + Quote(path) +
                           ": it is a symbolic link; replace it with the file or folder it "
                           "points to");
      continue;
    }
    if (fs::is_directory(st)) {
      if (CheckPath(path, w)) w.dirs.push_back(path);
      WalkFolder(e.path(), path, w);
      continue;
    }
    if (!fs::is_regular_file(st)) {
      w.problems.push_back("cannot publish " + Quote(path) +
                           ": it is not a regular file or folder");
      continue;
    }
    if (!CheckPath(path, w)) continue;
    const auto size = e.file_size(stat_ec);
    if (stat_ec) {
      w.problems.push_back(common::PathError("stat", e.path(), stat_ec).text());
      continue;
    }
    Item item;
    item.path = path;
    item.source = e.path();
    item.size = static_cast<int64_t>(size);
    w.files.push_back(std::move(item));
  }
}

// Sorts the walk into release order and refuses paths that differ only in
// letter case: Windows would make them one file.
void Finish(Walk& w) {
  std::sort(w.dirs.begin(), w.dirs.end());
  std::sort(w.files.begin(), w.files.end(),
            [](const Item& a, const Item& b) { return a.path < b.path; });
  std::vector<std::string> all = w.dirs;
  for (const Item& f : w.files) all.push_back(f.path);
  std::sort(all.begin(), all.end());
  std::map<std::string, std::string> seen;
  for (const std::string& p : all) {
    auto [it, fresh] = seen.emplace(common::Lower(p), p);
    if (!fresh) {
      w.problems.push_back("cannot publish " + Quote(it->second) + " and " + Quote(p) +
                           ": the paths differ only in letter case, which Windows cannot "
                           "tell apart");
    }
  }
}

common::Status HashItem(Item& item, ProgressLine& progress) {
  auto in = common::File::OpenRead(item.source, {.no_follow = true});
  if (!in) return Fail(in.error());
  auto d = HashRest(*in, &progress.bytes);
  if (!d) return Fail(d.error());
  if (d->size != item.size) {
    return Fail(item.source.string() + " changed while it was being published; publish again");
  }
  item.sha256 = d->sha256;
  progress.files.fetch_add(1);
  return common::Ok();
}

// One distinct content of the release and how it ended up stored.
struct Object {
  std::string sha256;
  int64_t size = 0;
  fs::path source;
  bool gzip = false;
  int64_t packed = 0;    // size of the stored object
  bool written = false;  // false: an object already present was reused
};

// An object already present under either name is reused when it looks
// complete: a raw object must have the content's size; a gzip object must
// start with the gzip magic and end with the content's size (mod 2^32) in
// its trailer. This catches a truncated or foreign file without reading it;
// `verify --objects` checks every byte.
std::optional<std::pair<bool, int64_t>> FindObject(const fs::path& release, const Object& o) {
  // The size of a regular file that is not a symbolic link, or -1.
  auto regular_size = [](const fs::path& p) -> int64_t {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(p, ec))) return -1;
    const auto size = fs::file_size(p, ec);
    return ec ? -1 : static_cast<int64_t>(size);
  };
  fs::path gz = release / ObjectName(o.sha256, true);
  if (const int64_t size = regular_size(gz); size >= 20) {
    if (auto in = common::File::OpenRead(gz, {.no_follow = true})) {
      unsigned char head[3], tail[4];
      auto h = in->ReadAt(0, head, 3);
      auto t = in->ReadAt(size - 4, tail, 4);
      if (h && *h == 3 && t && *t == 4 && head[0] == 0x1f && head[1] == 0x8b && head[2] == 8) {
        uint32_t isize =
            tail[0] | (tail[1] << 8) | (tail[2] << 16) | (static_cast<uint32_t>(tail[3]) << 24);
        if (isize == static_cast<uint32_t>(o.size)) return std::make_pair(true, size);
      }
    }
  }
  if (regular_size(release / ObjectName(o.sha256, false)) == o.size) {
    return std::make_pair(false, int64_t{0});
  }
  return std::nullopt;
}

// Data that has not shrunk by half a percent after this many bytes is
// taken for already compressed (media, archives) and stored raw: deflating
// it to the end would cost far more time than the few bytes it could save.
constexpr int64_t kGiveUpAfter = 32 << 20;

common::Status StoreObject(const fs::path& release, Object& o, ProgressLine& progress) {
  if (auto found = FindObject(release, o)) {
    o.gzip = found->first;
    o.packed = found->second;
    progress.bytes.fetch_add(o.size);
    progress.files.fetch_add(1);
    return common::Ok();
  }
  fs::path raw = release / ObjectName(o.sha256, false);
  fs::path dir = raw.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail("cannot create the folder " + dir.string() + ": " + ec.message());

  auto in = common::File::OpenRead(o.source, {.no_follow = true});
  if (!in) return Fail(in.error());
  auto tmp = common::TempFile::Create(dir, ".tmp-", "");
  if (!tmp) return Fail(tmp.error());
  common::File& out = tmp->file();
  auto changed = [&] {
    return Fail(o.source.string() + " changed while it was being published; publish again");
  };

  auto gz = GzipRest(*in, out, &progress.bytes, kGiveUpAfter);
  if (!gz) return Fail(gz.error());
  if (!gz->abandoned && (gz->input.size != o.size || gz->input.sha256 != o.sha256)) {
    return changed();
  }
  fs::path dest;
  if (!gz->abandoned && gz->output_size < o.size) {
    o.gzip = true;
    o.packed = gz->output_size;
    dest = release / ObjectName(o.sha256, true);
  } else {
    // Compression does not pay: store the content as it is.
    if (auto st = out.Truncate(); !st) return st;
    if (auto st = out.Rewind(); !st) return st;
    if (auto st = in->Rewind(); !st) return st;
    progress.bytes.fetch_sub(gz->input.size);  // counted again by the copy
    auto d = CopyHashRest(*in, out, &progress.bytes);
    if (!d) return Fail(d.error());
    if (d->size != o.size || d->sha256 != o.sha256) return changed();
    o.gzip = false;
    o.packed = 0;
    dest = raw;
  }
  // The rename must never expose a name whose data is not on disk yet.
  if (auto st = tmp->Close(common::Sync::kToDisk); !st) return st;
  if (auto st = tmp->Commit(dest); !st) return st;
  o.written = true;
  progress.files.fetch_add(1);
  return common::Ok();
}

// Removes the ".tmp-*" files that an interrupted publish left behind in the
// release folder and its object folders. Runs under the folder's lock, so
// none of them belongs to a publish still at work.
void SweepTemporaries(const fs::path& release) {
  std::error_code ec;
  auto sweep = [](const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (common::StartsWith(it->path().filename().string(), ".tmp-")) {
        (void)common::RemoveFile(it->path());
      }
    }
  };
  sweep(release);
  for (fs::directory_iterator it(release / "objects", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code ignored;
    if (it->is_directory(ignored) && it->path().filename().string().size() == 2) {
      sweep(it->path());
    }
  }
}

std::string NowRfc3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm = UtcTime(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// True when `inner` is `outer` or lies inside it.
// Seconds of a duration such as "30d", "12h", "90m", "45s" or "2w"; nullopt
// when it is not one (or is 0, or beyond a hundred years).
std::optional<int64_t> ParseDuration(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  const char unit = text.back();
  int64_t scale = 0;
  switch (unit) {
    case 's': scale = 1; break;
    case 'm': scale = 60; break;
    case 'h': scale = 3600; break;
    case 'd': scale = 86400; break;
    case 'w': scale = 7 * 86400; break;
    default: return std::nullopt;
  }
  std::string_view digits = text.substr(0, text.size() - 1);
  if (digits.size() > 12 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const int64_t n = std::stoll(std::string(digits));
  const int64_t seconds = n * scale;
  if (n == 0 || seconds > 100LL * 366 * 86400) return std::nullopt;
  return seconds;
}

// The serial number of the list the release folder holds now: 0 when it
// holds none; an error when it holds one that cannot be read. The list is
// the publisher's own, so it is decoded without its signature: a folder
// published with an earlier key still counts up from its serial.
common::Result<int64_t> CurrentSerial(const fs::path& release_dir) {
  std::error_code ec;
  if (!fs::exists(release_dir / kListName, ec) && !fs::exists(release_dir / kSigName, ec)) {
    return int64_t{0};
  }
  auto files = ReadReleaseFolder(release_dir);
  if (!files) return Fail(files.error());
  auto m = manifest::internal::Decode(files->json);
  if (!m) return Fail(common::Error::Wrap("the release list cannot be read", m.error()));
  if (m->Serial < 0) return Fail(common::Error("the release list has a negative serial number"));
  return m->Serial;
}

bool Inside(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  fs::path a = fs::weakly_canonical(inner, ec);
  if (ec) return false;
  fs::path b = fs::weakly_canonical(outer, ec);
  if (ec) return false;
  auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return ib == b.end() || (std::next(ib) == b.end() && ib->empty());
}

}  // namespace

int Publish(const Args& args) {
  auto parsed = ParseArgs(kPublish, args);
  if (!parsed) return UsageError(kPublish, parsed.error());
  if (parsed->help) return PrintHelp(kPublish);
  const ParsedArgs& p = *parsed;
  fs::path game_dir = p.positional[0];
  fs::path release_dir = p.positional[1];
  std::optional<std::string> key_file = p.Get("key");
  if (!key_file) return UsageError(kPublish, "--key KEYFILE is required");
  std::optional<std::string> version = p.Get("version");
  if (!version) return UsageError(kPublish, "--version V is required");
  if (version->empty()) return UsageError(kPublish, "--version may not be empty");
  std::string game = p.Get("game").value_or("Tarnwick");
  if (!manifest::SafePath(game)) {
    return UsageError(kPublish, "--game " + Quote(game) +
                                    " is not a name the launcher accepts (a plain relative "
                                    "path, names not ending in a dot or a space)");
  }
  if (p.Has("launcher-version") && !p.Has("launcher")) {
    return UsageError(kPublish, "--launcher-version needs --launcher");
  }
  std::optional<int> jobs = ParseJobs(p);
  if (!jobs) return UsageError(kPublish, "--jobs takes a whole number from 1 to 1024");
  std::optional<int64_t> serial_arg;
  if (std::optional<std::string> v = p.Get("serial")) {
    if (v->empty() || v->size() > 18 || v->find_first_not_of("0123456789") != std::string::npos ||
        std::stoll(*v) < 1) {
      return UsageError(kPublish, "--serial takes a whole number from 1 up");
    }
    serial_arg = std::stoll(*v);
  }
  std::optional<int64_t> expires_in = 30LL * 86400;
  if (std::optional<std::string> v = p.Get("expires")) {
    if (*v == "never") {
      expires_in.reset();
    } else if (!(expires_in = ParseDuration(*v))) {
      return UsageError(kPublish, "--expires " + Shown(*v) +
                                      ": give a number and a unit (s, m, h, d or w), such as "
                                      "30d, or \"never\"");
    }
  }

  std::error_code ec;
  if (!fs::is_directory(game_dir, ec)) {
    return Failure(
        common::Error("the game folder " + game_dir.string() +
                      (fs::exists(game_dir, ec) ? " is not a folder" : " does not exist")));
  }
  if (Inside(release_dir, game_dir)) {
    return Failure(common::Error("the release folder " + release_dir.string() +
                                 " lies inside the game folder " + game_dir.string() +
                                 "; choose a folder outside it"));
  }

  // Read the key before any long work, so a wrong key fails at once.
  auto seed = ReadPrivateKeyFile(*key_file);
  if (!seed) return KeyError(kPublish, "key", *key_file, seed.error());
  struct SeedWipe {
    std::string& s;
    ~SeedWipe() { Wipe(s); }
  } seed_wipe{*seed};
  auto public_key = crypto::Ed25519PublicKey(*seed);
  if (!public_key) return Failure(public_key.error());

  // 1. Walk.
  Walk walk;
  WalkFolder(game_dir, "", walk);
  Finish(walk);
  std::set<std::string> keep;
  for (const std::string& k : p.All("keep")) {
    bool is_file = std::any_of(walk.files.begin(), walk.files.end(),
                               [&](const Item& f) { return f.path == k; });
    bool is_dir = std::find(walk.dirs.begin(), walk.dirs.end(), k) != walk.dirs.end();
    if (is_dir) {
      walk.problems.push_back("--keep " + Quote(k) + ": it is a folder; only files can be kept");
    } else if (!is_file) {
      walk.problems.push_back("--keep " + Quote(k) +
                              ": there is no such file in the game folder (give the path "
                              "relative to it, with '/' between names)");
    }
    keep.insert(k);
  }
  std::optional<Item> launcher;
  if (std::optional<std::string> exe = p.Get("launcher")) {
    std::error_code exe_ec;
    const fs::file_status st = fs::status(*exe, exe_ec);
    uintmax_t size = 0;
    if (!exe_ec && fs::is_regular_file(st)) size = fs::file_size(*exe, exe_ec);
    if (exe_ec) {
      walk.problems.push_back(common::PathError("--launcher", *exe, exe_ec).text());
    } else if (!fs::is_regular_file(st)) {
      walk.problems.push_back("--launcher " + *exe + ": not a regular file");
    } else {
      launcher.emplace();
      launcher->source = *exe;
      launcher->size = static_cast<int64_t>(size);
    }
  }
  if (!walk.problems.empty()) {
    for (const std::string& line : walk.problems) {
      std::fprintf(stderr, "quillfen-tool: %s\n", line.c_str());
    }
    std::fprintf(stderr, "quillfen-tool: nothing was published\n");
    return kExitFailure;
  }

  // 2. Hash every file (the launcher last).
  std::vector<Item*> items;
  int64_t total_bytes = 0;
  for (Item& f : walk.files) {
    items.push_back(&f);
    total_bytes += f.size;
  }
  int64_t hash_bytes = total_bytes;
  if (launcher) {
    items.push_back(&*launcher);
    hash_bytes += launcher->size;
  }
  {
    ProgressLine progress("hashing", "files", static_cast<int64_t>(items.size()), hash_bytes);
    common::Status st =
        RunParallel(items.size(), *jobs, [&](size_t i) { return HashItem(*items[i], progress); });
    progress.Finish();
    if (!st) return Failure(st.error());
  }

  // 3. Store one object per distinct content.
  std::vector<Object> objects;
  std::map<std::string, size_t> by_sha;
  int64_t object_bytes = 0;
  for (Item* item : items) {
    auto [it, fresh] = by_sha.emplace(item->sha256, objects.size());
    if (fresh) {
      Object o;
      o.sha256 = item->sha256;
      o.size = item->size;
      o.source = item->source;
      objects.push_back(std::move(o));
      object_bytes += item->size;
    }
    item->object = it->second;
  }
  if (!fs::is_directory(release_dir, ec)) {
    fs::create_directories(release_dir, ec);
    if (ec) {
      return Failure(common::Error("cannot create the release folder " + release_dir.string() +
                                   ": " + ec.message()));
    }
  }
  // One publish at a time per release folder: two would interleave their
  // lists and signatures. Nothing extra appears in what the file server
  // serves for it.
  auto lock = LockFolder(release_dir);
  if (!lock) return Failure(lock.error());
  if (*lock == nullptr) {
    return Failure(common::Error("another publish is writing to " + release_dir.string() +
                                 "; wait until it has finished"));
  }
  SweepTemporaries(release_dir);
  // The serial is decided under the lock, from the list being replaced.
  int64_t serial = 0;
  {
    auto current = CurrentSerial(release_dir);
    if (!current && !serial_arg) {
      return Failure(common::Error::Wrap(
          "the release folder's current list cannot be read, so its serial number is unknown; "
          "give --serial N above the serial of the last release published there",
          current.error()));
    }
    if (current && serial_arg && *serial_arg < *current) {
      return Failure(common::Error(common::Printf(
          "--serial %lld is below the release folder's current serial %lld: launchers that "
          "have accepted it would refuse this release",
          static_cast<long long>(*serial_arg), static_cast<long long>(*current))));
    }
    serial = serial_arg ? *serial_arg : *current + 1;
  }
  {
    ProgressLine progress("storing", "objects", static_cast<int64_t>(objects.size()), object_bytes);
    common::Status st = RunParallel(objects.size(), *jobs, [&](size_t i) {
      return StoreObject(release_dir, objects[i], progress);
    });
    progress.Finish();
    if (!st) return Failure(st.error());
  }

  // 4. The release list.
  manifest::Manifest m;
  m.Format = 1;
  m.Version = *version;
  m.Created = NowRfc3339();
  m.Notes = p.Get("notes").value_or("");
  m.Game = game;
  m.Serial = serial;
  if (expires_in) {
    m.Expires = manifest::FormatExpires(static_cast<int64_t>(std::time(nullptr)) + *expires_in);
  }
  m.Dirs = walk.dirs;
  if (launcher) {
    const Object& o = objects[launcher->object];
    manifest::Launcher l;
    l.Version = p.Get("launcher-version").value_or(*version);
    l.Size = launcher->size;
    l.SHA256 = launcher->sha256;
    l.Gzip = o.gzip;
    l.Packed = o.gzip ? o.packed : 0;
    m.launcher = l;
  }
  int64_t download_bytes = 0;
  for (const Item& f : walk.files) {
    const Object& o = objects[f.object];
    manifest::File e;
    e.Path = f.path;
    e.Size = f.size;
    e.SHA256 = f.sha256;
    e.Gzip = o.gzip;
    e.Packed = o.gzip ? o.packed : 0;
    e.Mode = keep.count(f.path) ? "keep" : "";
    download_bytes += o.gzip ? o.packed : f.size;
    m.Files.push_back(std::move(e));
  }
  std::string json = manifest::Encode(m);
  if (static_cast<int64_t>(json.size()) > common::kReleaseListJsonBytes) {
    return Failure(common::Error(
        common::Printf("the release list would be %zu bytes; the launcher reads at most %lld",
                       json.size(), static_cast<long long>(common::kReleaseListJsonBytes))));
  }
  auto sig = crypto::Ed25519Sign(*seed, json);
  if (!sig) return Failure(sig.error());
  std::string sig_file = common::HexEncode(*sig) + "\n";
  // The launcher's own check, over exactly the bytes about to be published.
  if (auto check = manifest::Parse(json, sig_file, *public_key); !check) {
    return Failure(common::Error::Wrap(
        "the release list does not pass the launcher's checks; nothing was published",
        check.error()));
  }
  auto gz = GzipBytes(json);
  if (!gz) return Failure(gz.error());
  if (static_cast<int64_t>(gz->size()) > common::kReleaseListGzipBytes) {
    return Failure(common::Error(common::Printf(
        "the compressed release list would be %zu bytes; the launcher reads at most %lld",
        gz->size(), static_cast<long long>(common::kReleaseListGzipBytes))));
  }
  if (auto st = common::WriteFileAtomic(release_dir / kListName, *gz, common::Sync::kToDisk); !st) {
    return Failure(st.error());
  }
  if (auto st = common::WriteFileAtomic(release_dir / kSigName, sig_file, common::Sync::kToDisk);
      !st) {
    return Failure(st.error());
  }

  size_t written = 0;
  int64_t written_bytes = 0;
  for (const Object& o : objects) {
    if (!o.written) continue;
    ++written;
    written_bytes += o.gzip ? o.packed : o.size;
  }
  std::printf("published %s version %s in %s\n", Quote(game).c_str(), Shown(*version).c_str(),
              release_dir.string().c_str());
  auto count = [](auto n, const char* one, const char* many) {
    return Count(static_cast<long long>(n), one, many);
  };
  std::printf("  %s, %s, %s\n", count(m.Files.size(), "file", "files").c_str(),
              count(total_bytes, "byte", "bytes").c_str(),
              count(m.Dirs.size(), "folder", "folders").c_str());
  if (launcher) {
    std::printf("  launcher %s: %s\n", Shown(m.launcher->Version).c_str(),
                count(launcher->size, "byte", "bytes").c_str());
  }
  std::printf("  objects: %zu written (%s), %zu reused\n", written,
              count(written_bytes, "byte", "bytes").c_str(), objects.size() - written);
  std::printf("  download size: %s (compressed objects counted as stored)\n",
              count(download_bytes, "byte", "bytes").c_str());
  std::printf("  serial %lld, %s\n", static_cast<long long>(m.Serial),
              m.Expires.empty() ? "never expires"
                                : ("expires " + m.Expires + " (publish again before then)").c_str());
  std::printf("  release list: %s, %zu compressed; signed with release key %s\n",
              count(json.size(), "byte", "bytes").c_str(), gz->size(),
              common::HexEncode(*public_key).c_str());
  // Copying the folder to another host must keep the order publish used, and
  // caches must never keep the list or signature (docs/publishing.md).
  std::printf(
      "to serve it from another host, upload objects/ first, then %s, then %s last;\n"
      "cache rules:\n"
      "  objects/*          Cache-Control: public, max-age=31536000, immutable\n"
      "  %-18s Cache-Control: no-cache\n"
      "  %-18s Cache-Control: no-cache\n",
      kListName, kSigName, kListName, kSigName);
  return kExitOk;
}

}  // namespace tool
