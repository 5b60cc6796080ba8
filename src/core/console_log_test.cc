#include "core/console_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <regex>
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

}  // namespace
}  // namespace bridge
