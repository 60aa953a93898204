// Download and apply: carries out a Plan. Apply creates the release's
// folders, hands the planned entries to up to 32 download workers, retries
// transient failures, stops everything at the first final failure, deletes
// the files the release no longer lists and keeps the State's records in step
// with the folder. download() is one attempt at one object: the HTTP body is
// pushed into a handler that counts the bytes, inflates gzip objects,
// hashes and writes into a temporary file (unnamed where the system allows,
// else ".qln-*.part") in one pass (a small gzip object is gathered and
// decoded whole once its last byte is in), and the verified file is put in the
// destination's place at once (linked, or renamed over it).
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
#include <set>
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
using internal::kResumeMinBytes;
constexpr int kAttempts = 4;
// Largest write and inflate buffer of one transfer. Big enough that writes
// are few system calls (eight for a MiB), small enough to stay in the
// core's own cache, where the hash has just read it and the write copies
// it from (a 1000 x 1 MiB install took 3.75 s of processor time with
// 128 KiB and 4.06 s with 512 KiB, medians of five alternating rounds).
constexpr size_t kMaxBuffer = 128 * 1024;
// Chunks of a stored object at least this large are written as they come;
// smaller ones are gathered in the write buffer. (libcurl hands over at most
// 16 KiB at a time, which is gathered; WinHTTP's reads go up to 128 KiB.)
constexpr size_t kDirectWrite = 32 * 1024;

// A gzip object whose content is at most this large is gathered whole and
// decoded in one call when the last byte has arrived, where the build has a
// decoder for whole buffers (common::GunzipWhole; zlib's streaming inflate
// took 1.6 times as long on the same objects). Larger ones, and those whose
// compressed bytes pass twice this, are inflated as they arrive, so that a
// transfer holds at most three times this in memory.
constexpr int64_t kWholeGzipBytes = int64_t{1} << 20;
constexpr size_t kWholeGzipInput = 2 * static_cast<size_t>(kWholeGzipBytes);

// Receives the body of one attempt. Everything here runs inside the HTTP
// client's body handler, so the object is never held whole (but for a small
// gzip object, see kWholeGzipBytes): each chunk is counted, inflated (gzip
// objects) straight into the write buffer, hashed and written.
class Sink {
 public:
  // `counted`: bytes of this entry (positions in the object as sent) that
  // earlier attempts added to the counter already; this attempt adds only
  // what it receives beyond them, so the figures never go backwards.
  Sink(std::atomic<int64_t>& counter, const manifest::File& e, int64_t counted,
       RateLimiter* limiter, std::stop_token stop)
      : counter_(counter),
        counted_(counted),
        limiter_(limiter),
        stop_(std::move(stop)),
        gzip_(e.Gzip),
        size_(e.Size),
        packed_hint_(e.Packed),
        limit_(common::ObjectReadLimit(e.Size)),
        cap_(static_cast<size_t>(std::clamp<int64_t>(limit_, 4096, kMaxBuffer))) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Creates the attempt's ".qln-*.part" file in `folder`: deleted on every
  // way out unless it is committed into place.
  common::Status Open(const std::filesystem::path& folder) {
    if (gzip_) reader_ = std::make_unique<common::GzipReader>();
    // A small gzip object is decoded whole at the end (never a resumable
    // one, whose bytes are kept as they come).
    whole_ = gzip_ && !resume_ && size_ >= 0 && size_ <= kWholeGzipBytes &&
             common::HaveWholeGunzip();
    // Unnamed where the system allows it: many workers writing into one
    // folder then meet on the folder only when a finished file is linked
    // into place, and a killed run leaves nothing behind.
    auto part = common::TempFile::CreateUnnamed(folder, ".qln-", ".part");
    if (!part) return Fail(fatalError(part.error().text()));
    part_.emplace(std::move(*part));
    return Ok();
  }

  // Resumable transfers keep what they received in `resume` (the object's
  // bytes as sent), which outlives the attempt. A stored object's content is
  // written there and nowhere else; a gzip object's compressed bytes are
  // kept there beside the inflated temporary file. The body starts at
  // position `from` of the object (0 for a whole answer, the kept length
  // for a continued one).
  common::Status OpenResumable(const std::filesystem::path& folder, common::File resume,
                               int64_t from) {
    resume_.emplace(std::move(resume));
    base_ = from;
    if (gzip_) return Open(folder);
    return Ok();
  }

  // Feeds `n` bytes already in the resume file through the hash (stored
  // objects) or the inflater (gzip objects), as if they had just arrived,
  // without counting or storing them again.
  common::Status Replay(const std::filesystem::path& path, int64_t n) {
    auto in = common::File::OpenRead(path, {.no_follow = true, .regular_only = true});
    if (!in) return Fail(in.error());
    std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kMaxBuffer);
    replaying_ = true;
    while (n > 0) {
      auto got = in->Read(buf.get(), static_cast<size_t>(std::min<int64_t>(n, kMaxBuffer)));
      if (!got) return Fail(got.error());
      if (*got == 0) return Fail(Error("the kept part of the download is shorter than recorded"));
      n -= static_cast<int64_t>(*got);
      common::Status st =
          gzip_ ? Inflate(std::string_view(buf.get(), *got)) : Put(buf.get(), *got);
      if (!st) {
        replaying_ = false;
        return st;
      }
    }
    replaying_ = false;
    return Ok();
  }

  // The body handler. Returns an error to abort the transfer; when it is
  // only the size limit that was reached, limit_hit() says so.
  common::Status Chunk(std::string_view chunk) {
    // The shared speed limit: the bytes count once the limit has room for
    // them, so the counter (and the page's speed) follows the limit.
    if (limiter_ && !limiter_->Acquire(stop_, static_cast<int64_t>(chunk.size()))) {
      return Fail(Error::Cancelled());
    }
    const int64_t before = base_ + received_;
    received_ += static_cast<int64_t>(chunk.size());
    const int64_t reached = base_ + received_;
    if (reached > counted_) {
      counter_.fetch_add(reached - std::max(before, counted_), std::memory_order_relaxed);
    }
    if (!part_ && !resume_) return Fail(Error("the response body arrived before its headers"));
    if (resume_ && gzip_) {
      // The compressed bytes are kept first, so that what the resume file
      // holds is always a prefix of the object.
      if (auto st = resume_->Write(chunk); !st) return st;
    }
    if (whole_) return Gather(chunk);
    return gzip_ ? Inflate(chunk) : Put(chunk.data(), chunk.size());
  }

  // After the last chunk: decodes a gathered gzip object, checks that a gzip
  // stream ended and writes what is still buffered.
  common::Status Finish() {
    if (whole_) {
      whole_ = false;
      if (auto st = DecodeWhole(); !st) {
        // As when the limit is met in a chunk: what was taken is written,
        // and the size check that follows refuses the file.
        if (limit_hit_) return Flush();
        return st;
      }
      if (decoded_whole_) return Ok();
    }
    if (gzip_ && !limit_hit_) {
      if (auto st = reader_->End(); !st) return st;
    }
    return Flush();
  }

  int64_t received() const { return received_; }
  // The position in the object this attempt reached.
  int64_t reached() const { return base_ + received_; }
  int64_t copied() const { return copied_; }
  bool limit_hit() const { return limit_hit_; }
  std::string HexDigest() { return hash_.HexFinal(); }
  // Whether the content starts like a program the system can run.
  bool LooksExecutable() const {
    return (head_len_ >= 4 && std::memcmp(head_, "\x7f" "ELF", 4) == 0) ||
           (head_len_ >= 2 && head_[0] == '#' && head_[1] == '!');
  }
  common::TempFile& part() { return *part_; }
  bool resumable() const { return resume_.has_value(); }
  common::File& resume_file() { return *resume_; }
  // What a failed attempt leaves: the buffered content written to the
  // resume file, so that it holds every byte received (stored objects).
  common::Status Keep() {
    if (gzip_ || !resume_) return Ok();
    return Flush();
  }
  // The output file: the resume file of a stored object, else the
  // temporary file.
  common::File& output() { return (!gzip_ && resume_) ? *resume_ : part_->file(); }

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
    if (replaying_ && !gzip_) return limit_hit_ ? LimitReached() : Ok();  // already on disk
    if (n >= kDirectWrite) {
      // A chunk of this size goes to the file as it is, straight from the
      // client's buffer where the hash has just read it: copying it into
      // the write buffer first would cost more than the write it saves.
      if (auto st = Flush(); !st) return st;
      auto st = output().Write(std::string_view(p, n));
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

  // Gathers the compressed bytes of an object decoded whole. Past the
  // bound the object is inflated as it arrives instead, from what was
  // gathered on.
  common::Status Gather(std::string_view chunk) {
    if (packed_.size() + chunk.size() <= kWholeGzipInput) {
      if (packed_.empty()) {
        packed_.reserve(static_cast<size_t>(
            std::clamp<int64_t>(packed_hint_, static_cast<int64_t>(chunk.size()),
                                static_cast<int64_t>(kWholeGzipInput))));
      }
      packed_.append(chunk);
      return Ok();
    }
    whole_ = false;
    if (auto st = Inflate(packed_); !st) return st;
    std::string().swap(packed_);
    return Inflate(chunk);
  }

  // Decodes the gathered object in one call, hashes and writes it. Data the
  // whole-buffer decoder does not vouch for goes through the streaming
  // reader, which accepts and refuses exactly as it does for every object.
  common::Status DecodeWhole() {
    std::string packed = std::move(packed_);
    const size_t cap = static_cast<size_t>(limit_);
    std::unique_ptr<char[]> out = std::make_unique_for_overwrite<char[]>(cap);
    const common::WholeGzipResult r = common::GunzipWhole(packed, out.get(), cap);
    if (r.outcome != common::WholeGzip::kDone) return Inflate(packed);
    decoded_whole_ = true;
    const size_t n = Account(out.get(), r.size);
    if (n > 0) {
      if (auto st = output().Write(std::string_view(out.get(), n)); !st) return st;
    }
    return Ok();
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
    auto st = output().Write(std::string_view(buf_.get(), len_));
    len_ = 0;
    return st;
  }

  std::atomic<int64_t>& counter_;
  const int64_t counted_;
  RateLimiter* const limiter_;
  const std::stop_token stop_;
  const bool gzip_;
  const int64_t size_;
  const int64_t packed_hint_;
  const int64_t limit_;
  const size_t cap_;
  std::optional<common::TempFile> part_;
  std::optional<common::File> resume_;  // resumable transfers only
  int64_t base_ = 0;
  bool replaying_ = false;
  std::unique_ptr<common::GzipReader> reader_;  // gzip objects only
  bool whole_ = false;          // gathering the object to decode it whole
  bool decoded_whole_ = false;  // it was, and is written
  std::string packed_;          // the gathered compressed bytes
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

int64_t transferSize(const manifest::File& e) {
  return e.Gzip && e.Packed > 0 ? e.Packed : e.Size;
}

bool resumable(const manifest::File& e) { return transferSize(e) >= kResumeMinBytes; }

std::filesystem::path resumePath(const std::filesystem::path& dir, const manifest::File& e) {
  const std::string key =
      crypto::Sha256Hex(e.Path + "\n" + e.SHA256 + (e.Gzip ? "\n.gz" : "")).substr(0, 32);
  return JoinRelease(dir, e.Path).parent_path() / (".qln-r" + key + ".part");
}

namespace {

// One attempt at a resumable object: what the resume file holds is asked
// for no more; a 206 answer continues it, a 200 answer (no range support,
// or a server that chose to send it whole) starts it again.
std::pair<int64_t, Status> downloadResumable(const Source& src, std::stop_token stop,
                                             const std::filesystem::path& dir,
                                             std::atomic<int64_t>& counter,
                                             const manifest::File& e, int64_t counted) {
  const std::filesystem::path dest = JoinRelease(dir, e.Path);
  const std::filesystem::path folder = dest.parent_path();
  const std::filesystem::path kept = resumePath(dir, e);
  const int64_t total = transferSize(e);
  int64_t have = 0;
  if (auto info = common::Stat(kept); info && info->size > 0) have = info->size;
  if (have >= total) {
    // Nothing a range could add: a damaged or foreign file; start again.
    (void)common::RemoveFile(kept);
    have = 0;
  }
  auto file = common::File::OpenAppend(kept, common::Access::kEveryone);
  if (!file) return {0, Fail(fatalError(file.error().text()))};

  Sink sink(counter, e, counted, src.limiter.get(), stop);
  bool got_head = false;
  bool resumed = false;
  auto head = [&](const net::ResponseHead& h) -> Status {
    got_head = true;
    if (h.status == 206 && have > 0 && h.range_first == have &&
        (h.range_total < 0 || h.range_total == total)) {
      resumed = true;
      if (auto st = sink.OpenResumable(folder, std::move(*file), have); !st) return st;
      return sink.Replay(kept, have);
    }
    if (h.status != 200) {
      if (h.status == 206 || h.status == 416) {
        // A range that does not fit what is kept: the next attempt starts
        // from the beginning.
        (void)file->Truncate();
      }
      return Fail(Error("the server answered " + h.status_text));
    }
    // The whole object: what was kept is dropped and written again.
    if (auto st = file->Truncate(); !st) return Fail(fatalError(st.error().text()));
    return sink.OpenResumable(folder, std::move(*file), 0);
  };
  auto body = [&](std::string_view chunk) -> Status { return sink.Chunk(chunk); };

  const std::string url = src.BaseURL + manifest::ObjectName(e.SHA256, e.Gzip);
  Status got = have > 0 ? src.Client->GetFrom(stop, url, have, head, body)
                        : src.Client->Get(stop, url, head, body);
  // Every way out reports how far into the object this attempt got: the
  // bytes up to there are counted, and the next attempt counts only beyond.
  const int64_t n = sink.reached();
  // Starts the object again: drops what is kept.
  auto start_over = [&](Status st) -> std::pair<int64_t, Status> {
    if (sink.resumable()) (void)sink.resume_file().Close();
    (void)common::RemoveFile(kept);
    return {n, std::move(st)};
  };
  if (!got && !sink.limit_hit()) {
    if (!sink.resumable()) return {n, got};  // nothing more was kept
    if (Status kept_ok = sink.Keep(); !kept_ok) return start_over(got);
    (void)sink.resume_file().Close();
    // A gzip stream the inflater refuses will not get better by resuming.
    if (e.Gzip && got.error().text().starts_with("gzip:")) return start_over(got);
    // What arrived stays in the resume file and counts as received.
    return {n, got};
  }
  if (!got_head) return {n, Fail(Error("no response from the server"))};
  Status copy = sink.Finish();
  if (copy && sink.copied() == e.Size && sink.LooksExecutable()) {
    (void)sink.output().MakeExecutable();
  }
  Status closed = e.Gzip ? sink.part().Close(common::Sync::kNone) : sink.resume_file().Close();
  if (e.Gzip) (void)sink.resume_file().Close();
  if (!copy) return start_over(copy);
  if (!closed) return start_over(closed);
  if (sink.copied() != e.Size || sink.HexDigest() != e.SHA256) {
    if (resumed) {
      // The kept part and the rest do not make the object (the object was
      // published again differently): once more, from the start.
      return start_over(Fail(Error("the continued download does not match the release list")));
    }
    return start_over(Fail(fatalError("the downloaded file does not match the release list")));
  }
  Status put = e.Gzip ? sink.part().Commit(dest) : common::ReplaceFile(kept, dest);
  if (!put) {
    return {0,
            Fail(Error::Wrap("cannot write the file (is the game running?)", put.error(), kFatal))};
  }
  if (e.Gzip) (void)common::RemoveFile(kept);
  return {n, Ok()};
}

}  // namespace

int removeStaleParts(const std::filesystem::path& dir,
                     const std::set<std::filesystem::path>& needed) {
  namespace fs = std::filesystem;
  int removed = 0;
  std::error_code ec;
  const fs::path data = DataDir(dir);
  for (auto it = fs::recursive_directory_iterator(
           dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) {
      if (it->path() == data) it.disable_recursion_pending();
      continue;
    }
    const std::string name = it->path().filename().string();
    if (!name.starts_with(".qln-") || !name.ends_with(".part")) continue;
    if (!it->is_regular_file(type_ec) || needed.count(it->path())) continue;
    if (common::RemoveFile(it->path())) ++removed;
  }
  return removed;
}

std::pair<int64_t, Status> download(const Source& src, std::stop_token stop,
                                    const std::filesystem::path& dir, std::atomic<int64_t>& counter,
                                    const manifest::File& e, int64_t counted) {
  const std::filesystem::path dest = JoinRelease(dir, e.Path);
  const std::filesystem::path folder = dest.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return {0, Fail(fatalError(common::PathError("mkdir", folder, ec).text()))};
  if (resumable(e)) return downloadResumable(src, stop, dir, counter, e, counted);

  Sink sink(counter, e, counted, src.limiter.get(), stop);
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
  // Never negative, whatever the counts did.
  r.speed = std::max(0.0, static_cast<double>(p.BytesDone - oldest.bytes) / span);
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
  // Parts of killed or paused runs that this plan does not continue are
  // removed first, so a folder never collects them.
  {
    std::set<std::filesystem::path> needed;
    for (const manifest::File& e : plan.Download) {
      if (internal::resumable(e)) needed.insert(internal::resumePath(dir, e));
    }
    internal::removeStaleParts(dir, needed);
  }
  // What of the old release stands where the new one needs something else
  // goes next (a file turned folder, or a folder turned file).
  Status cleared = internal::clearTheWay(dir, m, plan, state);
  for (const std::string& d : m.Dirs) {
    std::error_code ec;
    std::filesystem::create_directories(JoinRelease(dir, d), ec);
  }

  // A path that no record names yet gets one before any of its bytes are
  // written, and the state is saved once with them: a run killed after such
  // a file was placed leaves a record naming it, so a later release that
  // drops the path removes the file instead of taking it for the player's.
  // The record names no content ("h" empty), so the check never takes the
  // file for a finished one; the download replaces it with the real record,
  // and the records of those that did not finish go again before Apply
  // returns, so only a killed run leaves them behind.
  std::vector<std::string_view> pending;
  if (cleared) {
    for (const manifest::File& e : plan.Download) {
      if (state.Files.contains(e.Path)) continue;
      state.Files.Set(e.Path, FileState{0, 0, "", e.Mode, false});
      pending.push_back(e.Path);
    }
    if (!pending.empty()) (void)state.Save(dir);
  }
  auto forgetPending = [&] {
    for (std::string_view path : pending) {
      auto r = state.Files.Get(path);
      if (r && r->SHA256.empty()) state.Files.erase(path);
    }
  };

  common::ChildStopSource child(stop);
  std::atomic<int64_t> bytes{0};

  // The parts this plan continues count as received already.
  std::vector<int64_t> credited(plan.Download.size(), 0);
  for (size_t i = 0; i < plan.Download.size(); ++i) {
    const manifest::File& e = plan.Download[i];
    if (!internal::resumable(e)) continue;
    auto info = common::Stat(internal::resumePath(dir, e));
    if (info && info->size > 0 && info->size < internal::transferSize(e)) {
      credited[i] = info->size;
      bytes.fetch_add(info->size);
    }
  }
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
  // takes the next index after finishing its previous entry. Nothing is
  // handed out when the way could not be cleared.
  std::atomic<size_t> next{cleared ? 0 : plan.Download.size()};
  auto worker = [&] {
    const std::stop_token token = child.token();
    for (;;) {
      if (token.stop_requested()) return;
      const size_t i = next.fetch_add(1);
      if (i >= plan.Download.size()) return;
      const manifest::File& e = plan.Download[i];

      Status result;
      // The bytes of this entry counted so far: a retried transfer adds only
      // what it receives beyond them, so the figures never go backwards.
      int64_t counted = credited[i];
      for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (attempt > 0) common::SleepFor(token, attempt * attempt * timing().retry_unit);
        if (token.stop_requested()) {
          result = Fail(Error::Cancelled());
          break;
        }
        auto [got, st] = internal::download(src, token, dir, bytes, e, counted);
        result = st;
        if (st) break;
        counted = std::max(counted, got);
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
        state.Files.Set(e.Path, FileState{info->size, info->mtime_ns, e.SHA256, e.Mode, false});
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
  forgetPending();

  if (!cleared) return cleared;
  if (first) return Fail(*first);
  if (child.cancelled()) return Fail(Error::Cancelled());

  for (const std::string& path : plan.Remove) {
    // A folder is never deleted, even an empty one; a missing file counts
    // as deleted.
    // A folder of the new release in the file's place (a file turned
    // folder, after a run that was stopped before it saved) means the file
    // is gone: its record goes too.
    const std::filesystem::path p = JoinRelease(dir, path);
    if (common::RemoveFile(p) || internal::releaseFolderAt(dir, m, path)) {
      std::lock_guard lock(mu);
      state.Files.erase(path);
    }
  }

  state.Version = m.Version;
  return Ok();
}

}  // namespace update
