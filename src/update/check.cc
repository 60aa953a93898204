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
// workers. One mutex guards the state's map and the plan's Download and
// BytesTotal; it is held only to read or store one record, never while a
// file is read or hashed. The decided-entries counter is atomic, so each
// worker learns its own count without the lock; progress reports are made
// from the worker whose count reached a multiple of 500.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/files.h"
#include "common/strings.h"
#include "crypto/crypto.h"
#include "update/update.h"

namespace update {

using common::Error;
using common::Fail;

namespace {

constexpr int kCheckWorkers = 8;
constexpr int64_t kReportEvery = 500;
constexpr size_t kHashBuffer = size_t{1} << 20;

#ifdef O_CLOEXEC
constexpr int kOpenCloexec = O_CLOEXEC;
#else
constexpr int kOpenCloexec = 0;
#endif
#ifdef O_BINARY
constexpr int kOpenBinary = O_BINARY;  // no text-mode translation where it exists
#else
constexpr int kOpenBinary = 0;
#endif

// Equal size, time and release hash: the record vouches for the file.
bool Vouches(const FileState& p, const FileState& r, const manifest::File& e) {
  return p.Size == r.Size && p.ModTime == r.ModTime && p.SHA256 == e.SHA256;
}

}  // namespace

Result<std::string> hashFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | kOpenCloexec | kOpenBinary);
  if (fd < 0) return Fail(common::PathError("open", path, errno));
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  // One large buffer per thread: the check's workers hash file after file,
  // and allocating a mebibyte per file would cost more than small files do.
  thread_local std::unique_ptr<char[]> buf(new char[kHashBuffer]);
  crypto::Sha256 h;
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kHashBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(common::PathError("read", path, err));
    }
    if (n == 0) break;
    h.Update(buf.get(), static_cast<size_t>(n));
  }
  ::close(fd);
  return h.HexFinal();
}

std::pair<bool, FileState> fileMatches(const std::filesystem::path& dir, const FileState& prev,
                                       bool had_prev, const manifest::File& e, bool full) {
  auto info = common::Stat(JoinRelease(dir, e.Path));
  if (!info || !info->regular) return {false, FileState{}};

  FileState r;
  r.Size = info->size;
  r.ModTime = info->mtime_ns;
  r.SHA256 = e.SHA256;
  r.Mode = e.Mode;

  if (e.Mode == "keep") return {true, std::move(r)};
  if (!full && had_prev && prev.Patched && Vouches(prev, r, e)) {
    // A file the launcher rewrote itself; its size may differ from the release.
    r.Patched = true;
    return {true, std::move(r)};
  }
  if (r.Size != e.Size) return {false, std::move(r)};
  if (!full && had_prev && Vouches(prev, r, e)) return {true, std::move(r)};

  auto sum = hashFile(JoinRelease(dir, e.Path));
  const bool ok = sum && *sum == e.SHA256;
  return {ok, std::move(r)};
}

Result<Plan> Check(std::stop_token stop, const std::filesystem::path& dir,
                   const manifest::Manifest& m, State& state, bool full,
                   const ProgressFunc& progress) {
  const std::vector<manifest::File>& files = m.Files;
  const size_t total = files.size();

  Plan plan;
  std::mutex mu;  // guards state.Files, plan.Download, plan.BytesTotal
  std::atomic<size_t> next{0};
  std::atomic<int64_t> decided{0};
  std::atomic<bool> cancelled{false};

  auto worker = [&] {
    FileState prev;
    for (;;) {
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= total) return;
      if (stop.stop_requested()) {
        // This entry was never handed out; the others see the same request.
        cancelled.store(true, std::memory_order_relaxed);
        return;
      }
      const manifest::File& e = files[i];

      bool had_prev = false;
      {
        std::lock_guard lock(mu);
        auto it = state.Files.find(e.Path);
        if (it != state.Files.end()) {
          had_prev = true;
          prev = it->second;
        }
      }

      auto [match, fresh] = fileMatches(dir, prev, had_prev, e, full);

      // An accepted file whose record is unchanged needs no store: nobody
      // else touches this path's record while this worker decides it.
      if (!(match && had_prev && fresh == prev)) {
        std::lock_guard lock(mu);
        if (match) {
          state.Files.insert_or_assign(e.Path, std::move(fresh));
        } else {
          plan.Download.push_back(e);
          plan.BytesTotal += e.Gzip ? e.Packed : e.Size;
          state.Files.erase(e.Path);
        }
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

  std::vector<std::jthread> workers;
  workers.reserve(kCheckWorkers);
  for (int w = 0; w < kCheckWorkers; ++w) workers.emplace_back(worker);

  // While the workers run, the caller collects the listed paths for the
  // removal rule; they are compared in lower case.
  std::unordered_set<std::string> listed;
  listed.reserve(total);
  for (const manifest::File& e : files) listed.insert(common::Lower(e.Path));

  for (auto& w : workers) w.join();
  if (cancelled.load()) return Fail(Error::Cancelled());

  for (const auto& [path, rec] : state.Files) {
    if (rec.Mode == "keep") continue;
    if (listed.contains(common::Lower(path))) continue;
    if (!manifest::SafePath(path)) continue;
    plan.Remove.push_back(path);
  }
  return plan;
}

}  // namespace update
