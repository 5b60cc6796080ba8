#include "core/console_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bridge {
namespace {

using namespace std::chrono_literals;

// Runs `body` with standard output going into a pipe; returns every byte written meanwhile.
template <typename Body>
std::string captureStdout(Body body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  std::string captured;
  std::thread reader([&] {
    char chunk[65536];
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) captured.append(chunk, n);
  });
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  body();
  EXPECT_TRUE(flushConsoleLog(30s));
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  reader.join();
  ::close(fds[0]);
  return captured;
}

// The lines of `output`, split at CR LF; the text after the last CR LF must be empty.
std::vector<std::string> linesOf(const std::string& output) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = output.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(output.substr(start, end - start));
  }
  EXPECT_EQ(start, output.size()) << "an unfinished line";
  return lines;
}

TEST(ConsoleLogTest, WritesUtf8WithCrLf) {
  struct Case {
    std::string local, written;
  };
  const Case cases[] = {
      {"", "\r\n"},
      {"plain", "plain\r\n"},
      {"\xC4\xE3\xBA\xC3", "你好\r\n"},  // code page 936
      {"caf\\u00E9 \\uD83D\\uDE00", "café 😀\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(captureStdout([&] { consoleLog(c.local); }), c.written) << c.local;
  }
}

TEST(ConsoleLogTest, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 100;
  // Longer than PIPE_BUF, so a line may take more than one write of the pipe.
  auto lineOf = [](int thread) { return std::string(6000, static_cast<char>('a' + thread)); };
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string output;
  std::thread reader([&] {
    char chunk[65536];
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) output.append(chunk, n);
  });
  {
    // Room for every line, so none is dropped however the threads and the reader race.
    ConsoleQueue queue(fds[1], size_t{64} << 20);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLinesEach; ++i) queue.push(lineOf(t));
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  std::vector<int> counts(kThreads, 0);
  for (const std::string& line : linesOf(output)) {
    const int thread = line.empty() ? -1 : line[0] - 'a';
    ASSERT_TRUE(thread >= 0 && thread < kThreads && line == lineOf(thread)) << line.substr(0, 20);
    ++counts[thread];
  }
  EXPECT_EQ(counts, std::vector<int>(kThreads, kLinesEach));
}

TEST(ConsoleLogTest, AStuckOutputDropsLinesAndSaysHowManyOnceItDrains) {
  constexpr int kLines = 20000;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  std::string output;
  {
    ConsoleQueue queue(fds[1], 64 << 10);
    // Nobody reads: the pipe fills, the writer blocks, the queue fills; the callers go on.
    for (int i = 0; i < kLines; ++i) queue.push("line " + std::to_string(i));
    std::thread reader([&] {
      char chunk[65536];
      for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) output.append(chunk, n);
    });
    EXPECT_TRUE(queue.flush(30s));
    queue.push("after the drain");
    EXPECT_TRUE(queue.flush(30s));
    ::close(fds[1]);
    reader.join();
  }
  ::close(fds[0]);
  // Whole lines in order; wherever lines are missing, one line says how many; none is lost
  // unannounced.
  const std::vector<std::string> lines = linesOf(output);
  const std::regex dropped(
      R"(\[console\] (\d+) log lines? dropped: standard output did not keep up)");
  int next = 0;
  int written = 0;
  int announced = 0;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    std::smatch match;
    if (std::regex_match(lines[i], match, dropped)) {
      ASSERT_TRUE(i == 0 || !std::regex_match(lines[i - 1], dropped)) << "two in a row";
      announced += std::stoi(match[1]);
      next += std::stoi(match[1]);
      continue;
    }
    ASSERT_EQ(lines[i], "line " + std::to_string(next)) << "at line " << i;
    ++next;
    ++written;
  }
  EXPECT_EQ(next, kLines);
  EXPECT_GT(announced, 0) << "the queue was not bounded";
  EXPECT_EQ(written + announced, kLines);
  EXPECT_EQ(lines.back(), "after the drain");
}

TEST(ConsoleLogTest, OneLongLineIsNeverLostToTheBoundAlone) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string output;
  std::thread reader([&] {
    char chunk[65536];
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) output.append(chunk, n);
  });
  {
    ConsoleQueue queue(fds[1], 1024);
    queue.push(std::string(100000, 'x'));
    EXPECT_TRUE(queue.flush(30s));
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(output, std::string(100000, 'x') + "\r\n");
}

TEST(ConsoleLogTest, ControlCharactersAreMadeVisible) {
  struct Case {
    std::string in, line, block;  // escapeConsoleControls(in, false) and (in, true)
  };
  const Case cases[] = {
      {"", "", ""},
      {"plain text, 你好 😀", "plain text, 你好 😀", "plain text, 你好 😀"},
      {"a\nb", "a\\nb", "a\nb"},
      {"a\r\nb", "a\\r\\nb", "a\r\nb"},
      {"tab\there", "tab\\there", "tab\\there"},
      {"\x1B[2Jcleared", "\\x1B[2Jcleared", "\\x1B[2Jcleared"},
      {std::string("nul\0in", 6), "nul\\x00in", "nul\\x00in"},
      {"\x01\x1F\x7F", "\\x01\\x1F\\x7F", "\\x01\\x1F\\x7F"},
      // C1 controls (U+0080..U+009F), CSI among them; U+00A0 and later are text.
      {"\xC2\x9B"
       "2J \xC2\x80 \xC2\xA0\xC2\xA9",
       "\\u009B2J \\u0080 \xC2\xA0\xC2\xA9", "\\u009B2J \\u0080 \xC2\xA0\xC2\xA9"},
      // A backslash of the text stays as it is.
      {"C:\\dir \\n", "C:\\dir \\n", "C:\\dir \\n"},
      {"end\xC2", "end\xC2", "end\xC2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escapeConsoleControls(c.in, false), c.line) << c.in;
    EXPECT_EQ(escapeConsoleControls(c.in, true), c.block) << c.in;
  }
  // Long texts are scanned eight bytes at a time: a control at any offset, in any byte of a
  // word, is still found, and bytes next to the ones looked for (0x20, 0x7E, 0x80, 0xC1, 0xC3,
  // a C2 that leads no C1 control) are not taken for them.
  const std::string fill = "\x20\x7E\xC3\xA9\xC2\xA9\xC1\x80xyz";  // no control among them
  for (size_t at = 0; at <= 24; ++at) {
    const std::string before = (fill + fill + fill).substr(0, at);
    for (const auto& [control, shown] :
         {std::pair{std::string("\x01"), std::string("\\x01")}, {"\x1F", "\\x1F"},
          {"\x7F", "\\x7F"}, {"\xC2\x85", "\\u0085"}, {std::string("\0", 1), "\\x00"}}) {
      const std::string in = before + control + fill;
      EXPECT_EQ(escapeConsoleControls(in, false), before + shown + fill) << at;
    }
    const std::string plain = before + fill;
    EXPECT_EQ(escapeConsoleControls(plain, false), plain) << at;
  }
  std::string appended = "kept ";
  appendConsoleEscaped(appended, "a\tb", false);
  EXPECT_EQ(appended, "kept a\\tb");
}

TEST(ConsoleLogTest, APeersLineBreakCannotForgeALineButTheBridgesOwnBlocksKeepTheirs) {
  struct Case {
    bool block;
    std::string local, written;
  };
  const Case cases[] = {
      // A Uid with a line of its own in it, raw and as the escape local text carries.
      {false, "join: u_abc\r\n[OPQ link] connected", "join: u_abc\\r\\n[OPQ link] connected\r\n"},
      {false, "join: u_abc\\u000D\\u000A[OPQ link] connected",
       "join: u_abc\\r\\n[OPQ link] connected\r\n"},
      {false, "\\u001B]0;title\\u0007", "\\x1B]0;title\\x07\r\n"},
      {true, "line 1\r\nline 2\r\n", "line 1\r\nline 2\r\n\r\n"},
      {true, "\xC4\xE3\r\n\x1B", "你\r\n\\x1B\r\n"},
  };
  for (const Case& c : cases) {
    const std::string output = captureStdout([&] {
      if (c.block) {
        consoleLogBlock(c.local);
      } else {
        consoleLog(c.local);
      }
    });
    EXPECT_EQ(output, c.written) << c.local;
  }
}

// A pipe whose read end a thread drains; text() ends the writing side and returns every byte.
class PipeCapture {
 public:
  PipeCapture() {
    if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    reader_ = std::thread([this] {
      char chunk[65536];
      for (ssize_t n; (n = ::read(fds_[0], chunk, sizeof chunk)) > 0;) captured_.append(chunk, n);
    });
  }
  ~PipeCapture() { text(); }
  int fd() const { return fds_[1]; }
  const std::string& text() {
    if (fds_[1] >= 0) {
      ::close(fds_[1]);
      fds_[1] = -1;
      reader_.join();
      ::close(fds_[0]);
    }
    return captured_;
  }

 private:
  int fds_[2];
  std::string captured_;
  std::thread reader_;
};

// A fresh directory of the test's, removed with what it holds.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = ::testing::TempDir() + "console_log_XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDirectory() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls `done` until it holds or a deadline passes far beyond any loaded machine's delays.
template <typename Condition>
bool eventually(Condition done) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ConsoleLogTest, LevelNamesAreTakenExactlyAsWritten) {
  for (LogLevel level : {LogLevel::kDebug, LogLevel::kInfo, LogLevel::kWarn}) {
    EXPECT_EQ(logLevelNamed(logLevelName(level)), level) << logLevelName(level);
  }
  EXPECT_EQ(logLevelName(LogLevel::kInfo), "info");
  for (std::string_view bad : {"", "Info", "WARN", "warning", " info", "debug ", "trace"}) {
    EXPECT_FALSE(logLevelNamed(bad).has_value()) << bad;
  }
}

// Each kind of line at each level, with and without a log file: whether it shows, and where.
TEST(ConsoleLogTest, TheLevelAndTheLogFileDecideWhereEachLineGoes) {
  struct Case {
    LogLevel level;
    bool file;
    std::string console, logged;  // the lines' names in the order written
  };
  const Case cases[] = {
      {LogLevel::kDebug, false, "debug info warn block", ""},
      {LogLevel::kInfo, false, "info warn block", ""},
      {LogLevel::kWarn, false, "warn block", ""},
      // With a file the console keeps the warnings and the bridge's own output.
      {LogLevel::kDebug, true, "warn block", "debug info warn"},
      {LogLevel::kInfo, true, "warn block", "info warn"},
      {LogLevel::kWarn, true, "warn block", "warn"},
  };
  auto names = [](const std::string& output) {
    std::string joined;
    for (const std::string& line : linesOf(output)) joined += (joined.empty() ? "" : " ") + line;
    return joined;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(logLevelName(c.level)) + (c.file ? " with a file" : ""));
    ScratchDirectory dir;
    const std::string path = dir.path() + "/bridge.log";
    PipeCapture console;
    {
      ConsoleQueue queue(console.fd(), ConsoleQueue::kDefaultQueuedBytes);
      queue.setLevel(c.level);
      std::string error;
      if (c.file) {
        ASSERT_TRUE(queue.openFile(path, &error)) << error;
      }
      queue.push(ConsoleLine(LogLevel::kDebug, "debug"));
      queue.push(ConsoleLine(LogLevel::kInfo, "info"));
      queue.push(ConsoleLine(LogLevel::kWarn, "warn"));
      queue.pushBlock("block");
      EXPECT_TRUE(queue.flush(30s));
    }
    EXPECT_EQ(names(console.text()), c.console);
    EXPECT_EQ(names(fileText(path)), c.logged);
  }
}

// Counts the compositions of its line and remembers the thread of the last one.
class RecordingComposer final : public LineComposer {
 public:
  RecordingComposer(std::string text, std::atomic<int>& composed, std::thread::id& where)
      : text_(std::move(text)), composed_(composed), where_(where) {}
  void compose(std::string& out) const override {
    where_ = std::this_thread::get_id();
    ++composed_;
    out += text_;
  }
  size_t sizeHint() const override { return text_.size(); }

 private:
  const std::string text_;
  std::atomic<int>& composed_;
  std::thread::id& where_;
};

TEST(ConsoleLogTest, LinesAreMadeOnTheWriterThreadAndNotAtAllBelowTheLevel) {
  std::atomic<int> composed{0};
  std::thread::id where;
  auto shared = std::make_shared<const std::string>(R"({"post_type":"message"})");
  PipeCapture console;
  {
    ConsoleQueue queue(console.fd(), ConsoleQueue::kDefaultQueuedBytes);
    queue.setLevel(LogLevel::kWarn);
    queue.push(ConsoleLine(LogLevel::kInfo,
                           std::make_unique<RecordingComposer>("not shown", composed, where)));
    queue.push(ConsoleLine(LogLevel::kWarn,
                           std::make_unique<RecordingComposer>("made later", composed, where)));
    queue.push(ConsoleLine(LogLevel::kWarn, "\xD7\xAA:", shared));
    EXPECT_TRUE(queue.flush(30s));
    EXPECT_EQ(composed.load(), 1);
    EXPECT_NE(where, std::this_thread::get_id());
  }
  EXPECT_EQ(console.text(), "made later\r\n转:{\"post_type\":\"message\"}\r\n");
  // The writer let go of the shared text once it was written.
  EXPECT_EQ(shared.use_count(), 1);
}

// With a tick that never comes, what wakes the writer shows: a line at rest, a full batch, a
// flush, the stop; never another line while it waits for its tick.
TEST(ConsoleLogTest, LinesWaitForTheTickAFullBatchAFlushOrTheStop) {
  PipeCapture console;
  std::vector<std::string> expected;
  {
    ConsoleQueue queue(console.fd(), ConsoleQueue::kDefaultQueuedBytes, std::chrono::hours(1));
    queue.push("at rest");
    expected.push_back("at rest");
    ASSERT_TRUE(eventually([&] { return queue.batchesWritten() == 1; }));
    for (int i = 0; i < 25; ++i) {
      queue.push("queued " + std::to_string(i));
      expected.push_back("queued " + std::to_string(i));
    }
    EXPECT_EQ(queue.batchesWritten(), 1u);
    EXPECT_TRUE(queue.flush(30s));
    EXPECT_EQ(queue.batchesWritten(), 2u) << "the 25 lines went out together";
    for (size_t i = 0; i < ConsoleQueue::kBatchLines; ++i) {
      queue.push("batch " + std::to_string(i));
      expected.push_back("batch " + std::to_string(i));
    }
    ASSERT_TRUE(eventually([&] { return queue.batchesWritten() == 3; }));
    // Left for the tick: the stop writes it.
    queue.push("at the stop");
    expected.push_back("at the stop");
  }
  EXPECT_EQ(linesOf(console.text()), expected);
}

TEST(ConsoleLogTest, TheLogFileIsOpenedAgainAtItsPathAfterARename) {
  ScratchDirectory dir;
  const std::string path = dir.path() + "/bridge.log";
  PipeCapture console;
  {
    ConsoleQueue queue(console.fd(), ConsoleQueue::kDefaultQueuedBytes);
    std::string error;
    ASSERT_TRUE(queue.openFile(path, &error)) << error;
    queue.push("before the rotation");
    ASSERT_TRUE(queue.flush(30s));
    std::filesystem::rename(path, path + ".1");
    queue.reopenFile();
    queue.push("after the rotation");
    ASSERT_TRUE(queue.flush(30s));
  }
  EXPECT_EQ(fileText(path + ".1"), "before the rotation\r\n");
  EXPECT_EQ(fileText(path), "after the rotation\r\n");
  EXPECT_EQ(console.text(), "");
}

TEST(ConsoleLogTest, AFileThatCannotBeOpenedAgainKeepsTheOldOneAndSaysSo) {
  ScratchDirectory dir;
  const std::string folder = dir.path() + "/logs";
  std::filesystem::create_directory(folder);
  const std::string path = folder + "/bridge.log";
  PipeCapture console;
  {
    ConsoleQueue queue(console.fd(), ConsoleQueue::kDefaultQueuedBytes);
    std::string error;
    ASSERT_TRUE(queue.openFile(path, &error)) << error;
    // Its folder gone, the path cannot be opened; the open file still can be written.
    std::filesystem::rename(path, dir.path() + "/kept.log");
    std::filesystem::remove(folder);
    queue.reopenFile();
    queue.push("after the rotation");
    ASSERT_TRUE(queue.flush(30s));
  }
  EXPECT_EQ(fileText(dir.path() + "/kept.log"),
            "[console] the log file " + path +
                " cannot be opened again (No such file or directory): the log goes on in the "
                "file that was open\r\nafter the rotation\r\n");
  EXPECT_EQ(console.text(), "[console] the log file " + path +
                                " cannot be opened again (No such file or directory): the log "
                                "goes on in the file that was open\r\n");
}

TEST(ConsoleLogTest, ALogFileThatCannotBeOpenedIsNamedWithTheReason) {
  ScratchDirectory dir;
  const std::string path = dir.path() + "/missing/bridge.log";
  PipeCapture console;
  ConsoleQueue queue(console.fd(), ConsoleQueue::kDefaultQueuedBytes);
  std::string error;
  EXPECT_FALSE(queue.openFile(path, &error));
  EXPECT_EQ(error, "the log file \"" + path +
                       "\" cannot be opened for appending: No such file or directory");
  // A relative path is taken from the working directory of the moment.
  const std::string here = std::filesystem::current_path().string();
  std::filesystem::current_path(dir.path());
  EXPECT_TRUE(queue.openFile("relative.log", &error)) << error;
  std::filesystem::current_path(here);
  queue.push(ConsoleLine(LogLevel::kWarn, "into the file"));
  ASSERT_TRUE(queue.flush(30s));
  EXPECT_EQ(fileText(dir.path() + "/relative.log"), "into the file\r\n");
}

}  // namespace
}  // namespace bridge
