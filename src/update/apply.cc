// Download and apply: carries out a Plan. Apply creates the release's
// folders, hands the planned entries to up to 32 download workers, retries
// transient failures, stops everything at the first final failure, deletes
// the files the release no longer lists and keeps the State's records in step
// with the folder. download() is one attempt at one object: the HTTP body is
// pushed into a handler that counts the bytes, inflates gzip objects,
// hashes and writes into a ".qln-*.part" file in one pass, and the verified
// file is renamed over the destination.
//
// Threads: Apply runs on the caller's task, which starts the workers and the
// periodic reporter and joins them before it returns. The byte and file
// counters are atomics; one mutex guards the State's map and the first-error
// slot. The rate window belongs to the reporter while it runs and to the
// caller's final report after the reporter has stopped. Body handlers run on
// whatever thread the HTTP client calls them from; each attempt owns its own
// sink, so nothing in them is shared except the atomic byte counter.
#include "update/apply.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/files.h"
#include "common/gzip.h"
#include "common/limits.h"
#include "crypto/crypto.h"
#include "update/internal.h"
#include "update/paths.h"

namespace update {

using common::Error;
using common::Fail;
using common::Ok;

using internal::fatalError;
using internal::timing;

namespace internal {

Timing& timing() {
  static Timing t;
  return t;
}

Error fatalError(std::string msg) { return Error(std::move(msg), kFatal); }

}  // namespace internal

namespace {

constexpr int kWorkers = 32;
constexpr int kAttempts = 4;
// Largest write and inflate buffer of one transfer. Big enough that writes
// are few system calls, small enough for 32 of them at once.
constexpr size_t kMaxBuffer = 512 * 1024;

// Receives the body of one attempt. Everything here runs inside the HTTP
// client's body handler, so the object is never held whole: each chunk is
// counted, inflated (gzip objects) straight into the write buffer, hashed
// and written.
class Sink {
 public:
  Sink(std::atomic<int64_t>& counter, const manifest::File& e)
      : counter_(counter),
        gzip_(e.Gzip),
        limit_(common::ObjectReadLimit(e.Size)),
        cap_(static_cast<size_t>(std::clamp<int64_t>(limit_, 4096, kMaxBuffer))) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Creates the attempt's ".qln-*.part" file in `folder`: deleted on every
  // way out unless it is committed into place.
  common::Status Open(const std::filesystem::path& folder) {
    if (gzip_) reader_ = std::make_unique<common::GzipReader>();
    auto part = common::TempFile::Create(folder, ".qln-", ".part");
    if (!part) return Fail(fatalError(part.error().text()));
    part_.emplace(std::move(*part));
    return Ok();
  }

  // The body handler. Returns an error to abort the transfer; when it is
  // only the size limit that was reached, limit_hit() says so.
  common::Status Chunk(std::string_view chunk) {
    received_ += static_cast<int64_t>(chunk.size());
    counter_.fetch_add(static_cast<int64_t>(chunk.size()), std::memory_order_relaxed);
    if (!part_) return Fail(Error("the response body arrived before its headers"));
    return gzip_ ? Inflate(chunk) : Put(chunk.data(), chunk.size());
  }

  // After the last chunk: checks that a gzip stream ended and writes what
  // is still buffered.
  common::Status Finish() {
    if (gzip_ && !limit_hit_) {
      if (auto st = reader_->End(); !st) return st;
    }
    return Flush();
  }

  int64_t received() const { return received_; }
  int64_t copied() const { return copied_; }
  bool limit_hit() const { return limit_hit_; }
  std::string HexDigest() { return hash_.HexFinal(); }
  // Whether the content starts like a program the system can run.
  bool LooksExecutable() const {
    return (head_len_ >= 4 && std::memcmp(head_, "\x7f" "ELF", 4) == 0) ||
           (head_len_ >= 2 && head_[0] == '#' && head_[1] == '!');
  }
  common::TempFile& part() { return *part_; }

 private:
  void EnsureBuffer() {
    if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(cap_);
  }

  // Accounts `n` fresh bytes at `p` against the limit and the hash; returns
  // how many of them count.
  size_t Account(const char* p, size_t n) {
    if (copied_ + static_cast<int64_t>(n) > limit_) {
      n = static_cast<size_t>(limit_ - copied_);
      limit_hit_ = true;
    }
    hash_.Update(p, n);
    if (head_len_ < 4) {
      size_t take = std::min<size_t>(n, 4 - head_len_);
      std::memcpy(head_ + head_len_, p, take);
      head_len_ += static_cast<int>(take);
    }
    copied_ += static_cast<int64_t>(n);
    return n;
  }

  common::Status LimitReached() {
    return Fail(Error("the object is larger than the release list says"));
  }

  common::Status Put(const char* p, size_t n) {
    n = Account(p, n);
    if (len_ == 0 && n >= cap_ / 2) {
      auto st = part_->Write(std::string_view(p, n));
      if (!st) return st;
    } else {
      EnsureBuffer();
      while (n > 0) {
        size_t take = std::min(n, cap_ - len_);
        std::memcpy(buf_.get() + len_, p, take);
        len_ += take;
        p += take;
        n -= take;
        if (len_ == cap_) {
          auto st = Flush();
          if (!st) return st;
        }
      }
    }
    return limit_hit_ ? LimitReached() : Ok();
  }

  // Inflates straight into the write buffer.
  common::Status Inflate(std::string_view chunk) {
    EnsureBuffer();
    reader_->Feed(chunk);
    while (!reader_->NeedsInput()) {
      auto produced = reader_->Read(buf_.get() + len_, cap_ - len_);
      if (!produced) return Fail(produced.error());
      if (*produced == 0) break;
      len_ += Account(buf_.get() + len_, *produced);
      if (limit_hit_) return LimitReached();
      if (len_ == cap_) {
        auto st = Flush();
        if (!st) return st;
      }
    }
    return Ok();
  }

  common::Status Flush() {
    if (len_ == 0) return Ok();
    auto st = part_->Write(std::string_view(buf_.get(), len_));
    len_ = 0;
    return st;
  }

  std::atomic<int64_t>& counter_;
  const bool gzip_;
  const int64_t limit_;
  const size_t cap_;
  std::optional<common::TempFile> part_;
  std::unique_ptr<common::GzipReader> reader_;  // gzip objects only
  crypto::Sha256 hash_;
  std::unique_ptr<char[]> buf_;
  size_t len_ = 0;
  int64_t received_ = 0;
  int64_t copied_ = 0;
  bool limit_hit_ = false;
  char head_[4] = {};
  int head_len_ = 0;
};

}  // namespace

namespace internal {

std::pair<int64_t, Status> download(const Source& src, std::stop_token stop,
                                    const std::filesystem::path& dir, std::atomic<int64_t>& counter,
                                    const manifest::File& e) {
  const std::filesystem::path dest = JoinRelease(dir, e.Path);
  const std::filesystem::path folder = dest.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return {0, Fail(fatalError(common::PathError("mkdir", folder, ec).text()))};

  Sink sink(counter, e);
  bool got_head = false;
  auto head = [&](const net::ResponseHead& h) -> Status {
    got_head = true;
    if (h.status != 200) return Fail(Error("the server answered " + h.status_text));
    return sink.Open(folder);
  };
  auto body = [&](std::string_view chunk) -> Status { return sink.Chunk(chunk); };

  Status got =
      src.Client->Get(stop, src.BaseURL + manifest::ObjectName(e.SHA256, e.Gzip), head, body);
  const int64_t n = sink.received();
  if (!got && !sink.limit_hit()) {
    // A transfer that ended early leaves a part file that the sink deletes.
    return {n, got};
  }
  if (!got_head) return {n, Fail(Error("no response from the server"))};
  Status copy = sink.Finish();
  if (copy && sink.copied() == e.Size && sink.LooksExecutable()) {
    // Release lists carry no permission bits; the client and the launcher
    // must be runnable once in place.
    (void)sink.part().file().MakeExecutable();
  }
  Status closed = sink.part().Close(common::Sync::kNone);
  if (!copy) return {n, copy};
  if (!closed) return {n, closed};

  if (sink.copied() != e.Size || sink.HexDigest() != e.SHA256) {
    return {n, Fail(fatalError("the downloaded file does not match the release list"))};
  }
  Status put = sink.part().Commit(dest);
  if (!put) {
    return {n,
            Fail(Error::Wrap("cannot write the file (is the game running?)", put.error(), kFatal))};
  }
  return {n, Ok()};
}

rateWindow::Estimate rateWindow::add(std::chrono::steady_clock::time_point now, const Progress& p) {
  using std::chrono::seconds;
  samples_.push_back({now, p.BytesDone, p.FilesDone});
  while (samples_.size() > 2 && now - samples_[1].at >= seconds(20)) samples_.pop_front();
  const rateSample& oldest = samples_.front();
  const double span = std::chrono::duration<double>(now - oldest.at).count();
  if (span < 2) return {};
  Estimate r;
  r.speed = static_cast<double>(p.BytesDone - oldest.bytes) / span;
  const double file_rate = static_cast<double>(p.FilesDone - oldest.files) / span;
  if (r.speed > 0) r.eta = static_cast<double>(p.BytesTotal - p.BytesDone) / r.speed;
  if (file_rate > 0) {
    r.eta = std::max(r.eta, static_cast<double>(p.FilesTotal - p.FilesDone) / file_rate);
  }
  return r;
}

}  // namespace internal

Status DownloadTo(std::stop_token stop, const Source& src, std::string_view sha256, int64_t size,
                  bool gzip, const std::filesystem::path& dest) {
  manifest::File e;
  e.Path = dest.filename().string();
  e.SHA256 = std::string(sha256);
  e.Size = size;
  e.Gzip = gzip;
  std::filesystem::path folder = dest.parent_path();
  if (folder.empty()) folder = ".";
  std::atomic<int64_t> unread{0};
  return internal::download(src, stop, folder, unread, e).second;
}

Status Apply(std::stop_token stop, const Source& src, const std::filesystem::path& dir,
             const manifest::Manifest& m, const Plan& plan, State& state,
             const ProgressFunc& progress) {
  for (const std::string& d : m.Dirs) {
    std::error_code ec;
    std::filesystem::create_directories(JoinRelease(dir, d), ec);
  }

  common::ChildStopSource child(stop);
  std::atomic<int64_t> bytes{0};
  std::atomic<int64_t> files{0};
  std::mutex mu;  // guards state.Files and first
  std::optional<Error> first;
  internal::rateWindow window;
  const int64_t files_total = static_cast<int64_t>(plan.Download.size());

  auto report = [&](const std::string& current) {
    if (!progress) return;
    Progress p;
    p.Phase = "download";
    p.FilesDone = files.load();
    p.FilesTotal = files_total;
    p.BytesDone = bytes.load();
    p.BytesTotal = plan.BytesTotal;
    p.Current = current;
    internal::rateWindow::Estimate est = window.add(std::chrono::steady_clock::now(), p);
    p.Speed = est.speed;
    p.ETASeconds = est.eta;
    progress(p);
  };

  std::jthread reporter;
  if (progress) {
    const auto beat = timing().report_every;
    reporter = std::jthread([&report, beat](std::stop_token st) {
      while (common::SleepFor(st, beat)) report("");
    });
  }

  // Entries pass to a worker only when it is free to start one: each worker
  // takes the next index after finishing its previous entry.
  std::atomic<size_t> next{0};
  auto worker = [&] {
    const std::stop_token token = child.token();
    for (;;) {
      if (token.stop_requested()) return;
      const size_t i = next.fetch_add(1);
      if (i >= plan.Download.size()) return;
      const manifest::File& e = plan.Download[i];

      Status result;
      for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (attempt > 0) common::SleepFor(token, attempt * attempt * timing().retry_unit);
        if (token.stop_requested()) {
          result = Fail(Error::Cancelled());
          break;
        }
        auto [got, st] = internal::download(src, token, dir, bytes, e);
        result = st;
        if (st) break;
        bytes.fetch_sub(got);
        if (st.error().Is(internal::kFatal)) break;
      }
      if (!result && !result.error().Is(internal::kFatal) && token.stop_requested()) {
        // A transfer aborted by the cancellation fails with it, whatever
        // the client made of the abort.
        result = Fail(Error::Cancelled());
      }

      if (!result) {
        std::lock_guard lock(mu);
        if (!first) {
          first = Error::Wrap(e.Path, result.error());
          child.Cancel();
        }
        continue;
      }
      auto info = common::Stat(JoinRelease(dir, e.Path));
      if (info) {
        std::lock_guard lock(mu);
        state.Files[e.Path] = FileState{info->size, info->mtime_ns, e.SHA256, e.Mode, false};
      }
      files.fetch_add(1);
    }
  };

  {
    const size_t n = std::min<size_t>(kWorkers, plan.Download.size());
    std::vector<std::jthread> workers;
    workers.reserve(n);
    for (size_t i = 0; i < n; ++i) workers.emplace_back(worker);
  }  // joined here

  if (reporter.joinable()) {
    reporter.request_stop();
    reporter.join();
  }
  report("");

  if (first) return Fail(*first);
  if (child.cancelled()) return Fail(Error::Cancelled());

  for (const std::string& path : plan.Remove) {
    // A folder is never deleted, even an empty one; a missing file counts
    // as deleted.
    if (common::RemoveFile(JoinRelease(dir, path))) {
      std::lock_guard lock(mu);
      state.Files.erase(path);
    }
  }

  state.Version = m.Version;
  return Ok();
}

}  // namespace update
