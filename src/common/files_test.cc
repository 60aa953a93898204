// Tests of the file API on real files in temporary folders: the atomic
// write, the temporary file that deletes itself unless committed, the
// replace rule for read-only files, removal that spares folders, exclusive
// creation, the permissions of new files and the executable's own path.
#include "common/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "common/strings.h"
#include "testsupport/file_conditions.h"
#include "testsupport/temp_dir.h"

namespace common {
namespace {

namespace fs = std::filesystem;
using testsupport::ModeOf;
using testsupport::ReadFileForTest;
using testsupport::TempDir;

// The names in `dir`, sorted.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteFileAtomicTest, WritesReplacesAndLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path dest = dir / "state.json";
  for (Sync sync : {Sync::kNone, Sync::kToDisk}) {
    ASSERT_TRUE(WriteFileAtomic(dest, "first", sync).has_value());
    EXPECT_EQ(ReadFileForTest(dest), "first");
    ASSERT_TRUE(WriteFileAtomic(dest, std::string(3 << 20, 'z'), sync).has_value());
    EXPECT_EQ(ReadFileForTest(dest), std::string(3 << 20, 'z'));
    ASSERT_TRUE(WriteFileAtomic(dest, "", sync).has_value());
    EXPECT_EQ(ReadFileForTest(dest), "");
  }
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"state.json"});
  EXPECT_EQ(ModeOf(dest), 0644u);
  ASSERT_TRUE(WriteFileAtomic(dir / "key", "secret", Sync::kToDisk, Access::kOwnerOnly));
  EXPECT_EQ(ModeOf(dir / "key"), 0600u);

  // A read-only destination is replaced like any other.
  ASSERT_TRUE(testsupport::SetMode(dest, 0444));
  ASSERT_TRUE(WriteFileAtomic(dest, "again", Sync::kNone));
  EXPECT_EQ(ReadFileForTest(dest), "again");
}

TEST(WriteFileAtomicTest, FailuresReturnAnErrorAndCleanUp) {
  TempDir dir;
  // The destination is a non-empty folder: the rename fails after the write.
  testsupport::WriteFileForTest(dir / "taken" / "inside", "x");
  auto st = WriteFileAtomic(dir / "taken", "data", Sync::kToDisk);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(StartsWith(st.error().text(), "rename " + (dir / ".tmp-").string()))
      << st.error().text();
  EXPECT_NE(st.error().text().find(" " + (dir / "taken").string() + ": "), std::string::npos)
      << st.error().text();
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"taken"});
  EXPECT_EQ(ReadFileForTest(dir / "taken" / "inside"), "x");

  // The folder does not exist: creating the temporary file fails.
  st = WriteFileAtomic(dir / "missing" / "state.json", "data", Sync::kNone);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(StartsWith(st.error().text(), "open " + (dir / "missing").string()))
      << st.error().text();
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(TempFileTest, DeletedUnlessCommitted) {
  TempDir dir;
  fs::path kept;
  {
    auto t = TempFile::Create(dir.path(), ".qln-", ".part");
    ASSERT_TRUE(t) << t.error().text();
    const std::string name = t->path().filename().string();
    EXPECT_TRUE(name.starts_with(".qln-") && name.ends_with(".part")) << name;
    ASSERT_TRUE(t->Write("half"));
    // Moved objects keep the duty to clean up.
    TempFile moved = std::move(*t);
    kept = moved.path();
    EXPECT_TRUE(fs::exists(kept));
  }
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_TRUE(Names(dir.path()).empty());

  {
    auto t = TempFile::Create(dir.path(), ".tmp-", "");
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->Write("whole"));
    ASSERT_TRUE(t->Close(Sync::kToDisk));
    ASSERT_TRUE(t->Commit(dir / "done.txt"));
    EXPECT_TRUE(t->path().empty());
  }  // the committed object ends without touching the file
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"done.txt"});
  EXPECT_EQ(ReadFileForTest(dir / "done.txt"), "whole");
}

// An unnamed file (where the system has them) shows in its folder only
// once committed, under its final name; over something that is there it
// goes through a temporary name and ReplaceFile; uncommitted, moved or
// failed, it leaves nothing. On Windows the same cases hold for the named
// file it falls back to.
TEST(TempFileTest, UnnamedFileAppearsOnlyWhenCommitted) {
  struct Row {
    const char* name;
    const char* existing;  // at the destination before the commit, or null
    bool existing_folder;
    bool read_only;
    Access access;
    bool commit;
    bool committed;
  } rows[] = {
      {"nothing there", nullptr, false, false, Access::kEveryone, true, true},
      {"over an older file", "old", false, false, Access::kEveryone, true, true},
      {"over a read-only file", "old", false, true, Access::kEveryone, true, true},
      {"private", nullptr, false, false, Access::kOwnerOnly, true, true},
      {"a folder in the way", nullptr, true, false, Access::kEveryone, true, false},
      {"never committed", nullptr, false, false, Access::kEveryone, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    const fs::path dest = dir.path() / "game.bin";
    if (r.existing) {
      dir.Write("game.bin", r.existing);
      if (r.read_only) {
        ASSERT_TRUE(testsupport::SetMode(dest, 0444));
      }
    }
    if (r.existing_folder) fs::create_directory(dest);
    const std::vector<std::string> before = Names(dir.path());
    {
      auto made = TempFile::CreateUnnamed(dir.path(), ".qln-", ".part", r.access);
      ASSERT_TRUE(made) << made.error().text();
      TempFile t = std::move(*made);  // moved objects keep the duty to clean up
      ASSERT_TRUE(t.Write("new content"));
      ASSERT_TRUE(t.Close(Sync::kNone));
#ifndef _WIN32
      // Written and closed, it is still nowhere to be seen.
      EXPECT_TRUE(t.path().empty());
      EXPECT_EQ(Names(dir.path()), before);
#endif
      if (r.commit) {
        Status st = t.Commit(dest);
        EXPECT_EQ(st.has_value(), r.committed) << (st ? "" : st.error().text());
        if (!st) {
          EXPECT_TRUE(StartsWith(st.error().text(), "rename ")) << st.error().text();
        }
      }
    }
    if (r.committed) {
      EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"game.bin"});
      EXPECT_EQ(ReadFileForTest(dest), "new content");
#ifndef _WIN32
      EXPECT_EQ(ModeOf(dest), r.access == Access::kOwnerOnly ? 0600u : 0644u);
#endif
    } else {
      EXPECT_EQ(Names(dir.path()), before);
      if (r.existing_folder) {
        EXPECT_TRUE(fs::is_directory(dest));
      }
    }
  }
}

#ifndef _WIN32
// A process killed while it writes an unnamed file leaves nothing in the
// folder: no part file for a later run to clean up.
TEST(TempFileTest, UnnamedFileOfAKilledProcessLeavesNothing) {
  TempDir dir;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto t = TempFile::CreateUnnamed(dir.path(), ".qln-", ".part");
    if (!t || !t->Write(std::string(1 << 20, 'x'))) ::_exit(1);
    (void)!::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the child could not write its file";
  ::close(ready[0]);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(Names(dir.path()).empty());
}
#endif

TEST(FileTest, CreateNewRefusesWhatExists) {
  TempDir dir;
  auto f = File::CreateNew(dir / "key", Access::kOwnerOnly);
  ASSERT_TRUE(f) << f.error().text();
  ASSERT_TRUE(f->Write("abc"));
  ASSERT_TRUE(f->Sync());
  ASSERT_TRUE(f->Close());
  ASSERT_TRUE(f->Close());  // a second close does nothing
  EXPECT_EQ(ModeOf(dir / "key"), 0600u);

  // An existing file, and a symbolic link even to nowhere, count as taken.
  // (Windows lets only some users make links; without one, the file alone.)
  std::vector<std::string> taken{"key"};
  std::error_code link_error;
  fs::create_symlink(dir / "nowhere", dir / "link", link_error);
  if (!link_error) taken.push_back("link");
  for (const std::string& name : taken) {
    SCOPED_TRACE(name);
    auto again = File::CreateNew(dir / name, Access::kOwnerOnly);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(kFileExists));
    EXPECT_EQ(again.error().text(), "create " + (dir / name).string() + ": File exists");
  }
  EXPECT_EQ(ReadFileForTest(dir / "key"), "abc");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(FileTest, ReadOptionsAndPositions) {
  TempDir dir;
  const fs::path p = dir.Write("data.bin", "0123456789");
  auto f = File::OpenRead(p, {.no_follow = true, .regular_only = true, .sequential = true});
  ASSERT_TRUE(f) << f.error().text();
  char buf[16];
  auto n = f->ReadAt(6, buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "6789");
  n = f->Read(buf, 4);  // ReadAt left the position at the start
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "0123");
  ASSERT_TRUE(f->Rewind());
  n = f->Read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, *n), "0123456789");
  n = f->Read(buf, sizeof buf);
  EXPECT_EQ(*n, 0u);

  std::error_code link_error;
  fs::create_symlink(p, dir / "link", link_error);
  if (!link_error) {
    EXPECT_TRUE(File::OpenRead(dir / "link"));
    auto refused = File::OpenRead(dir / "link", {.no_follow = true});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(StartsWith(refused.error().text(), "open " + (dir / "link").string() + ": "));
  }

  // Only a regular file is read: not a FIFO (POSIX) nor a folder.
#if !defined(_WIN32)
  ASSERT_TRUE(testsupport::MakeFifo(dir / "fifo"));
  auto fifo = File::OpenRead(dir / "fifo", {.regular_only = true});
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().text(), "read " + (dir / "fifo").string() + ": not a regular file");
#endif
  fs::create_directories(dir / "folder");
  auto folder = File::OpenRead(dir / "folder", {.regular_only = true});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "read " + (dir / "folder").string() + ": not a regular file");
  auto missing = File::OpenRead(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "open " + (dir / "missing").string() + ": No such file or directory");
}

// The rename seam of ReplaceFile: one that refuses to replace a read-only
// file, as Windows does, and one that refuses everything.
std::atomic<int> rename_calls{0};
int RefusesReadOnly(const fs::path& from, const fs::path& to) {
  ++rename_calls;
  std::error_code ec;
  const fs::file_status st = fs::status(to, ec);
  if (!ec && fs::exists(st) && (st.permissions() & fs::perms::owner_write) == fs::perms::none) {
    return EACCES;
  }
  fs::rename(from, to, ec);
  return ec.value();
}
int RefusesAll(const fs::path&, const fs::path&) {
  ++rename_calls;
  return EACCES;
}

// ReplaceFile makes a read-only destination writable and renames once more;
// a second refusal is the answer, and a refusal of anything else (a
// writable or a missing destination) is not tried again.
TEST(FilesTest, ReplaceFileRetriesOnceOverAReadOnlyFileThenGivesUp) {
  struct Row {
    const char* name;
    RenameCall rename;
    bool read_only;
    bool dest_exists;
    int calls;
    bool replaced;
  } rows[] = {
      {"read-only destination, refused once", RefusesReadOnly, true, true, 2, true},
      {"read-only destination, refused twice", RefusesAll, true, true, 2, false},
      {"writable destination, refused", RefusesAll, false, true, 1, false},
      {"no destination, refused", RefusesAll, false, false, 1, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    const fs::path a = dir.Write("a", "A");
    const fs::path b = dir.path() / "b";
    if (r.dest_exists) {
      dir.Write("b", "B");
      ASSERT_TRUE(testsupport::SetMode(b, r.read_only ? 0444 : 0644));
    }
    rename_calls = 0;
    ReplaceFileRenameForTest() = r.rename;
    Status st = ReplaceFile(a, b);
    ReplaceFileRenameForTest() = nullptr;
    EXPECT_EQ(rename_calls.load(), r.calls);
    if (r.replaced) {
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_EQ(ReadFileForTest(b), "A");
      EXPECT_FALSE(fs::exists(a));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(),
                "rename " + a.string() + " " + b.string() + ": Permission denied");
      EXPECT_EQ(ReadFileForTest(a), "A");
      if (r.dest_exists) EXPECT_EQ(ReadFileForTest(b), "B");
    }
  }
}

TEST(FilesTest, RenameReplaceAndRemove) {
  TempDir dir;
  const fs::path a = dir.Write("a", "A");
  const fs::path b = dir.Write("b", "B");
  ASSERT_TRUE(testsupport::SetMode(b, 0444));
  ASSERT_TRUE(ReplaceFile(a, b));
  EXPECT_EQ(ReadFileForTest(b), "A");
  EXPECT_FALSE(fs::exists(a));

  auto st = Rename(a, b);  // `a` is gone now
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "rename " + a.string() + " " + b.string() + ": No such file or directory");

  // Removal: a file goes (a read-only one too), a missing path counts as
  // removed, a folder stays.
  ASSERT_TRUE(testsupport::SetMode(b, 0444));
  ASSERT_TRUE(RemoveFile(b));
  EXPECT_FALSE(fs::exists(b));
  EXPECT_TRUE(RemoveFile(b));
  EXPECT_TRUE(RemoveFile(dir / "no" / "such" / "file"));
  fs::create_directories(dir / "empty");
  st = RemoveFile(dir / "empty");
  ASSERT_FALSE(st);
  EXPECT_TRUE(StartsWith(st.error().text(), "remove " + (dir / "empty").string() + ": "));
  EXPECT_TRUE(fs::is_directory(dir / "empty"));
}

// One holder at a time: a second holder is refused with kLockHeld until the
// first lets go; a moved lock stays held; a lock file that cannot be made
// is an ordinary error.
TEST(FileLockTest, OneHolderAtATime) {
  TempDir dir;
  const fs::path path = dir / "update.lock";
  {
    auto first = FileLock::TryLock(path);
    ASSERT_TRUE(first) << first.error().text();
    auto second = FileLock::TryLock(path);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().Is(kLockHeld));
    EXPECT_EQ(second.error().text(), "lock " + path.string() + ": Resource temporarily unavailable");

    FileLock moved = std::move(*first);
    EXPECT_FALSE(FileLock::TryLock(path)) << "the moved lock was let go";
  }
  auto again = FileLock::TryLock(path);
  EXPECT_TRUE(again) << "the lock outlived its holder";

  auto missing = FileLock::TryLock(dir / "no/such/folder/update.lock");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().Is(kLockHeld));
  EXPECT_TRUE(missing.error().text().starts_with("open ")) << missing.error().text();
}

// A walker answers as Stat of the joined path does, for every kind of path
// and in any order: files of one folder after another, a folder left and
// come back to, folders that are missing or are files, links to files and
// to folders (followed), a link to nowhere, a folder without search
// permission (where permissions bind), and a root that does not exist.
TEST(StatWalkerTest, AnswersAsStatOfTheJoinedPath) {
  TempDir dir;
  dir.Write("top.txt", "1");
  dir.Write("a/one.txt", "22");
  dir.Write("a/two.txt", "333");
  dir.Write("a/b/deep.txt", "4444");
  dir.Write("c/three.txt", "55555");
  dir.Write("shut/inside.txt", "x");
  fs::create_directories(dir / "a/empty");
  ASSERT_TRUE(testsupport::SetModTime(dir / "a/two.txt", 1734000000123456789LL));
  std::error_code ec;
  fs::create_symlink(dir / "a/one.txt", dir / "c/file-link", ec);
  const bool links = !ec;
  if (links) {
    fs::create_directory_symlink(dir / "a", dir / "folder-link", ec);
    fs::create_symlink(dir / "nowhere", dir / "c/dangling", ec);
  }
#ifdef _WIN32
  const bool shut = false;  // folders have no search permission there
#else
  const bool shut = !testsupport::RunningAsAdmin() && testsupport::SetMode(dir / "shut", 0600);
#endif

  std::vector<std::string> paths = {
      "top.txt",      "a/one.txt",        "a/two.txt",     "a/b/deep.txt",   "a/one.txt",
      "a/missing",    "a/empty",          "a/b",           "c/three.txt",    "a/two.txt",
      "top.txt/x",    "nofolder/x",       "nofolder/y",    "a/b/deep.txt/z", "c/three.txt",
      "shut/inside.txt", "a/b/deep.txt"};
  if (links) {
    for (const char* p : {"c/file-link", "folder-link/one.txt", "folder-link/b/deep.txt",
                          "c/dangling", "folder-link/missing"}) {
      paths.push_back(p);
    }
  }
  for (const fs::path& root : {dir.path(), dir / "not-there"}) {
    StatWalker walker(root);
    for (const std::string& rel : paths) {
      SCOPED_TRACE(root.string() + " " + rel);
      FileInfo got;
      const bool found = walker.Look(rel, got);
      auto want = Stat(root / fs::path(rel).make_preferred());
      ASSERT_EQ(found, want.has_value());
      if (!found) continue;
      EXPECT_EQ(got.size, want->size);
      EXPECT_EQ(got.mtime_ns, want->mtime_ns);
      EXPECT_EQ(got.regular, want->regular);
    }
  }
  {
    StatWalker walker(dir.path());
    FileInfo got;
    ASSERT_TRUE(walker.Look("a/two.txt", got));
    EXPECT_EQ(got.size, 3);
    EXPECT_TRUE(got.regular);
    EXPECT_EQ(got.mtime_ns, testsupport::FileTimeAsStored(1734000000123456789LL));
    ASSERT_TRUE(walker.Look("a/b", got));
    EXPECT_FALSE(got.regular);
    if (shut) {
      EXPECT_FALSE(walker.Look("shut/inside.txt", got));
    }
  }
  if (shut) testsupport::SetMode(dir / "shut", 0700);
}

TEST(FilesTest, ExecutablePathIsThisTestProgram) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe) << exe.error().text();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(*exe, fs::canonical(*exe));
  EXPECT_EQ(exe->stem(), "common_test");
}

}  // namespace
}  // namespace common
