// The update check: compares the game folder with a verified release list
// and the state records and plans what to download and what to remove.
//
// Eight workers decide the entries. Entries are handed out without a buffer:
// a worker takes the next index from an atomic counter only when it has
// finished its previous entry, so nothing is read ahead of a free worker,
// and a cancellation stops the hand-out at the next entry while the entries
// already taken are still decided.
//
// Threads: Check runs on the caller's task, which starts and joins the
// workers (and, before them, eight short-lived threads that find each
// entry's record while nothing changes the records). One lock guards the
// state's records and the plan's Download and BytesTotal while the workers
// run; it is
// held only to copy or store one record or to plan one download, never
// while a file is read or hashed. The decided-entries counter is atomic, so each
// worker learns its own count without the lock; progress reports are made
// from the worker whose count reached a multiple of 500.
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
                                       bool had_prev, const manifest::File& e, bool full) {
  const std::filesystem::path path = JoinRelease(dir, e.Path);
  FileState r;
  r.SHA256 = e.SHA256;
  r.Mode = e.Mode;
  auto describe = [&r](const common::FileInfo& info) {
    r.Size = info.size;
    r.ModTime = info.mtime_ns;
  };

  // What the attributes alone decide. A repair hashes every file of the
  // release's size, so it skips this look and takes the attributes from the
  // open that hashes (a "keep" file, never read, is only looked at).
  if (!full || e.Mode == "keep") {
    auto info = common::Stat(path);
    if (!info || !info->regular) return {false, FileState{}};
    describe(*info);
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

}  // namespace internal

Result<Plan> Check(std::stop_token stop, const std::filesystem::path& dir,
                   const manifest::Manifest& m, State& state, bool full,
                   const ProgressFunc& progress) {
  const std::vector<manifest::File>& files = m.Files;
  const size_t total = files.size();
  Records& records = state.Files;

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
  {
    const size_t chunk = (total + kCheckWorkers - 1) / kCheckWorkers;
    std::vector<std::jthread> finders;
    for (size_t begin = 0; begin < total; begin += chunk) {
      finders.emplace_back([&, begin] {
        const size_t end = std::min(total, begin + chunk);
        // Release lists are usually in path order, as the records are: the
        // record after the previous one is tried first.
        Records::Index last = Records::kNone;
        for (size_t i = begin; i < end; ++i) {
          const Records::Index at = records.Find(files[i].Path, last);
          where[i] = at;
          if (at != Records::kNone) {
            prior[i] = Prior{records.SizeAt(at), records.ModTimeAt(at), records.PatchedAt(at),
                             records.SameRelease(at, files[i].SHA256, files[i].Mode)};
            last = at;
          }
        }
      });
    }
  }  // joined here

  Plan plan;
  SpinLock mu;               // guards records, plan.Download, plan.BytesTotal and drop
  std::vector<size_t> drop;  // entries whose records are to be deleted
  std::atomic<size_t> next{0};
  std::atomic<int64_t> decided{0};
  std::atomic<bool> cancelled{false};
  std::atomic<size_t> accepted{0};

  auto worker = [&] {
    FileState prev;  // reused, so that copying a record rarely allocates
    for (;;) {
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= total) return;
      if (stop.stop_requested()) {
        // This entry was never handed out; the others see the same request.
        cancelled.store(true, std::memory_order_relaxed);
        return;
      }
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

      auto [match, fresh] = internal::fileMatches(dir, prev, had_prev, e, full);

      if (match) {
        accepted.fetch_add(1, std::memory_order_relaxed);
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

      const int64_t count = decided.fetch_add(1, std::memory_order_acq_rel) + 1;
      if (count % kReportEvery == 0 && progress) {
        Progress p;
        p.Phase = "check";
        p.FilesDone = count;
        p.FilesTotal = static_cast<int64_t>(total);
        p.Current = e.Path;
        progress(p);
      }
    }
  };

  {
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
