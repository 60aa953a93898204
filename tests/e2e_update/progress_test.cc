// The live progress lines of quillfen-tool on a real terminal: the tool runs
// on a pseudo-terminal of 40 or 80 columns, and what it writes is played on
// a small model of a terminal of that width (printing, wrapping at the last
// column, carriage return, line feed, erase to the end of the line). Then
// the screen is looked at: no progress line may have wrapped, and none may
// be left behind when the run ends, however it ends (done, one Ctrl-C, two
// Ctrl-C, or a publish interrupted while it hashes).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/fault_server.h"
#include "testsupport/process.h"
#include "testsupport/release.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kTool = QUILLFEN_TEST_BINARY_DIR "/tools/quillfen-tool";
const std::string kDevKey = QUILLFEN_TEST_DEV_KEY_FILE;
const std::string kReleaseKey = QUILLFEN_TEST_RELEASE_KEY;

// What a terminal `columns` wide shows after the bytes it was sent.
class Screen {
 public:
  explicit Screen(size_t columns) : columns_(columns), rows_(1) {}

  void Play(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      const char ch = bytes[i];
      if (ch == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
        size_t end = i + 2;
        while (end < bytes.size() && !(bytes[end] >= '@' && bytes[end] <= '~')) ++end;
        if (end >= bytes.size()) break;
        const std::string_view params = bytes.substr(i + 2, end - i - 2);
        if (bytes[end] == 'K' && (params.empty() || params == "0")) {
          std::string& row = rows_[row_];
          if (row.size() > col_) row.resize(col_);
          pending_wrap_ = false;
        }
        i = end;
      } else if (ch == '\r') {
        col_ = 0;
        pending_wrap_ = false;
      } else if (ch == '\n') {
        NextRow();
      } else if (ch == '\b') {
        if (col_ > 0) --col_;
        pending_wrap_ = false;
      } else if (static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f) {
        if (pending_wrap_) {
          NextRow();
          col_ = 0;
          ++wraps_;
        }
        std::string& row = rows_[row_];
        if (row.size() <= col_) row.resize(col_ + 1, ' ');
        row[col_] = ch;
        if (col_ + 1 == columns_) {
          pending_wrap_ = true;
        } else {
          ++col_;
        }
      }
    }
  }

  // The rows that hold anything, trailing blanks removed.
  std::vector<std::string> Rows() const {
    std::vector<std::string> out;
    for (std::string row : rows_) {
      while (!row.empty() && row.back() == ' ') row.pop_back();
      if (!row.empty()) out.push_back(row);
    }
    return out;
  }
  // How often text ran past the last column onto the next row.
  int wraps() const { return wraps_; }

 private:
  void NextRow() {
    ++row_;
    pending_wrap_ = false;
    if (rows_.size() <= row_) rows_.resize(row_ + 1);
  }

  size_t columns_;
  std::vector<std::string> rows_;
  size_t row_ = 0, col_ = 0;
  bool pending_wrap_ = false;
  int wraps_ = 0;
};

// A command on a pseudo-terminal of `columns` x 24, as its controlling
// terminal, so that Ctrl-C typed into it interrupts it.
class Terminal {
 public:
  Terminal(int columns, const std::vector<std::string>& argv) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const std::string slave_name = ::ptsname(master_);
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(columns);
    ws.ws_row = 24;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      int slave = ::open(slave_name.c_str(), O_RDWR);
      if (slave < 0) ::_exit(127);
      ::ioctl(slave, TIOCSCTTY, 0);
      ::ioctl(slave, TIOCSWINSZ, &ws);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(slave, 2);
      if (slave > 2) ::close(slave);
      ::close(master_);
      ::signal(SIGINT, SIG_DFL);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  bool ok() const { return master_ >= 0 && pid_ > 0; }

  // Reads output until `text` has appeared after byte `from` of it, or
  // `timeout` passes.
  bool WaitFor(std::string_view text, std::chrono::milliseconds timeout, size_t from = 0) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (output_.find(text, from) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= until) return false;
      Read(50ms);
    }
    return true;
  }

  void Type(std::string_view keys) { (void)!::write(master_, keys.data(), keys.size()); }

  // Reads until the command ends; its exit code (128 + signal when killed).
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!status_ && std::chrono::steady_clock::now() < until) {
      Read(50ms);
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
    }
    while (Read(100ms)) {
    }
    return status_;
  }

  const std::string& output() const { return output_; }

 private:
  // False when nothing came within `wait` (or the terminal closed).
  bool Read(std::chrono::milliseconds wait) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string output_;
};

std::string Describe(const Terminal& t, const Screen& s) {
  std::string out = "screen:\n";
  for (const auto& row : s.Rows()) out += "  |" + row + "|\n";
  std::string raw;
  for (char c : t.output()) {
    if (c == '\x1b') {
      raw += "\\e";
    } else if (c == '\r') {
      raw += "\\r";
    } else {
      raw += c;
    }
  }
  return out + "written:\n" + raw;
}

std::map<std::string, std::string> Release() {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 41; ++i) {
    files["data/maps/region" + std::to_string(i) + ".dat"] = testsupport::Noise(60000 + i, i);
  }
  return files;
}

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kDevKey.empty()) GTEST_SKIP() << "the build has no development key to publish with";
    for (const auto& [rel, content] : Release()) {
      testsupport::WriteFileForTest(work_ / "src" / rel, content);
    }
    testsupport::CommandResult r = testsupport::RunCommand(
        {kTool, "publish", (work_ / "src").string(), (work_ / "www/game").string(), "--key",
         kDevKey, "--version", "1"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    for (auto& e : fs::recursive_directory_iterator(work_ / "www")) {
      if (!e.is_regular_file()) continue;
      const std::string path = "/" + fs::relative(e.path(), work_ / "www").generic_string();
      server_.Put(path, testsupport::ReadFileForTest(e.path()));
      if (path.find("/objects/") != std::string::npos) objects_.push_back(path);
    }
  }

  std::vector<std::string> Update(const std::string& dir) const {
    return {kTool,   "update",   (work_ / dir).string(), "--files", server_.URL("/game"),
            "--key", kReleaseKey};
  }

  testsupport::TempDir work_;
  testsupport::FaultServer server_;
  std::vector<std::string> objects_;
};

TEST_F(ProgressTest, TheLineFitsTheTerminalAndLeavesNothingBehind) {
  // Slow transfers, so that the line is drawn many times with a speed and a
  // time left.
  for (const auto& p : objects_) server_.AddFault(p, testsupport::Fault::Slow(120000));
  for (int columns : {40, 80}) {
    SCOPED_TRACE(std::to_string(columns) + " columns");
    Terminal term(columns, Update("inst" + std::to_string(columns)));
    ASSERT_TRUE(term.ok());
    std::optional<int> code = term.Wait(120s);
    Screen screen(static_cast<size_t>(columns));
    screen.Play(term.output());
    ASSERT_EQ(code, 0) << Describe(term, screen);
    EXPECT_NE(term.output().find("%"), std::string::npos) << "no percentage";
    EXPECT_NE(term.output().find("download"), std::string::npos) << Describe(term, screen);
    EXPECT_EQ(screen.wraps(), 0) << Describe(term, screen);
    EXPECT_EQ(screen.Rows(),
              (std::vector<std::string>{"Looking for updates", "Checking the game files",
                                        "Downloading 41 files", "Ready to play"}))
        << Describe(term, screen);
  }
}

TEST_F(ProgressTest, CtrlCLeavesNoFragment) {
  struct Case {
    const char* name;
    std::string keys;
    std::vector<int> codes;  // what it may end with
  } cases[] = {
      {"one Ctrl-C: the run stops cleanly", "\x03", {4}},
      // The second may come before or after the run has stopped.
      {"two Ctrl-C: the second ends it at once", "\x03\x03", {4, 130}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearFaults();
    server_.AddFault(objects_[0], testsupport::Fault::StallBodyUntilReleased(1000));
    for (size_t i = 1; i < objects_.size(); ++i) {
      server_.AddFault(objects_[i], testsupport::Fault::Slow(60000));
    }
    const std::string dir = std::string("inst-") + std::to_string(c.keys.size());
    Terminal term(40, Update(dir));
    ASSERT_TRUE(term.ok());
    ASSERT_TRUE(term.WaitFor("Downloading", 60s)) << term.output();
    const size_t at = term.output().find("Downloading");
    ASSERT_TRUE(term.WaitFor("download", 60s, at + 11)) << term.output();
    std::this_thread::sleep_for(300ms);
    term.Type(c.keys);
    std::optional<int> code = term.Wait(60s);
    server_.Release();
    Screen screen(40);
    screen.Play(term.output());
    ASSERT_TRUE(code.has_value()) << Describe(term, screen);
    EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), *code), c.codes.end())
        << "exit " << *code << "\n"
        << Describe(term, screen);
    EXPECT_EQ(screen.wraps(), 0) << Describe(term, screen);
    for (const std::string& row : screen.Rows()) {
      EXPECT_EQ(row.find("download"), std::string::npos) << Describe(term, screen);
      EXPECT_EQ(row.find("^C"), std::string::npos) << Describe(term, screen);
    }
  }
}

TEST(PublishProgressTest, CtrlCWhileHashingLeavesNoFragment) {
  if (kDevKey.empty()) GTEST_SKIP() << "the build has no development key to publish with";
  testsupport::TempDir work;
  // A large file that takes no room: hashing it takes a few seconds.
  fs::create_directories(work / "game");
  {
    int fd = ::open((work / "game/big.dat").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, int64_t{16} << 30), 0);
    ::close(fd);
  }
  Terminal term(40, {kTool, "publish", (work / "game").string(), (work / "release").string(),
                     "--key", kDevKey, "--version", "1"});
  ASSERT_TRUE(term.ok());
  ASSERT_TRUE(term.WaitFor("hashing", 60s)) << term.output();
  std::this_thread::sleep_for(300ms);
  term.Type("\x03");
  std::optional<int> code = term.Wait(60s);
  Screen screen(40);
  screen.Play(term.output());
  EXPECT_EQ(code, 128 + SIGINT) << Describe(term, screen);
  EXPECT_EQ(screen.wraps(), 0) << Describe(term, screen);
  EXPECT_EQ(screen.Rows(), std::vector<std::string>{}) << Describe(term, screen);
}

}  // namespace
