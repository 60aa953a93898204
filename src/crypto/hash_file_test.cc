// Tests of HashFile: whole files of every size, and the refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/files.h"
#include "crypto/crypto.h"
#include "testsupport/file_conditions.h"
#include "testsupport/temp_dir.h"

namespace crypto {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

TEST(HashFileTest, HashesWholeFilesAndReportsErrors) {
  TempDir dir;
  // 3145728 + 12345 = 3158073 bytes. The length is odd, so reading it in buffers of any even size
  // ends on a partly filled one.
  std::string big(3 * (1 << 20) + 12345, '\0');
  // 131 is odd, so i * 131 alone repeats every 256 bytes; adding i >> 12 makes each 4096-byte
  // block differ from the next, and swapping neighbours changes the digest.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 12));
  struct Case {
    std::string name, content;
  } cases[] = {{"empty", ""}, {"small", "abc"}, {"several buffers", big}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir.Write(c.name, c.content);
    auto sum = HashFile(p);
    ASSERT_TRUE(sum.has_value()) << sum.error().text();
    EXPECT_EQ(*sum, Sha256Hex(c.content));
  }
  // The loop compares HashFile with Sha256Hex, and the two would still agree if both were wrong in
  // the same way. This fixed SHA-256 of no bytes depends on neither.
  EXPECT_EQ(*HashFile(dir / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  auto missing = HashFile(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().text().find("No such file or directory"), std::string::npos);
  fs::create_directories(dir / "folder");
  EXPECT_FALSE(HashFile(dir / "folder").has_value());
  // A FIFO is refused at once instead of waiting for a writer (POSIX: on
  // Windows no FIFO takes a file's place).
#if !defined(_WIN32)
  ASSERT_TRUE(testsupport::MakeFifo(dir / "fifo"));
  auto fifo = HashFile(dir / "fifo");
  ASSERT_FALSE(fifo.has_value());
  EXPECT_NE(fifo.error().text().find("not a regular file"), std::string::npos);
#endif
}

TEST(HashFileTest, AnOpenFileIsHashedUpToTheSizeGiven) {
  TempDir dir;
  std::string big(2 * (1 << 20) + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 9));
  const fs::path p = dir.Write("big", big);
  // Sizes below the file's 2097159 bytes must hash only that many bytes from the start. One byte
  // more than the file holds must be an error, not the digest of what was there.
  struct Case {
    int64_t size;
    bool ok;
  } cases[] = {{0, true}, {200, true}, {1 << 20, true}, {static_cast<int64_t>(big.size()), true},
               {static_cast<int64_t>(big.size()) + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Opened again for each case, so none depends on how far an earlier one has read.
    auto f = common::File::OpenRead(p, {.regular_only = true, .sequential = true});
    ASSERT_TRUE(f.has_value()) << f.error().text();
    EXPECT_EQ(f->info().size, static_cast<int64_t>(big.size()));
    auto sum = HashOpenFile(*f, c.size);
    ASSERT_EQ(sum.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*sum, Sha256Hex(std::string_view(big).substr(0, static_cast<size_t>(c.size))));
    } else {
      EXPECT_NE(sum.error().text().find("shorter than"), std::string::npos) << sum.error().text();
    }
  }
}

}  // namespace
}  // namespace crypto
