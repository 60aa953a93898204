// The update check: compares the game folder with a verified release list
// and the state records and plans what to download and what to remove.
//
// Eight workers decide the entries. Entries are handed out without a buffer:
// a worker takes the next index from an atomic counter only when it has
// finished its previous entry, so nothing is read ahead of a free worker,
// and a cancellation stops the hand-out at the next entry while the entries
// already taken are still decided. When the files were looked at ahead
// (LookAhead, while the release list was fetched), the finders decide every
// entry whose sighting shows its record unchanged, and only the rest is
// handed out.
//
// Threads: Check runs on the caller's task, which starts and joins the
// workers (and, before them, up to eight short-lived finders that find each
// entry's record while nothing changes the records). One lock guards the
// state's records and the plan's Download and BytesTotal while the workers
// run; it is held only to copy or store one record or to plan one
// download, never while a file is read or hashed. The decided-entries
// counter is atomic, so each worker (or finder, a few dozen entries at a
// time) learns its own count without the lock; progress reports are made
// by the one whose count reached a multiple of 500. LookAhead's threads
// each write the sightings of their own runs of records only.
#include "update/check.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/arith.h"
#include "common/files.h"
#include "common/strings.h"
#include "crypto/crypto.h"
#include "update/internal.h"
#include "update/paths.h"

namespace update {

using common::Error;
using common::Fail;

namespace {

constexpr int kCheckWorkers = 8;
constexpr int64_t kReportEvery = 500;

// The check's one lock. Every section it guards is a few dozen nanoseconds
// (copying or storing one record, appending to the plan), and eight workers
// that each stat a file in about a microsecond take it all the time: a
// sleeping mutex turns that into a queue of futex calls, so this lock spins
// briefly and yields when the holder is not running.
class SpinLock {
 public:
  void lock() {
    while (held_.exchange(true, std::memory_order_acquire)) {
      for (int spins = 0; held_.load(std::memory_order_relaxed); ++spins) {
        if (spins < 100) {
          Pause();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  std::atomic<bool> held_{false};
};

// Equal size, time and release hash: the record vouches for the file.
bool Vouches(const FileState& p, const FileState& r, const manifest::File& e) {
  return p.Size == r.Size && p.ModTime == r.ModTime && p.SHA256 == e.SHA256;
}

}  // namespace

namespace internal {

std::pair<bool, FileState> fileMatches(const std::filesystem::path& dir, const FileState& prev,
                                       bool had_prev, const manifest::File& e, bool full,
                                       const Sightings::Sight* sight, common::StatWalker* walker) {
  FileState r;
  r.SHA256 = e.SHA256;
  r.Mode = e.Mode;
  auto describe = [&r](const common::FileInfo& info) {
    r.Size = info.size;
    r.ModTime = info.mtime_ns;
  };
  if (sight != nullptr && sight->size == Sightings::kUnseen) sight = nullptr;
  // The file's attributes: from the sighting when there is one, else from
  // the walker or a look of its own; false when nothing that could match
  // is there.
  auto look = [&](common::FileInfo& info) {
    if (sight != nullptr) {
      if (sight->size < 0) return false;
      info = common::FileInfo{sight->size, sight->mtime_ns, true};
      return true;
    }
    if (walker != nullptr) return walker->Look(e.Path, info) && info.regular;
    auto got = common::Stat(JoinRelease(dir, e.Path));
    if (!got || !got->regular) return false;
    info = *got;
    return true;
  };

  // What the attributes alone decide. A repair hashes every file of the
  // release's size, so it skips this look and takes the attributes from the
  // open that hashes (a "keep" file, never read, is only looked at).
  if (!full || e.Mode == "keep") {
    common::FileInfo info;
    if (!look(info)) return {false, FileState{}};
    describe(info);
    if (e.Mode == "keep") return {true, std::move(r)};
    if (!full && had_prev && prev.Patched && Vouches(prev, r, e)) {
      // A file the launcher rewrote itself; its size may differ from the release.
      r.Patched = true;
      return {true, std::move(r)};
    }
    if (r.Size != e.Size) return {false, std::move(r)};
    if (!full && had_prev && Vouches(prev, r, e)) return {true, std::move(r)};
  }

  // One open, whose own attributes describe the file that is hashed, and
  // reads that end at its size.
  const std::filesystem::path path = JoinRelease(dir, e.Path);
  auto file = common::File::OpenRead(path, {.regular_only = true, .sequential = true});
  if (!file) {
    if (full) {
      // Not hashed: described as the attributes show it, when they can be read.
      auto info = common::Stat(path);
      if (!info || !info->regular) return {false, FileState{}};
      describe(*info);
    }
    return {false, std::move(r)};
  }
  describe(file->info());
  if (r.Size != e.Size) return {false, std::move(r)};
  auto sum = crypto::HashOpenFile(*file, r.Size);
  const bool ok = sum && *sum == e.SHA256;
  return {ok, std::move(r)};
}

bool sightKeepsRecord(int64_t size, int64_t mtime_ns, bool patched, bool same,
                      const manifest::File& e, const Sightings::Sight& sight) {
  // The cases of fileMatches (ordinary check) in which the file matches and
  // its fresh record equals the old one: a record of the entry's own hash
  // and mode whose size and time the sighting shows unchanged, and then
  // either a "keep" file the launcher never patched (a patched one would
  // lose its flag), or a patched file (whatever its size), or one of the
  // release's size.
  if (!same || sight.size < 0 || sight.size != size || sight.mtime_ns != mtime_ns) return false;
  if (e.Mode == "keep") return !patched;
  return patched || sight.size == e.Size;
}

}  // namespace internal

Sightings LookAhead(std::stop_token stop, const std::filesystem::path& dir,
                    const Records& records) {
  Sightings seen;
  const Records::Index end = records.End();
  seen.at.resize(end);
  if (end == 0) return seen;
  // As many threads as there are processors, up to eight: the task beside
  // this one (the release list's verification, in a run) ends sooner, and
  // the walk then has every processor; on one processor the caller walks.
  const unsigned threads = std::clamp(common::UsableProcessors(), 1u, 8u);
  // Runs of records in path order, handed out a few per thread, so that a
  // thread that meets a slow folder does not hold up the end.
  constexpr Records::Index kRun = 1024;
  std::atomic<Records::Index> next{0};
  auto walk = [&] {
    common::StatWalker walker(dir);
    common::FileInfo info;
    for (;;) {
      if (stop.stop_requested()) return;
      const Records::Index begin = next.fetch_add(kRun, std::memory_order_relaxed);
      if (begin >= end) return;
      const Records::Index last = std::min(end, begin + kRun);
      for (Records::Index i = begin; i < last; ++i) {
        if (!records.LiveAt(i)) continue;
        const std::string_view path = records.PathAt(i);
        // Only paths a release could name are looked at (the check vets
        // the state's paths the same way before it deletes anything).
        if (!manifest::SafePath(path)) continue;
        Sightings::Sight& sight = seen.at[i];
        if (walker.Look(path, info) && info.regular) {
          sight.size = info.size;
          sight.mtime_ns = info.mtime_ns;
        } else {
          sight.size = Sightings::kGone;
        }
      }
    }
  };
  if (threads == 1) {
    walk();
  } else {
    std::vector<std::jthread> walkers;
    walkers.reserve(threads);
    for (unsigned t = 0; t < threads; ++t) walkers.emplace_back(walk);
  }  // joined here
  return seen;
}

Result<Plan> Check(std::stop_token stop, const std::filesystem::path& dir,
                   const manifest::Manifest& m, State& state, bool full,
                   const ProgressFunc& progress, const Sightings* seen) {
  const std::vector<manifest::File>& files = m.Files;
  const size_t total = files.size();
  Records& records = state.Files;
  // Cancelled before the first hand-out: nothing is decided.
  if (stop.stop_requested()) return Fail(Error::Cancelled());

  // Where each entry's record is stored, found on eight threads before any
  // worker starts, while nothing changes the records and so without the
  // lock. Searching under the one lock would make the workers queue for it.
  // A record that names the entry's own hash and mode (the usual case) is
  // also noted in a compact form here, so that a worker reads it without
  // touching the records at all; any other record is copied under the lock.
  // Either way a worker sees the record as the check found it: no other
  // worker changes it, since the paths of a release list are unique. No
  // record is erased while the workers run (deletions wait until they have
  // finished, below), so every position stays valid for storing fresh
  // records, even if a list that did not come through Parse named a path
  // twice.
  struct Prior {
    int64_t size = 0;
    int64_t mtime = 0;
    bool patched = false;
    bool same = false;  // the record's hash and mode are the entry's
  };
  std::vector<Records::Index> where(total, Records::kNone);
  std::vector<Prior> prior(total);

  Plan plan;
  SpinLock mu;               // guards records, plan.Download, plan.BytesTotal and drop
  std::vector<size_t> drop;  // entries whose records are to be deleted
  std::atomic<int64_t> decided{0};
  std::atomic<bool> cancelled{false};
  std::atomic<size_t> accepted{0};

  // Counts `n` more decided entries (the last `n` of `run`, in the order
  // they were decided) and reports every multiple of 500 among the new
  // counts with the path of the entry that made it.
  auto count_decided = [&](const size_t* run, int64_t n) {
    const int64_t before = decided.fetch_add(n, std::memory_order_acq_rel);
    if (!progress) return;
    for (int64_t c = (before / kReportEvery + 1) * kReportEvery; c <= before + n;
         c += kReportEvery) {
      Progress p;
      p.Phase = "check";
      p.FilesDone = c;
      p.FilesTotal = static_cast<int64_t>(total);
      p.Current = files[run[c - before - 1]].Path;
      progress(p);
    }
  };

  // The finders. An entry whose file was seen ahead exactly as its record
  // describes it, where the record names the entry's own hash and mode, is
  // decided here at once: accepted, with its record as it is (what
  // fileMatches gives for that sighting, without a look of its own). The
  // others go to the workers, in list order.
  const unsigned finder_threads =
      std::clamp<unsigned>(common::UsableProcessors(), 1, kCheckWorkers);
  const size_t chunk = (total + finder_threads - 1) / finder_threads;
  const size_t chunks = chunk == 0 ? 0 : (total + chunk - 1) / chunk;
  std::vector<std::vector<size_t>> undecided(chunks);
  {
    std::vector<std::jthread> finders;
    for (size_t c = 0; c < chunks; ++c) {
      finders.emplace_back([&, c] {
        const size_t begin = c * chunk;
        const size_t end = std::min(total, begin + chunk);
        std::vector<size_t>& left = undecided[c];
        // Entries decided here are counted a few dozen at a time, so that
        // the finders do not queue for the counter.
        constexpr size_t kBatch = 64;
        size_t run[kBatch];
        size_t in_run = 0;
        size_t mine = 0;
        // Release lists are usually in path order, as the records are: the
        // record after the previous one is tried first.
        Records::Index last = Records::kNone;
        for (size_t i = begin; i < end; ++i) {
          const manifest::File& e = files[i];
          const Records::Index at = records.Find(e.Path, last);
          where[i] = at;
          if (at != Records::kNone) {
            const Prior p{records.SizeAt(at), records.ModTimeAt(at), records.PatchedAt(at),
                          records.SameRelease(at, e.SHA256, e.Mode)};
            prior[i] = p;
            last = at;
            if (!full && seen != nullptr && at < seen->at.size() &&
                internal::sightKeepsRecord(p.size, p.mtime, p.patched, p.same, e,
                                           seen->at[at])) {
              run[in_run++] = i;
              ++mine;
              if (in_run == kBatch) {
                if (stop.stop_requested()) {
                  cancelled.store(true, std::memory_order_relaxed);
                  break;
                }
                count_decided(run, static_cast<int64_t>(in_run));
                in_run = 0;
              }
              continue;
            }
          }
          left.push_back(i);
        }
        if (in_run > 0) count_decided(run, static_cast<int64_t>(in_run));
        accepted.fetch_add(mine, std::memory_order_relaxed);
      });
    }
  }  // joined here
  std::vector<size_t> todo;
  if (chunks == 1) {
    todo = std::move(undecided[0]);
  } else {
    size_t n = 0;
    for (const auto& left : undecided) n += left.size();
    todo.reserve(n);
    for (const auto& left : undecided) todo.insert(todo.end(), left.begin(), left.end());
  }
  std::vector<std::vector<size_t>>().swap(undecided);
  const size_t to_hand_out = cancelled.load() ? 0 : todo.size();

  std::atomic<size_t> next{0};
  auto worker = [&] {
    FileState prev;  // reused, so that copying a record rarely allocates
    common::StatWalker walker(dir);  // for the files that were not seen ahead
    size_t mine = 0;
    for (;;) {
      const size_t k = next.fetch_add(1, std::memory_order_relaxed);
      if (k >= to_hand_out) break;
      if (stop.stop_requested()) {
        // This entry was never handed out; the others see the same request.
        cancelled.store(true, std::memory_order_relaxed);
        break;
      }
      const size_t i = todo[k];
      const manifest::File& e = files[i];
      const Records::Index at = where[i];
      const bool had_prev = at != Records::kNone;
      if (had_prev) {
        const Prior& p = prior[i];
        if (p.same) {
          prev.Size = p.size;
          prev.ModTime = p.mtime;
          prev.SHA256 = e.SHA256;
          prev.Mode = e.Mode;
          prev.Patched = p.patched;
        } else {
          std::lock_guard lock(mu);
          records.Read(at, prev);
        }
      }

      const Sightings::Sight* sight =
          seen != nullptr && had_prev && at < seen->at.size() ? &seen->at[at] : nullptr;
      auto [match, fresh] = internal::fileMatches(dir, prev, had_prev, e, full, sight, &walker);

      if (match) {
        ++mine;
        // An unchanged record needs no store.
        if (!had_prev || !(fresh == prev)) {
          std::lock_guard lock(mu);
          if (had_prev) {
            records.Replace(at, fresh);
          } else {
            records.Set(e.Path, fresh);
          }
        }
      } else {
        manifest::File planned = e;  // copied before taking the lock
        std::lock_guard lock(mu);
        plan.Download.push_back(std::move(planned));
        // The packed size is not validated: a negative one counts as the
        // file's, so that it never lowers the estimate. The sum stops at the
        // largest value instead of wrapping, so a list of huge sizes fails
        // the free-space test.
        plan.BytesTotal =
            common::AddSat(plan.BytesTotal, e.Gzip && e.Packed >= 0 ? e.Packed : e.Size);
        drop.push_back(i);
      }
      count_decided(&i, 1);
    }
    accepted.fetch_add(mine, std::memory_order_relaxed);
  };

  if (to_hand_out > 0) {
    std::vector<std::jthread> workers;
    workers.reserve(kCheckWorkers);
    for (int w = 0; w < kCheckWorkers; ++w) workers.emplace_back(worker);
  }  // joined here

  // The records of entries that did not match are deleted, also after a
  // cancellation: those entries were decided.
  for (size_t i : drop) records.erase(files[i].Path);
  if (cancelled.load()) return Fail(Error::Cancelled());

  // Removal list. After the workers, the records hold a record under the exact
  // path of every accepted entry and none for the other listed entries, so
  // when its size equals the number accepted, every record belongs to a
  // listed path and nothing is to be removed: an unchanged folder skips the
  // lower-case comparison of every path. (This relies on the paths being
  // unique, as Parse makes sure they are.)
  if (state.Files.size() > accepted.load()) {
    std::unordered_set<std::string> listed;  // listed paths in lower case
    listed.reserve(total);
    for (const manifest::File& e : files) listed.insert(common::Lower(e.Path));
    state.Files.ForEach([&](std::string_view path, const FileState& rec) {
      if (rec.Mode == "keep") return;
      if (listed.contains(common::Lower(path))) return;
      if (!manifest::SafePath(path)) return;
      plan.Remove.emplace_back(path);
    });
  }
  return plan;
}

}  // namespace update
