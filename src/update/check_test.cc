// Tests of the update check on real files in temporary folders: which files
// each mode accepts, how records change, the removal list, progress reports
// and cancellation.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/strings.h"
#include "crypto/crypto.h"
#include "testsupport/file_conditions.h"
#include "testsupport/temp_dir.h"
#include "update/check.h"
#include "update/internal.h"
#include "update/paths.h"
#include "update/test_printers.h"

namespace update {

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

manifest::File Entry(const std::string& path, std::string_view content,
                     const std::string& mode = "") {
  manifest::File f;
  f.Path = path;
  f.Size = static_cast<int64_t>(content.size());
  f.SHA256 = crypto::Sha256Hex(content);
  f.Mode = mode;
  return f;
}

// The record a check makes for the file as it is on disk now.
FileState RecordOf(const fs::path& file, const manifest::File& e, bool patched = false) {
  auto info = common::Stat(file);
  EXPECT_TRUE(info.has_value());
  return FileState{info->size, info->mtime_ns, e.SHA256, e.Mode, patched};
}

void SetMtime(const fs::path& file, int64_t ns) { ASSERT_TRUE(testsupport::SetModTime(file, ns)); }

std::set<std::string> Paths(const std::vector<manifest::File>& files) {
  std::set<std::string> out;
  for (const auto& f : files) out.insert(f.Path);
  return out;
}

// One folder with one file per situation, checked in both modes. Each case
// says what the ordinary and the full check must decide and which record
// an accepted file must end up with.
TEST(CheckTest, DecisionsAndRecordsInBothModes) {
  const std::string kRelease = "release content v2";
  const std::string kOther = "other content v1!!";  // same size as kRelease
  ASSERT_EQ(kRelease.size(), kOther.size());

  struct Case {
    std::string name;
    std::string content;  // written to the file; "<none>" for no file, "<dir>" a folder
    std::string mode;     // the release entry's mode
    int record;           // 0: none, 1: vouches, 2: older release's hash,
                          // 3: time one tick off, 4: patched, vouching,
                          // 5: vouches, but made when the mode was "keep"
    bool ordinary_downloads;
    bool full_downloads;
  } cases[] = {
      {"unchanged, vouched", kRelease, "", 1, false, false},
      {"content changed, same size and time, vouched", kOther, "", 1, false, true},
      {"touched, content same", kRelease, "", 3, false, false},
      {"touched, content changed", kOther, "", 3, true, true},
      {"record of an older release, content current", kRelease, "", 2, false, false},
      {"record of an older release, content old", kOther, "", 2, true, true},
      {"no record, content matches", kRelease, "", 0, false, false},
      {"no record, content differs", kOther, "", 0, true, true},
      {"size differs, vouched otherwise", kRelease + "x", "", 1, true, true},
      {"missing", "<none>", "", 1, true, true},
      {"a folder where the file should be", "<dir>", "", 0, true, true},
      {"keep, content differs", "user's own settings", "keep", 0, false, false},
      {"keep, missing", "<none>", "keep", 0, true, true},
      {"patched, size differs", "patched and longer text", "", 4, false, true},
      {"no longer kept, content current", kRelease, "", 5, false, false},
      {"no longer kept, content changed", kOther, "", 5, false, true},
  };

  // Distinct times for the cases, as finely as the file system keeps them.
  const int64_t step = testsupport::FileTimeStep();
  // Each mode decides alike whether the check looks at the files itself or
  // takes the looks that LookAhead made of the recorded files.
  for (bool full : {false, true})
  for (bool ahead : {false, true}) {
    SCOPED_TRACE(full ? "full" : "ordinary");
    SCOPED_TRACE(ahead ? "files seen ahead" : "files looked at by the check");
    TempDir dir;
    manifest::Manifest m;
    State state;
    std::map<std::string, manifest::File> entries;
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      manifest::File e = Entry("d" + std::to_string(i % 3) + "/case" + std::to_string(i) + ".dat",
                               kRelease, c.mode);
      const fs::path file = JoinRelease(dir.path(), e.Path);
      if (c.content == "<dir>") {
        fs::create_directories(file);
      } else if (c.content != "<none>") {
        dir.Write(e.Path, c.content);
        SetMtime(file, 1734000000000000000LL + step * static_cast<int64_t>(i));
      }
      FileState rec{e.Size, 1734000000000000000LL + step * static_cast<int64_t>(i), e.SHA256,
                    c.mode, false};
      switch (c.record) {
        case 0:
          break;
        case 1:
          state.Files.Set(e.Path, rec);
          break;
        case 2:
          rec.SHA256 = crypto::Sha256Hex(kOther);
          state.Files.Set(e.Path, rec);
          break;
        case 3:
          rec.ModTime -= step;
          state.Files.Set(e.Path, rec);
          break;
        case 4:
          rec.Size = static_cast<int64_t>(c.content.size());
          rec.Patched = true;
          state.Files.Set(e.Path, rec);
          break;
        case 5:
          rec.Mode = "keep";
          state.Files.Set(e.Path, rec);
          break;
      }
      m.Files.push_back(e);
      entries[e.Path] = e;
    }

    Sightings seen;
    if (ahead) seen = LookAhead(std::stop_token{}, dir.path(), state.Files);
    auto plan = Check(std::stop_token{}, dir.path(), m, state, full, nullptr,
                      ahead ? &seen : nullptr);
    ASSERT_TRUE(plan.has_value()) << plan.error().text();
    const std::set<std::string> downloads = Paths(plan->Download);
    EXPECT_EQ(downloads.size(), plan->Download.size());
    int64_t bytes = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      const manifest::File& e = m.Files[i];
      SCOPED_TRACE(c.name);
      const bool want = full ? c.full_downloads : c.ordinary_downloads;
      EXPECT_EQ(downloads.count(e.Path), want ? 1u : 0u);
      if (want) {
        bytes += e.Size;
        EXPECT_EQ(state.Files.count(e.Path), 0u) << "a file to download keeps no record";
      } else {
        ASSERT_EQ(state.Files.count(e.Path), 1u);
        const bool stays_patched = c.record == 4;
        EXPECT_EQ(state.Files.at(e.Path), RecordOf(JoinRelease(dir.path(), e.Path), e, stays_patched));
      }
    }
    EXPECT_EQ(plan->BytesTotal, bytes);
    EXPECT_TRUE(plan->Remove.empty());
  }
}

// The client-text step rewrites the string table and marks it patched; the
// ordinary check keeps accepting it until it is touched, the repair
// downloads it again.
TEST(CheckTest, PatchedStringTableAfterMarkPatched) {
  TempDir dir;
  manifest::Manifest m;
  manifest::File table = Entry("System/StrTable.txt", "released texts");
  m.Files = {table};
  const fs::path file = dir.Write("System/StrTable.txt", "released texts, patched and longer");
  State state;
  ASSERT_TRUE(state.MarkPatched(dir.path(), table).has_value());

  State ordinary = state;
  auto plan = Check(std::stop_token{}, dir.path(), m, ordinary, false, nullptr);
  ASSERT_TRUE(plan.has_value());
  EXPECT_TRUE(plan->Download.empty());
  EXPECT_EQ(ordinary.Files.at(table.Path), RecordOf(file, table, /*patched=*/true));

  State repair = state;
  plan = Check(std::stop_token{}, dir.path(), m, repair, true, nullptr);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(Paths(plan->Download), (std::set<std::string>{table.Path}));
  EXPECT_EQ(repair.Files.count(table.Path), 0u);

  // Touched after patching: no longer vouched for, hashed, and downloaded.
  auto info = common::Stat(file);
  ASSERT_TRUE(info.has_value());
  SetMtime(file, info->mtime_ns + testsupport::FileTimeStep());
  State touched = state;
  plan = Check(std::stop_token{}, dir.path(), m, touched, false, nullptr);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->Download.size(), 1u);
}

TEST(CheckTest, BytesTotalCountsPackedSizesOfGzipEntries) {
  TempDir dir;
  manifest::Manifest m;
  manifest::File raw = Entry("raw.bin", std::string(1000, 'r'));
  manifest::File packed = Entry("packed.bin", std::string(5000, 'p'));
  packed.Gzip = true;
  packed.Packed = 40;
  // A negative packed size is not validated; it counts as the file's size,
  // so that it can never make the estimate smaller.
  manifest::File lying = Entry("lying.bin", std::string(3000, 'l'));
  lying.Gzip = true;
  lying.Packed = -5000000000;
  manifest::File present = Entry("present.bin", "here");
  dir.Write("present.bin", "here");
  m.Files = {raw, packed, lying, present};
  State state;
  auto plan = Check(std::stop_token{}, dir.path(), m, state, false, nullptr);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(Paths(plan->Download), (std::set<std::string>{"raw.bin", "packed.bin", "lying.bin"}));
  EXPECT_EQ(plan->BytesTotal, 4040);
}

// Sizes are not bounded by Validate: a sum that wrapped would turn two
// entries of the largest size into a small (or negative) total and let the
// release past the free-space test. The sum stops at the largest value.
TEST(CheckTest, BytesTotalStopsAtTheLargestValueInsteadOfWrapping) {
  TempDir dir;
  manifest::Manifest m;
  manifest::File a = Entry("a.bin", "a");
  a.Size = INT64_MAX;
  manifest::File b = Entry("b.bin", "b");
  b.Size = INT64_MAX;
  manifest::File c = Entry("c.bin", "c");
  c.Gzip = true;
  c.Packed = INT64_MAX;
  m.Files = {a, b, c};
  State state;
  auto plan = Check(std::stop_token{}, dir.path(), m, state, false, nullptr);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->Download.size(), 3u);
  EXPECT_EQ(plan->BytesTotal, INT64_MAX);
}

TEST(CheckTest, RemovalListTakesOnlySafeManagedPathsTheReleaseDropped) {
  TempDir dir;
  manifest::Manifest m;
  m.Files = {Entry("data/a.txt", "a"), Entry("Keep/Opt.txt", "o", "keep")};
  dir.Write("data/a.txt", "a");
  State state;
  const FileState plain{1, 1, std::string(64, 'c'), "", false};
  FileState keep = plain;
  keep.Mode = "keep";
  state.Files.Set("old/dropped.bin", plain);                                    // removed
  state.Files.Set("old/patched.txt", FileState{1, 1, plain.SHA256, "", true});  // removed
  state.Files.Set("old/kept.ini", keep);                                        // keep: stays
  state.Files.Set("../outside.txt", plain);                                     // unsafe: stays
  state.Files.Set("/etc/passwd", plain);                                        // unsafe: stays
  state.Files.Set("old//double.txt", plain);                                    // unsafe: stays
  state.Files.Set("DATA/A.TXT", plain);    // listed in another case: stays
  state.Files.Set("keep/opt.txt", plain);  // listed in another case: stays

  auto plan = Check(std::stop_token{}, dir.path(), m, state, false, nullptr);
  ASSERT_TRUE(plan.has_value());
  std::set<std::string> removed(plan->Remove.begin(), plan->Remove.end());
  EXPECT_EQ(removed, (std::set<std::string>{"old/dropped.bin", "old/patched.txt"}));
  EXPECT_EQ(removed.size(), plan->Remove.size());
  // The check deletes nothing on disk and keeps the records of the removals.
  EXPECT_TRUE(fs::exists(dir / "data/a.txt"));
  EXPECT_EQ(state.Files.count("old/dropped.bin"), 1u);
  EXPECT_EQ(state.Files.count("../outside.txt"), 1u);
}

// Reports come only at multiples of 500, from the worker whose decision made
// that count, naming the entry it decided.
// The counts are the same whether the workers decide the entries (missing
// files) or the check decides them from the looks taken ahead (an
// unchanged folder, seen by LookAhead).
TEST(CheckTest, ProgressEvery500Entries) {
  for (bool unchanged : {false, true})
  for (int n : {0, 499, 1000, 1499}) {
    SCOPED_TRACE(n);
    SCOPED_TRACE(unchanged ? "unchanged folder, seen ahead" : "missing files");
    TempDir dir;
    manifest::Manifest m;
    State state;
    for (int i = 0; i < n; ++i) {
      m.Files.push_back(Entry("f/" + std::to_string(i), "x"));
      if (unchanged) {
        dir.Write(m.Files.back().Path, "x");
        state.Files.Set(m.Files.back().Path,
                        RecordOf(JoinRelease(dir.path(), m.Files.back().Path), m.Files.back()));
      }
    }
    Sightings seen = LookAhead(std::stop_token{}, dir.path(), state.Files);
    std::mutex mu;
    std::vector<Progress> reports;
    auto plan = Check(
        std::stop_token{}, dir.path(), m, state, false,
        [&](const Progress& p) {
          std::lock_guard lock(mu);
          reports.push_back(p);
        },
        &seen);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(static_cast<int>(plan->Download.size()), unchanged ? 0 : n);
    std::sort(reports.begin(), reports.end(),
              [](const Progress& a, const Progress& b) { return a.FilesDone < b.FilesDone; });
    ASSERT_EQ(static_cast<int>(reports.size()), n / 500);
    std::set<std::string> named;
    for (size_t k = 0; k < reports.size(); ++k) {
      const Progress& p = reports[k];
      EXPECT_EQ(p.Phase, "check");
      EXPECT_EQ(p.FilesDone, static_cast<int64_t>(500 * (k + 1)));
      EXPECT_EQ(p.FilesTotal, n);
      EXPECT_EQ(p.BytesDone, 0);
      EXPECT_EQ(p.BytesTotal, 0);
      EXPECT_EQ(p.Speed, 0);
      EXPECT_EQ(p.ETASeconds, 0);
      EXPECT_TRUE(common::StartsWith(p.Current, "f/")) << p.Current;
      named.insert(p.Current);
    }
    EXPECT_EQ(named.size(), reports.size());
  }
}

TEST(CheckTest, CancelledBeforeTheStartDecidesNothing) {
  TempDir dir;
  manifest::Manifest m;
  State state;
  for (int i = 0; i < 50; ++i) {
    m.Files.push_back(Entry("f/" + std::to_string(i), "x"));
    state.Files.Set(m.Files.back().Path, FileState{1, 1, m.Files.back().SHA256, "", false});
  }
  const auto before = state.Files;
  std::stop_source stop;
  stop.request_stop();
  int reports = 0;
  auto plan =
      Check(stop.get_token(), dir.path(), m, state, false, [&](const Progress&) { ++reports; });
  ASSERT_FALSE(plan.has_value());
  EXPECT_TRUE(plan.error().is_cancelled());
  EXPECT_EQ(plan.error().text(), "context canceled");
  EXPECT_EQ(state.Files, before);
  EXPECT_EQ(reports, 0);
}

TEST(CheckTest, CancelledDuringTheCheckStopsHandingOutButFinishesWhatWasTaken) {
  TempDir dir;
  manifest::Manifest m;
  State state;
  // The first entry is a large file without a record: it is being hashed
  // while the missing files after it are decided quickly.
  const std::string big(64 << 20, 'q');
  m.Files.push_back(Entry("big.bin", big));
  dir.Write("big.bin", big);
  const int kFiles = 20000;
  for (int i = 1; i < kFiles; ++i) {
    m.Files.push_back(Entry("f/" + std::to_string(i), "x"));
    state.Files.Set(m.Files.back().Path, FileState{1, 1, m.Files.back().SHA256, "", false});
  }
  std::stop_source stop;
  auto plan = Check(stop.get_token(), dir.path(), m, state, false, [&](const Progress& p) {
    if (p.FilesDone == 500) stop.request_stop();
  });
  ASSERT_FALSE(plan.has_value());
  EXPECT_TRUE(plan.error().is_cancelled());
  EXPECT_EQ(plan.error().text(), "context canceled");

  // The entry that was being hashed was still decided and recorded.
  ASSERT_EQ(state.Files.count("big.bin"), 1u);
  EXPECT_EQ(state.Files.at("big.bin"), RecordOf(dir / "big.bin", m.Files[0]));
  // Each missing file's record is deleted when it is decided: at least the
  // 500 counted were, and handing out stopped long before the end.
  int decided = 0;
  for (int i = 1; i < kFiles; ++i) decided += state.Files.count(m.Files[i].Path) == 0;
  EXPECT_GE(decided, 499);
  EXPECT_LT(decided, kFiles - 1000);
}

TEST(CheckTest, CancelledWhileDecidingFromTheLooksTakenAhead) {
  TempDir dir;
  manifest::Manifest m;
  State state;
  const int kFiles = 20000;
  for (int i = 0; i < kFiles; ++i) {
    m.Files.push_back(Entry("d" + std::to_string(i / 100) + "/" + std::to_string(i), "x"));
    dir.Write(m.Files.back().Path, "x");
    state.Files.Set(m.Files.back().Path,
                    RecordOf(JoinRelease(dir.path(), m.Files.back().Path), m.Files.back()));
  }
  const Sightings seen = LookAhead(std::stop_token{}, dir.path(), state.Files);
  const auto before = state.Files;
  std::stop_source stop;
  std::atomic<int64_t> most{0};
  auto plan = Check(
      stop.get_token(), dir.path(), m, state, false,
      [&](const Progress& p) {
        if (p.FilesDone == 500) stop.request_stop();
        int64_t seen_most = most.load();
        while (p.FilesDone > seen_most && !most.compare_exchange_weak(seen_most, p.FilesDone)) {
        }
      },
      &seen);
  ASSERT_FALSE(plan.has_value());
  EXPECT_TRUE(plan.error().is_cancelled());
  // Accepted unchanged records stay as they were, and deciding stopped
  // long before the end.
  EXPECT_EQ(state.Files, before);
  EXPECT_LT(most.load(), kFiles - 1000);
}

TEST(CheckTest, CancellationAfterTheLastHandOutStillReturnsThePlan) {
  TempDir dir;
  manifest::Manifest m;
  for (int i = 0; i < 500; ++i) m.Files.push_back(Entry("f/" + std::to_string(i), "x"));
  std::stop_source stop;
  State state;
  // The 500th decision is the last entry: everything was handed out already.
  auto plan = Check(stop.get_token(), dir.path(), m, state, false, [&](const Progress& p) {
    if (p.FilesDone == 500) stop.request_stop();
  });
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->Download.size(), 500u);
}

TEST(FileMatchesTest, FreshRecordDescribesTheFile) {
  TempDir dir;
  manifest::File e = Entry("a/b.txt", "hello");
  const fs::path file = dir.Write("a/b.txt", "hello");
  SetMtime(file, 1600000000000000007LL);
  auto [match, rec] = internal::fileMatches(dir.path(), FileState{}, false, e, true);
  EXPECT_TRUE(match);
  EXPECT_EQ(rec, (FileState{5, testsupport::FileTimeAsStored(1600000000000000007LL), e.SHA256, "",
                            false}));

  auto [missing, empty] =
      internal::fileMatches(dir.path(), FileState{}, false, Entry("nope", "x"), false);
  EXPECT_FALSE(missing);
  EXPECT_EQ(empty, FileState{});
}

TEST(FileMatchesTest, BothChecksDescribeWhatTheyFoundAlike) {
  // A repair takes the attributes from the open that hashes, an ordinary
  // check from a look at the file; the verdict and the record are the same.
  TempDir dir;
  const int64_t t = 1600000000000000009LL;
  SetMtime(dir.Write("same.txt", "hello"), t);
  SetMtime(dir.Write("changed.txt", "jello"), t);
  SetMtime(dir.Write("longer.txt", "hello!"), t);
  SetMtime(dir.Write("kept.ini", "mine"), t);
  fs::create_directories(dir / "folder.txt");
#if !defined(_WIN32)
  // Windows has no FIFO that takes a file's place.
  ASSERT_TRUE(testsupport::MakeFifo(dir / "fifo.txt"));
#endif
  // The time as the file system keeps it (100 ns steps on Windows).
  const int64_t stored = testsupport::FileTimeAsStored(t);
  manifest::File kept = Entry("kept.ini", "theirs");
  kept.Mode = "keep";
  struct Case {
    manifest::File e;
    bool match;
    FileState rec;
  } cases[] = {
      {Entry("same.txt", "hello"), true, FileState{5, stored, Entry("same.txt", "hello").SHA256, "", false}},
      {Entry("changed.txt", "hello"), false,
       FileState{5, stored, Entry("changed.txt", "hello").SHA256, "", false}},
      {Entry("longer.txt", "hello"), false,
       FileState{6, stored, Entry("longer.txt", "hello").SHA256, "", false}},
      {kept, true, FileState{4, stored, kept.SHA256, "keep", false}},
      {Entry("folder.txt", "x"), false, FileState{}},
#if !defined(_WIN32)
      {Entry("fifo.txt", "x"), false, FileState{}},  // never waits for a writer
#endif
      {Entry("missing.txt", "x"), false, FileState{}},
  };
  for (const auto& c : cases) {
    for (bool full : {false, true}) {
      SCOPED_TRACE(c.e.Path + (full ? " (repair)" : " (ordinary)"));
      auto [match, rec] = internal::fileMatches(dir.path(), FileState{}, false, c.e, full);
      EXPECT_EQ(match, c.match);
      EXPECT_EQ(rec, c.rec);
    }
  }
}

// The check decides an entry without a worker exactly when fileMatches,
// given the same sighting, would accept the file and keep its record as it
// is. Every combination of record, sighting and entry is tried against a
// folder without the file, so that fileMatches can only decide from the
// sighting (a hash it needs finds nothing to read).
TEST(FileMatchesTest, EntriesDecidedFromALookAheadAreThoseFileMatchesKeeps) {
  TempDir dir;
  const int64_t kSize = 10, kTime = 1734000000000000000LL;
  const std::string kHash = crypto::Sha256Hex("ten bytes!");
  int kept = 0;
  for (bool patched : {false, true})
  for (bool same_hash : {false, true})
  for (const std::string record_mode : {"", "keep"})
  for (const std::string entry_mode : {"", "keep"})
  for (int64_t entry_size : {kSize, kSize + 1})
  for (const Sightings::Sight sight : {Sightings::Sight{Sightings::kGone, 0},
                                       Sightings::Sight{kSize, kTime},
                                       Sightings::Sight{kSize, kTime + 1},
                                       Sightings::Sight{kSize + 1, kTime}}) {
    manifest::File e;
    e.Path = "sub/file.dat";
    e.Size = entry_size;
    e.SHA256 = kHash;
    e.Mode = entry_mode;
    const FileState prev{kSize, kTime, same_hash ? kHash : crypto::Sha256Hex("older"),
                         record_mode, patched};
    const bool same = same_hash && record_mode == entry_mode;
    SCOPED_TRACE(testing::Message() << "patched " << patched << ", same hash " << same_hash
                                    << ", modes '" << record_mode << "'/'" << entry_mode
                                    << "', entry size " << entry_size << ", sight "
                                    << sight.size << "/" << sight.mtime_ns - kTime);
    auto [match, fresh] = internal::fileMatches(dir.path(), prev, true, e, false, &sight);
    const bool keeps = internal::sightKeepsRecord(kSize, kTime, patched, same, e, sight);
    EXPECT_EQ(keeps, match && fresh == prev);
    kept += keeps;
  }
  EXPECT_GT(kept, 0);
}

}  // namespace
}  // namespace update
