// Release folder reading and the worker pool of the release commands.
#include "tools/tool_release.h"

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/gzip.h"
#include "common/limits.h"
#include "tools/tool_io.h"

namespace tool {

namespace {

// Both readers unpack through here, so a broken gzip stream gets the same opening words in either
// form. The limit is the one for the JSON, not for the compressed input.
common::Result<std::string> Decompress(std::string_view gz) {
  auto json = common::Gunzip(gz, common::kReleaseListJsonBytes);
  if (!json) return common::Fail(common::Error::Wrap("the release list is damaged", json.error()));
  return json;
}

}  // namespace

common::Result<ReleaseFiles> ReadReleaseFolder(const std::filesystem::path& dir) {
  std::error_code ec;
  // The error_code overload returns false instead of throwing when the lookup itself fails, so
  // that case ends in this message too.
  if (!std::filesystem::exists(dir, ec)) {
    return common::Fail("the release folder " + dir.string() + " does not exist");
  }
  if (!std::filesystem::is_directory(dir, ec)) {
    return common::Fail(dir.string() +
                        " is not a folder; to check a list file, give it and its signature "
                        "file: verify MANIFEST.json SIG --key KEY");
  }
  ReleaseFiles r;
  auto sig = ReadFileLimited(dir / kSigName, common::kSignatureFileBytes, kSigName);
  if (!sig) return common::Fail(sig.error());
  auto gz = ReadFileLimited(dir / kListName, common::kReleaseListGzipBytes, kListName);
  if (!gz) return common::Fail(gz.error());
  auto json = Decompress(*gz);
  if (!json) return common::Fail(json.error());
  r.json = std::move(*json);
  r.sig = std::move(*sig);
  return r;
}

common::Result<ReleaseFiles> ReadReleaseFiles(const std::filesystem::path& list,
                                              const std::filesystem::path& sig_path) {
  ReleaseFiles r;
  auto sig = ReadFileLimited(sig_path, common::kSignatureFileBytes, sig_path.string());
  if (!sig) return common::Fail(sig.error());
  // A plain list may be as long as the JSON limit; one byte more is read so
  // that a longer one is cut and then fails verification, as in the launcher.
  auto data = ReadFileLimited(list, common::kReleaseListJsonBytes + 1, list.string());
  if (!data) return common::Fail(data.error());
  // The size test keeps both index reads in bounds. The casts matter where char is signed: 0x8b
  // would be negative there and never match.
  if (data->size() >= 2 && static_cast<unsigned char>((*data)[0]) == 0x1f &&
      static_cast<unsigned char>((*data)[1]) == 0x8b) {
    // The read above was bounded by the JSON limit, so the compressed form gets its own limit
    // here.
    if (static_cast<int64_t>(data->size()) > common::kReleaseListGzipBytes) {
      return common::Fail(list.string() + " is larger than expected");
    }
    auto json = Decompress(*data);
    if (!json) return common::Fail(json.error());
    r.json = std::move(*json);
  } else {
    if (static_cast<int64_t>(data->size()) > common::kReleaseListJsonBytes) {
      data->resize(static_cast<size_t>(common::kReleaseListJsonBytes));
    }
    r.json = std::move(*data);
  }
  r.sig = std::move(*sig);
  return r;
}

common::Status RunParallel(size_t n, int jobs, const std::function<common::Status(size_t)>& fn) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::optional<std::pair<size_t, common::Error>> first;
  auto work = [&] {
    for (;;) {
      if (failed.load()) return;
      size_t i = next.fetch_add(1);
      if (i >= n) return;
      common::Status st = fn(i);
      if (!st) {
        std::lock_guard<std::mutex> lock(mu);
        // Indexes are handed out in rising order and a taken one is always run, so those below a
        // failed one still give their result. If 5 fails while 3 is running and 3 then fails, 3
        // replaces 5.
        if (!first || i < first->first) first.emplace(i, st.error());
        failed = true;
      }
    }
  };
  // The caller counts as one thread: 8 jobs for 3 indexes give 3, two in the pool and this one.
  // With n = 0 no thread starts and work() returns at once.
  size_t threads = std::min<size_t>(static_cast<size_t>(jobs < 1 ? 1 : jobs), n);
  {
    // jthread joins in its destructor, so leaving this block waits for the workers. After that,
    // first can be read without the mutex.
    std::vector<std::jthread> pool;
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
  }
  if (first) return common::Fail(first->second);
  return common::Ok();
}

}  // namespace tool
